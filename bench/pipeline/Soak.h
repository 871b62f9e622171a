// The soak run: many pages through the proxy, with the proxy's server run
// inside this process (wired as the program wires it) so that its open Lua
// states can be counted exactly, checked for leaks and lost page-load rows.
#pragma once

namespace tarnwick::bench {

// Loads `pages` pages through the proxy after a warm-up and checks: the
// resident set after a tenth of the pages and after all of them differ by
// less than 10%; the process's descriptors, threads and open Lua states are
// as many as after the warm-up; the page-load database holds one row per
// page. Prints the figures and each failed check; returns the exit status
// (0 when every check passed).
int runSoak(long pages, bool keep);

}  // namespace tarnwick::bench
