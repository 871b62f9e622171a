/*
 * Runs a TLS client session over a TCP socket set to non-blocking. The constructor does the whole
 * setup, handshake and certificate check included, so a finished object is ready to send and
 * receive. Handshake, receiveInto and sendAll share one pattern: check the deadline, clear old
 * error state, make the OpenSSL call, then let waitIfBlocked wait for a retry or pass the failure
 * on to fail. A connection reset while sending or receiving surfaces as StreamFailure, other
 * failed OpenSSL calls as NetworkError.
 */
#include "Brelm/HttpLowlevel/SslConn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "Util/UtilTypes.h"

namespace tarnwick {

bool isIpAddress(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

namespace {

// ERR_get_error removes what it returns, so this empties the thread's queue and a second call no
// longer finds the same text.
std::string openSslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "unknown TLS failure" : text;
}

// The trusted roots of the options into the context: the CA file, else
// the system store.
void loadTrustedCertificates(SSL_CTX* ctx, const NetworkOptions& options) {
  // A CA file takes the place of the system store; the two are not combined.
  const int loaded = options.caFile ? SSL_CTX_load_verify_locations(ctx, options.caFile->c_str(), nullptr)
                                    : SSL_CTX_set_default_verify_paths(ctx);
  if (loaded != 1) throw NetworkError("TLS setup: cannot load trusted certificates: " + openSslErrors());
}

}  // namespace

// Loads the roots into a throwaway context, so a CA file that cannot be loaded shows up without
// any connection.
void checkTrustedCertificates(const NetworkOptions& options) {
  ERR_clear_error();
  const std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) throw NetworkError("TLS setup: " + openSslErrors());
  loadTrustedCertificates(ctx.get(), options);
}

// Members are initialised in the order the class declares them, and attached_ uses deadline_ and
// socket_, so both must be declared before it. A throw in the body skips ~SslConn, leaving the
// clean-up to the members' own destructors.
SslConn::SslConn(Socket socket, const std::string& host, const NetworkOptions& options, const Deadline& deadline)
    : socket_(std::move(socket)),
      host_(host),
      timeout_(options.timeout),
      deadline_(deadline),
      attached_(deadline_, socket_.fd()) {
  ERR_clear_error();
  // The session never blocks in the socket: every wait is waitIfBlocked's.
  const int flags = fcntl(socket_.fd(), F_GETFL, 0);
  if (flags < 0 || fcntl(socket_.fd(), F_SETFL, flags | O_NONBLOCK) < 0)
    throw NetworkError("TLS setup: " + std::string(std::strerror(errno)));
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!ctx_) throw NetworkError("TLS setup: " + openSslErrors());
  SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
  loadTrustedCertificates(ctx_.get(), options);
  // The session takes over the context's settings here, so protocol floor, verification and roots
  // have to be set before.
  ssl_.reset(SSL_new(ctx_.get()));
  if (!ssl_) throw NetworkError("TLS setup: " + openSslErrors());
  // The certificate must name the host: a DNS name or an IP address.
  const bool ip = isIpAddress(host);
  const int named = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str())
                       : SSL_set1_host(ssl_.get(), host.c_str());
  // SSL_set1_host accepts an empty name and then checks no name at all, hence the separate test
  // for one.
  if (named != 1 || host.empty()) throw NetworkError("TLS setup: cannot check the host name \"" + host + "\"");
  // Server name indication carries DNS names, not address literals.
  if (!ip && SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) != 1)
    throw NetworkError("TLS setup: " + openSslErrors());
  if (SSL_set_fd(ssl_.get(), socket_.fd()) != 1) throw NetworkError("TLS setup: " + openSslErrors());
  int result;
  do {
    checkDeadline(deadline_, "TLS handshake", peerName());
    // SSL_get_error also looks at the thread's error queue, and fail at errno, so leftovers of
    // earlier calls would distort the verdict.
    ERR_clear_error();
    errno = 0;
    result = SSL_connect(ssl_.get());
  } while (result != 1 && waitIfBlocked("TLS handshake", result));
  if (result != 1) {
    // Asked first because it names the certificate's own fault, where fail would give the general
    // handshake error.
    const long verified = SSL_get_verify_result(ssl_.get());
    if (verified != X509_V_OK)
      throw NetworkError("TLS handshake with \"" + host_ + "\" failed: certificate verify failed: " +
                         X509_verify_cert_error_string(verified));
    try {
      fail("TLS handshake", result);
    } catch (const StreamFailure& failure) {
      // A handshake failure is raised as such, never read as an answer.
      throw NetworkError("TLS handshake with \"" + host_ + "\" failed: " + printStreamError(failure.error()));
    }
  }
}

SslConn::~SslConn() { closeOnce(); }

// True means repeat the same call, false that the result is final. The direction to wait for comes
// from OpenSSL's error, not from the operation, as a read can need to write first and the reverse.
bool SslConn::waitIfBlocked(const std::string& what, int result) {
  const int error = SSL_get_error(ssl_.get(), result);
  if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
  waitForSocket(socket_, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, timeout_, deadline_, what, peerName());
  return true;
}

// Throws on every path. It must follow the failed call closely, while errno and the error queue
// still belong to it.
void SslConn::fail(const std::string& what, int result) {
  const int error = SSL_get_error(ssl_.get(), result);
  if (error == SSL_ERROR_SYSCALL && errno == ECONNRESET) throw StreamFailure(StreamError::reset());
  if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
    throw NetworkError(what + " with \"" + host_ + "\" failed: " + (errno ? std::strerror(errno) : "connection ended"));
  throw NetworkError(what + " with \"" + host_ + "\" failed: " + openSslErrors());
}

std::string SslConn::connGetContents() { throw InternalError("SslConn:connGetContents should not be called"); }

std::string SslConn::receivePiece() {
  char buffer[16384];
  // Dereferenced without a test because receiveInto returns a size or throws; at the end of the
  // stream that size is 0 and the piece is empty.
  return std::string(buffer, *receiveInto(buffer, sizeof buffer));
}

std::optional<size_t> SslConn::receiveInto(char* into, size_t room) {
  const int most = static_cast<int>(std::min<size_t>(room, INT_MAX));
  for (;;) {
    checkDeadline(deadline_, "TLS receive", peerName());
    ERR_clear_error();
    errno = 0;
    const int got = SSL_read(ssl_.get(), into, most);
    if (got > 0) return static_cast<size_t>(got);
    if (waitIfBlocked("TLS receive", got)) continue;
    const int error = SSL_get_error(ssl_.get(), got);
    if (error == SSL_ERROR_ZERO_RETURN) return size_t{0};
    // A peer that closes the socket without a close notification.
    if (error == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      // The queue belongs to the thread, so an entry left behind could be blamed on a later call.
      ERR_clear_error();
      return size_t{0};
    }
    fail("TLS receive", got);
  }
}

void SslConn::sendAll(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    checkDeadline(deadline_, "TLS send", peerName());
    ERR_clear_error();
    errno = 0;
    // After a wait the same bytes are offered again, as OpenSSL requires.
    const int size = static_cast<int>(std::min<size_t>(bytes.size() - done, INT_MAX));
    const int sent = SSL_write(ssl_.get(), bytes.data() + done, size);
    if (sent > 0) done += static_cast<size_t>(sent);
    else if (!waitIfBlocked("TLS send", sent)) fail("TLS send", sent);
  }
}

void SslConn::closeTransport() {
  if (ssl_) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());  // the close notification; the peer's reply is not awaited
    ERR_clear_error();
  }
  // Released while the descriptor is still open: once closed, its number may be given to another
  // file or socket.
  attached_.release();
  socket_.reset();
}

std::unique_ptr<SslConn> openSslConn(const std::string& host, int port, const NetworkOptions& options,
                                     const Deadline& deadline) {
  return std::make_unique<SslConn>(openTCPConnection(host, port, options.timeout, deadline), host, options, deadline);
}

}  // namespace tarnwick
