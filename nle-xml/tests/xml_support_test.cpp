// The test XML reader: malformed writer output fails the one test that reads it.
#include <gtest/gtest.h>

#include "xml_support.hpp"

namespace nle_xml::testing {
namespace {

TEST(xml_support, reads_elements_attributes_and_text) {
    const auto root = parse(R"(<?xml version="1.0"?><!DOCTYPE a><a k="1 &amp; 2"><b/><c>x &lt; y&#65;</c></a>)");
    const Node* a = root->first("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->attrs.at("k"), "1 & 2");
    EXPECT_NE(a->first("b"), nullptr);
    EXPECT_EQ(a->child_text("c"), "x < yA");
}

TEST(xml_support, malformed_documents_throw_instead_of_crashing) {
    const char* const cases[] = {
        "<a",              // cut inside a start tag
        "<a k=\"1\"",      // cut after an attribute
        "<a k=\"1></a>",   // unterminated attribute value
        "<a k=1></a>",     // unquoted attribute value
        "<a k></a>",       // attribute without a value
        "<a>",             // element never closed
        "</a>",            // closing tag without an open element
        "<a>&bogus;</a>",  // unknown entity
        "<a>&amp</a>",     // entity without its semicolon
        "<!DOCTYPE a",     // cut declaration
        "<a><b></a>",      // inner element never closed
    };
    for (const char* doc : cases) EXPECT_THROW(parse(doc), MalformedXml) << doc;
}

}  // namespace
}  // namespace nle_xml::testing
