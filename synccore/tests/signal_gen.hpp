// Deterministic test signals for the engine's tests and benchmarks: seeded noise and a
// burst-rich sound that can be rendered on two clocks (for planting drift).
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

namespace synccore::testsig {

// n values of v from index from on.
inline std::vector<float> slice(const std::vector<float>& v, std::size_t from, std::size_t n) {
    return {v.begin() + long(from), v.begin() + long(from + n)};
}

// Uniform values in [-1, 1) from a standard-specified engine, so every machine draws the same.
inline std::vector<float> noise(std::size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<float> v(n);
    for (auto& x : v) x = static_cast<float>(gen() % 2000001u) / 1000000.0f - 1.0f;
    return v;
}

// A sound made of short decaying tone bursts at random times, defined for any time t, so
// that it can be sampled on a clock running at a slightly different rate.
class Bursts {
  public:
    Bursts(double duration_s, uint32_t seed) {
        std::mt19937 gen(seed);
        auto unit = [&] { return static_cast<double>(gen()) / 4294967296.0; };
        for (double t = 0; t < duration_s;) {
            t += 0.05 + 0.35 * unit();
            bursts_.push_back({t, 150.0 + 3000.0 * unit(), 0.2 + 0.8 * unit(), 0.02 + 0.08 * unit()});
        }
    }

    // Samples at rate_hz for duration_s seconds of this sound's own time, from from_s on.
    std::vector<float> render(double rate_hz, double duration_s, double from_s = 0.0) const {
        const auto n = static_cast<std::size_t>(duration_s * rate_hz);
        std::vector<float> out(n, 0.0f);
        for (const auto& b : bursts_) {
            const double begin_s = b.start_s - from_s, end_s = begin_s + b.decay_s * 8.0;
            if (end_s <= 0.0) continue;
            const auto first = static_cast<std::size_t>(std::ceil(std::max(begin_s, 0.0) * rate_hz));
            const auto last = std::min(n, static_cast<std::size_t>(std::ceil(end_s * rate_hz)));
            if (first >= last) continue;
            // gain * e^(-t / decay) * sin(2 pi f t), advanced by one complex factor per sample.
            const double t0 = static_cast<double>(first) / rate_hz - begin_s;
            std::complex<double> z =
                std::polar(b.gain * std::exp(-t0 / b.decay_s), 2.0 * std::numbers::pi * b.freq_hz * t0);
            const std::complex<double> step =
                std::polar(std::exp(-1.0 / (rate_hz * b.decay_s)), 2.0 * std::numbers::pi * b.freq_hz / rate_hz);
            for (std::size_t k = first; k < last; ++k) {
                out[k] += static_cast<float>(z.imag());
                z *= step;
            }
        }
        return out;
    }

  private:
    struct Burst {
        double start_s, freq_hz, gain, decay_s;
    };
    std::vector<Burst> bursts_;
};

// A recording that hears the sound only over `stretches` (start, length in the sound's own
// seconds), its room tone elsewhere: seeded hiss of peak `hiss` and faint unrelated bursts of peak
// `faint` (a lavalier on someone who speaks little). samples: the sound rendered at rate_hz from
// from_s.
inline void heard_only(std::vector<float>& samples, double rate_hz, double from_s,
                       const std::vector<std::pair<double, double>>& stretches, uint32_t seed, float hiss,
                       float faint) {
    const double seconds = static_cast<double>(samples.size()) / rate_hz;
    const auto other = Bursts(seconds + 1.0, seed).render(rate_hz, seconds);
    const auto tone = noise(samples.size(), seed + 1);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = from_s + static_cast<double>(i) / rate_hz;
        bool heard = false;
        for (const auto& [at, length] : stretches) heard = heard || (t >= at && t < at + length);
        samples[i] = (heard ? samples[i] : faint * other[i]) + hiss * tone[i];
    }
}

}  // namespace synccore::testsig
