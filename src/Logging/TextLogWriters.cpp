/*
 * Queues text-log lines and, when a queued line is run, builds its text and writes it to its file.
 * The writers pack a text or its pieces with the file into a LogLine; LineMaker later formats
 * whichever form it holds. Timed actions also share a depth counter: begin_timed_action raises it,
 * and either end_timed_action or fail_timed_action must follow once to lower it again.
 */
#include "Logging/TextLogWriters.h"

#include <algorithm>

#include "Logging/LineFormats.h"
#include "Util/TextLogFile.h"

namespace tarnwick {
namespace {

// The line takes its own shared pointer to the file, so the file object lives at least as long as
// a line queued for it.
template <class Body>
void queueLine(LogQueue& queue, std::shared_ptr<TextLogFile> file, Body body) {
  queue.push(LogLine{std::move(file), std::move(body)});
}

// Puts a line together from its pieces, at the end of `out`.
struct LineMaker {
  std::string& out;

  void operator()(const std::string& text) const { out += text; }

  // "  [%-35s %s>] %s" and "  [%-35s %s<] %s (%7.1fms)".
  void operator()(const TimedLinePieces& line) const {
    out += "  [";
    out += padRight(utc_time_text(line.exit ? line.end : line.start), 35);
    out += ' ';
    // A negative depth is raised to 0, since the cast would otherwise turn it into a huge count. A
    // depth of 2 gives "::>] " on entry and "::<] " on exit.
    out.append(static_cast<size_t>(std::max(line.depth, 0L)), ':');
    out += line.exit ? "<] " : ">] ";
    out += maskTextPasswords(*line.label);
    if (!line.exit) return;
    out += " (";
    out += fixedOneDecimal(elapsed_ms(line.start, line.end), 7);
    out += "ms)";
  }

  // "[%8.1fms] %s".
  void operator()(const LuaTimingPieces& line) const {
    out += '[';
    out += fixedOneDecimal(elapsed_ms(line.start, line.end), 8);
    out += "ms] ";
    out += maskTextPasswords(line.label);
  }

  // "[%-35s] %s [%8.1fms] %s".
  void operator()(const RequestTimingPieces& line) const {
    out += '[';
    out += padRight(utc_time_text(line.now), 35);
    out += "] ";
    out += line.classTag;
    out += " [";
    out += fixedOneDecimal(elapsed_ms(line.start, line.end), 8);
    out += "ms] ";
    out += maskTextPasswords(line.text);
  }
};

}  // namespace

void LogLine::appendTo(std::string& out) const {
  // Each alternative of body needs an overload in LineMaker; a new kind of line does not compile
  // without one.
  std::visit(LineMaker{out}, body);
  out += '\n';
}

void LogLine::operator()() const {
  if (!file) throw InternalError("the text log is not open");
  std::string line;
  appendTo(line);
  size_t written = 0;
  file->writeAll(line, written);
}

NameValuePairs loggedParams(const NameValuePairs& params, std::string_view path) {
  // Masking comes before cutting, so it sees each value whole.
  NameValuePairs out = maskPasswordParams(params, path);
  for (auto& pair : out) {
    std::string& value = pair.second;
    if (value.size() <= kLoggedValueLimit) continue;
    // The marker is made before the resize because it needs the full length: a value of 1000 bytes
    // becomes its first 256 bytes and "...[cut, 1000 bytes]", while one of exactly 256 stays
    // whole.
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

TimedActionEntry begin_timed_action(const RefType& ref, std::string label) {
  // The depth is read before it is raised, so an action started while none is running shows no
  // colon. Both of its lines use this stored value, whatever other actions do meanwhile.
  TimedActionEntry entry{std::make_shared<const std::string>(std::move(label)),
                         ref.globalStuff->services.clock.now(), refTimedActionDepth(ref).load()};
  // The start stands in for the end time, which an entry line does not print.
  queueLine(*refRequestLogChan(ref), ref.globalStuff->timingLogFile,
            TimedLinePieces{entry.label, entry.start, entry.start, entry.depth, false});
  refTimedActionDepth(ref).fetch_add(1);
  return entry;
}

// Building or printing the message may itself throw. That is swallowed so that log_timed_action
// can rethrow the action's own failure, and the counter is lowered either way.
void fail_timed_action(const RefType& ref, const TimedActionEntry& entry, std::exception_ptr failure) noexcept {
  try {
    ref.globalStuff->services.console.printLine("log:" + maskTextPasswords(*entry.label) + " exception: " +
                                                failureText(failure));
  } catch (...) {
  }
  refTimedActionDepth(ref).fetch_sub(1);
}

void end_timed_action(const RefType& ref, const TimedActionEntry& entry) {
  // Lowered first, so the counter is right even if queueing the exit line throws.
  refTimedActionDepth(ref).fetch_sub(1);
  const Timestamp end = ref.globalStuff->services.clock.now();
  queueLine(*refRequestLogChan(ref), ref.globalStuff->timingLogFile,
            TimedLinePieces{entry.label, entry.start, end, entry.depth, true});
}

void write_lua_timing_line(const RefType& ref, std::string_view label, Timestamp start, Timestamp end) {
  queueLine(*refRequestLogChan(ref), ref.globalStuff->luaLogFile, LuaTimingPieces{std::string(label), start, end});
}

void log_request_timing(const RefType& ref, std::string_view text, Timestamp start, Timestamp end) {
  // Goes to httpLogChan, not to the request's own queue. The time and class tag are taken now, so
  // the line shows the moment of logging and not that of writing.
  queueLine(*ref.logStuff.httpLogChan, ref.globalStuff->httpLogFile,
            RequestTimingPieces{ref.globalStuff->services.clock.now(), refConnection(ref).requestClassTag, start, end,
                                std::string(text)});
}

}  // namespace tarnwick
