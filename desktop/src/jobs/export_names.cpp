/*
 * Turns a name into the base name of an export's files. Each reserved punctuation mark and each C0
 * or C1 control becomes an underscore. Unicode white space and dots are trimmed from both ends,
 * and the result is cut to max_name_bytes without splitting a UTF-8 sequence. Because the cut can
 * expose white space or a dot again, the trim runs a second time. A name left empty becomes
 * "project".
 */
#include "quillet/jobs/export.hpp"

#include "export_parts.hpp"

#include <utf8/utf8.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace quillet::jobs {

namespace {

// The White_Space property.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The start of the UTF-8 sequence that ends at byte end - 1.
std::size_t last_sequence_start(std::string_view text, std::size_t end) {
    // Steps back over at most three continuation bytes (10xxxxxx) and stops at byte 0. For
    // example, for "a\xC2\xA0" with end 3, i moves from 2 to 1 and stops on the lead byte 0xC2,
    // giving 1.
    std::size_t i = end - 1;
    while (i > 0 && end - i < 4 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    return i;
}

std::string_view trim_spaces(std::string_view s) {
    while (!s.empty()) {
        const auto [cp, len, ok] = utf8::decode_at(s, 0);
        if (!is_unicode_space(cp)) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        const std::size_t start = last_sequence_start(s, s.size());
        const auto [cp, len, ok] = utf8::decode_at(s, start);
        // Stops when the decoded sequence does not reach exactly to the end, so such a tail is
        // kept rather than cut apart.
        if (start + len != s.size() || !is_unicode_space(cp)) break;
        s.remove_suffix(len);
    }
    return s;
}

std::string_view trim_dots(std::string_view s) {
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

}  // namespace

namespace export_parts {

std::string_view cap_bytes(std::string_view s) {
    if (s.size() <= max_name_bytes) return s;
    std::size_t cut = max_name_bytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return s.substr(0, cut);
}

}  // namespace export_parts

std::string export_base_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto [cp, len, ok] = utf8::decode_at(name, i);
        const bool reserved = cp == '"' || cp == '*' || cp == '/' || cp == ':' || cp == '<' || cp == '>' || cp == '?' ||
                              cp == '\\' || cp == '|';
        // Covers U+0000 to U+001F, DEL, and the C1 range U+0080 to U+009F.
        const bool control = cp < 32 || (cp >= 127 && cp <= 159);
        if (reserved || control)
            out += '_';
        else
            out.append(name.substr(i, len));
        i += len;
    }
    std::string_view s = trim_dots(trim_spaces(out));
    // A cut can leave white space or a dot at the end again.
    s = trim_dots(trim_spaces(export_parts::cap_bytes(s)));
    if (s.empty()) return "project";
    return std::string(s);
}

}  // namespace quillet::jobs
