/*
 * Turns a mono sample series into a per-frame onset envelope and per-frame RMS. Each frame is
 * windowed, transformed, and summed into log-spaced band energies. Its flux is the summed rise of
 * those energies over the previous frame. `envelope` runs `frame_stage` over all frames and then
 * `finish_envelope`. A caller that processes the series in parts calls `frame_stage` per part,
 * with `first_frame` counting from the series start, and calls `finish_envelope` once on the
 * joined flux.
 */
#include "synccore/features.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "synccore/fft.hpp"
#include "synccore/numeric.hpp"

namespace synccore::features {

namespace {

constexpr float band_low_hz = 60.0f;
constexpr float band_high_hz = 4000.0f;
constexpr float bin_width_hz = 15.625f;  // 8000 Hz / 512 points
constexpr int32_t bin_limit = 256;       // the Nyquist bin, never inside a band
constexpr std::size_t baseline_frames = 62;
constexpr float spread_floor = 0.000001f;
constexpr float clamp_low = -1.0f;
constexpr float clamp_high = 4.0f;

// Subtracts the mean and divides by the population spread (floored), sums in index order.
void standardise(std::vector<float>& v) {
    const float count = static_cast<float>(v.size());
    float sum = 0.0f;
    for (float x : v) sum += x;
    const float mean = sum / count;
    float sq = 0.0f;
    for (float x : v) sq += (x - mean) * (x - mean);
    // The floor keeps a constant input from dividing by zero; every value then becomes 0.
    const float spread = std::max(std::sqrt(sq / count), spread_floor);
    for (float& x : v) x = (x - mean) / spread;
}

}  // namespace

std::size_t frame_count(std::size_t n_samples) {
    // Fewer samples than one frame give 0 frames; otherwise there is one frame plus one per whole
    // hop left after it.
    return n_samples < frame_samples ? 0 : (n_samples - frame_samples) / hop_samples + 1;
}

std::array<uint32_t, band_count + 1> band_edges() {
    std::array<int32_t, band_count + 1> e{};
    for (std::size_t i = 0; i <= band_count; ++i) {
        const float frac = static_cast<float>(i) / static_cast<float>(band_count);
        // Edges are spaced evenly on a log scale; i = 0 gives 60 Hz, which is 3.84 bins and rounds
        // to bin 4, and the last edge gives 4000 Hz, which is bin 256 exactly.
        const float f = band_low_hz * std::pow(band_high_hz / band_low_hz, frac);
        e[i] = std::clamp(num::round_to<int32_t>(f / bin_width_hz), 1, bin_limit);
    }
    // Rounding can map neighbouring low edges to the same bin, so each edge is pushed one past the
    // previous one to keep every band non-empty, capped at 256.
    for (std::size_t i = 1; i <= band_count; ++i)
        if (e[i] <= e[i - 1]) e[i] = std::min(e[i - 1] + 1, bin_limit);
    std::array<uint32_t, band_count + 1> out{};
    for (std::size_t i = 0; i <= band_count; ++i) out[i] = static_cast<uint32_t>(e[i]);
    return out;
}

void frame_stage(std::span<const float> samples, std::size_t first_frame, std::span<float> flux, std::span<float> rms) {
    const std::size_t count = std::min(flux.size(), rms.size());
    if (count == 0) return;
    // Everything a frame needs is made once here and reused.
    std::array<float, frame_samples> window{};
    // A periodic Hann window: it divides by frame_samples, not frame_samples - 1.
    for (std::size_t j = 0; j < frame_samples; ++j)
        window[j] = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(j) /
                                           static_cast<float>(frame_samples));
    const auto edges = band_edges();
    std::vector<float> magnitudes;
    magnitudes.reserve(frame_samples / 2 + 1);
    std::vector<fft::Complex> scratch;
    scratch.reserve(frame_samples);
    std::array<float, frame_samples> frame{};
    std::array<float, band_count> previous{};

    // The band energies of one frame, and its RMS.
    auto analyse = [&](std::size_t k, std::array<float, band_count>& energy) {
        const float* s = samples.data() + k * hop_samples;
        float sum_sq = 0.0f;
        for (std::size_t j = 0; j < frame_samples; ++j) {
            frame[j] = s[j] * window[j];
            // RMS is taken from the raw samples, not the windowed ones.
            sum_sq += s[j] * s[j];
        }
        fft::magnitude_with(frame, magnitudes, scratch);
        for (std::size_t b = 0; b < band_count; ++b) {
            float power = 0.0f;
            for (uint32_t j = edges[b]; j < edges[b + 1]; ++j) power += magnitudes[j] * magnitudes[j];
            const float p = power / static_cast<float>(edges[b + 1] - edges[b]);
            // The 1 + keeps a silent band at energy 0, and the log compresses loud bands.
            energy[b] = std::log(1.0f + 10000.0f * p);
        }
        return std::sqrt(sum_sq / static_cast<float>(frame_samples));
    };
    // A part that does not start the series first takes the energies of the frame before it.
    if (first_frame > 0) (void)analyse(first_frame - 1, previous);
    std::array<float, band_count> energy{};
    for (std::size_t i = 0; i < count; ++i) {
        rms[i] = analyse(first_frame + i, energy);
        float frame_flux = 0.0f;
        for (std::size_t b = 0; b < band_count; ++b) {
            // Only rising bands count, so decays add nothing to the flux.
            if (energy[b] - previous[b] > 0.0f) frame_flux += energy[b] - previous[b];
            previous[b] = energy[b];
        }
        flux[i] = frame_flux;
    }
}

Envelope envelope(std::span<const float> samples) {
    Envelope out;
    const std::size_t frames = frame_count(samples.size());
    if (frames == 0) return out;
    out.features.resize(frames);
    out.rms.resize(frames);
    frame_stage(samples, 0, out.features, out.rms);
    finish_envelope(out.features);
    return out;
}

void finish_envelope(std::vector<float>& flux) {
    const std::size_t frames = flux.size();
    if (frames == 0) return;
    flux[0] = 0.0f;  // the first frame has no predecessor

    // Onset: flux above its running mean over the last 62 frames (this one included).
    std::array<float, baseline_frames> ring{};
    std::size_t held = 0, oldest = 0;
    float total = 0.0f;
    for (std::size_t k = 0; k < frames; ++k) {
        const float f = flux[k];
        total += f;
        if (held < baseline_frames) {
            ring[(oldest + held) % baseline_frames] = f;
            ++held;
        } else {
            total -= ring[oldest];
            ring[oldest] = f;
            oldest = (oldest + 1) % baseline_frames;
        }
        // Until 62 frames are held, the mean covers only the frames so far; at k = 0 the baseline
        // equals f, giving log(1) = 0.
        const float baseline = total / static_cast<float>(held);
        flux[k] = std::log(1.0f + std::max(f - baseline, 0.0f));
    }

    // After the first standardise, outliers are clamped to [-1, 4]. The second standardise then
    // restores mean 0 and spread 1.
    standardise(flux);
    for (float& x : flux) x = std::clamp(x, clamp_low, clamp_high);
    standardise(flux);
}

}  // namespace synccore::features
