// ASCII digits in names: recorders are told apart by the text around a file name's digits (a
// "ZOOM0001_Tr1" and a "ZOOM0002_Tr1" are one recorder). Texts are bytes; only '0'..'9' count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::jobs {

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The text without its ASCII digits.
std::string strip_digits(std::string_view text);
// The first run of ASCII digits in the text ("" when there is none).
std::string first_digit_run(std::string_view text);

// A file name as a device numbers it: the name up to its last "." with its counter taken out.
// "C0012.MP4" is C####, 12; "ZOOM0003_Tr1.WAV" is ZOOM####_Tr1, 3; "T2_014.WAV" is T2_###, 14. A
// date or a time in the name is never the counter and stands in the pattern as one mark whatever
// its digits, so that the files a tool named by their time keep one pattern:
// "20250614_125925_C0001.MP4" is <date>_<time>_C####, 1.
struct NameCounter {
    std::string pattern;  // the name with the counter's digits replaced by '#', each date or time by '\x01'
    uint64_t counter = 0;
};

// The counters of a set of file names, found as one device's series runs them: among the digit
// runs that names of one shape share (the same text around their runs), the run that steps by one
// from file to file under one pattern (ties: the longest, then the last); where none steps, the
// longest (on a tie the last). Dates (YYYYMMDD, YYYY-MM-DD with '-', '_' or '.') and the times right
// after them (HHMMSS, HH-MM-SS) are not counters. A name without another run of
// digits, or whose counter does not fit 18 digits, has none. One entry per name, in order.
std::vector<std::optional<NameCounter>> name_counters(const std::vector<std::string_view>& display_names);
// The counter of a name alone: its longest run of digits that is no date or time.
std::optional<NameCounter> name_counter(std::string_view display_name);

// Files whose counters lie further apart than this are not taken for one device's run: another
// device of the same model numbering on its own (C0001 and C0101), or a counter that stills and
// videos share.
inline constexpr uint64_t max_counter_step = 20;

// Whether `next` follows `last` in one device's numbering: the same pattern, a counter 1 to
// max_counter_step higher.
bool counter_follows(const NameCounter& last, const NameCounter& next);

}  // namespace quillet::jobs
