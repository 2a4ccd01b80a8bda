// Envelope features of one clip: from mono 8000 Hz samples, per analysis frame (512 samples,
// hop 128, so 62.5 frames per second) the onset envelope (standardised: mean 0, spread 1) and
// the frame's RMS level. Pure and thread-safe; nothing here fails.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace synccore::features {

inline constexpr std::size_t sample_rate_hz = 8000;  // rate of the input samples
inline constexpr std::size_t frame_samples = 512;    // samples per analysis frame
inline constexpr std::size_t hop_samples = 128;      // samples between frame starts
inline constexpr std::size_t band_count = 32;        // spectral bands of the onset flux

// The two series of one clip, both one value per frame.
struct Envelope {
    std::vector<float> features;  // onset envelope, standardised
    std::vector<float> rms;       // RMS of the raw samples of each frame
};

// Frames analysed in n samples: (n - 512) / 128 + 1, or 0 below 512 samples.
std::size_t frame_count(std::size_t n_samples);

// The 33 bin edges of the 32 bands (band b covers bins edge[b] .. edge[b+1] - 1 of a
// 512-point spectrum, 15.625 Hz per bin).
std::array<uint32_t, band_count + 1> band_edges();

// Feature and RMS series of 8000 Hz mono samples; fewer than 512 samples give two empty series.
// The same as frame_stage over every frame, then finish_envelope.
Envelope envelope(std::span<const float> samples);

// The per-frame stage for frames [first_frame, first_frame + flux.size()) (all within
// frame_count(samples.size()); rms the same size): each frame's raw onset flux and RMS. A frame
// needs only its own samples and the frame before, so parts of one series may be computed on
// different threads, bit-identical to the one-piece run.
void frame_stage(std::span<const float> samples, std::size_t first_frame, std::span<float> flux, std::span<float> rms);
// The sequential stage: the whole raw flux series becomes the standardised onset envelope.
void finish_envelope(std::vector<float>& flux);

}  // namespace synccore::features
