#include "synccore/drift.hpp"

#include <algorithm>
#include <vector>

#include "correlate_workspace.hpp"
#include "synccore/model.hpp"
#include "synccore/numeric.hpp"

namespace synccore::drift {

namespace {

constexpr float min_overlap_s = 60.0f;
constexpr int64_t window_frames = 1250;        // 20 s
constexpr int64_t step_frames = 625;           // 10 s
constexpr int64_t margin_frames = 31;          // of b around each window
constexpr uint64_t window_min_overlap = 625;   // frames
constexpr float window_min_confidence = 5.0f;
constexpr std::size_t min_windows = 3;

}  // namespace

std::optional<Estimate> estimate(std::span<const float> a, std::span<const float> b,
                                 float offset_s) {
    const int64_t la = static_cast<int64_t>(a.size()), lb = static_cast<int64_t>(b.size());
    const int64_t q = num::round_to<int64_t>(offset_s * frames_per_second);
    // Guard the sums below against absurd offsets (saturated to the int64 range).
    if (q >= la || q <= -lb) return std::nullopt;
    const int64_t start = std::max<int64_t>(q, 0);
    const int64_t end = std::min(la, lb + q);
    if (end <= start || static_cast<float>(end - start) / frames_per_second < min_overlap_s)
        return std::nullopt;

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

}  // namespace synccore::drift
