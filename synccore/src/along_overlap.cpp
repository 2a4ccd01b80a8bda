#include <algorithm>
#include <cmath>
#include <vector>

#include "correlate_workspace.hpp"
#include "synccore/correlate.hpp"

namespace synccore::correlate {

namespace {

constexpr int64_t window_frames = 3750;  // 60 s of b per window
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

}  // namespace

std::optional<Match> along_overlap(std::span<const float> a, std::span<const float> b, uint64_t min_overlap_frames,
                                   Workspace& ws, SeriesSpectrum a_spectrum) {
    const auto la = static_cast<int64_t>(a.size()), lb = static_cast<int64_t>(b.size());
    if (la < drift_check_frames || lb < drift_check_frames) return std::nullopt;
    // Against a's transform when it is at hand, else a transformed anew.
    auto against_a = [&](std::span<const float> x, uint64_t min_overlap) {
        return a_spectrum.values != nullptr ? best_match_against(a.size(), a_spectrum, x, min_overlap, ws)
                                            : best_match(a, x, min_overlap, ws);
    };
    const auto count = std::clamp<std::size_t>(static_cast<std::size_t>(lb / window_frames), min_windows, max_windows);
    std::vector<int64_t> starts;
    for (std::size_t k = 0; k < count; ++k)
        starts.push_back(static_cast<int64_t>(k) * (lb - window_frames) / static_cast<int64_t>(count - 1));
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
    std::size_t facing = 0;
    for (const int64_t bs : starts)
        if (const double x = static_cast<double>(bs + window_frames / 2); x >= x_lo && x <= x_hi) ++facing;
    if (2 * line.on < facing) return std::nullopt;
    if (std::fabs(line.s) * (x_hi - x_lo) < min_spread_frames) return std::nullopt;

    // b on a's clock about the middle of the overlap: its frame y is b's frame xm + (y - xm) / (1 + s),
    // and faces a's frame y + lag there.
    const double xm = (x_lo + x_hi) / 2.0, lag = line.c + line.s * xm;
    std::vector<float> straight(static_cast<std::size_t>(lb), 0.0f);
    for (int64_t y = 0; y < lb; ++y) {
        const double x = xm + (static_cast<double>(y) - xm) / per_b;
        const auto k = static_cast<int64_t>(std::floor(x));
        if (k < 0 || k + 1 >= lb) continue;
        const auto f = static_cast<float>(x - static_cast<double>(k));
        straight[static_cast<std::size_t>(y)] =
            b[static_cast<std::size_t>(k)] * (1.0f - f) + b[static_cast<std::size_t>(k + 1)] * f;
    }
    auto m = against_a(straight, min_overlap_frames);
    if (!m || !(std::fabs(static_cast<double>(m->offset_s) * frames_per_second - lag) <= max_peak_shift_frames))
        return std::nullopt;
    return m;
}

}  // namespace synccore::correlate
