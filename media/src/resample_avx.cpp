// The resampler's kernels with eight floats per AVX register. Built with -mavx (this file only)
// and chosen at run time; its results are those of the baseline.
#include "resample_kernels.hpp"

#if defined(__AVX__)
#include "resample_vector.hpp"

#include <immintrin.h>

namespace media::resample::kernels {
namespace {

// Eight floats per AVX register.
struct AvxOps {
    static constexpr std::size_t width = 8;
    // strided_outputs is 2 x 32 = 64, so strided_v runs 64 outputs on 64 / 8 = 8 accumulators; a
    // count that leaves 32 over ends with one 32-output run on 4 accumulators.
    static constexpr std::size_t strided_outputs = 2 * strided_group;
    // Four outputs of a period per rational run, each over 16 periods in 16 / 8 = 2 registers; a
    // remainder of 1 to 3 outputs takes the smaller instantiations.
    static constexpr std::size_t rational_outputs = rational_width;
    using V = __m256;
    static V zero() { return _mm256_setzero_ps(); }
    static V set1(float x) { return _mm256_set1_ps(x); }
    // Unaligned load and store, so rows, inputs, phases and out need no 32-byte alignment.
    static V load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
    // Add and multiply stay separate instructions, so each product is rounded before it is summed,
    // as in the scalar expression.
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    // 8 x 8 transpose: p[m] comes to hold element m of every input register.
    static void transpose(V (&p)[8]) {
        // Unpacking interleaves pairs inside each 128-bit half: a0 holds p0[0], p1[0], p0[1],
        // p1[1] in its low half and the same for elements 4 and 5 in its high half.
        const __m256 a0 = _mm256_unpacklo_ps(p[0], p[1]), a1 = _mm256_unpackhi_ps(p[0], p[1]);
        const __m256 a2 = _mm256_unpacklo_ps(p[2], p[3]), a3 = _mm256_unpackhi_ps(p[2], p[3]);
        const __m256 a4 = _mm256_unpacklo_ps(p[4], p[5]), a5 = _mm256_unpackhi_ps(p[4], p[5]);
        const __m256 a6 = _mm256_unpacklo_ps(p[6], p[7]), a7 = _mm256_unpackhi_ps(p[6], p[7]);
        // Picking 64-bit pairs from a0 and a2 gives b0 = p0[0], p1[0], p2[0], p3[0] in its low
        // half and element 4 of those registers in its high half.
        const __m256 b0 = _mm256_shuffle_ps(a0, a2, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 b1 = _mm256_shuffle_ps(a0, a2, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 b2 = _mm256_shuffle_ps(a1, a3, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 b3 = _mm256_shuffle_ps(a1, a3, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 b4 = _mm256_shuffle_ps(a4, a6, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 b5 = _mm256_shuffle_ps(a4, a6, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 b6 = _mm256_shuffle_ps(a5, a7, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 b7 = _mm256_shuffle_ps(a5, a7, _MM_SHUFFLE(3, 2, 3, 2));
        // 0x20 joins the low halves of both sources (elements 0 to 3), 0x31 the high halves
        // (elements 4 to 7), so p[0] ends as element 0 of p0 to p7.
        p[0] = _mm256_permute2f128_ps(b0, b4, 0x20);
        p[1] = _mm256_permute2f128_ps(b1, b5, 0x20);
        p[2] = _mm256_permute2f128_ps(b2, b6, 0x20);
        p[3] = _mm256_permute2f128_ps(b3, b7, 0x20);
        p[4] = _mm256_permute2f128_ps(b0, b4, 0x31);
        p[5] = _mm256_permute2f128_ps(b1, b5, 0x31);
        p[6] = _mm256_permute2f128_ps(b2, b6, 0x31);
        p[7] = _mm256_permute2f128_ps(b3, b7, 0x31);
    }
};

}  // namespace

// With group equal to width, dot_group_v keeps all eight outputs in a single accumulator.
void dot_group_avx(const float* const* rows, const float* const* ins, std::size_t taps, float* out) {
    dot_group_v<AvxOps>(rows, ins, taps, out);
}

void strided_avx(const float* row, std::size_t taps, const float* phases, std::size_t phase_len, std::size_t step,
                 std::size_t count, float* out) {
    strided_v<AvxOps>(row, taps, phases, phase_len, step, count, out);
}

void rational_avx(const float* const* rows, const std::size_t* offs, std::size_t count, std::size_t taps,
                  const float* phases, std::size_t phase_len, std::size_t step, float* out, std::size_t out_stride) {
    rational_v<AvxOps>(rows, offs, count, taps, phases, phase_len, step, out, out_stride);
}

}  // namespace media::resample::kernels

#else

namespace media::resample::kernels {

// Never chosen where the compiler cannot build AVX (wide_vectors() is false there).
void dot_group_avx(const float* const* rows, const float* const* ins, std::size_t taps, float* out) {
    // Forwards to the SSE kernels, whose results are bit-identical, so callers get the same output
    // either way.
    dot_group_sse(rows, ins, taps, out);
}

void strided_avx(const float* row, std::size_t taps, const float* phases, std::size_t phase_len, std::size_t step,
                 std::size_t count, float* out) {
    strided_sse(row, taps, phases, phase_len, step, count, out);
}

void rational_avx(const float* const* rows, const std::size_t* offs, std::size_t count, std::size_t taps,
                  const float* phases, std::size_t phase_len, std::size_t step, float* out, std::size_t out_stride) {
    rational_sse(rows, offs, count, taps, phases, phase_len, step, out, out_stride);
}

}  // namespace media::resample::kernels

#endif
