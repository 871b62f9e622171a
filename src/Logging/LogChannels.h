// The log queues and their writer threads, the four text logs, the chat-log
// database and the process-wide record that carries them.
//
// Every text-log line is an action on a queue; one thread per queue owns the
// files, so no request thread ever waits on a log file:
//  - the text-log queue, run by "tws:logchan" (writelog);
//  - the discard queue, whose thread "tws:droplogchan" drops every action
//    unrun (the timing lines of chat and icon requests and of bot-script
//    mode);
//  - the chat-log queue, whose thread "tws:chatlogchan" runs each action on
//    the open chat-log database.
// LogChannels owns the three threads: production keeps it alive until the
// process exits; its destructor runs what is queued and joins the threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "Records/Records.h"
#include "Util/Sync.h"

namespace tarnwick {

class Database;
class TextLogFile;

// The chat-log writer thread "tws:chatlogchan" with the open database. The
// writers it hands out queue on it while it lives and drop their actions
// once it is gone, so a record that outlives it is harmless.
class ChatLogChannel {
 public:
  using Opener = std::function<std::unique_ptr<Database>()>;
  // Opens the database at `path` with `open`. The chat log must never block
  // play: when it cannot be opened (a full disk, a directory in its place),
  // the console gets "ERROR: the chat log cannot be opened: " + the failure
  // + "; chat is not stored until it can be.", and every later action first
  // tries `open` again on the writer thread, quietly, and is dropped while
  // that fails. Writes that fail for a passing cause are kept and tried
  // again (see databaseWriteRetry), the file shown in the status meanwhile.
  ChatLogChannel(const Services& services, std::string path, const Opener& open,
                 std::shared_ptr<StorageStatus> status);
  ChatLogChannel(const ChatLogChannel&) = delete;
  ChatLogChannel& operator=(const ChatLogChannel&) = delete;
  // Runs what is queued, then joins the thread.
  ~ChatLogChannel();

  ChatLogWriter writer() const;
  // Waits until every action queued so far has run, or the timeout passes.
  bool drain(std::chrono::milliseconds timeout);

 private:
  struct Gate;
  std::shared_ptr<Gate> gate_;
  std::unique_ptr<WriterThread<Database>> thread_;
};

// A thread that takes the actions of one text-log queue. It stops once the
// queue is closed and empty; the destructor closes the queue and joins.
class LogQueueThread {
 public:
  enum class Mode { Run, Discard };
  LogQueueThread(Console& console, Clock& clock, std::string label, std::shared_ptr<LogQueue> queue, Mode mode);
  LogQueueThread(const LogQueueThread&) = delete;
  LogQueueThread& operator=(const LogQueueThread&) = delete;
  ~LogQueueThread();

 private:
  std::shared_ptr<LogQueue> queue_;
  std::thread thread_;
};

// The loop of "tws:logchan": runs each action of the queue in turn; a
// failing action prints "writelog error: " + its display text and the loop
// goes on. Returns when the queue is closed and empty.
// A text-log line that cannot be written to its file is lost alone, and the
// console is told as for a database whose writes fail (databaseWriteRetry),
// per file: "writelog error: " + the failure's text + "; the lines are lost
// until it can be written again (" + the count of lines lost so far + "
// lost so far)" at the first lost line and then at most once a minute while
// writing the file fails, and "INFO: writing " + path + " again; " + the
// count + " lines were lost" when a line of it is written again.
void writelog(Console& console, Clock& clock, LogQueue& queue);

// Opens <workingDirectory>logs/info/<name> for appending, line-buffered.
// workingDirectory is empty (the process's working directory) or ends in
// "/". Fails with the file system's error (std::system_error).
std::shared_ptr<TextLogFile> openInfoLogFile(std::string_view workingDirectory, std::string_view name);

// The per-run shutdown key: 16 bytes from the operating system's
// cryptographic generator as 32 lower-case hexadecimal digits. Fails with
// InternalError when the generator cannot be read.
std::string make_shutdown_key();

// What newGlobalRefStuff makes: the record, and the chat-log writer thread
// that the record's chatLogWriter feeds (owned by the caller).
struct NewGlobalRefStuff {
  std::shared_ptr<GlobalRefStuff> record;
  std::unique_ptr<ChatLogChannel> chatLog;
};

// Opens the four text logs ("files-downloaded.txt", "timing-log.txt",
// "lua-log.txt", "http-log.txt", in this order), makes the shutdown key,
// opens "chat-log.sqlite3" of the kind "sqlite3 chatlog" with its tables and
// starts "tws:chatlogchan". A failure passes on; nothing opened later than
// the failing step is touched.
NewGlobalRefStuff newGlobalRefStuff(const Services& services, std::string_view workingDirectory);

class LogChannels {
 public:
  // startLogChannels: starts the discard thread, then the text-log thread,
  // then runs newGlobalRefStuff. A failure of the last step stops the two
  // threads again and passes on.
  LogChannels(const Services& services, std::string_view workingDirectory);
  LogChannels(const LogChannels&) = delete;
  LogChannels& operator=(const LogChannels&) = delete;
  // Runs every queued text-log and chat-log action, then joins the threads.
  ~LogChannels();

  const std::shared_ptr<LogQueue>& textLogQueue() const { return textLogQueue_; }
  const std::shared_ptr<LogQueue>& discardQueue() const { return discardQueue_; }
  const std::shared_ptr<GlobalRefStuff>& globalStuff() const { return global_.record; }

  // For an orderly end of the process: waits until every text-log action and
  // chat-log action queued before the call has run, at most for the timeout
  // in all. Returns whether both queues were run in time.
  bool drain(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<LogQueue> discardQueue_;
  LogQueueThread discardThread_;
  std::shared_ptr<LogQueue> textLogQueue_;
  LogQueueThread textLogThread_;
  NewGlobalRefStuff global_;
};

// The time bound of the drain at an orderly end.
inline constexpr std::chrono::milliseconds kLogDrainTimeout{5000};

std::unique_ptr<LogChannels> startLogChannels(const Services& services, std::string_view workingDirectory);

}  // namespace tarnwick
