// Side-by-side speed of the engine's signal core and FFTW (single precision, one thread) in the
// same run, with the ratios: FFT per size, best_match of a 60-minute against a 5-minute series,
// and the envelope. FFTW is a reference for benchmarks only and never linked into the product.
// Figures are the median of repeated timings on the calling thread, ours and FFTW's in turns.
#include "../../tests/signal_gen.hpp"
#include "synccore/correlate.hpp"
#include "synccore/features.hpp"
#include "synccore/fft.hpp"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>
#include <utility>
#include <vector>

namespace {

using namespace synccore;
using Clock = std::chrono::steady_clock;

// Median seconds of one call of each, the two timed in turns until about 0.6 s have passed (at
// least 5 times each), so that a change of the machine's load falls on both alike.
std::pair<double, double> time_both(const std::function<void()>& ours, const std::function<void()>& ref) {
    std::vector<double> a, b;
    const auto start = Clock::now();
    auto once = [](const std::function<void()>& fn, std::vector<double>& runs) {
        const auto t0 = Clock::now();
        fn();
        runs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    };
    while (a.size() < 5 || (Clock::now() - start < std::chrono::milliseconds(600) && a.size() < 2000)) {
        once(ours, a);
        once(ref, b);
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return {a[a.size() / 2], b[b.size() / 2]};
}

void row(const char* name, std::pair<double, double> t) {
    std::printf("%-34s %12.1f us %12.1f us %8.2fx\n", name, t.first * 1e6, t.second * 1e6, t.first / t.second);
}

// The correlation as the engine scores it, on FFTW's real-input transforms. Plans (FFTW_MEASURE)
// and buffers are made once, outside the timing, as a program using FFTW would keep them.
class FftwCorrelator {
  public:
    FftwCorrelator(std::size_t la, std::size_t lb) : la_(la), lb_(lb) {
        while (points_ < la + lb - 1) points_ <<= 1;
        in_ = fftwf_alloc_real(points_);
        fa_ = fftwf_alloc_complex(points_ / 2 + 1);
        fb_ = fftwf_alloc_complex(points_ / 2 + 1);
        const int n = static_cast<int>(points_);
        pa_ = fftwf_plan_dft_r2c_1d(n, in_, fa_, FFTW_MEASURE);
        pb_ = fftwf_plan_dft_r2c_1d(n, in_, fb_, FFTW_MEASURE);
        back_ = fftwf_plan_dft_c2r_1d(n, fa_, in_, FFTW_MEASURE);
    }
    ~FftwCorrelator() {
        fftwf_destroy_plan(pa_);
        fftwf_destroy_plan(pb_);
        fftwf_destroy_plan(back_);
        fftwf_free(in_);
        fftwf_free(fa_);
        fftwf_free(fb_);
    }
    FftwCorrelator(const FftwCorrelator&) = delete;
    FftwCorrelator& operator=(const FftwCorrelator&) = delete;

    float best_score(const std::vector<float>& a, const std::vector<float>& b) {
        std::fill(in_, in_ + points_, 0.0f);
        std::copy(a.begin(), a.end(), in_);
        fftwf_execute(pa_);
        std::fill(in_, in_ + points_, 0.0f);
        std::copy(b.begin(), b.end(), in_);
        fftwf_execute(pb_);
        for (std::size_t k = 0; k <= points_ / 2; ++k) {
            const float ar = fa_[k][0], ai = fa_[k][1], br = fb_[k][0], bi = fb_[k][1];
            fa_[k][0] = ar * br + ai * bi;
            fa_[k][1] = ai * br - ar * bi;
        }
        fftwf_execute(back_);
        const auto la = static_cast<int64_t>(la_), lb = static_cast<int64_t>(lb_), p = static_cast<int64_t>(points_);
        float best = -INFINITY;
        for (int64_t lag = -(lb - 1); lag < la; ++lag) {
            const int64_t ov = std::min(la, lag + lb) - std::max<int64_t>(0, lag);
            const float c = in_[static_cast<std::size_t>((lag + p) % p)] / static_cast<float>(points_);
            best = std::max(best, c / std::sqrt(static_cast<float>(ov)));
        }
        return best;
    }

  private:
    std::size_t la_, lb_, points_ = 2;
    float* in_;
    fftwf_complex *fa_, *fb_;
    fftwf_plan pa_, pb_, back_;
};

// The engine's envelope with FFTW's real transform in place of ours: the same frames, window,
// band magnitudes, RMS and finishing, so the same output (up to the transforms' rounding). The
// plan (FFTW_MEASURE) and buffers are made once, outside the timing.
class FftwEnvelope {
  public:
    FftwEnvelope() {
        in_ = fftwf_alloc_real(frame);
        out_ = fftwf_alloc_complex(frame / 2 + 1);
        plan_ = fftwf_plan_dft_r2c_1d(frame, in_, out_, FFTW_MEASURE);
        for (std::size_t j = 0; j < frame; ++j)
            window_[j] = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * float(j) / float(frame));
    }
    ~FftwEnvelope() {
        fftwf_destroy_plan(plan_);
        fftwf_free(in_);
        fftwf_free(out_);
    }
    FftwEnvelope(const FftwEnvelope&) = delete;
    FftwEnvelope& operator=(const FftwEnvelope&) = delete;

    features::Envelope run(const std::vector<float>& samples) {
        features::Envelope env;
        const std::size_t frames = features::frame_count(samples.size());
        env.features.resize(frames);
        env.rms.resize(frames);
        const auto edges = features::band_edges();
        std::array<float, features::band_count> previous{}, energy{};
        for (std::size_t k = 0; k < frames; ++k) {
            const float* s = samples.data() + k * hop;
            float sum_sq = 0.0f;
            for (std::size_t j = 0; j < frame; ++j) {
                in_[j] = s[j] * window_[j];
                sum_sq += s[j] * s[j];
            }
            fftwf_execute(plan_);
            float flux = 0.0f;
            for (std::size_t b = 0; b < features::band_count; ++b) {
                float power = 0.0f;
                for (uint32_t j = edges[b]; j < edges[b + 1]; ++j) {
                    const float m = std::sqrt(out_[j][0] * out_[j][0] + out_[j][1] * out_[j][1]);
                    power += m * m;
                }
                energy[b] = std::log(1.0f + 10000.0f * (power / float(edges[b + 1] - edges[b])));
                if (energy[b] - previous[b] > 0.0f) flux += energy[b] - previous[b];
                previous[b] = energy[b];
            }
            env.rms[k] = std::sqrt(sum_sq / float(frame));
            env.features[k] = flux;
        }
        features::finish_envelope(env.features);
        return env;
    }

  private:
    static constexpr std::size_t frame = features::frame_samples, hop = features::hop_samples;
    float* in_;
    fftwf_complex* out_;
    fftwf_plan plan_;
    std::array<float, frame> window_{};
};

}  // namespace

int main() {
    std::printf("%-34s %15s %15s %9s\n", "", "ours", "FFTW", "ratio");
    for (std::size_t n = 512; n <= (std::size_t{1} << 19); n <<= 1) {
        const auto re = testsig::noise(n, 1), im = testsig::noise(n, 2);
        std::vector<fft::Complex> ours(n), copy(n);
        for (std::size_t i = 0; i < n; ++i) copy[i] = fft::Complex(re[i], im[i]);
        fftwf_complex* buf = fftwf_alloc_complex(n);
        fftwf_plan plan = fftwf_plan_dft_1d(static_cast<int>(n), buf, buf, FFTW_FORWARD, FFTW_MEASURE);
        const auto t = time_both(
            [&] {
                std::copy(copy.begin(), copy.end(), ours.begin());
                fft::fft(ours, false);
            },
            [&] {
                for (std::size_t i = 0; i < n; ++i) {
                    buf[i][0] = re[i];
                    buf[i][1] = im[i];
                }
                fftwf_execute(plan);
            });
        char name[64];
        std::snprintf(name, sizeof name, "fft %zu (copy in included)", n);
        row(name, t);
        fftwf_destroy_plan(plan);
        fftwf_free(buf);
    }

    const auto a = testsig::noise(225'000, 3);  // 60 minutes at 62.5 frames per second
    const auto b = testsig::noise(18'750, 4);   // 5 minutes
    float sink = 0.0f;
    FftwCorrelator correlator(a.size(), b.size());
    row("best_match 60 min vs 5 min", time_both([&] { sink += correlate::best_match(a, b, 100)->confidence; },
                                                [&] { sink += correlator.best_score(a, b); }));

    const auto audio = testsig::noise(8000 * 60, 5);  // one minute at 8 kHz
    FftwEnvelope fftw_envelope;
    const auto t_env = time_both([&] { sink += features::envelope(audio).features[10]; },
                                 [&] { sink += fftw_envelope.run(audio).features[10]; });
    row("envelope, one minute of 8 kHz", t_env);
    // The two envelopes agree up to the transforms' rounding.
    const auto ours = features::envelope(audio), ref = fftw_envelope.run(audio);
    float most = 0.0f;
    for (std::size_t k = 0; k < ours.features.size(); ++k)
        most = std::fmax(most, std::fabs(ours.features[k] - ref.features[k]));
    std::printf("envelope: %.0fx real time (FFTW envelope %.0fx); largest difference %.2g over %zu frames\n",
                60.0 / t_env.first, 60.0 / t_env.second, most, ours.features.size());
    return sink == 12345.0f ? 1 : 0;
}
