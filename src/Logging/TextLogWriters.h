// The routines through which every part of the system writes text-log
// lines. None touches a file: each queues the line (a LogLine) on one of
// the request's two log queues (LogRefStuff), whose writer thread does the
// writing. Values are printed in the printed notation with every secret
// masked (Util/Mask.h); caller-given texts (labels, request texts) have the
// secrets of the URIs they hold masked (maskTextPasswords). The timed,
// Lua-timing and request-timing lines are queued as their pieces (the
// label and the clock readings) and put together on the writer thread, so
// that the thread that logs pays for no formatting, nor for lines that are
// dropped.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "Records/Records.h"
#include "Util/Clock.h"
#include "Util/Mask.h"
#include "Util/PrintedNotation.h"

namespace tarnwick {

class TextLogFile;

// One of the four file fields of GlobalRefStuff, e.g.
// &GlobalRefStuff::timingLogFile.
using LogFileField = const std::shared_ptr<TextLogFile> GlobalRefStuff::*;

// The pieces of a timed action's entry or exit line.
struct TimedLinePieces {
  std::shared_ptr<const std::string> label;  // as given; masked when the line is made
  Timestamp start;
  Timestamp end;  // exit lines only
  long depth = 0;
  bool exit = false;
};

// The pieces of a Lua-timing line.
struct LuaTimingPieces {
  std::string label;  // as given
  Timestamp start;
  Timestamp end;
};

// The pieces of a request-timing line.
struct RequestTimingPieces {
  Timestamp now;
  std::string classTag;
  Timestamp start;
  Timestamp end;
  std::string text;  // as given
};

// One text-log line on its way to its file, as the log queues hold it: the
// line's text, or the pieces the writer thread makes it of. Run as a queue
// action it writes its line alone; writelog recognises these among the
// actions and writes the lines of a burst with one write per file.
struct LogLine {
  std::shared_ptr<TextLogFile> file;
  std::variant<std::string, TimedLinePieces, LuaTimingPieces, RequestTimingPieces> body;

  // Appends the line and its line feed.
  void appendTo(std::string& out) const;
  // Writes the line; fails when the file is not open or cannot be written.
  void operator()() const;
};

// Appends the action to the request's requestLogChan; returns at once.
void queueLogAction(const RefType& ref, std::function<void()> action);

// Queues (on requestLogChan) the writing of the line and a line feed to that
// file of the ref's GlobalRefStuff.
void write_log_line(const RefType& ref, LogFileField file, std::string line);

// The printed form of a value as log lines show it: secrets masked. Every
// text (std::string, text literal, std::string_view) is masked the same way.
template <class T>
std::string shownValue(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>)
    return printValue(maskTextPasswords(std::string_view(value)));
  else return printValue(maskSecrets(value));
}

// The most bytes of one parameter value that a text-log line shows.
inline constexpr size_t kLoggedValueLimit = 256;

// Form parameters of a request for `path` as the text logs show them: the
// secrets masked (maskPasswordParams), and every value longer than
// kLoggedValueLimit bytes cut to its first kLoggedValueLimit bytes followed
// by "...[cut, " + its length in decimal + " bytes]", so that an uploaded
// file does not fill the logs.
NameValuePairs loggedParams(const NameValuePairs& params, std::string_view path);
std::optional<NameValuePairs> loggedParams(const std::optional<NameValuePairs>& params, std::string_view path);

// "files-downloaded.txt": printed x, two blanks, printed y.
template <class X, class Y>
void log_shown_pair(const RefType& ref, const X& x, const Y& y) {
  write_log_line(ref, &GlobalRefStuff::filesDownloadedLogFile, shownValue(x) + "  " + shownValue(y));
}

// "timing-log.txt": "%s: %s" with the label and the printed value.
template <class T>
void log_labelled_value(const RefType& ref, std::string_view label, const T& value) {
  write_log_line(ref, &GlobalRefStuff::timingLogFile, maskTextPasswords(label) + ": " + shownValue(value));
}

// The entry half of a timed action: the start reading and the depth shown
// on both lines.
struct TimedActionEntry {
  std::shared_ptr<const std::string> label;  // as given
  Timestamp start;
  long depth = 0;
};

// Steps 1-4 of a timed action: reads the clock and the depth, queues the
// entry line, raises the depth counter.
TimedActionEntry begin_timed_action(const RefType& ref, std::string label);
// The action failed: prints "log:" + label + " exception: " + the failure
// and lowers the depth counter. Writes no line.
void fail_timed_action(const RefType& ref, const TimedActionEntry& entry, std::exception_ptr failure) noexcept;
// The action returned: lowers the depth counter, reads the clock and queues
// the exit line.
void end_timed_action(const RefType& ref, const TimedActionEntry& entry);

// Runs the action between the entry line "  [%-35s %s>] %s" and the exit
// line "  [%-35s %s<] %s (%7.1fms)" of "timing-log.txt"; the colons show how
// many timed actions were running in the whole process when it started. A
// failing action writes no exit line: the console gets "log:" + label +
// " exception: " + the failure, the counter is lowered and the failure
// passes on unchanged.
// The label may be any text (a std::string is moved, not copied).
template <class Label, class Action>
auto log_timed_action(const RefType& ref, Label&& label, Action&& action) -> decltype(action()) {
  const TimedActionEntry entry = begin_timed_action(ref, std::string(std::forward<Label>(label)));
  auto run = [&]() -> decltype(action()) {
    try {
      return action();
    } catch (...) {
      fail_timed_action(ref, entry, std::current_exception());
      throw;
    }
  };
  if constexpr (std::is_void_v<decltype(action())>) {
    run();
    end_timed_action(ref, entry);
  } else {
    decltype(auto) result = run();
    end_timed_action(ref, entry);
    return result;
  }
}

// Queues "[%8.1fms] %s" to "lua-log.txt" (on requestLogChan).
void write_lua_timing_line(const RefType& ref, std::string_view label, Timestamp start, Timestamp end);

// Times the action and writes one line to "lua-log.txt" after it. A failing
// action writes nothing and its failure passes on.
template <class Action>
auto log_lua_timing(const RefType& ref, std::string_view label, Action&& action) -> decltype(action()) {
  Clock& clock = ref.globalStuff->services.clock;
  const Timestamp start = clock.now();
  if constexpr (std::is_void_v<decltype(action())>) {
    action();
    write_lua_timing_line(ref, label, start, clock.now());
  } else {
    decltype(auto) result = action();
    write_lua_timing_line(ref, label, start, clock.now());
    return result;
  }
}

// Queues on httpLogChan the line "[%-35s] %s [%8.1fms] %s" of "http-log.txt":
// the time now, the request class tag, the elapsed milliseconds from start
// to end, and the text.
void log_request_timing(const RefType& ref, std::string_view text, Timestamp start, Timestamp end);

}  // namespace tarnwick
