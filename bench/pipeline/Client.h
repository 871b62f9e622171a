// The benchmark's browser: one GET on a new TCP connection to 127.0.0.1,
// the whole answer read up to the end of the connection, and the figures
// of many such loads.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tarnwick::bench {

// Sends the request for path (with the cookie and a Host naming the port)
// and reads the answer to its end. Throws std::runtime_error on a socket
// failure.
std::string loadPage(int port, const std::string& path, const std::string& cookie);

// loadPage timed from before the connect to after the end of the answer.
struct TimedLoad {
  std::chrono::nanoseconds took{0};
  std::string answer;
};
TimedLoad timedLoad(int port, const std::string& path, const std::string& cookie);

// The value at a fraction (0 to 1) of the sorted samples (nearest rank).
double percentile(std::vector<double> samples, double fraction);

}  // namespace tarnwick::bench
