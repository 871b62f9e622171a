// The program's entry point: wires the real console, clock and settings and
// runs realMain inside the platform wrapper (SIGPIPE ignored, working
// directory set to the resource directory). SIGINT, SIGTERM and SIGHUP end
// the proxy in order (StopSignals); a second one ends the process at once.
// A failure that reaches main (the resource directory cannot be entered, a
// bot-script run that fails outside the script) is one "mainError: " line
// and exit status 1. The log queues have been
// drained by the mode that started them; the process then ends with
// _Exit, so no static destructor runs while other threads still work.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "Startup/Main.h"
#include "Util/Clock.h"
#include "Util/Console.h"
#include "Util/Platform.h"
#include "Util/Settings.h"
#include "Util/UtilTypes.h"

int main(int argc, char** argv) {
  // Before any other thread: every thread inherits the blocked stop signals.
  tarnwick::StopSignals stopSignals;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  tarnwick::StdoutConsole console;
  tarnwick::SystemClock clock;
  tarnwick::EnvironmentSettings settings;
  const tarnwick::Services services{console, clock, settings};
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  int status = 1;
  try {
    status = tarnwick::runPlatformMain([&](unsigned playerUmask) {
      return tarnwick::realMain(arguments, services, "", &stopSignals, playerUmask);
    });
  } catch (...) {
    console.printLine("mainError: " + tarnwick::failureText(std::current_exception()));
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
