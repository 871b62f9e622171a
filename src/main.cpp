// The program's entry point: wires the real console, clock and settings and
// runs inside the platform wrapper (SIGPIPE ignored, working directory set to
// the resource directory).
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "Brelm/UtilTypes.h"
#include "Platform.h"
#include "Util/Console.h"
#include "Util/Identification.h"

int main() {
  tarnwick::StdoutConsole console;
  int status = 0;
  try {
    status = tarnwick::runPlatformMain([&console] {
      console.printLine("INFO: " + tarnwick::program_user_agent() + ": the proxy server is not built yet.");
      return 0;
    });
  } catch (...) {
    console.printLine("mainError: " + tarnwick::failureText(std::current_exception()));
    status = 1;
  }
  std::fflush(stdout);
  std::_Exit(status);
}
