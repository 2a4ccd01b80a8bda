#include "synccore/correlate.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "correlate_workspace.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace synccore::correlate {

namespace {

constexpr float refine_min_curvature = 1e-9f;
constexpr float noise_floor = 0.001f;

// Frames where both series exist at lag L (frame 0 of b at frame L of a).
inline int64_t overlap_at(int64_t lag, int64_t la, int64_t lb) {
    const int64_t hi = std::min(la, lag + lb);
    const int64_t lo = std::max<int64_t>(0, lag);
    return std::max<int64_t>(0, hi - lo);
}

// score[t] = corr[t] / root for t in [0, count), four at a time where SSE2 is at hand (the same
// IEEE quotients).
void divide_all(const float* corr, float* score, std::size_t count, float root) {
    std::size_t t = 0;
#if defined(__SSE2__)
    const __m128 r = _mm_set1_ps(root);
    for (; t + 4 <= count; t += 4) _mm_storeu_ps(score + t, _mm_div_ps(_mm_loadu_ps(corr + t), r));
#endif
    for (; t < count; ++t) score[t] = corr[t] / root;
}

// Fills ws.score for the correlation in ws.corr; entry t is lag first_lag + t of the whole of a.
void score_lags(int64_t first_lag, int64_t la, int64_t lb, uint64_t min_overlap, Workspace& ws) {
    const std::size_t n = ws.corr.size();
    ws.score.assign(n, -std::numeric_limits<float>::infinity());
    // The overlap is constant over the middle lags, so its square root is taken once per value.
    int64_t root_of = -1;
    float root = 0.0f;
    const auto ends = [&](int64_t from, int64_t to) {
        for (int64_t t = from; t < to; ++t) {
            const int64_t ov = overlap_at(first_lag + t, la, lb);
            // Every lag a correlation holds overlaps by at least one frame.
            if (static_cast<uint64_t>(ov) >= min_overlap) {
                if (ov != root_of) {
                    root_of = ov;
                    root = std::sqrt(static_cast<float>(ov));
                }
                ws.score[static_cast<std::size_t>(t)] = ws.corr[static_cast<std::size_t>(t)] / root;
            }
        }
    };
    // Lags from min(0, la - lb) to max(0, la - lb) overlap by the whole of the shorter series.
    const auto size = static_cast<int64_t>(n);
    const int64_t flat_lo = std::clamp<int64_t>(std::min<int64_t>(0, la - lb) - first_lag, 0, size);
    const int64_t flat_hi = std::clamp<int64_t>(std::max<int64_t>(0, la - lb) - first_lag + 1, flat_lo, size);
    ends(0, flat_lo);
    if (const int64_t ov = std::min(la, lb); flat_hi > flat_lo && static_cast<uint64_t>(ov) >= min_overlap)
        divide_all(ws.corr.data() + flat_lo, ws.score.data() + flat_lo, static_cast<std::size_t>(flat_hi - flat_lo),
                   std::sqrt(static_cast<float>(ov)));
    ends(flat_hi, size);
}

// The first entry of the highest score (scores that are not numbers never win), and that score;
// -infinity when none is a number above it.
std::pair<std::size_t, float> highest(const std::vector<float>& score) {
    const float* s = score.data();
    const std::size_t n = score.size();
    float best = -std::numeric_limits<float>::infinity();
    std::size_t t = 0;
#if defined(__SSE2__)
    // Lane-wise maxima first (maxps keeps its second operand where the first is not a number),
    // then the first entry equal to the highest: the entry a pass in order keeps.
    __m128 lanes = _mm_set1_ps(best);
    for (; t + 4 <= n; t += 4) lanes = _mm_max_ps(_mm_loadu_ps(s + t), lanes);
    alignas(16) float m[4];
    _mm_store_ps(m, lanes);
    for (const float v : m)
        if (v > best) best = v;
#endif
    for (; t < n; ++t)
        if (s[t] > best) best = s[t];
    if (!(best > -std::numeric_limits<float>::infinity())) return {0, best};
    std::size_t peak = 0;
    while (!(s[peak] == best)) ++peak;
    return {peak, best};
}

// Sub-frame shift of the peak at entry p by a parabola through its neighbours; 0 when a
// neighbour is missing or unscored, when the peak is not a local maximum (a window's edge
// can sit on a slope rising out of the window), or when the parabola is flat.
float refinement(const std::vector<float>& score, std::size_t p) {
    if (p == 0 || p + 1 >= score.size()) return 0.0f;
    const float y0 = score[p - 1], y1 = score[p], y2 = score[p + 1];
    if (!std::isfinite(y0) || !std::isfinite(y2)) return 0.0f;
    if (!(y1 >= y0 && y1 >= y2)) return 0.0f;
    const float d = y0 - 2.0f * y1 + y2;
    if (!(std::fabs(d) > refine_min_curvature)) return 0.0f;
    return 0.5f * (y0 - y2) / d;
}

// The match at entry peak of ws.score; in_window tells which entries compete for the second
// peak and count as scored lags (every entry for a whole search).
template <class InWindow>
Match grade(std::size_t peak, int64_t first_lag, int64_t la, int64_t lb, const Workspace& ws, InWindow in_window) {
    Match m;
    double noise_sum = 0.0;
    float noise_max = -std::numeric_limits<float>::infinity();
    for (std::size_t t = 0; t < ws.score.size(); ++t) {
        const float s = ws.score[t];
        if (!std::isfinite(s)) continue;
        const bool inside = in_window(t);
        if (inside) ++m.n_lags;
        const std::size_t dist = t > peak ? t - peak : peak - t;
        if (dist > static_cast<std::size_t>(noise_exclusion_lags)) {
            ++m.noise_lags;
            noise_sum += static_cast<double>(s) * static_cast<double>(s);
            if (inside && s > noise_max) noise_max = s;
        }
    }
    float noise = noise_floor;
    if (m.noise_lags > 0)
        noise = std::fmax(static_cast<float>(std::sqrt(noise_sum / static_cast<double>(m.noise_lags))), noise_floor);

    const int64_t peak_lag = first_lag + static_cast<int64_t>(peak);
    const int64_t ov = overlap_at(peak_lag, la, lb);
    // The whole lag is subtracted before the fraction is added so that long series keep
    // their sub-frame precision.
    m.offset_s = (static_cast<float>(peak_lag) + refinement(ws.score, peak)) / frames_per_second;
    m.confidence = ws.score[peak] / noise;
    m.corr_per_frame = ws.corr[peak] / static_cast<float>(std::max<int64_t>(ov, 1));
    m.overlap_s = static_cast<float>(ov) / frames_per_second;
    m.second_peak = std::isfinite(noise_max) ? noise_max / noise : 0.0f;
    return m;
}

}  // namespace

std::size_t xcorr_points(std::size_t la, std::size_t lb) {
    return std::max<std::size_t>(2, std::bit_ceil(la + lb - 1));
}

void spectrum(std::span<const float> series, std::size_t points, std::vector<fft::Complex>& out) {
    out.resize(points);
    fft::forward_padded(series, out);
}

namespace {

// ws.corr from the transforms of a and b at points = xcorr_points(la, lb).
// out[k] = a[k] times the conjugate of b[k], as (ar br + ai bi, ai br - ar bi), for k < count; out
// may be a. Two at a time where SSE2 is at hand: the same products, sums and differences.
void conjugate_products(const fft::Complex* a, const fft::Complex* b, fft::Complex* out, std::size_t count) {
    std::size_t k = 0;
#if defined(__SSE2__)
    const auto* af = reinterpret_cast<const float*>(a);
    const auto* bf = reinterpret_cast<const float*>(b);
    auto* of = reinterpret_cast<float*>(out);
    for (; k + 2 <= count; k += 2) {
        const __m128 x = _mm_loadu_ps(af + 2 * k), y = _mm_loadu_ps(bf + 2 * k);
        // r: (ar br, ar bi) of each; i: (ai bi, ai br).
        const __m128 r = _mm_mul_ps(_mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 2, 0, 0)), y);
        const __m128 i =
            _mm_mul_ps(_mm_shuffle_ps(x, x, _MM_SHUFFLE(3, 3, 1, 1)), _mm_shuffle_ps(y, y, _MM_SHUFFLE(2, 3, 0, 1)));
        const __m128 sums = _mm_add_ps(r, i), differences = _mm_sub_ps(i, r);
        // (sums 0, sums 2, differences 1, differences 3), then interleaved.
        const __m128 parts = _mm_shuffle_ps(sums, differences, _MM_SHUFFLE(3, 1, 2, 0));
        _mm_storeu_ps(of + 2 * k, _mm_shuffle_ps(parts, parts, _MM_SHUFFLE(3, 1, 2, 0)));
    }
#endif
    for (; k < count; ++k) {
        const float ar = a[k].real(), ai = a[k].imag();
        const float br = b[k].real(), bi = b[k].imag();
        out[k] = fft::Complex(ar * br + ai * bi, ai * br - ar * bi);
    }
}

// out[k] = in[k].real() for k < count.
void real_parts(const fft::Complex* in, float* out, std::size_t count) {
    std::size_t k = 0;
#if defined(__SSE2__)
    const auto* f = reinterpret_cast<const float*>(in);
    for (; k + 4 <= count; k += 4)
        _mm_storeu_ps(out + k,
                      _mm_shuffle_ps(_mm_loadu_ps(f + 2 * k), _mm_loadu_ps(f + 2 * k + 4), _MM_SHUFFLE(2, 0, 2, 0)));
#endif
    for (; k < count; ++k) out[k] = in[k].real();
}

void xcorr_from_spectra(const fft::Complex* fa, const fft::Complex* fb, std::size_t points, std::size_t la,
                        std::size_t lb, Workspace& ws) {
    if (ws.fa.size() != points) ws.fa.resize(points);
    conjugate_products(fa, fb, ws.fa.data(), points);
    fft::fft(ws.fa, true);
    // Lag L sits at element L mod points; negative lags wrap to the end.
    const std::size_t n = la + lb - 1;
    ws.corr.resize(n);
    const std::size_t neg = lb - 1;
    real_parts(ws.fa.data() + (points - neg), ws.corr.data(), neg);
    real_parts(ws.fa.data(), ws.corr.data() + neg, n - neg);
}

// The best lag over every scored lag of the correlation in ws.corr.
std::optional<Match> best_of_all_lags(int64_t la, int64_t lb, uint64_t min_overlap_frames, Workspace& ws) {
    if (ws.corr.empty()) return std::nullopt;
    const int64_t first_lag = -(lb - 1);
    score_lags(first_lag, la, lb, min_overlap_frames, ws);

    const auto [peak, best] = highest(ws.score);
    if (!std::isfinite(best)) return std::nullopt;
    return grade(peak, first_lag, la, lb, ws, [](std::size_t) { return true; });
}

}  // namespace

std::size_t block_points(std::size_t la, std::size_t lb) {
    const std::size_t shorter = std::min(la, lb);
    const std::size_t points = std::max(min_block_points, std::bit_ceil(4 * shorter));
    return points * 4 <= xcorr_points(la, lb) ? points : 0;
}

namespace {

// The transform of x[first .. first + points), zeros outside x, into out.
void block_spectrum(std::span<const float> x, int64_t first, std::size_t points, std::vector<fft::Complex>& out) {
    const auto lx = static_cast<int64_t>(x.size());
    out.assign(points, fft::Complex(0.0f, 0.0f));
    for (int64_t k = std::max<int64_t>(0, -first); k < static_cast<int64_t>(points) && first + k < lx; ++k)
        out[static_cast<std::size_t>(k)] = fft::Complex(x[static_cast<std::size_t>(first + k)], 0.0f);
    fft::fft(out, false);
}

// out[L + ly - 1] = sum over i of x[L + i] * y[i], for L in [-(ly - 1), lx - 1] (overlap-save):
// each transform of `points` covers points - ly + 1 lags from its own stretch of x, with y's
// transform made once; x's, when `kept` is given, once for every y of that length.
void xcorr_blocks(std::span<const float> x, std::span<const float> y, std::size_t points, Workspace& ws,
                  BlockSpectra* kept = nullptr) {
    const auto lx = static_cast<int64_t>(x.size()), ly = static_cast<int64_t>(y.size());
    const auto step = static_cast<int64_t>(points) - ly + 1;
    const auto n = static_cast<std::size_t>(lx + ly - 1);
    ws.corr.resize(n);
    spectrum(y, points, ws.fb);
    if (kept && (kept->points != points || kept->against != y.size())) *kept = BlockSpectra{points, y.size(), {}};
    for (int64_t first = -(ly - 1), block = 0; first <= lx - 1; first += step, ++block) {
        // x's block transform: made in ws.fa, or kept, and the product written over ws.fa.
        const fft::Complex* fa = nullptr;
        if (!kept) {
            block_spectrum(x, first, points, ws.fa);
            fa = ws.fa.data();
        } else {
            if (static_cast<std::size_t>(block) == kept->blocks.size()) {
                kept->blocks.emplace_back();
                block_spectrum(x, first, points, kept->blocks.back());
            }
            fa = kept->blocks[static_cast<std::size_t>(block)].data();
            ws.fa.resize(points);
        }
        conjugate_products(fa, ws.fb.data(), ws.fa.data(), points);
        fft::fft(ws.fa, true);
        const int64_t count = std::min(step, lx - first);
        real_parts(ws.fa.data(), ws.corr.data() + (first + ly - 1), static_cast<std::size_t>(count));
    }
}

}  // namespace

void xcorr_into(std::span<const float> a, std::span<const float> b, Workspace& ws) {
    ws.corr.clear();
    if (a.empty() || b.empty()) return;
    if (const std::size_t points = block_points(a.size(), b.size()); points != 0) {
        if (a.size() >= b.size()) {
            xcorr_blocks(a, b, points, ws);
        } else {
            // Lag L of (a, b) is lag -L of (b, a).
            xcorr_blocks(b, a, points, ws);
            std::reverse(ws.corr.begin(), ws.corr.end());
        }
        return;
    }
    const std::size_t points = xcorr_points(a.size(), b.size());
    spectrum(b, points, ws.fb);
    spectrum(a, points, ws.fa);
    xcorr_from_spectra(ws.fa.data(), ws.fb.data(), points, a.size(), b.size(), ws);
}

std::vector<float> xcorr(std::span<const float> a, std::span<const float> b) {
    Workspace ws;
    xcorr_into(a, b, ws);
    return std::move(ws.corr);
}

std::optional<Match> best_match(std::span<const float> a, std::span<const float> b, uint64_t min_overlap_frames,
                                Workspace& ws) {
    const int64_t la = static_cast<int64_t>(a.size()), lb = static_cast<int64_t>(b.size());
    if (b.size() < min_overlap_frames || a.size() < min_overlap_frames) return std::nullopt;
    xcorr_into(a, b, ws);
    return best_of_all_lags(la, lb, min_overlap_frames, ws);
}

std::optional<Match> best_match_across(std::span<const float> a, std::span<const float> b, uint64_t min_overlap_frames,
                                       BlockSpectra& kept, Workspace& ws) {
    const std::size_t points = block_points(a.size(), b.size());
    if (points == 0 || b.empty() || a.size() < b.size() || b.size() < min_overlap_frames)
        return best_match(a, b, min_overlap_frames, ws);
    ws.corr.clear();
    xcorr_blocks(a, b, points, ws, &kept);
    return best_of_all_lags(static_cast<int64_t>(a.size()), static_cast<int64_t>(b.size()), min_overlap_frames, ws);
}

std::optional<Match> best_match_spectra(std::size_t la, std::size_t lb, uint64_t min_overlap_frames,
                                        const fft::Complex* fa, const fft::Complex* fb, Workspace& ws) {
    ws.corr.clear();
    if (lb < min_overlap_frames || la < min_overlap_frames || la == 0 || lb == 0) return std::nullopt;
    xcorr_from_spectra(fa, fb, xcorr_points(la, lb), la, lb, ws);
    return best_of_all_lags(static_cast<int64_t>(la), static_cast<int64_t>(lb), min_overlap_frames, ws);
}

std::optional<Match> best_match_against(std::size_t la, SeriesSpectrum a, std::span<const float> b,
                                        uint64_t min_overlap_frames, Workspace& ws) {
    ws.corr.clear();
    const std::size_t lb = b.size();
    if (lb < min_overlap_frames || la < min_overlap_frames || la == 0 || lb == 0 || a.values == nullptr ||
        a.points < la + lb - 1)
        return std::nullopt;
    spectrum(b, a.points, ws.fb);
    // ws.fa takes the product; a's transform stays as given.
    xcorr_from_spectra(a.values, ws.fb.data(), a.points, la, lb, ws);
    return best_of_all_lags(static_cast<int64_t>(la), static_cast<int64_t>(lb), min_overlap_frames, ws);
}

float spread_confidence(Workspace& ws) {
    // The scored lags: a whole search scores a contiguous run of them.
    const auto first = std::find_if(ws.score.begin(), ws.score.end(), [](float v) { return std::isfinite(v); });
    const auto last = std::find_if(ws.score.rbegin(), ws.score.rend(), [](float v) { return std::isfinite(v); });
    if (first == ws.score.end()) return 0.0f;
    const std::span<const float> scored(&*first, static_cast<std::size_t>(&*last - &*first) + 1);
    // The running sum of the scores is read only where an average starts or ends, every quarter
    // of its width: at every fourth lag it is kept (sums[j]: the scores before lag 4 j), a
    // quarter of the whole run's memory on a long pair.
    constexpr std::size_t kept_every = 4;
    ws.sums.assign(1, 0.0);
    double running = 0.0;
    for (std::size_t i = 0; i < scored.size(); ++i) {
        running += std::isfinite(scored[i]) ? static_cast<double>(scored[i]) : 0.0;
        if ((i + 1) % kept_every == 0) ws.sums.push_back(running);
    }
    float best = 0.0f;
    for (const std::size_t width : {16u, 64u, 128u}) {
        if (scored.size() < 4 * width) continue;
        // Averages a quarter of their width apart: a spread peak covers several.
        const std::size_t step = width / 4;
        const std::size_t count = (scored.size() - width) / step + 1;
        auto mean = [&](std::size_t k) {
            const std::size_t t = k * step;
            return (ws.sums[(t + width) / kept_every] - ws.sums[t / kept_every]) / static_cast<double>(width);
        };
        std::size_t peak = 0;
        for (std::size_t k = 1; k < count; ++k)
            if (mean(peak) < mean(k)) peak = k;
        // Averages that share no lag with the peak's form the noise.
        const std::size_t apart = (width + static_cast<std::size_t>(noise_exclusion_lags)) / step + 1;
        double noise_sum = 0.0;
        std::size_t noise_n = 0;
        for (std::size_t k = 0; k < count; ++k)
            if (k + apart < peak || k > peak + apart) {
                noise_sum += mean(k) * mean(k);
                ++noise_n;
            }
        if (noise_n == 0) continue;
        const double noise = std::fmax(std::sqrt(noise_sum / static_cast<double>(noise_n)), noise_floor);
        best = std::fmax(best, static_cast<float>(mean(peak) / noise));
    }
    return best;
}

std::optional<Match> best_match_in(std::span<const float> a, std::span<const float> b, uint64_t min_overlap_frames,
                                   int64_t lo_lag, int64_t hi_lag, Workspace& ws) {
    const int64_t la = static_cast<int64_t>(a.size()), lb = static_cast<int64_t>(b.size());
    if (hi_lag < lo_lag || b.size() < min_overlap_frames || a.size() < min_overlap_frames) return std::nullopt;
    // Crop a to what the window's lags can touch plus a margin; written so that extreme
    // window bounds cannot overflow.
    const int64_t start = lo_lag <= window_margin_frames ? 0 : std::min(lo_lag - window_margin_frames, la);
    const int64_t end = hi_lag >= la ? la : std::clamp<int64_t>(hi_lag + lb + window_margin_frames, 0, la);
    if (end < start || static_cast<uint64_t>(end - start) < min_overlap_frames) return std::nullopt;
    xcorr_into(a.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)), b, ws);
    if (ws.corr.empty()) return std::nullopt;
    const int64_t first_lag = start - (lb - 1);
    score_lags(first_lag, la, lb, min_overlap_frames, ws);

    auto in_window = [&](std::size_t t) {
        const int64_t lag = first_lag + static_cast<int64_t>(t);
        return lag >= lo_lag && lag <= hi_lag;
    };
    // Only entries whose lag lies in the window can be the peak.
    // (128-bit so that extreme window bounds cannot overflow.)
    const auto t_lo = static_cast<int64_t>(std::max<__int128>(__int128{lo_lag} - first_lag, 0));
    const auto t_hi = static_cast<int64_t>(
        std::min<__int128>(__int128{hi_lag} - first_lag, static_cast<__int128>(ws.score.size()) - 1));
    std::size_t peak = 0;
    float best = -std::numeric_limits<float>::infinity();
    for (int64_t t = t_lo; t <= t_hi; ++t)
        if (ws.score[static_cast<std::size_t>(t)] > best) {
            best = ws.score[static_cast<std::size_t>(t)];
            peak = static_cast<std::size_t>(t);
        }
    if (!std::isfinite(best)) return std::nullopt;
    return grade(peak, first_lag, la, lb, ws, in_window);
}

// The entry points without a workspace reuse one per thread: allocating and clearing new
// buffers on every call costs as much as the transforms themselves.
std::optional<Match> best_match(std::span<const float> a, std::span<const float> b, uint64_t min_overlap_frames) {
    thread_local Workspace ws;
    return best_match(a, b, min_overlap_frames, ws);
}

std::optional<Match> best_match_in(std::span<const float> a, std::span<const float> b, uint64_t min_overlap_frames,
                                   int64_t lo_lag, int64_t hi_lag) {
    thread_local Workspace ws;
    return best_match_in(a, b, min_overlap_frames, lo_lag, hi_lag, ws);
}

}  // namespace synccore::correlate
