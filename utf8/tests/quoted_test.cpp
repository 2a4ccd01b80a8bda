#include <utf8/quoted.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(utf8_debug_quoted, escapes_quotes_backslashes_and_controls) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"a - b conf 7.3", "\"a - b conf 7.3\""},
        {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
        {"tab\tnew\nret\rnul" + std::string(1, '\0'), "\"tab\\tnew\\nret\\rnul\\0\""},
        {"bell\x07 esc\x1b del\x7f", "\"bell\\u{7} esc\\u{1b} del\\u{7f}\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},  // printable beyond ASCII stays as it is
        // Control characters beyond ASCII (U+0080..U+009F) are escaped as well; U+00A0 is not.
        {"a\xC2\x85"
         "b\xC2\x9F"
         "c\xC2\xA0",
         "\"a\\u{85}b\\u{9f}c\xC2\xA0\""},
        {"", "\"\""},
        {"\xC2", "\"\xC2\""},  // a lone lead byte at the end is left alone
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::debug_quoted(c.text), c.expected) << c.text;
}

}  // namespace
