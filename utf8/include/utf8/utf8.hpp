// The one strict UTF-8 decoder of every library: shortest forms only, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF. Positions and lengths are bytes; code points are
// Unicode scalar values. Header-only, so that the libraries that depend on nothing else of ours
// can share it.
#pragma once

#include <cstddef>
#include <string_view>

namespace utf8 {

inline constexpr char32_t replacement = U'\uFFFD';

// One sequence of UTF-8 text: its code point and length in bytes. An invalid or cut sequence
// reads as U+FFFD with ok false; its length is its maximal subpart (the lead byte and the
// continuation bytes that could still have begun a valid sequence), at least 1.
struct Scalar {
    char32_t cp = replacement;
    std::size_t len = 1;
    bool ok = false;
};

// The sequence that starts at text[pos]; pos must be below text.size().
inline Scalar decode_at(std::string_view text, std::size_t pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    const std::size_t left = text.size() - pos;
    const unsigned char lead = p[0];
    if (lead < 0x80) return {lead, 1, true};
    std::size_t len = 0;
    char32_t cp = 0;
    // C0, C1 and F5..FF can only start overlong forms or values above U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        cp = lead & 0x07;
    } else {
        return {};
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (k >= left) return {replacement, k, false};
        const unsigned char c = p[k];
        // The second byte's range rules out the overlong three- and four-byte forms, the
        // surrogates and values above U+10FFFF.
        const unsigned char lo = k == 1 && lead == 0xE0 ? 0xA0 : k == 1 && lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = k == 1 && lead == 0xED ? 0x9F : k == 1 && lead == 0xF4 ? 0x8F : 0xBF;
        if (c < lo || c > hi) return {replacement, k, false};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, len, true};
}

// Whether all of the text is valid UTF-8.
inline bool valid(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Scalar s = decode_at(text, i);
        if (!s.ok) return false;
        i += s.len;
    }
    return true;
}

}  // namespace utf8
