// Waiting in tests for a state that other threads reach in their own time
// (a worker that ends when idle, an exchange under way). Nothing is
// asserted about time: the bound only keeps a broken run from hanging.
#pragma once

#include <chrono>
#include <thread>

namespace tarnwick::testing {

// Checks until the check holds, at most for 60 seconds (what the program
// does for a page it has answered, a state write or a page-load row, lands
// soon after); whether it held.
template <class Check>
bool eventually(Check check) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tarnwick::testing
