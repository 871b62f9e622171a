// Coloured message boxes put into game pages, so that the player sees a
// failure of a script stage where the page is: in front of the page's
// content block when the page has the game's usual layout, at the very top
// otherwise. The message is HTML-escaped (htmlEscape): failure texts carry
// outside text. The colour is the caller's fixed text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// The text with which the game's pages open their content block.
inline constexpr std::string_view kContentBlockMarker = "<div style='overflow: auto'><center><table";
// The end tags the content block must be followed by.
inline constexpr std::string_view kPageEndTags = "</body></html>";

// Where a page splits around its content block: the box goes in front of
// the last marker that has at least one byte before it and is followed,
// after at least one byte, by the end tags. Absent when there is none.
// This is the split of the whole-page pattern
//   ^(.+)(<marker>)(.+)(</body></html>)(.*)$
// with every byte (line breaks and NUL included) matched by ".".
std::optional<size_t> contentBlockStart(std::string_view page);

// With a content block: the page up to the marker, then
// "<center><table width=95%><tr><td><pre style=\"color: " + colour + "\">" +
// escaped message + "</pre></td></tr></table></center><br>", then the rest
// of the page unchanged. Without: "<pre style=\"color: " + colour + "\">" +
// escaped message + "</pre>" followed by the whole page.
std::string addColoredMessageToPage(std::string_view colour, std::string_view message, std::string_view page);

// addColoredMessageToPage with the colour "red". Pages are bytes and pass
// through unchanged; the message's bytes other than & < > " ' too.
std::string addErrorMessageToPage(std::string_view message, std::string_view page);

}  // namespace tarnwick
