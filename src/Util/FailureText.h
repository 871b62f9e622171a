// The display text of any failure, as console lines and error pages show it.
#pragma once

#include <exception>
#include <string>

namespace tarnwick {

// what() for a std::exception (the display text for a TarnwickException),
// a fixed text for anything else.
std::string failureText(std::exception_ptr failure);
std::string failureText(const std::exception& failure);

}  // namespace tarnwick
