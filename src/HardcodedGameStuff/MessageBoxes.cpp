#include "HardcodedGameStuff/MessageBoxes.h"

#include "Util/Html.h"

namespace tarnwick {

std::optional<size_t> contentBlockStart(std::string_view page) {
  // The end tags taken are the last ones in the page; the marker is the last
  // one that still leaves a byte before it and a byte between it and them.
  const size_t end = page.rfind(kPageEndTags);
  if (end == std::string_view::npos || end < kContentBlockMarker.size() + 2) return std::nullopt;
  const size_t marker = page.rfind(kContentBlockMarker, end - kContentBlockMarker.size() - 1);
  if (marker == std::string_view::npos || marker == 0) return std::nullopt;
  return marker;
}

std::string addColoredMessageToPage(std::string_view colour, std::string_view message, std::string_view page) {
  const std::optional<size_t> split = contentBlockStart(page);
  // Messages carry outside text (game redirects, script errors), so none
  // of it may become markup in the proxy's origin.
  const std::string shown = htmlEscape(message);
  std::string out;
  out.reserve(page.size() + shown.size() + 128);
  if (!split) {
    out.append("<pre style=\"color: ").append(colour).append("\">").append(shown).append("</pre>");
    out.append(page);
    return out;
  }
  out.append(page.substr(0, *split));
  out.append("<center><table width=95%><tr><td><pre style=\"color: ").append(colour).append("\">");
  out.append(shown).append("</pre></td></tr></table></center>").append("<br>");
  out.append(page.substr(*split));
  return out;
}

std::string addErrorMessageToPage(std::string_view message, std::string_view page) {
  return addColoredMessageToPage("red", message, page);
}

}  // namespace tarnwick
