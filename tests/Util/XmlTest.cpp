#include "Util/Xml.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tarnwick {
namespace {

using Kind = XmlElement::Item::Kind;

TEST(XmlReader, ElementsContentAndNames) {
  const XmlElement root =
      readXmlRoot("<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY ext SYSTEM \"x.dtd\">]>"
                  "<p:r xmlns:p=\"urn:x\" a=\"\xE9\">t1<c/>t2&amp;&ext;<d k=\"v\">in</d></p:r>trailing");
  EXPECT_EQ(root.name, "p:r");
  EXPECT_EQ(root.prefix(), "p");
  EXPECT_EQ(root.localName(), "r");
  ASSERT_EQ(root.attributes.size(), 2u);
  EXPECT_EQ(root.attributes[1].second, "\xE9");  // one byte per character, both ways
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_EQ(root.children[1].name, "d");
  EXPECT_EQ(root.children[1].prefix(), "");
  EXPECT_EQ(root.children[1].localName(), "d");
  std::vector<Kind> kinds;
  for (const auto& item : root.content) kinds.push_back(item.kind);
  // Character data pieces are joined; the external entity is left unread.
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Text, Kind::Element, Kind::Text, Kind::Element}));
  EXPECT_EQ(root.content[0].text, "t1");
  EXPECT_EQ(root.content[2].text, "t2&");
  EXPECT_EQ(root.content[3].child, 1u);
}

TEST(XmlReader, Failures) {
  for (const char* document : {"", "   ", "text only", "<a>", "<a></b>", "<?xml version=\"1.0\"?>", "<a>\x00</a>"}) {
    EXPECT_THROW(readXmlRoot(document), std::runtime_error) << document;
  }
  std::string deep;
  for (int i = 0; i < kXmlMaxDepth + 1; ++i) deep += "<a>";
  EXPECT_THROW(readXmlRoot(deep), std::runtime_error);
}

}  // namespace
}  // namespace tarnwick
