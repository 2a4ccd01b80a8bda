#include "quillet/digit_text.hpp"

#include <algorithm>

namespace quillet::jobs {

std::string strip_digits(std::string_view text) {
    std::string out;
    for (const char c : text)
        if (!is_digit(c)) out.push_back(c);
    return out;
}

std::string first_digit_run(std::string_view text) {
    const auto first = std::find_if(text.begin(), text.end(), is_digit);
    const auto last = std::find_if(first, text.end(), [](char c) { return !is_digit(c); });
    return std::string(first, last);
}

}  // namespace quillet::jobs
