// The one strict UTF-8 decoder: shortest forms only, no surrogates (U+D800..U+DFFF), nothing
// above U+10FFFF. Positions and lengths are bytes; code points are Unicode scalar values.
#pragma once

#include <cstddef>
#include <string_view>

namespace media::utf8 {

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
Scalar decode_at(std::string_view text, std::size_t pos);

// Whether all of the text is valid UTF-8.
bool valid(std::string_view text);

}  // namespace media::utf8
