// The byte-stream interface that the HTTP message code reads and writes
// through, the failure values of a stream, the network limits, and the
// in-memory connection used by tests and fuzz targets.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Util/Settings.h"

namespace tarnwick {

// The failure value of a stream or an HTTP exchange.
struct StreamError {
  enum class Kind { ErrorReset, ErrorClosed, ErrorParse, ErrorMisc };
  Kind kind = Kind::ErrorMisc;
  std::string text;  // ErrorParse and ErrorMisc only

  static StreamError reset() { return {Kind::ErrorReset, {}}; }
  static StreamError closed() { return {Kind::ErrorClosed, {}}; }
  static StreamError parse(std::string text) { return {Kind::ErrorParse, std::move(text)}; }
  static StreamError misc(std::string text) { return {Kind::ErrorMisc, std::move(text)}; }
  bool operator==(const StreamError&) const = default;
};

// The printed form: the case name, then for ErrorParse and ErrorMisc a blank
// and the text as a quoted string with backslash escapes.
std::string printStreamError(const StreamError& error);

// A stream failure travelling up through the readers. It never leaves the
// engine: the message readers turn it into a StreamError value.
class StreamFailure : public std::exception {
 public:
  explicit StreamFailure(StreamError error) : error_(std::move(error)), what_(printStreamError(error_)) {}
  const StreamError& error() const noexcept { return error_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  StreamError error_;
  std::string what_;
};

// Bounds on what a peer can make us hold in memory.
inline constexpr size_t kMaxHeadBytes = size_t{1} << 20;    // a message head, and any one line
inline constexpr size_t kMaxBodyBytes = size_t{256} << 20;  // a message body, however delimited

// Network limits of one exchange, from the settings.
struct NetworkOptions {
  // Limit on the connect, the TLS handshake and every single read or write.
  std::chrono::seconds timeout{120};
  // Limit on one whole exchange: connect, handshake, request and reply.
  std::chrono::seconds exchangeTimeout{300};
  // PEM file of the trusted root certificates; the system store when absent.
  std::optional<std::string> caFile;
};

// Lets another thread end an exchange at once, e.g. when whoever waits for
// its answer gives up. cancel() marks the exchange cancelled and shuts down
// (shutdown(2), never close) the socket it uses at that moment, which ends
// the exchange's waits on it. The exchange's own thread attaches its socket
// before it waits on it and detaches it before it closes it, under the same
// lock as cancel(), so a cancel never reaches a descriptor that has been
// closed (and perhaps reused).
class ExchangeCancel {
 public:
  // Idempotent; safe against the exchange ending at the same moment.
  void cancel();
  bool cancelled() const;
  // Attaches the exchange's socket; fails with NetworkError once cancelled.
  void attach(int fd);
  // Detaches the socket if it is the attached one.
  void detach(int fd);

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  int fd_ = -1;
};

// The end of one exchange: no wait of it (connect, TLS handshake, sending
// the request, reading the whole reply) goes past this point, however
// steadily the peer sends, nor past a cancel of the exchange. A default
// Deadline never ends.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  Deadline() = default;
  // Ends limit from now, or when cancelled; failure texts name
  // TARNWICK_EXCHANGE_TIMEOUT as what sets the limit.
  explicit Deadline(std::chrono::seconds limit, std::shared_ptr<ExchangeCancel> cancel = nullptr)
      : end_(Clock::now() + limit), limit_(limit), cancel_(std::move(cancel)), setting_("TARNWICK_EXCHANGE_TIMEOUT") {}
  // Ends limit from now. setting names what sets the limit, for failure
  // texts ("" when nothing does).
  Deadline(std::chrono::seconds limit, std::string_view setting)
      : end_(Clock::now() + limit), limit_(limit), setting_(setting) {}
  bool endless() const { return !end_.has_value(); }
  // The end; only for a deadline that is not endless.
  Clock::time_point end() const { return *end_; }
  // The length it was made with, for failure texts.
  std::chrono::seconds limit() const { return limit_; }
  std::string_view setting() const { return setting_; }
  bool passed() const { return end_ && Clock::now() >= *end_; }
  // The exchange's cancel; null when it cannot be cancelled.
  const std::shared_ptr<ExchangeCancel>& cancel() const { return cancel_; }
  bool cancelled() const { return cancel_ && cancel_->cancelled(); }

 private:
  std::optional<Clock::time_point> end_;
  std::chrono::seconds limit_{0};
  std::shared_ptr<ExchangeCancel> cancel_;
  std::string_view setting_;
};

// Keeps a socket attached to the cancel of a deadline while it lives, or
// until release(); nothing for a deadline without cancel. Made by the
// thread that runs the exchange. Fails with NetworkError when the exchange
// has been cancelled already.
class CancelAttachment {
 public:
  CancelAttachment(const Deadline& deadline, int fd);
  CancelAttachment(const CancelAttachment&) = delete;
  CancelAttachment& operator=(const CancelAttachment&) = delete;
  ~CancelAttachment() { release(); }
  // Detaches the socket; call before closing it or handing it on.
  void release();

 private:
  std::shared_ptr<ExchangeCancel> cancel_;
  int fd_;
};

// TARNWICK_NETWORK_TIMEOUT (whole seconds, 1 or more; 120 when unset),
// TARNWICK_EXCHANGE_TIMEOUT (the same, 300 when unset) and SSL_CERT_FILE.
// An unreadable time limit is a NetworkError naming it.
NetworkOptions networkOptionsFromSettings(const Settings& settings);

// A connection as the HTTP engine sees it. Operations on one connection are
// serialised by the implementation. Failures: a StreamFailure for the end of
// the stream where more was due, a reset or an I/O error; a TarnwickException
// (NetworkError) for a time limit or a TLS failure.
class ConnFunctionsBundle {
 public:
  virtual ~ConnFunctionsBundle() = default;
  // Exactly n bytes; the stream ending first is ErrorClosed.
  virtual std::string connReadBlock(size_t n) = 0;
  // connReadBlock appended to body: the bytes go where they belong at once
  // (a body read chunk by chunk is not copied chunk by chunk). Room grows
  // geometrically, so many small appends cost no more than one large one.
  virtual void connAppendBlock(std::string& body, size_t n) { body += connReadBlock(n); }
  // The next line with its "\n" (a "\r" before it stays). At the end of the
  // stream: what is left, without "\n" (empty when nothing is left). A line
  // longer than kMaxHeadBytes is ErrorParse.
  virtual std::string connReadLine() = 0;
  // Queues bytes; nothing is sent before connFlush. A block moved in is
  // queued as it is, without a copy.
  virtual void connWriteBlock(std::string bytes) = 0;
  // Sends everything queued, as one send.
  virtual void connFlush() = 0;
  // All remaining input up to the end of the stream (at most kMaxBodyBytes).
  virtual std::string connGetContents() = 0;
  // Ends the connection; later operations fail with ErrorClosed.
  virtual void connClose() = 0;
  // Closes after a reply whose request may not have been read to its end:
  // the end of the output is sent first and what the peer still sends is
  // read and dropped until it closes too, at most for the limit, so that
  // the peer gets the reply instead of a reset over unread input.
  // Connections without a network close at once.
  virtual void connCloseAfterReply(std::chrono::milliseconds /*limit*/) { connClose(); }
  // Puts a deadline on every later read and write (a default Deadline
  // lifts it). A connection without time limits ignores it. Called by the
  // thread that reads and writes.
  virtual void connSetDeadline(const Deadline&) {}
  // Whether the peer has gone: the end of its input or a reset is pending.
  // Input not yet read or nothing pending means it is still there. Does not
  // read or wait; may be called from another thread while the connection
  // is not read, written or closed. A connection that cannot tell says no.
  virtual bool connPeerGone() const { return false; }
};

// A connection that keeps the unread input and the pending output itself and
// asks its transport only for the next piece of input and to send bytes.
class BufferedConn : public ConnFunctionsBundle {
 public:
  std::string connReadBlock(size_t n) override;
  void connAppendBlock(std::string& body, size_t n) override;
  std::string connReadLine() override;
  void connWriteBlock(std::string bytes) override;
  void connFlush() override;
  std::string connGetContents() override;
  void connClose() override;

 protected:
  // The next piece of input; empty at the end of the stream.
  virtual std::string receivePiece() = 0;
  // Receives the next input straight into the room bytes at into: how many
  // arrived (at least 1), 0 at the end of the stream. A transport that
  // cannot says nothing (the default); then its pieces are copied over.
  // Bodies are read this way, without a piece in between.
  virtual std::optional<size_t> receiveInto(char* /*into*/, size_t /*room*/) { return std::nullopt; }
  // Sends all bytes or fails.
  virtual void sendAll(const std::string& bytes) = 0;
  // Sends the blocks one after the other as one send, all of them or
  // fails. By default they are joined and given to sendAll; a transport
  // that can gather them from where they lie sends them without the join.
  virtual void sendBlocks(const std::vector<std::string>& blocks);
  // Releases the transport; called at most once, under the lock.
  virtual void closeTransport() = 0;
  // Must be called by the destructor of every implementation.
  void closeOnce();

 private:
  bool fill();  // false at the end of the stream
  void checkOpen() const;
  // Appends up to want bytes of input to out, out's room already reserved:
  // the unread input first, else straight from the transport. How many; 0
  // at the end of the stream.
  size_t appendSome(std::string& out, size_t want);

  std::mutex mutex_;
  std::vector<std::string> pending_;
  std::string unread_;
  size_t unreadPos_ = 0;
  bool ended_ = false;
  bool closed_ = false;
  bool receivesInto_ = true;  // until the transport says it cannot
};

// A connection over scripted input pieces that records what is sent (one
// entry per flush). For tests and fuzz targets.
class MemoryConn final : public BufferedConn {
 public:
  explicit MemoryConn(std::vector<std::string> inputPieces);
  explicit MemoryConn(std::string input) : MemoryConn(std::vector<std::string>{std::move(input)}) {}
  ~MemoryConn() override { closeOnce(); }
  // Every flush so far, in order.
  std::vector<std::string> sends() const;
  std::string sent() const;  // all sends joined
  bool closed() const;

 protected:
  std::string receivePiece() override;
  void sendAll(const std::string& bytes) override;
  void closeTransport() override;

 private:
  mutable std::mutex memoryMutex_;
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  std::vector<std::string> sends_;
  bool transportClosed_ = false;
};

}  // namespace tarnwick
