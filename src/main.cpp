// The program's entry point: wires the real console, clock and settings.
#include <cstdio>
#include <cstdlib>

#include "Util/Console.h"

int main() {
  tarnwick::StdoutConsole console;
  console.printLine("INFO: Tarnwick 3.9-davuzada: the proxy server is not built yet.");
  std::fflush(stdout);
  std::_Exit(0);
}
