// A listening socket on 127.0.0.1 for tests that play the peer's side by
// hand (a queue that stays full, a reset during the handshake).
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "Brelm/HttpLowlevel/TcpConn.h"

namespace tarnwick::testing {

// Makes listener a socket listening on 127.0.0.1, at a port the system
// chooses, with the given queue length, and sets port to that port. Its
// checks are fatal: call it inside ASSERT_NO_FATAL_FAILURE.
inline void listenOnLoopback(int backlog, Socket& listener, int& port) {
  listener = newTCPSocket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.fd(), backlog), 0);
  ASSERT_EQ(getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  port = ntohs(address.sin_port);
}

}  // namespace tarnwick::testing
