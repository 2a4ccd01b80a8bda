#include "synccore/takes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "correlate_workspace.hpp"
#include "sound_gate.hpp"
#include "synccore/drift.hpp"
#include "synccore/model.hpp"
#include "synccore/numeric.hpp"

namespace synccore::takes {

namespace {

constexpr int64_t window_frames = 1250;  // 20 s of the take
constexpr int64_t step_frames = 625;     // 10 s
constexpr uint64_t window_min_overlap = 625;
constexpr float near_min_confidence = 5.0f;    // a window matched near a line, as the drift fit's
constexpr float across_min_confidence = 8.0f;  // one searched across the whole partner
// Windows searched across the whole partner at most: a take that matches nowhere costs no more.
constexpr std::size_t max_searches_across = 48;
constexpr double on_line_s = 0.024;  // a window this close to a line is on it (a frame and a half)
constexpr std::size_t min_piece_windows = 4;
constexpr std::size_t max_between_windows = 12;  // two minutes: a shorter piece between two longer is doubtful
// Where a jump lies: short stretches of the take, every half second between the pieces, each
// compared with the partner on either piece's line (within a frame or two, less than half the step
// apart, so that the two lines' searches never meet: a 50 ms step is three frames).
constexpr int64_t probe_frames = 125;
constexpr int64_t probe_step_frames = 31;
constexpr int64_t max_probe_lags = 2;

struct Window {
    int64_t u = 0;  // the take's first frame of the window
    double shift_s = 0;
    double fit_shift_s = 0;  // off the drift fit's own line, before the line was straightened
};

struct Run {
    std::vector<Window> members;
    double shift_s() const {
        double sum = 0;
        for (const auto& w : members) sum += w.shift_s;
        return sum / static_cast<double>(members.size());
    }
};

// The normalised correlation of x with y, of equal length.
double ncc(std::span<const float> x, std::span<const float> y) {
    double xy = 0, xx = 0, yy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        xy += static_cast<double>(x[i]) * y[i];
        xx += static_cast<double>(x[i]) * x[i];
        yy += static_cast<double>(y[i]) * y[i];
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
}

class Checker {
  public:
    Checker(std::span<const float> take, std::span<const float> take_rms, std::span<const float> partner,
            std::span<const float> partner_rms, const drift::Estimate& line)
        : b_(take),
          a_(partner),
          lb_(static_cast<int64_t>(take.size())),
          la_(static_cast<int64_t>(partner.size())),
          per_(1.0 / (1.0 + static_cast<double>(line.ppm) * 1e-6)),
          intercept_s_(line.intercept_s),
          margin_(drift::window_margin_frames(std::min(la_, lb_))) {
        if (take_rms.size() == take.size() && partner_rms.size() == partner.size()) {
            gate_b_ = SoundGate(take_rms);
            gate_a_ = SoundGate(partner_rms);
            level_b_ = LevelSums(take_rms);
            level_a_ = LevelSums(partner_rms);
        }
    }

    // Every window of the take where both have sound, with its shift off the line when it
    // matched anywhere.
    std::vector<Window> windows() {
        std::vector<Window> out;
        for (int64_t u = 0; u + window_frames <= lb_; u += step_frames) {
            const int64_t e = expected(u);
            if (e < 0 || e + window_frames > la_) continue;  // the partner does not hear it
            first_ = std::min(first_, u);
            last_ = std::max(last_, u + window_frames);
            if (!heard_b(u) || !heard_a(e)) continue;
            if (const auto s = shift_of(u, e)) out.push_back({u, *s, *s});
        }
        return out;
    }

    // The stretch of the take that faces the partner, seconds.
    double first_s() const { return static_cast<double>(std::min(first_, last_)) / frames_per_second; }
    double last_s() const { return static_cast<double>(last_) / frames_per_second; }

    // The take's second where its sound leaves the line of `from` for that of `to`: the split of
    // the short stretches between the two pieces that most of them agree with.
    double jump_at(const Run& from, const Run& to) const {
        const int64_t lo = from.members.back().u, hi = to.members.front().u + window_frames - probe_frames;
        std::vector<int> prefers_to;
        std::vector<int64_t> starts;
        const int64_t step = std::abs(num::round_to<int64_t>((to.shift_s() - from.shift_s()) * frames_per_second));
        const int64_t lags = std::clamp<int64_t>((step - 1) / 2, 0, max_probe_lags);
        for (int64_t v = lo; v <= hi; v += probe_step_frames) {
            const double sa = probe(v, from.shift_s(), lags), sb = probe(v, to.shift_s(), lags);
            starts.push_back(v);
            prefers_to.push_back(sb > sa ? 1 : 0);
        }
        // The split k maximising the stretches before it that prefer `from` and after it `to`.
        std::size_t best_k = 0;
        int best = -1, before = 0, after = 0;
        for (const int p : prefers_to) after += p;
        for (std::size_t k = 0; k <= starts.size(); ++k) {
            if (before + after > best) {
                best = before + after;
                best_k = k;
            }
            if (k < starts.size()) {
                before += 1 - prefers_to[k];
                after -= prefers_to[k];
            }
        }
        const int64_t v = best_k < starts.size() ? starts[best_k] : hi + probe_step_frames;
        return static_cast<double>(v + probe_frames / 2) / frames_per_second;
    }

    double intercept_s() const { return intercept_s_; }
    double take_s() const { return static_cast<double>(lb_) / frames_per_second; }
    double ppm() const { return (1.0 / per_ - 1.0) * 1e6; }

    // The line turned about the take's first frame by `slope` (the partner's seconds per second of
    // the take), the windows' shifts measured off it again.
    void tilt(std::vector<Window>& windows, double slope) {
        per_ += slope;
        for (auto& w : windows) w.shift_s -= slope * static_cast<double>(w.u) / frames_per_second;
    }

  private:
    // The partner's frame facing the take's frame u on the line.
    int64_t expected(int64_t u) const {
        return num::round_to<int64_t>((intercept_s_ + static_cast<double>(u) / frames_per_second * per_) *
                                      frames_per_second);
    }
    bool heard_b(int64_t u) const { return level_b_.empty() || gate_b_.heard(level_b_.level(u, window_frames)); }
    bool heard_a(int64_t e) const { return level_a_.empty() || gate_a_.heard(level_a_.level(e, window_frames)); }

    // The window's shift off the line (the partner's seconds), found near the line, near a shift
    // found before, or across the whole partner.
    std::optional<double> shift_of(int64_t u, int64_t e) {
        const auto window = b_.subspan(static_cast<std::size_t>(u), window_frames);
        std::vector<double> near{0.0};
        near.insert(near.end(), known_.begin(), known_.end());
        for (const double s : near) {
            const int64_t c = e + num::round_to<int64_t>(s * frames_per_second);
            const int64_t from = std::clamp<int64_t>(c - margin_, 0, la_),
                          to = std::clamp<int64_t>(c + window_frames + margin_, 0, la_);
            if (to - from < window_frames) continue;
            const auto r =
                correlate::best_match(a_.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)),
                                      window, window_min_overlap, ws_);
            if (!r || !(r->confidence > near_min_confidence)) continue;
            const double found =
                (static_cast<double>(from - e) + static_cast<double>(r->offset_s) * frames_per_second) /
                frames_per_second;
            if (std::fabs(found - s) * frames_per_second <= static_cast<double>(margin_)) return remember(found);
        }
        if (searches_across_ >= max_searches_across) return std::nullopt;
        ++searches_across_;
        const auto r = correlate::best_match_across(a_, window, window_min_overlap, across_, ws_);
        if (!r || !(r->confidence >= across_min_confidence)) return std::nullopt;
        return remember(static_cast<double>(r->offset_s) - static_cast<double>(e) / frames_per_second);
    }

    double remember(double shift_s) {
        if (std::none_of(known_.begin(), known_.end(), [&](double k) { return std::fabs(k - shift_s) <= on_line_s; }) &&
            std::fabs(shift_s) > on_line_s)
            known_.push_back(shift_s);
        return shift_s;
    }

    // How well the take's short stretch from v lines up with the partner on the line moved by
    // shift_s: the best normalised correlation within `lags` frames of it.
    double probe(int64_t v, double shift_s, int64_t lags) const {
        const auto x = b_.subspan(static_cast<std::size_t>(v), probe_frames);
        const int64_t c = expected(v) + num::round_to<int64_t>(shift_s * frames_per_second);
        double best = -1.0;
        for (int64_t l = -lags; l <= lags; ++l) {
            const int64_t at = c + l;
            if (at < 0 || at + probe_frames > la_) continue;
            best = std::max(best, ncc(x, a_.subspan(static_cast<std::size_t>(at), probe_frames)));
        }
        return best;
    }

    std::span<const float> b_, a_;
    int64_t lb_, la_;
    double per_;  // the partner's seconds per second of the take
    double intercept_s_;
    int64_t margin_;
    SoundGate gate_a_, gate_b_;
    LevelSums level_a_, level_b_;
    std::vector<double> known_;                                       // shifts off the line found so far
    int64_t first_ = std::numeric_limits<int64_t>::max(), last_ = 0;  // the take's frames facing the partner
    std::size_t searches_across_ = 0;
    correlate::Workspace ws_;
    correlate::BlockSpectra across_;  // the partner's, for the searches across it
};

// Neighbouring runs less than a jump apart, joined.
std::vector<Run> joined(std::vector<Run> runs) {
    std::vector<Run> out;
    for (auto& r : runs) {
        if (!out.empty() && std::fabs(r.shift_s() - out.back().shift_s()) < static_cast<double>(min_jump_s)) {
            out.back().members.insert(out.back().members.end(), r.members.begin(), r.members.end());
            continue;
        }
        out.push_back(std::move(r));
    }
    return out;
}

// Runs of windows in the take's order, each window within a line's scatter of its run's first
// (`to_first`) or of the one before it, the short ones (chance matches) left out.
std::vector<Run> split_runs(const std::vector<Window>& windows, bool to_first) {
    std::vector<Run> runs;
    for (const auto& w : windows) {
        if (runs.empty() ||
            std::fabs(w.shift_s - (to_first ? runs.back().members.front() : runs.back().members.back()).shift_s) >
                on_line_s)
            runs.emplace_back();
        runs.back().members.push_back(w);
    }
    std::erase_if(runs, [](const Run& r) { return r.members.size() < min_piece_windows; });
    return runs;
}

// Windows on one line, in the take's order: each run of windows on one line, the short ones
// (chance matches) dropped, and neighbours less than a jump apart joined. A short run between two
// longer ones is dropped too: sound the partner lacks, found again elsewhere in it (a tune that
// comes back), would otherwise read as two steps.
std::vector<Run> runs_of(const std::vector<Window>& windows) {
    auto runs = joined(split_runs(windows, true));
    for (std::size_t k = 1; k + 1 < runs.size();) {
        const std::size_t n = runs[k].members.size();
        if (n < max_between_windows && n < runs[k - 1].members.size() && n < runs[k + 1].members.size()) {
            runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(k));
            runs = joined(std::move(runs));
            k = 1;
        } else {
            ++k;
        }
    }
    return runs;
}

// The slope of the windows' shifts along the take (the partner's seconds per second of the take)
// that most neighbours follow: the median of theirs, which the few pairs across a step do not move.
// A drift fit's line leans across a step within its reach where about as many windows lie on
// either side of it (260 ppm on a 48-minute take that lost half a second in its middle, thousands
// on a few minutes), so that the take's stretches slant off it.
std::optional<double> neighbours_slope(const std::vector<Window>& windows) {
    std::vector<double> slopes;
    for (std::size_t i = 1; i < windows.size(); ++i)
        slopes.push_back((windows[i].shift_s - windows[i - 1].shift_s) * frames_per_second /
                         static_cast<double>(windows[i].u - windows[i - 1].u));
    if (slopes.empty()) return std::nullopt;
    const auto mid = slopes.begin() + static_cast<std::ptrdiff_t>(slopes.size() / 2);
    std::nth_element(slopes.begin(), mid, slopes.end(), num::TotalLess{});
    return *mid;
}

// The one slope of the runs' windows, each run about its own mean (least squares): the line the
// pieces lie on, parallel.
std::optional<double> runs_slope(const std::vector<Run>& runs) {
    double sxy = 0, sxx = 0;
    for (const auto& r : runs) {
        double mu = 0, ms = 0;
        for (const auto& w : r.members) {
            mu += static_cast<double>(w.u);
            ms += w.shift_s;
        }
        mu /= static_cast<double>(r.members.size());
        ms /= static_cast<double>(r.members.size());
        for (const auto& w : r.members) {
            const double x = (static_cast<double>(w.u) - mu) / frames_per_second;
            sxy += x * (w.shift_s - ms);
            sxx += x * x;
        }
    }
    if (!(sxx > 0)) return std::nullopt;
    return sxy / sxx;
}

// Whether every step between neighbouring runs stands out of what their windows leave uncertain:
// the scatter of their means, and the error of their common slope carried between them. Short
// stretches far apart (a lavalier that heard three 30 s stretches of a 48-minute event) tell their
// slope too roughly to read the drift between them as steps.
bool steps_stand_out(const std::vector<Run>& runs) {
    constexpr double sigmas = 3.0;
    std::vector<double> mu, ms;  // each run's mean frame and mean shift
    double sse = 0, sxx = 0;
    std::size_t n = 0;
    for (const auto& r : runs) {
        double u = 0, sh = 0;
        for (const auto& w : r.members) {
            u += static_cast<double>(w.u);
            sh += w.shift_s;
        }
        mu.push_back(u / static_cast<double>(r.members.size()));
        ms.push_back(sh / static_cast<double>(r.members.size()));
        for (const auto& w : r.members) {
            const double x = (static_cast<double>(w.u) - mu.back()) / frames_per_second;
            sxx += x * x;
            sse += (w.shift_s - ms.back()) * (w.shift_s - ms.back());
        }
        n += r.members.size();
    }
    if (!(n > runs.size() + 1) || !(sxx > 0)) return false;
    // However close the windows lie to their lines, each is timed to no better than a quarter of a
    // frame: a few windows of a short stretch, all on one tooth of the frames' grid, slant alike.
    const double sigma = std::max(std::sqrt(sse / static_cast<double>(n - runs.size() - 1)),
                                  0.25 / static_cast<double>(frames_per_second));
    const double slope_error = sigma / std::sqrt(sxx);
    for (std::size_t k = 0; k + 1 < runs.size(); ++k) {
        const double apart_s = (mu[k + 1] - mu[k]) / frames_per_second;
        const double error =
            std::hypot(slope_error * apart_s, sigma * std::sqrt(1.0 / static_cast<double>(runs[k].members.size()) +
                                                                1.0 / static_cast<double>(runs[k + 1].members.size())));
        if (!(std::fabs(ms[k + 1] - ms[k]) > sigmas * error)) return false;
    }
    return true;
}

// The take's pieces, the line straightened along them: turned to the slope most neighbouring
// windows follow, to that of the stretches it gives, then to that of the pieces. Where that moves
// no window along the take by half a line's scatter, or its steps do not stand out of what the
// pieces leave uncertain, the drift fit's line stays: over a few minutes the windows' lags, a
// frame apart, slant the pieces more than the fit of them all.
std::vector<Run> straightened_runs(Checker& checker, const std::vector<Window>& found) {
    auto windows = found;
    double turned = 0;
    const auto turn = [&](std::optional<double> slope) {
        if (!slope) return;
        checker.tilt(windows, *slope);
        turned += *slope;
    };
    turn(neighbours_slope(windows));
    // Stretches of neighbouring windows each on the line of the one before: the take's pieces, once
    // the line is about as steep as they are.
    turn(runs_slope(split_runs(windows, false)));
    turn(runs_slope(runs_of(windows)));
    if (std::fabs(turned) * checker.take_s() > on_line_s / 2.0)
        if (auto runs = runs_of(windows); steps_stand_out(runs)) return runs;
    checker.tilt(windows, -turned);
    return runs_of(found);
}

}  // namespace

std::optional<Check> check(std::span<const float> take, std::span<const float> take_rms, std::span<const float> partner,
                           std::span<const float> partner_rms, float offset_s) {
    const auto line = drift::estimate(partner, take, offset_s, partner_rms, take_rms);
    if (!line) return std::nullopt;
    Checker checker(take, take_rms, partner, partner_rms, *line);
    const auto runs = straightened_runs(checker, checker.windows());
    // The drift fit's own line must meet one of the pieces (come within a line's scatter of one of
    // its windows, or cross it): one that no stretch of the take follows came of chance windows
    // (where the match as a whole put the take against a partner whose own sound jumps, say).
    if (std::none_of(runs.begin(), runs.end(), [](const Run& r) {
            const auto [lo, hi] =
                std::minmax_element(r.members.begin(), r.members.end(),
                                    [](const Window& x, const Window& y) { return x.fit_shift_s < y.fit_shift_s; });
            return lo->fit_shift_s <= on_line_s && hi->fit_shift_s >= -on_line_s;
        }))
        return std::nullopt;
    Check out;
    out.ppm = static_cast<float>(checker.ppm());
    out.from_s = static_cast<float>(checker.first_s());
    out.to_s = static_cast<float>(checker.last_s());
    float from_s = 0.0f;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        Piece p;
        p.from_s = from_s;
        p.intercept_s = static_cast<float>(checker.intercept_s() + runs[k].shift_s());
        p.windows = static_cast<uint32_t>(runs[k].members.size());
        if (k + 1 < runs.size()) {
            const auto at = static_cast<float>(checker.jump_at(runs[k], runs[k + 1]));
            out.jumps.push_back({at, static_cast<float>(runs[k + 1].shift_s() - runs[k].shift_s())});
            p.to_s = at;
            from_s = at;
        } else {
            p.to_s = static_cast<float>(checker.take_s());
        }
        out.pieces.push_back(p);
    }
    return out;
}

const Piece& longest(const Check& c) {
    const Piece* best = &c.pieces.front();
    for (const auto& p : c.pieces)
        if (p.to_s - p.from_s > best->to_s - best->from_s) best = &p;
    return *best;
}

}  // namespace synccore::takes
