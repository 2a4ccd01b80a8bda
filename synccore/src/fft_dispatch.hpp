// Which vector passes the FFT runs; tests switch the wide ones off to compare both paths.
#pragma once

#include <cstddef>
#include <cstdint>

namespace synccore::fft {

// Passes of a transform of n >= 8 points with AVX (fft_avx.cpp).
void run_stages_avx(float* d, std::size_t n, const float* tw);
// The same transform of src into d, the bit reversal folded into the first pass: group_rev[g] is
// the bit reversal of 8 g.
void run_stages_avx_permuting(const float* src, float* d, std::size_t n, const float* tw, const uint32_t* group_rev);

// The butterfly passes of a transform of n points whose data is already in bit-reversed order,
// with the factors tw of its plan: what fft() runs after its permutation.
void run_stages(float* d, std::size_t n, const float* tw);

// True when the processor has AVX and it has not been switched off.
bool wide_vectors();
// Switches the AVX passes off (false) or back to what the processor has (true).
void allow_wide_vectors(bool allow);

}  // namespace synccore::fft
