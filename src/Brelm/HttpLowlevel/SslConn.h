// TLS client connections over OpenSSL: TLS 1.2 or newer, the library's
// default cipher suites, SNI, and the server's chain verified against the
// trusted roots and required to name the host.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "Brelm/HttpLowlevel/Connection.h"
#include "Brelm/HttpLowlevel/TcpConn.h"

namespace tarnwick {

// Every wait (handshake, send, receive) lasts at most the time limit of
// the options and never goes past the deadline (default: none); running out
// is the NetworkError of throwTimeout or throwDeadlinePassed.
class SslConn final : public BufferedConn {
 public:
  // Runs the handshake over a connected socket as a client of host (a name
  // or an IP address). A failed handshake or verification (a reset
  // included) is NetworkError.
  SslConn(Socket socket, const std::string& host, const NetworkOptions& options, const Deadline& deadline = {});
  ~SslConn() override;

  // A TLS response must carry its length: reading to the end of the stream
  // is refused (InternalError "SslConn:connGetContents should not be called").
  std::string connGetContents() override;

 protected:
  // The end of the stream, with or without a close notification, is an
  // empty piece; the readers then fail with ErrorClosed.
  std::string receivePiece() override;
  std::optional<size_t> receiveInto(char* into, size_t room) override;
  void sendAll(const std::string& bytes) override;
  // Sends the close notification and closes the socket.
  void closeTransport() override;

 private:
  // For a call that returned result: when it must wait for the socket,
  // waits (or fails on a limit) and returns true; false otherwise.
  bool waitIfBlocked(const std::string& what, int result);
  [[noreturn]] void fail(const std::string& what, int result);
  std::string peerName() const { return "\"" + host_ + "\""; }

  struct CtxDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  Socket socket_;
  std::string host_;
  std::chrono::seconds timeout_;
  Deadline deadline_;
  CancelAttachment attached_;  // after socket_: released before it closes
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
};

// Whether the host (without brackets) is an IPv4 or IPv6 address rather
// than a name.
bool isIpAddress(const std::string& host);

// Loads the trusted roots of the options (the CA file, else the system
// store) as every TLS connection does, into a context of its own that is
// then let go: how the start checks SSL_CERT_FILE before a page needs it.
// Fails with NetworkError "TLS setup: cannot load trusted certificates: " +
// OpenSSL's errors, as the connection would.
void checkTrustedCertificates(const NetworkOptions& options);

// Connects to host:port (time limit and trusted roots from options) and
// runs the TLS handshake, all within the deadline.
std::unique_ptr<SslConn> openSslConn(const std::string& host, int port, const NetworkOptions& options,
                                     const Deadline& deadline = {});

}  // namespace tarnwick
