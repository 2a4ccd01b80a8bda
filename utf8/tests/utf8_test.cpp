#include <utf8/utf8.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
    std::string text;
    char32_t cp;
    std::size_t len;
    bool ok;
};

TEST(utf8_decode_at, accepts_shortest_forms_and_refuses_the_rest) {
    const std::vector<Case> cases{
        {"a", U'a', 1, true},
        {"\xC3\xA9", U'\u00e9', 2, true},
        {"\xE2\x82\xAC", U'\u20ac', 3, true},
        {"\xF0\x9F\x8E\xAC", U'\U0001F3AC', 4, true},
        {"\xEF\xBF\xBD", U'\uFFFD', 3, true},       // a real U+FFFD is valid text
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},    // the last scalar value
        {"\xC0\xA0", U'\uFFFD', 1, false},          // overlong space
        {"\xC1\xBF", U'\uFFFD', 1, false},          // overlong DEL
        {"\xE0\x80\xA0", U'\uFFFD', 1, false},      // overlong three-byte space
        {"\xF0\x80\x80\xA0", U'\uFFFD', 1, false},  // overlong four-byte space
        {"\xED\xA0\x80", U'\uFFFD', 1, false},      // high surrogate
        {"\xED\xBF\xBF", U'\uFFFD', 1, false},      // low surrogate
        {"\xF4\x90\x80\x80", U'\uFFFD', 1, false},  // above U+10FFFF
        {"\xF5\x80\x80\x80", U'\uFFFD', 1, false},  // lead byte beyond the range
        {"\x80", U'\uFFFD', 1, false},              // stray continuation byte
        {"\xE2\x82", U'\uFFFD', 2, false},          // cut short: its maximal subpart
        {"\xE2\x82x", U'\uFFFD', 2, false},         // broken by an ASCII byte
    };
    for (const auto& c : cases) {
        const utf8::Scalar s = utf8::decode_at(c.text, 0);
        EXPECT_EQ(s.cp, c.cp) << c.text;
        EXPECT_EQ(s.len, c.len) << c.text;
        EXPECT_EQ(s.ok, c.ok) << c.text;
        EXPECT_EQ(utf8::valid(c.text), c.ok && c.len == c.text.size()) << c.text;
    }
}

TEST(utf8_valid, whole_text) {
    EXPECT_TRUE(utf8::valid(""));
    EXPECT_TRUE(utf8::valid("caf\xC3\xA9 \xE2\x82\xAC"));
    EXPECT_FALSE(utf8::valid("caf\xC3\xA9\xC0\xAF"));  // a bad sequence at the end
    EXPECT_FALSE(utf8::valid("caf\xC3"));              // cut at the end
}

}  // namespace
