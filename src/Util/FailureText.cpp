/*
 * Rethrows a stored exception locally so its message can be read.
 */
#include "Util/FailureText.h"

namespace tarnwick {

std::string failureText(const std::exception& failure) { return failure.what(); }

std::string failureText(std::exception_ptr failure) {
  // Rethrowing a null pointer would be undefined behaviour.
  if (!failure) return "unknown exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace tarnwick
