#include "Logging/LogChannels.h"

#include <sys/random.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Logging/ChatLog.h"
#include "Logging/TextLogWriters.h"
#include "Util/Database.h"
#include "Util/Hex.h"
#include "Util/Platform.h"
#include "Util/Paths.h"
#include "Util/StorageStatus.h"
#include "Util/TextLogFile.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

constexpr std::string_view kChatLogLabel = "tws:chatlogchan";

// How long the text-log thread rests after writing a burst of lines.
constexpr std::chrono::milliseconds kLogBurstRest{10};

// Drops every action unrun until the queue is closed and empty.
void droplog(LogQueue& queue) {
  while (queue.pop()) {
  }
}

}  // namespace

// Queueing never blocks, so holding the gate's lock while queueing is
// cheap; closing the gate under the same lock means no writer reaches the
// thread once its owner has begun to stop it.
struct ChatLogChannel::Gate {
  std::mutex mutex;
  WriterThread<Database>* thread = nullptr;
  // Set when the thread started on a stand-in for a file that could not be
  // opened; fixed before the thread starts.
  bool standIn = false;
  // Set while the thread still works on the stand-in; read and cleared on
  // the writer thread only.
  ChatLogChannel::Opener reopen;
};

namespace {

// The chat-log database, or an empty stand-in in memory (and a console
// line) when it cannot be opened.
std::unique_ptr<Database> openOrStandIn(Console& console, const ChatLogChannel::Opener& open, bool& opened) {
  try {
    opened = true;
    return open();
  } catch (...) {
    console.printLine("ERROR: the chat log cannot be opened: " + failureText(std::current_exception()) +
                      "; chat is not stored until it can be.");
  }
  opened = false;
  return std::make_unique<Database>(":memory:");
}

}  // namespace

ChatLogChannel::ChatLogChannel(const Services& services, std::string path, const Opener& open,
                               std::shared_ptr<StorageStatus> status)
    : gate_(std::make_shared<Gate>()) {
  bool opened = false;
  std::unique_ptr<Database> db = openOrStandIn(services.console, open, opened);
  if (!opened) {
    gate_->standIn = true;
    gate_->reopen = open;
  }
  thread_ = std::make_unique<WriterThread<Database>>(
      services.console, std::string(kChatLogLabel), std::move(db), nullptr,
      databaseWriteRetry(services.console, services.clock, std::move(status), std::move(path), true));
  gate_->thread = thread_.get();
}

ChatLogChannel::~ChatLogChannel() {
  {
    std::lock_guard lock(gate_->mutex);
    gate_->thread = nullptr;
  }
  thread_.reset();
}

ChatLogWriter ChatLogChannel::writer() const {
  return [gate = gate_](DbAction action) {
    std::lock_guard lock(gate->mutex);
    if (gate->thread == nullptr) return;
    if (!gate->standIn) {
      gate->thread->queue(std::move(action));
      return;
    }
    gate->thread->queue([gate, action = std::move(action)](Database& db) {
      if (gate->reopen) {
        std::unique_ptr<Database> file;
        try {
          file = gate->reopen();
        } catch (...) {
          return;  // still no file: this row is not stored
        }
        db.swap(*file);
        gate->reopen = nullptr;
      }
      action(db);
    });
  };
}

bool ChatLogChannel::drain(std::chrono::milliseconds timeout) { return thread_->drain(timeout); }

LogQueueThread::LogQueueThread(Console& console, Clock& clock, std::string label, std::shared_ptr<LogQueue> queue,
                               Mode mode)
    : queue_(std::move(queue)) {
  thread_ = std::thread([&console, &clock, label = std::move(label), queue = queue_, mode]() noexcept {
    nameThisThread(label);
    try {
      if (mode == Mode::Run) writelog(console, clock, *queue);
      else droplog(*queue);
    } catch (...) {
      try {
        console.printLine("WARNING: " + label + " exception: " + failureText(std::current_exception()));
      } catch (...) {
      }
    }
  });
}

LogQueueThread::~LogQueueThread() {
  queue_->close();
  if (thread_.joinable()) thread_.join();
}

namespace {

// Prints the line that makeLine makes. A report that cannot be made or
// printed must not end the writer's loop: every later line would be lost.
template <class MakeLine>
void printQuietly(Console& console, const MakeLine& makeLine) noexcept {
  try {
    console.printLine(makeLine());
  } catch (...) {
  }
}

// Prints "writelog error: " + the failure's text.
void reportFailure(Console& console, std::exception_ptr failure) noexcept {
  printQuietly(console, [&] { return "writelog error: " + failureText(failure); });
}

// Runs one action of the queue, reporting its failure.
template <class Action>
void runLogged(Console& console, const Action& action) {
  try {
    action();
  } catch (...) {
    reportFailure(console, std::current_exception());
  }
}

// The most room the writer keeps for the lines of a burst between bursts.
constexpr size_t kKeptBurstBytes = size_t{256} << 10;

// The lines of one burst for one file, written together, and how writing
// the file fares.
struct FileBurst {
  TextLogFile* file;
  FailingWritesPace pace;
  std::string bytes;
  std::vector<size_t> lineEnds;  // the end of each line (past its line feed) in bytes
};

// A line of the file is lost: told as for a database, at the first lost
// line and then at most once a minute while writing the file fails.
void lineLost(Console& console, FileBurst& burst, std::exception_ptr failure) noexcept {
  if (!burst.pace.failed()) return;
  printQuietly(console, [&] {
    return "writelog error: " + failureText(failure) + "; the lines are lost until it can be written again (" +
           std::to_string(burst.pace.failures()) + " lost so far)";
  });
}

// A line of the file was written: after lost lines, says so with their
// count.
void lineWritten(Console& console, FileBurst& burst) noexcept {
  const size_t lost = burst.pace.succeeded();
  if (lost == 0) return;
  printQuietly(console, [&] {
    return "INFO: writing " + burst.file->path() + " again; " + std::to_string(lost) + " lines were lost";
  });
}

// Writes a file's lines with one write. When that fails part of the way,
// the line it failed in is lost, and each line after it is written alone,
// so that a bad write loses only its own line, as when every line is
// written by itself.
void writeBurst(Console& console, FileBurst& burst) {
  size_t written = 0;
  try {
    burst.file->writeAll(burst.bytes, written);
    lineWritten(console, burst);
    return;
  } catch (...) {
    lineLost(console, burst, std::current_exception());
  }
  size_t lineStart = 0;
  for (const size_t lineEnd : burst.lineEnds) {
    const size_t begin = lineStart;
    lineStart = lineEnd;
    if (begin <= written) continue;  // written, or the line just lost
    try {
      size_t ignored = 0;
      burst.file->writeAll(std::string_view(burst.bytes).substr(begin, lineEnd - begin), ignored);
      lineWritten(console, burst);
    } catch (...) {
      lineLost(console, burst, std::current_exception());
    }
  }
}

// Gathers the lines of a burst per file and writes each file's at once.
class BurstWriter {
 public:
  BurstWriter(Console& console, Clock& clock) : console_(console), clock_(clock) {}

  // Takes the action when it is a line of an open file. A line that
  // cannot be made is reported as a failing action is, and lost alone.
  bool take(const std::function<void()>& action) {
    const LogLine* line = action.target<LogLine>();
    if (line == nullptr || !line->file) return false;
    try {
      FileBurst& burst = burstOf(line->file.get());
      const size_t before = burst.bytes.size();
      try {
        line->appendTo(burst.bytes);
        burst.lineEnds.push_back(burst.bytes.size());
      } catch (...) {
        burst.bytes.resize(before);
        throw;
      }
    } catch (...) {
      reportFailure(console_, std::current_exception());
    }
    return true;
  }

  // Writes what was gathered, file by file. The room of an unusually long
  // burst (lines held back by a stalled disk) is given back.
  void flush() {
    for (FileBurst& burst : bursts_) {
      if (burst.lineEnds.empty()) continue;
      writeBurst(console_, burst);
      burst.lineEnds.clear();
      if (burst.bytes.capacity() > kKeptBurstBytes) std::string().swap(burst.bytes);
      else burst.bytes.clear();
    }
  }

 private:
  FileBurst& burstOf(TextLogFile* file) {
    for (FileBurst& burst : bursts_)
      if (burst.file == file) return burst;
    return bursts_.emplace_back(FileBurst{file, FailingWritesPace(clock_), {}, {}});
  }

  Console& console_;
  Clock& clock_;
  std::vector<FileBurst> bursts_;  // the four logs: a short list
};

}  // namespace

void writelog(Console& console, Clock& clock, LogQueue& queue) {
  // Lines come in bursts (a page's timing lines): one lock per burst keeps
  // the request threads that queue them from waiting on this one. After a
  // burst the thread rests a moment before it looks again, so that the
  // lines a page queues over its whole time are written in one go: a page
  // then wakes this thread about once, not once per line, and a wake-up
  // costs the page's own thread more than the line does. The lines of a
  // burst go to each file with one write; any other action runs in its
  // place in line, after the lines queued before it have been written.
  BurstWriter lines(console, clock);
  for (std::deque<std::function<void()>> burst = queue.popAll(); !burst.empty(); burst = queue.popAll()) {
    for (std::function<void()>& action : burst) {
      if (lines.take(action)) continue;
      lines.flush();
      runLogged(console, action);
    }
    lines.flush();
    burst.clear();
    std::this_thread::sleep_for(kLogBurstRest);
  }
}

std::shared_ptr<TextLogFile> openInfoLogFile(std::string_view workingDirectory, std::string_view name) {
  std::string path(workingDirectory);
  if (!path.empty() && path.back() != '/') path += '/';
  path += "logs/info/";
  path += name;
  return TextLogFile::open(path);
}

std::string make_shutdown_key() {
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw InternalError(std::string("cannot read the random generator: ") + std::strerror(errno));
    }
    filled += static_cast<size_t>(got);
  }
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

NewGlobalRefStuff newGlobalRefStuff(const Services& services, std::string_view workingDirectory) {
  auto filesDownloaded = openInfoLogFile(workingDirectory, "files-downloaded.txt");
  auto timing = openInfoLogFile(workingDirectory, "timing-log.txt");
  auto lua = openInfoLogFile(workingDirectory, "lua-log.txt");
  auto http = openInfoLogFile(workingDirectory, "http-log.txt");
  std::string key = make_shutdown_key();
  auto status = std::make_shared<StorageStatus>();
  auto chatLog = std::make_unique<ChatLogChannel>(
      services, directory_path_text(services.settings, "sqlite3 chatlog") + "chat-log.sqlite3",
      [services] {
        return open_log_db_file(services.console, services.clock, services.settings, "sqlite3 chatlog",
                                "chat-log.sqlite3", kChatLogTableStatements);
      },
      status);
  auto record = std::make_shared<GlobalRefStuff>(std::move(filesDownloaded), std::move(timing), std::move(lua),
                                                 std::move(http), std::move(key), chatLog->writer(), services,
                                                 std::string(workingDirectory), std::move(status));
  return {std::move(record), std::move(chatLog)};
}

LogChannels::LogChannels(const Services& services, std::string_view workingDirectory)
    : discardQueue_(std::make_shared<LogQueue>()),
      discardThread_(services.console, services.clock, "tws:droplogchan", discardQueue_,
                     LogQueueThread::Mode::Discard),
      textLogQueue_(std::make_shared<LogQueue>()),
      textLogThread_(services.console, services.clock, "tws:logchan", textLogQueue_, LogQueueThread::Mode::Run),
      global_(newGlobalRefStuff(services, workingDirectory)) {}

LogChannels::~LogChannels() {
  // The chat-log thread stops first (running what is queued); then the
  // members' destructors close the text-log queues and join their threads.
  global_.chatLog.reset();
}

bool LogChannels::drain(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The text-log thread runs actions in queue order, so once this marker
  // has run, everything queued before it has run too.
  Slot<bool> marker;
  textLogQueue_->push([marker]() mutable { marker.set(true); });
  if (!marker.waitFor(timeout)) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return global_.chatLog->drain(std::max(left, std::chrono::milliseconds(0)));
}

std::unique_ptr<LogChannels> startLogChannels(const Services& services, std::string_view workingDirectory) {
  return std::make_unique<LogChannels>(services, workingDirectory);
}

}  // namespace tarnwick
