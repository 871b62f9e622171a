#include "Logging/TextLogWriters.h"

#include <algorithm>

#include "Logging/LineFormats.h"
#include "Util/TextLogFile.h"

namespace tarnwick {
namespace {

void queueLine(LogQueue& queue, std::shared_ptr<TextLogFile> file, std::string line) {
  queue.push([file = std::move(file), line = std::move(line)] {
    if (!file) throw InternalError("the text log is not open");
    file->writeLine(line);
  });
}

std::string colons(long depth) { return std::string(static_cast<size_t>(std::max(depth, 0L)), ':'); }

}  // namespace

NameValuePairs loggedParams(const NameValuePairs& params, std::string_view path) {
  NameValuePairs out = maskPasswordParams(params, path);
  for (auto& pair : out) {
    std::string& value = pair.second;
    if (value.size() <= kLoggedValueLimit) continue;
    const std::string marker = "...[cut, " + std::to_string(value.size()) + " bytes]";
    value.resize(kLoggedValueLimit);
    value += marker;
  }
  return out;
}

std::optional<NameValuePairs> loggedParams(const std::optional<NameValuePairs>& params, std::string_view path) {
  if (!params) return std::nullopt;
  return loggedParams(*params, path);
}

void queueLogAction(const RefType& ref, std::function<void()> action) {
  refRequestLogChan(ref)->push(std::move(action));
}

void write_log_line(const RefType& ref, LogFileField file, std::string line) {
  queueLine(*refRequestLogChan(ref), (*ref.globalStuff).*file, std::move(line));
}

TimedActionEntry begin_timed_action(const RefType& ref, std::string_view label) {
  TimedActionEntry entry{maskTextPasswords(label), ref.globalStuff->services.clock.now(),
                         refTimedActionDepth(ref).load()};
  write_log_line(ref, &GlobalRefStuff::timingLogFile,
                 "  [" + padRight(utc_time_text(entry.start), 35) + " " + colons(entry.depth) + ">] " + entry.label);
  refTimedActionDepth(ref).fetch_add(1);
  return entry;
}

void fail_timed_action(const RefType& ref, const TimedActionEntry& entry, std::exception_ptr failure) noexcept {
  try {
    ref.globalStuff->services.console.printLine("log:" + entry.label + " exception: " + failureText(failure));
  } catch (...) {
  }
  refTimedActionDepth(ref).fetch_sub(1);
}

void end_timed_action(const RefType& ref, const TimedActionEntry& entry) {
  refTimedActionDepth(ref).fetch_sub(1);
  const Timestamp end = ref.globalStuff->services.clock.now();
  write_log_line(ref, &GlobalRefStuff::timingLogFile,
                 "  [" + padRight(utc_time_text(end), 35) + " " + colons(entry.depth) + "<] " + entry.label + " (" +
                     fixedOneDecimal(elapsed_ms(entry.start, end), 7) + "ms)");
}

void write_lua_timing_line(const RefType& ref, std::string_view label, Timestamp start, Timestamp end) {
  write_log_line(ref, &GlobalRefStuff::luaLogFile,
                 "[" + fixedOneDecimal(elapsed_ms(start, end), 8) + "ms] " + maskTextPasswords(label));
}

void log_request_timing(const RefType& ref, std::string_view text, Timestamp start, Timestamp end) {
  const Timestamp now = ref.globalStuff->services.clock.now();
  queueLine(*ref.logStuff.httpLogChan, ref.globalStuff->httpLogFile,
            "[" + padRight(utc_time_text(now), 35) + "] " + refConnection(ref).requestClassTag + " [" +
                fixedOneDecimal(elapsed_ms(start, end), 8) + "ms] " + maskTextPasswords(text));
}

}  // namespace tarnwick
