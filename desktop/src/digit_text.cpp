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

std::optional<NameCounter> name_counter(std::string_view display_name) {
    const auto dot = display_name.rfind('.');
    const std::string_view name = dot == std::string_view::npos ? display_name : display_name.substr(0, dot);
    size_t best_at = 0, best_len = 0;
    for (size_t i = 0; i < name.size();) {
        if (!is_digit(name[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < name.size() && is_digit(name[j])) ++j;
        if (j - i >= best_len) {
            best_at = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len == 0) return std::nullopt;
    // Leading zeros do not count against the limit: "000000000000000000012" is 12.
    const std::string_view digits = name.substr(best_at, best_len);
    const std::string_view value = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
    if (value.size() > 18) return std::nullopt;
    NameCounter out;
    for (const char c : value) out.counter = out.counter * 10 + static_cast<uint64_t>(c - '0');
    out.pattern = std::string(name.substr(0, best_at)) + std::string(best_len, '#') +
                  std::string(name.substr(best_at + best_len));
    return out;
}

bool counter_follows(const NameCounter& last, const NameCounter& next) {
    return last.pattern == next.pattern && next.counter > last.counter &&
           next.counter - last.counter <= max_counter_step;
}

}  // namespace quillet::jobs
