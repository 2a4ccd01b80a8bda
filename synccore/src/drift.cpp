#include "synccore/drift.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "correlate_workspace.hpp"
#include "synccore/model.hpp"
#include "synccore/numeric.hpp"

namespace synccore::drift {

namespace {

constexpr float min_overlap_s = 60.0f;
constexpr int64_t window_frames = 1250;       // 20 s
constexpr int64_t step_frames = 625;          // 10 s
constexpr int64_t margin_frames = 31;         // of b around each window
constexpr uint64_t window_min_overlap = 625;  // frames
constexpr float window_min_confidence = 5.0f;
constexpr std::size_t min_windows = 3;

}  // namespace

std::optional<Estimate> estimate(std::span<const float> a, std::span<const float> b, float offset_s) {
    const int64_t la = static_cast<int64_t>(a.size()), lb = static_cast<int64_t>(b.size());
    const int64_t q = num::round_to<int64_t>(offset_s * frames_per_second);
    // Guard the sums below against absurd offsets (saturated to the int64 range).
    if (q >= la || q <= -lb) return std::nullopt;
    const int64_t start = std::max<int64_t>(q, 0);
    const int64_t end = std::min(la, lb + q);
    if (end <= start || static_cast<float>(end - start) / frames_per_second < min_overlap_s) return std::nullopt;

    correlate::Workspace ws;
    std::vector<float> xs, ys;
    for (int64_t s = 0; start + s + window_frames <= end; s += step_frames) {
        const auto a_window = a.subspan(static_cast<std::size_t>(start + s), window_frames);
        const int64_t bs = start - q + s;  // frame of b facing the window's first frame
        const int64_t m = std::min(bs, margin_frames);
        const int64_t b_end = std::min(lb, bs + window_frames + margin_frames);
        const auto b_window = b.subspan(static_cast<std::size_t>(bs - m), static_cast<std::size_t>(b_end - (bs - m)));
        const auto r = correlate::best_match(a_window, b_window, window_min_overlap, ws);
        if (!r || !(r->confidence > window_min_confidence)) continue;
        xs.push_back(static_cast<float>(s) / frames_per_second);
        ys.push_back(static_cast<float>(q + (bs - m) - (start + s)) / frames_per_second - r->offset_s);
    }
    if (xs.size() < min_windows) return std::nullopt;

    const float count = static_cast<float>(xs.size());
    float sum_x = 0.0f, sum_y = 0.0f;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        sum_x += xs[i];
        sum_y += ys[i];
    }
    const float mx = sum_x / count, my = sum_y / count;
    float sxx = 0.0f, sxy = 0.0f, syy = 0.0f;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        sxx += (xs[i] - mx) * (xs[i] - mx);
        sxy += (xs[i] - mx) * (ys[i] - my);
        syy += (ys[i] - my) * (ys[i] - my);
    }
    if (!(sxx > 0.0f)) return std::nullopt;
    const float slope = sxy / sxx;
    float sse = 0.0f;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const float e = ys[i] - (my + slope * (xs[i] - mx));
        sse += e * e;
    }
    Estimate out;
    out.windows = xs.size();
    out.ppm = slope * 1000000.0f;
    out.r_squared = syy > 0.0f ? 1.0f - sse / syy : 0.0f;
    // The deviation y is the expected lag minus the measured one, so the measured offset at a
    // point is the rounded offset minus the fitted deviation there; b's first frame faces
    // a's frame q, (q - start) / 62.5 s from the start of the overlap.
    const float x_b = static_cast<float>(q - start) / frames_per_second;
    out.intercept_s = static_cast<float>(q) / frames_per_second - (my + slope * (x_b - mx));
    return out;
}

namespace {

constexpr double refine_window_s = 1.0;
constexpr double refine_search_s = 0.025;   // around the guess, in the first few windows
constexpr double refine_narrow_s = 0.0015;  // around their line, in all windows
constexpr std::size_t refine_coarse_points = 24;
constexpr double refine_min_step_s = 2.0;
constexpr std::size_t refine_max_points = 200;
constexpr std::size_t refine_min_points = 8;
constexpr double refine_min_peak = 0.5;        // normalised correlation a window needs
constexpr double refine_min_spread_s = 50e-6;  // residuals within this are never outliers

struct Point {
    double x, y;  // b's time (s) at the window's middle; lag of a against b there (s)
};

struct Line {
    double c = 0, s = 0;  // y = c + s * x
};

std::optional<Line> fit_line(const std::vector<Point>& pts, const std::vector<bool>& keep) {
    double n = 0, sx = 0, sy = 0;
    for (std::size_t i = 0; i < pts.size(); ++i)
        if (keep[i]) {
            n += 1.0;
            sx += pts[i].x;
            sy += pts[i].y;
        }
    if (n < static_cast<double>(refine_min_points)) return std::nullopt;
    const double mx = sx / n, my = sy / n;
    double sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < pts.size(); ++i)
        if (keep[i]) {
            sxx += (pts[i].x - mx) * (pts[i].x - mx);
            sxy += (pts[i].x - mx) * (pts[i].y - my);
        }
    if (!(sxx > 0)) return std::nullopt;
    const double s = sxy / sxx;
    return Line{my - s * mx, s};
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end(), [](double x, double y) { return num::total_less(x, y); });
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Sum of x[i] y[i] over n values in four interleaved running sums added at the end: a fixed
// order, so the same on every machine, and quicker than one chain of additions.
double dot(const float* x, const float* y, int64_t n) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += static_cast<double>(x[i]) * y[i];
        s1 += static_cast<double>(x[i + 1]) * y[i + 1];
        s2 += static_cast<double>(x[i + 2]) * y[i + 2];
        s3 += static_cast<double>(x[i + 3]) * y[i + 3];
    }
    for (; i < n; ++i) s0 += static_cast<double>(x[i]) * y[i];
    return (s0 + s1) + (s2 + s3);
}

// The robust line through the points: least squares, then again without the points far off
// the line, until nothing changes.
std::optional<Line> robust_line(const std::vector<Point>& pts, uint64_t& kept) {
    std::vector<bool> keep(pts.size(), true);
    auto line = fit_line(pts, keep);
    for (int round = 0; line && round < 8; ++round) {
        std::vector<double> res;
        for (std::size_t i = 0; i < pts.size(); ++i)
            if (keep[i]) res.push_back(std::fabs(pts[i].y - (line->c + line->s * pts[i].x)));
        const double limit = std::max(refine_min_spread_s, 3.0 * 1.4826 * median_of(res));
        bool changed = false;
        for (std::size_t i = 0; i < pts.size(); ++i) {
            const bool k = std::fabs(pts[i].y - (line->c + line->s * pts[i].x)) <= limit;
            changed = changed || k != keep[i];
            keep[i] = k;
        }
        if (!changed) break;
        line = fit_line(pts, keep);
    }
    kept = static_cast<uint64_t>(std::count(keep.begin(), keep.end(), true));
    if (!line || !(1.0 + line->s > 0)) return std::nullopt;
    return line;
}

}  // namespace

std::optional<Refined> refine(std::span<const float> a, std::span<const float> b, double rate_hz, double intercept_s,
                              double ppm) {
    return refine(in_memory(a), in_memory(b), rate_hz, intercept_s, ppm);
}

Series in_memory(std::span<const float> samples) {
    return Series{static_cast<int64_t>(samples.size()), [samples](int64_t from, std::size_t count, float* out) {
                      std::copy_n(samples.begin() + from, count, out);
                      return true;
                  }};
}

std::optional<Refined> refine(const Series& a, const Series& b, double rate_hz, double intercept_s, double ppm) {
    if (!(rate_hz > 0) || !std::isfinite(intercept_s) || !std::isfinite(ppm) || std::fabs(ppm) > 10000.0)
        return std::nullopt;
    const int64_t la = std::max<int64_t>(a.size, 0), lb = std::max<int64_t>(b.size, 0);
    const int64_t w = num::round_to<int64_t>(refine_window_s * rate_hz);
    const int64_t wide = num::round_to<int64_t>(refine_search_s * rate_hz);
    const int64_t narrow = std::max<int64_t>(2, num::round_to<int64_t>(refine_narrow_s * rate_hz));
    if (w < 16 || wide < 2) return std::nullopt;
    // b's windows whose widest search lies inside a, placed by the guess.
    const double per_b = 1.0 / (1.0 + ppm * 1e-6);
    const double u_first = std::max(0.0, (refine_search_s - intercept_s) / per_b);
    const double u_last = std::min(static_cast<double>(lb - w) / rate_hz,
                                   (static_cast<double>(la - w) / rate_hz - refine_search_s - intercept_s) / per_b);
    if (!(u_last > u_first)) return std::nullopt;

    // Running sums of a's squares, for each lag's window energy: kept at every mark_every-th
    // sample only (for hours of audio the whole series would outweigh the samples) and carried
    // on from the mark before a window, with the same additions in the same order.
    constexpr int64_t mark_every = 4096;
    std::vector<double> marks(static_cast<std::size_t>(la / mark_every + 1), 0.0);
    {
        std::vector<float> block(static_cast<std::size_t>(mark_every) * 16);
        double running = 0.0;
        for (int64_t at = 0; at < la; at += static_cast<int64_t>(block.size())) {
            const auto n = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(block.size()), la - at));
            if (!a.read(at, n, block.data())) return std::nullopt;
            for (std::size_t i = 0; i < n; ++i) {
                if ((at + static_cast<int64_t>(i)) % mark_every == 0)
                    marks[static_cast<std::size_t>((at + static_cast<int64_t>(i)) / mark_every)] = running;
                running = running + static_cast<double>(block[i]) * block[i];
            }
        }
    }
    // The windows of a measure reads: b's window, a's samples from the mark before the search to
    // its end, and sq[k] = the running sum before a[lo + k], for k in [0, hi - lo].
    std::vector<float> wb(static_cast<std::size_t>(w)), wa;
    std::vector<double> sq;
    int64_t wa_from = 0;
    auto read_around = [&](int64_t bs, int64_t lo, int64_t hi) {
        if (!b.read(bs, wb.size(), wb.data())) return false;
        wa_from = lo / mark_every * mark_every;
        wa.resize(static_cast<std::size_t>(hi - wa_from));
        if (!a.read(wa_from, wa.size(), wa.data())) return false;
        double sum = marks[static_cast<std::size_t>(wa_from / mark_every)];
        std::size_t i = 0;
        for (; i < static_cast<std::size_t>(lo - wa_from); ++i) sum = sum + static_cast<double>(wa[i]) * wa[i];
        sq.assign(1, sum);
        for (; i < wa.size(); ++i) sq.push_back(sq.back() + static_cast<double>(wa[i]) * wa[i]);
        return true;
    };

    // The lag of the window of b at its time u against a, searched within `search` samples of
    // where the line (c, s) puts it.
    std::vector<double> ncc(static_cast<std::size_t>(2 * wide + 1));
    auto measure = [&](double u, const Line& guess, int64_t search) -> std::optional<Point> {
        const int64_t bs = num::round_to<int64_t>(u * rate_hz);
        if (bs < 0 || bs + w > lb) return std::nullopt;
        const double t = static_cast<double>(bs) / rate_hz;
        const int64_t as = num::round_to<int64_t>((guess.c + t * (1.0 + guess.s)) * rate_hz);
        if (as - search < 0 || as + search + w > la) return std::nullopt;
        if (!read_around(bs, as - search, as + search + w)) return std::nullopt;
        const double eb = dot(wb.data(), wb.data(), w);
        if (!(eb > 0)) return std::nullopt;
        int64_t best = -search;
        for (int64_t l = -search; l <= search; ++l) {
            const int64_t at = as + l;
            const double ea = sq[static_cast<std::size_t>(l + search + w)] - sq[static_cast<std::size_t>(l + search)];
            const double v =
                ea > 0 ? dot(wb.data(), &wa[static_cast<std::size_t>(at - wa_from)], w) / std::sqrt(ea * eb) : 0.0;
            ncc[l + search] = v;
            if (v > ncc[best + search]) best = l;
        }
        // A peak at the edge of the search, or a weak one, measures nothing.
        if (best == -search || best == search || !(ncc[best + search] >= refine_min_peak)) return std::nullopt;
        const double ym = ncc[best + search - 1], y0 = ncc[best + search], yp = ncc[best + search + 1];
        const double den = ym - 2.0 * y0 + yp;
        const double frac = den < 0 ? 0.5 * (ym - yp) / den : 0.0;
        return Point{t + static_cast<double>(w) / 2.0 / rate_hz, (static_cast<double>(as + best) + frac) / rate_hz - t};
    };
    auto sweep = [&](std::size_t count, const Line& guess, int64_t search) {
        std::vector<Point> pts;
        const double step = (u_last - u_first) / static_cast<double>(count - 1);
        for (std::size_t k = 0; k < count; ++k)
            if (const auto p = measure(u_first + step * static_cast<double>(k), guess, search)) pts.push_back(*p);
        return pts;
    };

    // A few windows searched widely find the line; many more searched close to it refine it.
    // Lags are a's time minus b's time, so the guess is the line c + s u with 1 + s = per_b.
    uint64_t kept = 0;
    const auto coarse = robust_line(sweep(refine_coarse_points, Line{intercept_s, per_b - 1.0}, wide), kept);
    if (!coarse) return std::nullopt;
    const auto count = static_cast<std::size_t>(
        std::clamp((u_last - u_first) / refine_min_step_s + 1.0, 2.0, static_cast<double>(refine_max_points)));
    const auto line = robust_line(sweep(count, *coarse, narrow), kept);
    if (!line) return std::nullopt;
    Refined out;
    out.points = kept;
    // a's time = c + u (1 + s), so b's frames run 1 / (1 + s) times as fast as a's.
    out.ppm = (1.0 / (1.0 + line->s) - 1.0) * 1e6;
    out.intercept_s = line->c;
    return out;
}

}  // namespace synccore::drift
