// The resampler's AVX kernel: eight outputs by eight taps per step. Built with -mavx (this file
// only) and chosen at run time; its results are those of the baseline.
#include "resample_kernels.hpp"

#include <algorithm>

#if defined(__AVX__)
#include <immintrin.h>

namespace media::resample::kernels {

void dot_group_avx(const float* const* rows, const float* const* ins, std::size_t taps, float* out) {
    __m256 acc = _mm256_setzero_ps();
    std::size_t k = 0;
    for (; k + 8 <= taps; k += 8) {
        __m256 p[8];
        for (std::size_t j = 0; j < 8; ++j)
            p[j] = _mm256_mul_ps(_mm256_loadu_ps(rows[j] + k), _mm256_loadu_ps(ins[j] + k));
        // 8 x 8 transpose: t[m] holds tap k + m of outputs 0..7.
        const __m256 a0 = _mm256_unpacklo_ps(p[0], p[1]), a1 = _mm256_unpackhi_ps(p[0], p[1]);
        const __m256 a2 = _mm256_unpacklo_ps(p[2], p[3]), a3 = _mm256_unpackhi_ps(p[2], p[3]);
        const __m256 a4 = _mm256_unpacklo_ps(p[4], p[5]), a5 = _mm256_unpackhi_ps(p[4], p[5]);
        const __m256 a6 = _mm256_unpacklo_ps(p[6], p[7]), a7 = _mm256_unpackhi_ps(p[6], p[7]);
        const __m256 b0 = _mm256_shuffle_ps(a0, a2, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 b1 = _mm256_shuffle_ps(a0, a2, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 b2 = _mm256_shuffle_ps(a1, a3, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 b3 = _mm256_shuffle_ps(a1, a3, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 b4 = _mm256_shuffle_ps(a4, a6, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 b5 = _mm256_shuffle_ps(a4, a6, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 b6 = _mm256_shuffle_ps(a5, a7, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 b7 = _mm256_shuffle_ps(a5, a7, _MM_SHUFFLE(3, 2, 3, 2));
        acc = _mm256_add_ps(acc, _mm256_permute2f128_ps(b0, b4, 0x20));
        acc = _mm256_add_ps(acc, _mm256_permute2f128_ps(b1, b5, 0x20));
        acc = _mm256_add_ps(acc, _mm256_permute2f128_ps(b2, b6, 0x20));
        acc = _mm256_add_ps(acc, _mm256_permute2f128_ps(b3, b7, 0x20));
        acc = _mm256_add_ps(acc, _mm256_permute2f128_ps(b0, b4, 0x31));
        acc = _mm256_add_ps(acc, _mm256_permute2f128_ps(b1, b5, 0x31));
        acc = _mm256_add_ps(acc, _mm256_permute2f128_ps(b2, b6, 0x31));
        acc = _mm256_add_ps(acc, _mm256_permute2f128_ps(b3, b7, 0x31));
    }
    _mm256_storeu_ps(out, acc);
    for (std::size_t j = 0; j < 8; ++j)
        for (std::size_t t = k; t < taps; ++t) out[j] += rows[j][t] * ins[j][t];
}

namespace {

// `width` registers of eight outputs each: enough independent sums to hide the adds' latency.
template <std::size_t width>
void strided_run(const float* row, std::size_t taps, const float* phases, std::size_t phase_len, std::size_t step,
                 float* out) {
    __m256 acc[width];
    for (auto& a : acc) a = _mm256_setzero_ps();
    std::size_t m = 0, q = 0;  // tap k = q x step + m
    for (std::size_t k = 0; k < taps; ++k) {
        const __m256 r = _mm256_set1_ps(row[k]);
        const float* src = phases + m * phase_len + q;
        for (std::size_t a = 0; a < width; ++a)
            acc[a] = _mm256_add_ps(acc[a], _mm256_mul_ps(r, _mm256_loadu_ps(src + 8 * a)));
        if (++m == step) {
            m = 0;
            ++q;
        }
    }
    for (std::size_t a = 0; a < width; ++a) _mm256_storeu_ps(out + 8 * a, acc[a]);
}

}  // namespace

void strided_avx(const float* row, std::size_t taps, const float* phases, std::size_t phase_len, std::size_t step,
                 std::size_t count, float* out) {
    std::size_t j = 0;
    for (; j + 2 * strided_group <= count; j += 2 * strided_group)
        strided_run<8>(row, taps, phases + j, phase_len, step, out + j);
    for (; j < count; j += strided_group) strided_run<4>(row, taps, phases + j, phase_len, step, out + j);
}

namespace {

// R outputs of a period, each over rational_lanes periods in two registers: 2R independent sums.
template <std::size_t R>
void rational_run(const float* const* rows, const std::size_t* offs, std::size_t taps, const float* phases,
                  std::size_t phase_len, std::size_t step, float* out, std::size_t out_stride) {
    static_assert(rational_lanes == 16);
    __m256 acc[R][2];
    const float* src[R];
    std::size_t m[R];  // the phase tap k of output j reads
    for (std::size_t j = 0; j < R; ++j) {
        acc[j][0] = acc[j][1] = _mm256_setzero_ps();
        m[j] = offs[j] % step;
        src[j] = phases + m[j] * phase_len + offs[j] / step;
    }
    // Runs of taps in which no output's phase wraps round to the next input: each tap is the next
    // phase row.
    for (std::size_t k = 0; k < taps;) {
        std::size_t len = taps - k;
        for (std::size_t j = 0; j < R; ++j) len = std::min(len, step - m[j]);
        for (const std::size_t end = k + len; k < end; ++k) {
            // Unrolled so that the sums stay in registers.
#pragma GCC unroll 4
            for (std::size_t j = 0; j < R; ++j) {
                const __m256 c = _mm256_broadcast_ss(rows[j] + k);
                acc[j][0] = _mm256_add_ps(acc[j][0], _mm256_mul_ps(c, _mm256_loadu_ps(src[j])));
                acc[j][1] = _mm256_add_ps(acc[j][1], _mm256_mul_ps(c, _mm256_loadu_ps(src[j] + 8)));
                src[j] += phase_len;
            }
        }
        for (std::size_t j = 0; j < R; ++j) {
            m[j] += len;
            if (m[j] == step) {  // past the last phase: back to the first, one input on
                m[j] = 0;
                src[j] -= step * phase_len - 1;
            }
        }
    }
    for (std::size_t j = 0; j < R; ++j) {
        float lanes[rational_lanes];
        _mm256_storeu_ps(lanes, acc[j][0]);
        _mm256_storeu_ps(lanes + 8, acc[j][1]);
        for (std::size_t q = 0; q < rational_lanes; ++q) out[q * out_stride + j] = lanes[q];
    }
}

}  // namespace

void rational_avx(const float* const* rows, const std::size_t* offs, std::size_t count, std::size_t taps,
                  const float* phases, std::size_t phase_len, std::size_t step, float* out, std::size_t out_stride) {
    switch (count) {
        case 4:
            rational_run<4>(rows, offs, taps, phases, phase_len, step, out, out_stride);
            break;
        case 3:
            rational_run<3>(rows, offs, taps, phases, phase_len, step, out, out_stride);
            break;
        case 2:
            rational_run<2>(rows, offs, taps, phases, phase_len, step, out, out_stride);
            break;
        case 1:
            rational_run<1>(rows, offs, taps, phases, phase_len, step, out, out_stride);
            break;
        default:
            break;
    }
}

}  // namespace media::resample::kernels

#else

namespace media::resample::kernels {

// Never chosen where the compiler cannot build AVX (wide_vectors() is false there).
void dot_group_avx(const float* const* rows, const float* const* ins, std::size_t taps, float* out) {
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
