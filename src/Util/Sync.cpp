#include "Util/Sync.h"

#include "Brelm/UtilTypes.h"

namespace tarnwick {

void fork_logged(Console& console, std::string label, std::function<void()> action) {
  std::thread([&console, label = std::move(label), action = std::move(action)]() noexcept {
    try {
      action();
    } catch (...) {
      try {
        console.printLine("WARNING: " + label + " exception: " + failureText(std::current_exception()));
      } catch (...) {
      }
    }
  }).detach();
}

}  // namespace tarnwick
