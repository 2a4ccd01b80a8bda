// Side-by-side speed of the engine's signal core and FFTW (single precision, one thread) in the
// same run, with the ratios: FFT per size, best_match of a 60-minute against a 5-minute series,
// and the envelope. FFTW is a reference for benchmarks only and never linked into the product.
// Figures are the median of repeated timings on the calling thread.
#include "../../tests/signal_gen.hpp"
#include "synccore/correlate.hpp"
#include "synccore/features.hpp"
#include "synccore/fft.hpp"

#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>
#include <vector>

namespace {

using namespace synccore;
using Clock = std::chrono::steady_clock;

// Median seconds of one call, repeated until about 0.3 s have passed (at least 5 times).
double time_of(const std::function<void()>& fn) {
    std::vector<double> runs;
    const auto start = Clock::now();
    while (runs.size() < 5 || (Clock::now() - start < std::chrono::milliseconds(300) && runs.size() < 2000)) {
        const auto t0 = Clock::now();
        fn();
        runs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

void row(const char* name, double ours_s, double ref_s) {
    std::printf("%-34s %12.1f us %12.1f us %8.2fx\n", name, ours_s * 1e6, ref_s * 1e6, ours_s / ref_s);
}

// The correlation as the engine scores it, on FFTW's real-input transforms.
float fftw_best_score(const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t n = a.size() + b.size() - 1;
    std::size_t points = 2;
    while (points < n) points <<= 1;
    float* in = fftwf_alloc_real(points);
    fftwf_complex* fa = fftwf_alloc_complex(points / 2 + 1);
    fftwf_complex* fb = fftwf_alloc_complex(points / 2 + 1);
    fftwf_plan pa = fftwf_plan_dft_r2c_1d(static_cast<int>(points), in, fa, FFTW_ESTIMATE);
    fftwf_plan pb = fftwf_plan_dft_r2c_1d(static_cast<int>(points), in, fb, FFTW_ESTIMATE);
    fftwf_plan back = fftwf_plan_dft_c2r_1d(static_cast<int>(points), fa, in, FFTW_ESTIMATE);
    std::fill(in, in + points, 0.0f);
    std::copy(a.begin(), a.end(), in);
    fftwf_execute(pa);
    std::fill(in, in + points, 0.0f);
    std::copy(b.begin(), b.end(), in);
    fftwf_execute(pb);
    for (std::size_t k = 0; k <= points / 2; ++k) {
        const float ar = fa[k][0], ai = fa[k][1], br = fb[k][0], bi = fb[k][1];
        fa[k][0] = ar * br + ai * bi;
        fa[k][1] = ai * br - ar * bi;
    }
    fftwf_execute(back);
    const int64_t la = static_cast<int64_t>(a.size()), lb = static_cast<int64_t>(b.size());
    float best = -INFINITY;
    for (int64_t lag = -(lb - 1); lag < la; ++lag) {
        const int64_t ov = std::min(la, lag + lb) - std::max<int64_t>(0, lag);
        const float c = in[static_cast<std::size_t>((lag + static_cast<int64_t>(points)) % static_cast<int64_t>(points))] /
                        static_cast<float>(points);
        best = std::max(best, c / std::sqrt(static_cast<float>(ov)));
    }
    fftwf_destroy_plan(pa);
    fftwf_destroy_plan(pb);
    fftwf_destroy_plan(back);
    fftwf_free(in);
    fftwf_free(fa);
    fftwf_free(fb);
    return best;
}

// The envelope's spectral work on FFTW: windowed 512-sample frames, real transform, band
// energies, flux; the same arithmetic as the engine's apart from the transform.
float fftw_envelope(const std::vector<float>& samples) {
    constexpr std::size_t frame = features::frame_samples, hop = features::hop_samples;
    float* in = fftwf_alloc_real(frame);
    fftwf_complex* out = fftwf_alloc_complex(frame / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(frame, in, out, FFTW_ESTIMATE);
    std::vector<float> window(frame);
    for (std::size_t j = 0; j < frame; ++j)
        window[j] = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * float(j) / float(frame));
    const auto edges = features::band_edges();
    std::vector<float> previous(features::band_count, 0.0f);
    float total = 0.0f;
    const std::size_t frames = features::frame_count(samples.size());
    for (std::size_t k = 0; k < frames; ++k) {
        const float* s = samples.data() + k * hop;
        float sum_sq = 0.0f;
        for (std::size_t j = 0; j < frame; ++j) {
            in[j] = s[j] * window[j];
            sum_sq += s[j] * s[j];
        }
        fftwf_execute(plan);
        float flux = std::sqrt(sum_sq);
        for (std::size_t b = 0; b < features::band_count; ++b) {
            float power = 0.0f;
            for (uint32_t j = edges[b]; j < edges[b + 1]; ++j) power += out[j][0] * out[j][0] + out[j][1] * out[j][1];
            const float e = std::log(1.0f + 10000.0f * power / float(edges[b + 1] - edges[b]));
            flux += std::max(e - previous[b], 0.0f);
            previous[b] = e;
        }
        total += flux;
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
    return total;
}

}  // namespace

int main() {
    std::printf("%-34s %15s %15s %9s\n", "", "ours", "FFTW", "ratio");
    for (std::size_t n = 512; n <= (std::size_t{1} << 19); n <<= 1) {
        const auto re = testsig::noise(n, 1), im = testsig::noise(n, 2);
        std::vector<fft::Complex> ours(n), copy(n);
        for (std::size_t i = 0; i < n; ++i) copy[i] = fft::Complex(re[i], im[i]);
        fftwf_complex* buf = fftwf_alloc_complex(n);
        fftwf_plan plan = fftwf_plan_dft_1d(static_cast<int>(n), buf, buf, FFTW_FORWARD, FFTW_MEASURE);
        const double t_ours = time_of([&] {
            ours = copy;
            fft::fft(ours, false);
        });
        const double t_ref = time_of([&] {
            for (std::size_t i = 0; i < n; ++i) {
                buf[i][0] = re[i];
                buf[i][1] = im[i];
            }
            fftwf_execute(plan);
        });
        char name[64];
        std::snprintf(name, sizeof name, "fft %zu (copy in included)", n);
        row(name, t_ours, t_ref);
        fftwf_destroy_plan(plan);
        fftwf_free(buf);
    }

    const auto a = testsig::noise(225'000, 3);  // 60 minutes at 62.5 frames per second
    const auto b = testsig::noise(18'750, 4);   // 5 minutes
    float sink = 0.0f;
    const double t_match = time_of([&] { sink += correlate::best_match(a, b, 100)->confidence; });
    const double t_match_ref = time_of([&] { sink += fftw_best_score(a, b); });
    row("best_match 60 min vs 5 min", t_match, t_match_ref);

    const auto audio = testsig::noise(8000 * 60, 5);  // one minute at 8 kHz
    const double t_env = time_of([&] { sink += features::envelope(audio).features[10]; });
    const double t_env_ref = time_of([&] { sink += fftw_envelope(audio); });
    row("envelope, one minute of 8 kHz", t_env, t_env_ref);
    std::printf("envelope: %.0fx real time (FFTW envelope %.0fx)\n", 60.0 / t_env, 60.0 / t_env_ref);
    return sink == 12345.0f ? 1 : 0;
}
