#include <algorithm>
#include <cmath>
#include <vector>

#include "correlate_workspace.hpp"
#include "sound_gate.hpp"
#include "synccore/correlate.hpp"

namespace synccore::correlate {

namespace {

constexpr int64_t window_frames = 3750;  // 60 s of b per window
constexpr int64_t grid_frames = 937;     // where b's windows with sound are looked for (15 s)
constexpr std::size_t max_windows = 16;
constexpr std::size_t min_windows = 4;
constexpr float window_min_confidence = 8.0f;  // a window's own match, over the whole of a
constexpr double line_tolerance_frames = 1.5;  // a window on the line lies this close to it
constexpr std::size_t min_on_line = 3;
constexpr double min_spread_frames = 2.0;  // less drift over the overlap leaves the match as it is
constexpr double max_peak_shift_frames = 3.0;

struct Point {
    double x, y;  // b's frame at the window's middle; a's frame minus b's frame there
};

struct Line {
    double c = 0, s = 0;  // y = c + s x
    std::size_t on = 0;   // points within the tolerance
    double residual = 0;  // their summed distance
};

Line count_on(std::span<const Point> pts, double c, double s) {
    Line l{c, s, 0, 0.0};
    for (const auto& p : pts)
        if (const double d = std::fabs(p.y - (c + s * p.x)); d <= line_tolerance_frames) {
            ++l.on;
            l.residual += d;
        }
    return l;
}

// The line through two of the points that the most points lie on (ties: the closer fit), drift
// within max_drift_ratio, refitted by least squares over the points on it.
Line voted_line(std::span<const Point> pts) {
    Line best;
    for (std::size_t i = 0; i < pts.size(); ++i)
        for (std::size_t j = i + 1; j < pts.size(); ++j) {
            const double s = (pts[j].y - pts[i].y) / (pts[j].x - pts[i].x);
            if (!(std::fabs(s) <= max_drift_ratio)) continue;
            const Line l = count_on(pts, pts[i].y - s * pts[i].x, s);
            if (l.on > best.on || (l.on == best.on && l.residual < best.residual)) best = l;
        }
    if (best.on < 2) return best;
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& p : pts)
        if (std::fabs(p.y - (best.c + best.s * p.x)) <= line_tolerance_frames) {
            n += 1;
            sx += p.x;
            sy += p.y;
        }
    const double mx = sx / n, my = sy / n;
    for (const auto& p : pts)
        if (std::fabs(p.y - (best.c + best.s * p.x)) <= line_tolerance_frames) {
            sxx += (p.x - mx) * (p.x - mx);
            sxy += (p.x - mx) * (p.y - my);
        }
    const double s = sxx > 0 ? sxy / sxx : best.s;
    return Line{my - s * mx, s, best.on, best.residual};
}

// The windows of b searched: `count` spread evenly over b; where b falls quiet to its room tone
// between stretches of sound, spread over the windows of a finer grid that have sound.
std::vector<int64_t> window_starts(int64_t lb, std::size_t count, std::span<const float> b_rms) {
    std::vector<int64_t> starts;
    for (std::size_t k = 0; k < count; ++k)
        starts.push_back(static_cast<int64_t>(k) * (lb - window_frames) / static_cast<int64_t>(count - 1));
    if (b_rms.size() != static_cast<std::size_t>(lb)) return starts;
    const SoundGate gate(b_rms);
    if (gate.throughout()) return starts;
    const LevelSums level(b_rms);
    std::vector<int64_t> heard;
    for (int64_t bs = 0; bs + window_frames <= lb; bs += grid_frames)
        if (gate.heard(level.level(bs, window_frames))) heard.push_back(bs);
    if (heard.size() <= count) return heard;
    std::vector<int64_t> spread;
    for (std::size_t k = 0; k < count; ++k) spread.push_back(heard[k * (heard.size() - 1) / (count - 1)]);
    return spread;
}

// The loudest windows of b on the grid, none overlapping another: one on each of its stretches
// with sound before any falls on its room tone, however its gate reads it.
std::vector<int64_t> loudest_starts(int64_t lb, std::size_t count, std::span<const float> b_rms) {
    if (b_rms.size() != static_cast<std::size_t>(lb)) return {};
    const LevelSums level(b_rms);
    std::vector<std::pair<double, int64_t>> grid;
    for (int64_t bs = 0; bs + window_frames <= lb; bs += grid_frames)
        grid.emplace_back(level.level(bs, window_frames), bs);
    std::stable_sort(grid.begin(), grid.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    std::vector<int64_t> starts;
    for (const auto& [lv, bs] : grid) {
        if (starts.size() == count) break;
        if (std::none_of(starts.begin(), starts.end(),
                         [&](int64_t s) { return bs < s + window_frames && s < bs + window_frames; }))
            starts.push_back(bs);
    }
    std::sort(starts.begin(), starts.end());
    return starts;
}

// The match along the overlap with the windows of b at `starts`.
std::optional<Match> along_windows(std::span<const float> a, std::span<const float> b, uint64_t min_overlap_frames,
                                   Workspace& ws, SeriesSpectrum a_spectrum, std::span<const int64_t> starts) {
    const auto la = static_cast<int64_t>(a.size()), lb = static_cast<int64_t>(b.size());
    // Against a's transform when it is at hand, else a transformed anew.
    auto against_a = [&](std::span<const float> x, uint64_t min_overlap) {
        return a_spectrum.values != nullptr ? best_match_against(a.size(), a_spectrum, x, min_overlap, ws)
                                            : best_match(a, x, min_overlap, ws);
    };
    std::vector<Point> pts;
    for (const int64_t bs : starts) {
        const auto w = b.subspan(static_cast<std::size_t>(bs), window_frames);
        const auto r = against_a(w, window_frames / 2);
        if (!r || !(r->confidence >= window_min_confidence)) continue;
        pts.push_back({static_cast<double>(bs + window_frames / 2),
                       static_cast<double>(r->offset_s) * frames_per_second - static_cast<double>(bs)});
    }
    const Line line = voted_line(pts);
    if (line.on < min_on_line) return std::nullopt;
    // b's frames that face a under the line; the windows that lie there must mostly be on it.
    const double per_b = 1.0 + line.s;
    const double x_lo = std::max(0.0, -line.c / per_b);
    const double x_hi = std::min(static_cast<double>(lb), (static_cast<double>(la) - line.c) / per_b);
    if (!(x_hi - x_lo >= static_cast<double>(min_overlap_frames))) return std::nullopt;
    // Windows that match nothing (room tone, sound the other did not hear) say nothing either way.
    std::size_t facing = 0;
    double on_lo = static_cast<double>(lb), on_hi = 0.0;
    for (const auto& p : pts) {
        if (p.x >= x_lo && p.x <= x_hi) ++facing;
        if (std::fabs(p.y - (line.c + line.s * p.x)) <= line_tolerance_frames) {
            on_lo = std::min(on_lo, p.x - static_cast<double>(window_frames / 2));
            on_hi = std::max(on_hi, p.x + static_cast<double>(window_frames / 2));
        }
    }
    if (2 * line.on < facing) return std::nullopt;
    if (std::fabs(line.s) * (x_hi - x_lo) < min_spread_frames) return std::nullopt;

    // b on a's clock about the middle of the overlap: its frame y is b's frame xm + (y - xm) / (1 + s),
    // and faces a's frame y + lag there. Only b's frames from the first window on the line to the
    // last are matched: a piece of the take off the line would compete with the piece on it.
    const double xm = (x_lo + x_hi) / 2.0, lag = line.c + line.s * xm;
    auto straightened = [&](double x) { return xm + (x - xm) * per_b; };
    const auto y_lo = std::clamp<int64_t>(static_cast<int64_t>(std::floor(straightened(on_lo))), 0, lb);
    const auto y_hi = std::clamp<int64_t>(static_cast<int64_t>(std::ceil(straightened(on_hi))), y_lo, lb);
    std::vector<float> straight(static_cast<std::size_t>(y_hi - y_lo), 0.0f);
    for (int64_t y = y_lo; y < y_hi; ++y) {
        const double x = xm + (static_cast<double>(y) - xm) / per_b;
        const auto k = static_cast<int64_t>(std::floor(x));
        if (k < 0 || k + 1 >= lb) continue;
        const auto f = static_cast<float>(x - static_cast<double>(k));
        straight[static_cast<std::size_t>(y - y_lo)] =
            b[static_cast<std::size_t>(k)] * (1.0f - f) + b[static_cast<std::size_t>(k + 1)] * f;
    }
    auto m = against_a(straight, min_overlap_frames);
    if (!m) return std::nullopt;
    m->offset_s -= static_cast<float>(y_lo) / frames_per_second;
    if (!(std::fabs(static_cast<double>(m->offset_s) * frames_per_second - lag) <= max_peak_shift_frames))
        return std::nullopt;
    return m;
}

// The match along the overlap with b's windows spread over it, or its loudest ones.
std::optional<Match> along(std::span<const float> a, std::span<const float> b, uint64_t min_overlap_frames,
                           Workspace& ws, SeriesSpectrum a_spectrum, std::span<const float> b_rms, bool loudest) {
    const auto la = static_cast<int64_t>(a.size()), lb = static_cast<int64_t>(b.size());
    if (la < drift_check_frames || lb < drift_check_frames) return std::nullopt;
    const auto count = std::clamp<std::size_t>(static_cast<std::size_t>(lb / window_frames), min_windows, max_windows);
    const auto starts = loudest ? loudest_starts(lb, count, b_rms) : window_starts(lb, count, b_rms);
    return along_windows(a, b, min_overlap_frames, ws, a_spectrum, starts);
}

}  // namespace

std::optional<Match> along_overlap(std::span<const float> a, std::span<const float> b, uint64_t min_overlap_frames,
                                   Workspace& ws, SeriesSpectrum a_spectrum, std::span<const float> b_rms) {
    return along(a, b, min_overlap_frames, ws, a_spectrum, b_rms, false);
}

std::optional<Match> along_stretches(std::span<const float> a, std::span<const float> b, uint64_t min_overlap_frames,
                                     Workspace& ws, SeriesSpectrum a_spectrum, std::span<const float> b_rms) {
    return along(a, b, min_overlap_frames, ws, a_spectrum, b_rms, true);
}

}  // namespace synccore::correlate
