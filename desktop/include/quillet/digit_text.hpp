// ASCII digits in names: recorders are told apart by the text around a file name's digits (a
// "ZOOM0001_Tr1" and a "ZOOM0002_Tr1" are one recorder). Texts are bytes; only '0'..'9' count.
#pragma once

#include <string>
#include <string_view>

namespace quillet::jobs {

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The text without its ASCII digits.
std::string strip_digits(std::string_view text);
// The first run of ASCII digits in the text ("" when there is none).
std::string first_digit_run(std::string_view text);

}  // namespace quillet::jobs
