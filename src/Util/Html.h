// Outside text put into an HTML page: failure texts, tracebacks, names.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// The text with & < > " ' written as character references, so that no byte
// of it can open a tag, an attribute or an entity; every other byte stays.
std::string htmlEscape(std::string_view text);

}  // namespace tarnwick
