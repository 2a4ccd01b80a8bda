// The resampler's inner products, eight outputs at a time. Each output is the f32 sum, in tap
// order, of row[k] x in[k] for k in [0, taps): the vector kernels multiply a run of taps of every
// output at once, transpose the products so that one register holds one tap of every output, and
// add them in tap order, so every output is bit-identical to the one-at-a-time loop.
#pragma once

#include <cstddef>

namespace media::resample::kernels {

inline constexpr std::size_t group = 8;  // outputs per kernel call

// One output at a time: the plain loop the vector kernels must match.
inline float dot_plain(const float* row, const float* in, std::size_t taps) {
    float acc = 0.0f;
    for (std::size_t k = 0; k < taps; ++k) acc += row[k] * in[k];
    return acc;
}

// out[j] = dot_plain(rows[j], ins[j], taps) for j < group, with SSE2 (the baseline).
void dot_group_sse(const float* const* rows, const float* const* ins, std::size_t taps, float* out);
// The same with AVX (resample_avx.cpp); call only when wide_vectors().
void dot_group_avx(const float* const* rows, const float* const* ins, std::size_t taps, float* out);

// Whole-number ratios (48000 -> 8000 Hz: every output on an input, always the first table row):
// outputs j < count, out[j] = dot_plain(row, x + j * step, taps), from x split into its step
// phases, phases[m * phase_len + t] = x[t * step + m], so that one tap of 32 consecutive outputs
// is one contiguous run. count is a multiple of strided_group.
inline constexpr std::size_t strided_group = 32;
void strided_sse(const float* row, std::size_t taps, const float* phases, std::size_t phase_len, std::size_t step,
                 std::size_t count, float* out);
void strided_avx(const float* row, std::size_t taps, const float* phases, std::size_t phase_len, std::size_t step,
                 std::size_t count, float* out);

// Rational ratios (44100 -> 8000 Hz: the phases repeat every period of P outputs and Q = step
// inputs): `count` outputs of one period, j < count, each in rational_lanes consecutive periods q,
// out[q * out_stride + j] = dot_plain(rows[j], x + offs[j] + q * step, taps), from x split into its
// step phases as for strided_*. count is at most rational_width.
inline constexpr std::size_t rational_lanes = 16;
inline constexpr std::size_t rational_width = 4;
void rational_sse(const float* const* rows, const std::size_t* offs, std::size_t count, std::size_t taps,
                  const float* phases, std::size_t phase_len, std::size_t step, float* out, std::size_t out_stride);
void rational_avx(const float* const* rows, const std::size_t* offs, std::size_t count, std::size_t taps,
                  const float* phases, std::size_t phase_len, std::size_t step, float* out, std::size_t out_stride);

// True when the processor has AVX and it has not been switched off.
bool wide_vectors();
// Switches the AVX kernel off (false) or back to what the processor has (true); tests compare both.
void allow_wide_vectors(bool allow);

}  // namespace media::resample::kernels
