// A text as a debug print shows it: in double quotes, with quotes and backslashes escaped, tab,
// line feed, carriage return and NUL as \t \n \r \0, and every other control character (C0,
// DEL, and the C1 controls U+0080..U+009F) as \u{hex}. Header-only, shared by the engine's
// diagnostics and the core's refusal texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

namespace detail {

inline void append_escaped_code(std::string& out, unsigned code) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\u{";
    if (code >= 0x10) out += digits[(code >> 4) & 0xF];
    out += digits[code & 0xF];
    out += '}';
}

}  // namespace detail

inline std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        const auto c = static_cast<unsigned char>(ch);
        // U+0080..U+009F (C2 80..C2 9F in UTF-8) are control characters too.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                detail::append_escaped_code(out, next);
                ++i;
                continue;
            }
        }
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F)
                    detail::append_escaped_code(out, c);
                else
                    out += ch;
        }
    }
    out += '"';
    return out;
}

}  // namespace utf8
