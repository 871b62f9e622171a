#include "Brelm/HttpLowlevel/Connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include "Util/PrintedNotation.h"
#include "Util/UtilTypes.h"

namespace tarnwick {

std::string printStreamError(const StreamError& error) {
  switch (error.kind) {
    case StreamError::Kind::ErrorReset:
      return "ErrorReset";
    case StreamError::Kind::ErrorClosed:
      return "ErrorClosed";
    case StreamError::Kind::ErrorParse:
      return "ErrorParse " + quoteText(error.text);
    case StreamError::Kind::ErrorMisc:
      return "ErrorMisc " + quoteText(error.text);
  }
  return "ErrorMisc";
}

void ExchangeCancel::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  // The descriptor is still open: its owner detaches it before closing it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool ExchangeCancel::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void ExchangeCancel::attach(int fd) {
  std::lock_guard lock(mutex_);
  if (cancelled_) throw NetworkError("the exchange was cancelled");
  fd_ = fd;
}

void ExchangeCancel::detach(int fd) {
  std::lock_guard lock(mutex_);
  if (fd_ == fd) fd_ = -1;
}

CancelAttachment::CancelAttachment(const Deadline& deadline, int fd) : cancel_(deadline.cancel()), fd_(fd) {
  if (cancel_) cancel_->attach(fd_);
}

void CancelAttachment::release() {
  if (cancel_) cancel_->detach(fd_);
  cancel_.reset();
}

namespace {

// The most a body read asks the transport for at once.
constexpr size_t kDirectStep = size_t{64} << 10;

// A time limit setting: whole seconds, 1 or more; fallback when unset.
std::chrono::seconds secondsSetting(const Settings& settings, std::string_view name, std::chrono::seconds fallback) {
  const std::optional<std::string> text = get_env_setting(settings, name);
  if (!text) return fallback;
  const bool digits = !text->empty() && text->size() <= 7 &&
                      std::all_of(text->begin(), text->end(), [](unsigned char c) { return std::isdigit(c); });
  const long seconds = digits ? std::stol(*text) : 0;
  if (seconds < 1)
    throw NetworkError(std::string(name) + " must be a whole number of seconds (1 or more), not \"" + *text + "\"");
  return std::chrono::seconds(seconds);
}

}  // namespace

NetworkOptions networkOptionsFromSettings(const Settings& settings) {
  NetworkOptions options;
  options.timeout = secondsSetting(settings, "TARNWICK_NETWORK_TIMEOUT", options.timeout);
  options.exchangeTimeout = secondsSetting(settings, "TARNWICK_EXCHANGE_TIMEOUT", options.exchangeTimeout);
  if (auto file = get_env_setting(settings, "SSL_CERT_FILE"); file && !file->empty()) options.caFile = *file;
  return options;
}

// BufferedConn -------------------------------------------------------------

void BufferedConn::checkOpen() const {
  if (closed_) throw StreamFailure(StreamError::closed());
}

bool BufferedConn::fill() {
  if (unreadPos_ < unread_.size()) return true;
  if (ended_) return false;
  std::string piece = receivePiece();
  if (piece.empty()) {
    ended_ = true;
    return false;
  }
  unread_ = std::move(piece);
  unreadPos_ = 0;
  return true;
}

size_t BufferedConn::appendSome(std::string& out, size_t want) {
  if (unreadPos_ == unread_.size() && !ended_ && receivesInto_) {
    // Straight from the transport into out, a bounded step at a time: the
    // step is zero-filled first, and a length that is a lie must not make
    // us touch more memory than what really arrives.
    const size_t at = out.size();
    out.resize(at + std::min(want, kDirectStep));
    std::optional<size_t> got;
    try {
      got = receiveInto(out.data() + at, out.size() - at);
    } catch (...) {
      out.resize(at);
      throw;
    }
    if (got) {
      out.resize(at + *got);
      if (*got == 0) ended_ = true;
      return *got;
    }
    out.resize(at);
    receivesInto_ = false;
  }
  if (!fill()) return 0;
  const size_t take = std::min(want, unread_.size() - unreadPos_);
  out.append(unread_, unreadPos_, take);
  unreadPos_ += take;
  return take;
}

std::string BufferedConn::connReadBlock(size_t n) {
  std::string out;
  connAppendBlock(out, n);
  return out;
}

void BufferedConn::connAppendBlock(std::string& body, size_t n) {
  std::lock_guard lock(mutex_);
  checkOpen();
  // Room for the announced bytes at once, up to the body bound (only what
  // arrives is touched, so a length that is a lie costs address space, not
  // memory); a body that grows by many blocks doubles its room, so it is
  // copied a bounded number of times.
  const size_t room = std::min(n, kMaxBodyBytes);
  if (body.capacity() - body.size() < room) body.reserve(std::max(body.size() + room, 2 * body.capacity()));
  const size_t end = body.size() + n;
  while (body.size() < end)
    if (appendSome(body, end - body.size()) == 0) throw StreamFailure(StreamError::closed());
}

std::string BufferedConn::connReadLine() {
  std::lock_guard lock(mutex_);
  checkOpen();
  std::string line;
  while (fill()) {
    const size_t lf = unread_.find('\n', unreadPos_);
    const size_t end = lf == std::string::npos ? unread_.size() : lf + 1;
    line.append(unread_, unreadPos_, end - unreadPos_);
    unreadPos_ = end;
    if (line.size() > kMaxHeadBytes) throw StreamFailure(StreamError::parse("connReadLine Line too long"));
    if (lf != std::string::npos) break;
  }
  return line;
}

void BufferedConn::connWriteBlock(std::string bytes) {
  std::lock_guard lock(mutex_);
  checkOpen();
  pending_.push_back(std::move(bytes));
}

void BufferedConn::connFlush() {
  std::lock_guard lock(mutex_);
  checkOpen();
  // On failure the chunks stay pending.
  if (pending_.size() == 1) sendAll(pending_.front());
  else sendBlocks(pending_);
  pending_.clear();
}

void BufferedConn::sendBlocks(const std::vector<std::string>& blocks) {
  std::string all;
  size_t size = 0;
  for (const std::string& block : blocks) size += block.size();
  all.reserve(size);
  for (const std::string& block : blocks) all += block;
  sendAll(all);
}

std::string BufferedConn::connGetContents() {
  std::lock_guard lock(mutex_);
  checkOpen();
  std::string out;
  for (;;) {
    // The room doubles when it runs out, so the body is copied a bounded
    // number of times however it arrives.
    if (out.capacity() - out.size() < kDirectStep) out.reserve(std::max(out.size() + kDirectStep, 2 * out.capacity()));
    if (appendSome(out, out.capacity() - out.size()) == 0) break;
    if (out.size() > kMaxBodyBytes) throw StreamFailure(StreamError::parse("connGetContents Body too large"));
  }
  return out;
}

void BufferedConn::connClose() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  closeTransport();
}

void BufferedConn::closeOnce() {
  try {
    connClose();
  } catch (...) {
  }
}

// MemoryConn ---------------------------------------------------------------

MemoryConn::MemoryConn(std::vector<std::string> inputPieces) : pieces_(std::move(inputPieces)) {}

std::string MemoryConn::receivePiece() {
  std::lock_guard lock(memoryMutex_);
  while (next_ < pieces_.size()) {
    std::string piece = std::move(pieces_[next_++]);
    if (!piece.empty()) return piece;
  }
  return {};
}

void MemoryConn::sendAll(const std::string& bytes) {
  std::lock_guard lock(memoryMutex_);
  sends_.push_back(bytes);
}

void MemoryConn::closeTransport() {
  std::lock_guard lock(memoryMutex_);
  transportClosed_ = true;
}

std::vector<std::string> MemoryConn::sends() const {
  std::lock_guard lock(memoryMutex_);
  return sends_;
}

std::string MemoryConn::sent() const {
  std::lock_guard lock(memoryMutex_);
  std::string all;
  for (const std::string& s : sends_) all += s;
  return all;
}

bool MemoryConn::closed() const {
  std::lock_guard lock(memoryMutex_);
  return transportClosed_;
}

}  // namespace tarnwick
