// Figures for the JSON reader and writer and for moving JSON values across
// the Lua boundary, on an API-status-sized document.
#include <benchmark/benchmark.h>

#include <string>

#include "Lua/JsonXml.h"
#include "Scripting/LuaModded.h"
#include "Util/Json.h"

namespace {

// Mixes the JSON forms both benchmarks run over: a number inside a string, plain and exponent
// numbers, null, nested containers, and 400 distinct inventory keys. The values i * 7 % 97 stay
// within 0 to 96: key 1 holds 7, key 14 holds 1 and key 97 holds 0.
std::string sampleStatus() {
  std::string inventory;
  for (int i = 1; i <= 400; ++i) {
    if (i > 1) inventory += ',';
    inventory += "\"" + std::to_string(i) + "\":" + std::to_string(i * 7 % 97);
  }
  return "{\"name\":\"Player\",\"ascensions\":\"12\",\"daysthisrun\":3,\"turnsplayed\":123456,"
         "\"pwd\":\"0123456789abcdef0123456789abcdef\",\"meat\":1.5e6,\"effects\":{\"a\":[1,\"x\",null]},"
         "\"inventory\":{" + inventory + "}}";
}

void JsonReadWrite(benchmark::State& state) {
  const std::string text = sampleStatus();
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::writeJson(tarnwick::readJson(text)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(JsonReadWrite);

void JsonThroughLua(benchmark::State& state) {
  const std::string text = sampleStatus();
  // One state, made before the loop, serves all iterations, so the cost of making it stays out of
  // the figure.
  const auto L = tarnwick::LuaModded::newOwnedState();
  for (auto _ : state) {
    tarnwick::jsonTextToLua(L.get(), text);
    benchmark::DoNotOptimize(tarnwick::luaToJsonText(L.get()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(JsonThroughLua);

}  // namespace

BENCHMARK_MAIN();
