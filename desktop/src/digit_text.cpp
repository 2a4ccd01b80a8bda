#include "quillet/digit_text.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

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

namespace {

// A run of digits of a name, and whether it is (part of) a date or a time.
struct DigitRun {
    size_t at = 0, len = 0;
    bool dated = false;
};

// The whole number of a short run of digits.
int number_of(std::string_view digits) {
    int v = 0;
    for (const char c : digits) v = v * 10 + (c - '0');
    return v;
}

bool is_date(std::string_view year, std::string_view month, std::string_view day) {
    const int y = number_of(year), m = number_of(month), d = number_of(day);
    return y >= 1970 && y <= 2099 && m >= 1 && m <= 12 && d >= 1 && d <= 31;
}

bool is_time(std::string_view hour, std::string_view minute, std::string_view second) {
    return number_of(hour) <= 23 && number_of(minute) <= 59 && number_of(second) <= 59;
}

class DatedRuns {
  public:
    DatedRuns(std::string_view name, std::vector<DigitRun>& runs) : name_(name), runs_(runs) {}

    // Marks the dates and times: YYYYMMDD and YYYYMMDDHHMMSS runs, YYYY-MM-DD over three runs, and
    // right after a date a time of six to nine digits (HHMMSS, then a fraction) or HH-MM-SS over
    // three. A time alone is not marked: "01_02_03" may be a scene, a shot and a take.
    void mark() {
        for (size_t i = 0; i < runs_.size(); ++i) {
            const std::string_view d = digits(i);
            if (d.size() == 14 && is_date(d.substr(0, 4), d.substr(4, 2), d.substr(6, 2)) &&
                is_time(d.substr(8, 2), d.substr(10, 2), d.substr(12, 2))) {
                runs_[i].dated = true;
            } else if (d.size() == 8 && is_date(d.substr(0, 4), d.substr(4, 2), d.substr(6, 2))) {
                runs_[i].dated = true;
                time_after(i + 1);
            } else if (d.size() == 4 && three_apart(i, 4, "-_.") && is_date(d, digits(i + 1), digits(i + 2))) {
                mark_three(i);
                time_after(i + 3);
            }
        }
    }

  private:
    std::string_view digits(size_t i) const { return name_.substr(runs_[i].at, runs_[i].len); }
    // The one character between run i and the next.
    std::optional<char> gap_after(size_t i) const {
        if (i + 1 >= runs_.size() || runs_[i + 1].at != runs_[i].at + runs_[i].len + 1) return std::nullopt;
        return name_[runs_[i].at + runs_[i].len];
    }
    // Runs i, i + 1 and i + 2, the first of `first_len` digits and the others of two, apart by one
    // separator of `seps`, the same twice.
    bool three_apart(size_t i, size_t first_len, std::string_view seps) const {
        if (i + 2 >= runs_.size() || runs_[i].len != first_len || runs_[i + 1].len != 2 || runs_[i + 2].len != 2)
            return false;
        const auto a = gap_after(i), b = gap_after(i + 1);
        return a && b && *a == *b && seps.find(*a) != std::string_view::npos;
    }
    void mark_three(size_t i) { runs_[i].dated = runs_[i + 1].dated = runs_[i + 2].dated = true; }
    void time_after(size_t j) {
        if (j == 0 || j >= runs_.size() || !gap_after(j - 1) ||
            std::string_view("_- T.").find(*gap_after(j - 1)) == std::string_view::npos)
            return;
        const std::string_view d = digits(j);
        if (d.size() >= 6 && d.size() <= 9 && is_time(d.substr(0, 2), d.substr(2, 2), d.substr(4, 2)))
            runs_[j].dated = true;
        else if (d.size() == 2 && three_apart(j, 2, "-_.") && is_time(d, digits(j + 1), digits(j + 2)))
            mark_three(j);
    }

    std::string_view name_;
    std::vector<DigitRun>& runs_;
};

// A display name up to its last ".", with its runs of digits, dates and times marked.
struct SplitName {
    std::string_view name;
    std::vector<DigitRun> runs;
    std::string shape;  // the name with each run one mark: '#', a date or time '\x01'
};

SplitName split_name(std::string_view display_name) {
    const auto dot = display_name.rfind('.');
    SplitName out{dot == std::string_view::npos ? display_name : display_name.substr(0, dot), {}, {}};
    for (size_t i = 0; i < out.name.size();) {
        if (!is_digit(out.name[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < out.name.size() && is_digit(out.name[j])) ++j;
        out.runs.push_back({i, j - i, false});
        i = j;
    }
    DatedRuns(out.name, out.runs).mark();
    size_t from = 0;
    for (const auto& r : out.runs) {
        out.shape += out.name.substr(from, r.at - from);
        out.shape += r.dated ? '\x01' : '#';
        from = r.at + r.len;
    }
    out.shape += out.name.substr(from);
    return out;
}

// The name's counter when its run `r` is taken for it.
std::optional<NameCounter> counter_at(const SplitName& n, size_t r) {
    if (r >= n.runs.size() || n.runs[r].dated) return std::nullopt;
    // Leading zeros do not count against the limit: "000000000000000000012" is 12.
    const std::string_view digits = n.name.substr(n.runs[r].at, n.runs[r].len);
    const std::string_view value = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
    if (value.size() > 18) return std::nullopt;
    NameCounter out;
    for (const char c : value) out.counter = out.counter * 10 + static_cast<uint64_t>(c - '0');
    size_t from = 0;
    for (size_t k = 0; k < n.runs.size(); ++k) {
        const auto& run = n.runs[k];
        out.pattern += n.name.substr(from, run.at - from);
        if (k == r)
            out.pattern += std::string(run.len, '#');
        else if (run.dated)
            out.pattern += '\x01';
        else
            out.pattern += n.name.substr(run.at, run.len);
        from = run.at + run.len;
    }
    out.pattern += n.name.substr(from);
    return out;
}

// How well run r of names of one shape runs as a counter: the names with a file one step away
// under the same pattern, then the run's digits over all names.
std::pair<size_t, size_t> counter_score(const std::vector<SplitName>& names, const std::vector<size_t>& family,
                                        size_t r) {
    std::map<std::string, std::set<uint64_t>> seen;
    std::vector<std::optional<NameCounter>> counters;
    size_t digits = 0;
    for (const size_t i : family) {
        counters.push_back(counter_at(names[i], r));
        if (counters.back()) seen[counters.back()->pattern].insert(counters.back()->counter);
        digits += names[i].runs[r].len;
    }
    size_t stepping = 0;
    for (const auto& c : counters) {
        if (!c) continue;
        const auto& s = seen[c->pattern];
        if (s.contains(c->counter + 1) || (c->counter > 0 && s.contains(c->counter - 1))) ++stepping;
    }
    return {stepping, digits};
}

}  // namespace

std::vector<std::optional<NameCounter>> name_counters(const std::vector<std::string_view>& display_names) {
    std::vector<SplitName> names;
    std::map<std::string, std::vector<size_t>> families;  // shape -> names
    for (size_t i = 0; i < display_names.size(); ++i) {
        names.push_back(split_name(display_names[i]));
        families[names.back().shape].push_back(i);
    }
    std::vector<std::optional<NameCounter>> out(names.size());
    for (const auto& [shape, family] : families) {
        const auto& runs = names[family.front()].runs;
        std::optional<size_t> best;
        std::pair<size_t, size_t> best_score;
        for (size_t r = 0; r < runs.size(); ++r) {
            if (runs[r].dated) continue;
            const auto score = counter_score(names, family, r);
            if (!best || score >= best_score) {
                best = r;
                best_score = score;
            }
        }
        if (!best) continue;
        for (const size_t i : family) out[i] = counter_at(names[i], *best);
    }
    return out;
}

std::optional<NameCounter> name_counter(std::string_view display_name) {
    return name_counters({display_name}).front();
}

bool counter_follows(const NameCounter& last, const NameCounter& next) {
    return last.pattern == next.pattern && next.counter > last.counter &&
           next.counter - last.counter <= max_counter_step;
}

}  // namespace quillet::jobs
