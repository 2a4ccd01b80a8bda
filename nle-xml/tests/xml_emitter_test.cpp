#include "xml_emitter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nle_xml::detail {
namespace {

// The nesting alone decides the indentation; end tags close in reverse order of their scopes.
TEST(xml_emitter, indents_by_nesting) {
    std::string out;
    {
        XmlEmitter xml(out);
        const auto root = xml.element("root", "version=\"{}\"", 4);
        xml.leaf("name", "a &amp; b");
        {
            const auto list = xml.element("list");
            xml.empty("item", "ref=\"{}\"", "r2");
            xml.leaf("count", 2);
        }
        xml.line("<!-- {} -->", "end");
    }
    EXPECT_EQ(out,
              "<root version=\"4\">\n"
              "  <name>a &amp; b</name>\n"
              "  <list>\n"
              "    <item ref=\"r2\"/>\n"
              "    <count>2</count>\n"
              "  </list>\n"
              "  <!-- end -->\n"
              "</root>\n");
}

}  // namespace
}  // namespace nle_xml::detail
