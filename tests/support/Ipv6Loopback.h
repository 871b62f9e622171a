// Sockets on ::1 for the tests of the listening sockets: another local
// program that holds the proxy's port on ::1, and a browser that reaches the
// proxy there.
#pragma once

#include <string>
#include <variant>

#include "Brelm/HttpLowlevel/TcpConn.h"

namespace tarnwick::testing {

// A socket listening on [::1]:port (0: a port the system chooses), as any
// other program of the machine could make it, or the errno of the failure.
std::variant<Socket, int> listenOnIpv6Loopback(int port);

// The port a listening socket is bound to.
int boundPort(const Socket& socket);

// A connection to [::1]:port.
Socket connectToIpv6(int port);

// Sends the bytes on a new connection to [::1]:port and reads the answer to
// the end of the connection.
std::string talkToIpv6(int port, const std::string& rawRequest);

}  // namespace tarnwick::testing
