// Figures for reading a chunked response body: the speed, and the heap that
// the reader holds beyond its input while it reads, per byte of body
// ("heap_per_body_byte"), for bodies of tiny and of large chunks. The heap
// is counted by this program's own operator new and delete.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "Brelm/HttpLowlevel/Message.h"
#include "Util/Console.h"
#include "Util/Uri.h"

namespace {

std::atomic<long long> gLive{0};
std::atomic<long long> gPeak{0};

void noteAllocation(long long delta) {
  const long long live = gLive.fetch_add(delta) + delta;
  long long peak = gPeak.load();
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
}

}  // namespace

// Each block carries its size in front so that delete can count it.
void* operator new(std::size_t size) {
  void* block = std::malloc(size + 16);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  noteAllocation(static_cast<long long>(size));
  return static_cast<char*>(block) + 16;
}

void operator delete(void* pointer) noexcept {
  if (pointer == nullptr) return;
  void* block = static_cast<char*>(pointer) - 16;
  noteAllocation(-static_cast<long long>(*static_cast<std::size_t*>(block)));
  std::free(block);
}

void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }

namespace {

// A chunked answer of bodySize bytes in chunks of chunkSize bytes, as input
// pieces of 64 KiB.
std::vector<std::string> chunkedAnswer(size_t bodySize, size_t chunkSize) {
  std::string input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  char sizeLine[32];
  for (size_t done = 0; done < bodySize; done += chunkSize) {
    const size_t size = std::min(chunkSize, bodySize - done);
    std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", size);
    input += sizeLine;
    input.append(size, 'x');
    input += "\r\n";
  }
  input += "0\r\n\r\n";
  std::vector<std::string> pieces;
  for (size_t at = 0; at < input.size(); at += 65536) pieces.push_back(input.substr(at, 65536));
  return pieces;
}

// Hands out copies of input pieces that live outside the measured heap, so
// that the heap counted during a read is what the reader holds.
class ReplayConn final : public tarnwick::BufferedConn {
 public:
  explicit ReplayConn(const std::vector<std::string>& pieces) : pieces_(pieces) {}
  ~ReplayConn() override { closeOnce(); }

 protected:
  std::string receivePiece() override { return next_ < pieces_.size() ? pieces_[next_++] : std::string(); }
  void sendAll(const std::string&) override {}
  void closeTransport() override {}

 private:
  const std::vector<std::string>& pieces_;
  size_t next_ = 0;
};

void ChunkedBody(benchmark::State& state) {
  const size_t bodySize = size_t{8} << 20;
  const size_t chunkSize = static_cast<size_t>(state.range(0));
  const std::vector<std::string> pieces = chunkedAnswer(bodySize, chunkSize);
  const tarnwick::Request request{"GET", *tarnwick::parseAbsoluteUri("http://h/"), {}, ""};
  tarnwick::CapturingConsole console;
  long long extra = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ReplayConn conn(pieces);
    const long long base = gLive.load();
    gPeak.store(base);
    state.ResumeTiming();
    const tarnwick::ExchangeResult result = tarnwick::sendHTTP(conn, request, tarnwick::HttpVariant::TlsRules, console);
    benchmark::DoNotOptimize(result);
    extra = std::max(extra, gPeak.load() - base);
  }
  state.counters["heap_per_body_byte"] = static_cast<double>(extra) / static_cast<double>(bodySize);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bodySize));
}
BENCHMARK(ChunkedBody)->Arg(1)->Arg(16)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
