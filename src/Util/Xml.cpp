/*
 * Reads the first element of a document into a tree, driven by expat's callbacks. readXmlRoot
 * feeds the parser and passes it a Reader as user data; the callbacks keep a stack of open
 * elements there and add what they receive to the innermost one. Reader also records how the parse
 * ended, and readXmlRoot consults that before expat's own status.
 */
#include "Util/Xml.h"

#include <expat.h>

#include <memory>
#include <stdexcept>

namespace tarnwick {

namespace {

// Expat hands out UTF-8; the document was read as ISO-8859-1, so each
// character up to U+00FF turns back into its one byte. A character
// reference beyond U+00FF has no byte of its own and keeps its UTF-8 bytes.
std::string toBytes(const XML_Char* data, std::size_t length) {
  std::string bytes;
  bytes.reserve(length);
  for (std::size_t i = 0; i < length;) {
    const auto lead = static_cast<unsigned char>(data[i]);
    if (lead < 0x80) {
      bytes.push_back(static_cast<char>(lead));
      ++i;
    } else if ((lead & 0xE0) == 0xC0 && lead <= 0xC3 && i + 1 < length) {
      // The leads up to 0xC3 cover U+0080 to U+00FF: for C3 A9 this gives 0xC0 | 0x29, the single
      // byte 0xE9.
      bytes.push_back(static_cast<char>(((lead & 0x03) << 6) | (static_cast<unsigned char>(data[i + 1]) & 0x3F)));
      i += 2;
    } else {
      // The lead byte tells the length, so E2 82 AC is copied as three bytes; min stops a sequence
      // cut short from reading past the end.
      const std::size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      bytes.append(data + i, std::min(size, length - i));
      i += size;
    }
  }
  return bytes;
}

std::string toBytes(const XML_Char* text) { return toBytes(text, std::char_traits<char>::length(text)); }

struct Reader {
  XML_Parser parser = nullptr;
  XmlElement root;
  // Points into the `children` vectors of the parents. A parent gains a child only after the
  // previous one has closed, so a growing vector moves no element that is still open.
  std::vector<XmlElement*> open;  // the open elements, innermost last
  bool rootDone = false;
  std::string failure;

  void stop(std::string why) {
    failure = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }

  void addText(XmlElement::Item::Kind kind, std::string text) {
    if (open.empty()) return;  // data outside the root element
    auto& content = open.back()->content;
    // Expat may deliver one run of text in several calls, for example around a line break. Joining
    // them makes "a", a line feed and "b" one item; an element or reference in between starts a
    // new one.
    if (kind == XmlElement::Item::Kind::Text && !content.empty() &&
        content.back().kind == XmlElement::Item::Kind::Text) {
      content.back().text += text;
      return;
    }
    content.push_back({kind, std::move(text), 0});
  }

  static void onStart(void* self, const XML_Char* name, const XML_Char** attributes) {
    auto* r = static_cast<Reader*>(self);
    // The count is taken before the new element is pushed, so 1000 open elements are accepted and
    // the 1001st stops the parse.
    if (static_cast<int>(r->open.size()) >= kXmlMaxDepth) {
      r->stop("elements nested deeper than " + std::to_string(kXmlMaxDepth) + " levels");
      return;
    }
    XmlElement* element = nullptr;
    if (r->open.empty()) {
      element = &r->root;
    } else {
      XmlElement& parent = *r->open.back();
      // The size before the child is added is its index: 0 for the first child.
      parent.content.push_back({XmlElement::Item::Kind::Element, {}, parent.children.size()});
      element = &parent.children.emplace_back();
    }
    element->name = toBytes(name);
    // Names and values alternate in the array, which ends with a null pointer.
    for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) element->attributes.emplace_back(toBytes(a[0]), toBytes(a[1]));
    r->open.push_back(element);
  }

  static void onEnd(void* self, const XML_Char*) {
    auto* r = static_cast<Reader*>(self);
    r->open.pop_back();
    if (r->open.empty()) {
      r->rootDone = true;
      XML_StopParser(r->parser, XML_FALSE);  // the rest of the text is not read
    }
  }

  static void onText(void* self, const XML_Char* data, int length) {
    static_cast<Reader*>(self)->addText(XmlElement::Item::Kind::Text, toBytes(data, static_cast<std::size_t>(length)));
  }

  static void onSkippedEntity(void* self, const XML_Char* name, int isParameterEntity) {
    // Expat reports here a reference whose declaration it has not read. Parameter entities belong
    // to the DTD and not to an element's content, so they are dropped.
    if (!isParameterEntity) static_cast<Reader*>(self)->addText(XmlElement::Item::Kind::Reference, toBytes(name));
  }
};

}  // namespace

std::string_view XmlElement::prefix() const {
  const auto colon = name.find(':');
  return colon == std::string::npos ? std::string_view() : std::string_view(name).substr(0, colon);
}

// The split is at the first colon. The view points into `name` and is valid only while that stays
// unchanged.
std::string_view XmlElement::localName() const {
  const auto colon = name.find(':');
  return colon == std::string::npos ? std::string_view(name) : std::string_view(name).substr(colon + 1);
}

XmlElement readXmlRoot(std::string_view document) {
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("ISO-8859-1"), XML_ParserFree);
  if (!parser) throw std::runtime_error("XML: cannot create a parser");
  Reader reader;
  reader.parser = parser.get();
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), Reader::onStart, Reader::onEnd);
  XML_SetCharacterDataHandler(parser.get(), Reader::onText);
  XML_SetSkippedEntityHandler(parser.get(), Reader::onSkippedEntity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  // XML_Parse takes its length as an int, so a longer document goes in pieces of 1 GiB, a size an
  // int can hold.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  XML_Status status = XML_STATUS_OK;
  // The body runs once even for an empty document, so that expat gets its final call and can
  // report the lack of an element.
  do {
    const std::size_t size = std::min(kChunk, document.size());
    const bool last = size == document.size();
    status = XML_Parse(parser.get(), document.data(), static_cast<int>(size), last ? XML_TRUE : XML_FALSE);
    document.remove_prefix(size);
  } while (status == XML_STATUS_OK && !document.empty());

  // This comes first because onEnd stops the parser, which leaves an error status although the
  // root was read whole.
  if (reader.rootDone) return std::move(reader.root);
  // After stop() expat's own error would only say that parsing was aborted; `failure` holds the
  // reason.
  if (!reader.failure.empty()) throw std::runtime_error("XML: " + reader.failure);
  if (status != XML_STATUS_OK) {
    throw std::runtime_error(std::string("XML: ") + XML_ErrorString(XML_GetErrorCode(parser.get())) + " at line " +
                             std::to_string(XML_GetCurrentLineNumber(parser.get())));
  }
  throw std::runtime_error("XML: no element found");
}

}  // namespace tarnwick
