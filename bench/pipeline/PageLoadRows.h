// The page-load rows the proxy wrote, counted in its page-load database:
// the benchmarks check that the road did its whole work for every page.
#pragma once

#include <optional>
#include <string>

#include "Util/Console.h"

namespace tarnwick::bench {

// The page-load database below root, if one was made yet.
std::optional<std::string> pageLoadDatabase(const std::string& root);

// Waits (up to a minute) until the page-load database below root holds
// `expected` rows, and returns the rows it holds then.
long settledRowCount(Console& console, const std::string& root, long expected);

}  // namespace tarnwick::bench
