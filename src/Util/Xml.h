// XML documents read into elements. Input is declared ISO-8859-1, so every
// byte is one character and every character comes back as the same byte:
// texts are bytes. No external entity and no DTD is ever loaded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick {

struct XmlElement {
  // One content item in document order: a child element (by its position in
  // `children`), character data, or an entity reference left unresolved.
  struct Item {
    enum class Kind { Element, Text, Reference };
    Kind kind = Kind::Text;
    std::string text;       // Text: the data; Reference: the entity name
    std::size_t child = 0;  // Element: index into children
  };

  std::string name;  // the qualified name as written: "p:root" or "root"
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<XmlElement> children;
  std::vector<Item> content;

  // The part of the name before ":" (empty without one), and after it.
  std::string_view prefix() const;
  std::string_view localName() const;

  bool operator==(const XmlElement&) const = default;
};

// Elements nested deeper than this make the document unreadable.
inline constexpr int kXmlMaxDepth = 1000;

// The first top-level element of the document (an XML declaration does not
// count; whatever follows the first element is not read). Fails with
// std::runtime_error when the markup before the end of that element is
// malformed, when it is nested too deep, or when there is no element.
XmlElement readXmlRoot(std::string_view document);

}  // namespace tarnwick
