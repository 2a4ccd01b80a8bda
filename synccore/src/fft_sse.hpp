// Two complex values per SSE register, and the two first stages (lengths 2 and 4) whose halves
// are narrower than a wide register. Internal linkage: see fft_kernels.hpp.
#pragma once

#include "fft_kernels.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#else
#include <array>
#endif

namespace synccore::fft {
namespace {

#if defined(__SSE2__)
struct SseOps {
    static constexpr std::size_t width = 2;
    using V = __m128;
    static V load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, V v) { _mm_storeu_ps(p, v); }
    static V add(V a, V b) { return _mm_add_ps(a, b); }
    static V sub(V a, V b) { return _mm_sub_ps(a, b); }
    // (x_re w_re - x_im w_im, x_im w_re + x_re w_im); a - b is a + (-b) exactly.
    static V cmul(V x, V w) {
        const V wr = _mm_shuffle_ps(w, w, _MM_SHUFFLE(2, 2, 0, 0));
        const V wi = _mm_shuffle_ps(w, w, _MM_SHUFFLE(3, 3, 1, 1));
        const V xs = _mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 3, 0, 1));
        const V sign =
            _mm_castsi128_ps(_mm_set_epi32(0, static_cast<int>(0x80000000u), 0, static_cast<int>(0x80000000u)));
        return _mm_add_ps(_mm_mul_ps(x, wr), _mm_xor_ps(_mm_mul_ps(xs, wi), sign));
    }
};

// Stages 2 and 4 of the four elements at p, returned as two registers of two: stage 2 pairs
// neighbours with factor w (w_0 twice), two butterflies at a time; its outputs, as they would be
// stored, are stage 4's halves (w4: factors w_0, w_1 of length 4).
inline void len2_len4(__m128 a, __m128 b, __m128 w, __m128 w4, __m128& out_lo, __m128& out_hi) {
    // a: u0 x0, b: u1 x1
    const __m128 u = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 0, 1, 0));
    const __m128 x = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 2, 3, 2));
    const __m128 v = SseOps::cmul(x, w);
    const __m128 lo = _mm_add_ps(u, v), hi = _mm_sub_ps(u, v);
    const __m128 u4 = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(1, 0, 1, 0));
    const __m128 v4 = SseOps::cmul(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 2, 3, 2)), w4);
    out_lo = _mm_add_ps(u4, v4);
    out_hi = _mm_sub_ps(u4, v4);
}

// Stages 2 and 4 in one pass, n >= 4.
inline void stages_len2_len4(float* d, std::size_t n, const float* tw) {
    const __m128 w = _mm_setr_ps(tw[0], tw[1], tw[0], tw[1]);
    const __m128 w4 = _mm_loadu_ps(tw + 2);
    for (std::size_t s = 0; s < n; s += 4) {
        __m128 lo, hi;
        len2_len4(_mm_loadu_ps(d + 2 * s), _mm_loadu_ps(d + 2 * s + 4), w, w4, lo, hi);
        _mm_storeu_ps(d + 2 * s, lo);
        _mm_storeu_ps(d + 2 * s + 4, hi);
    }
}

inline void scale_all(float* d, std::size_t count, float scale) {
    const __m128 s = _mm_set1_ps(scale);
    for (std::size_t i = 0; i < count; i += 4) _mm_storeu_ps(d + i, _mm_mul_ps(_mm_loadu_ps(d + i), s));
}
#else
// Machines without SSE2: the plain butterfly, one at a time.
struct SseOps {
    static constexpr std::size_t width = 1;
    using V = std::array<float, 2>;
    static V load(const float* p) { return {p[0], p[1]}; }
    static void store(float* p, V v) {
        p[0] = v[0];
        p[1] = v[1];
    }
    static V add(V a, V b) { return {a[0] + b[0], a[1] + b[1]}; }
    static V sub(V a, V b) { return {a[0] - b[0], a[1] - b[1]}; }
    static V cmul(V x, V w) { return {x[0] * w[0] - x[1] * w[1], x[0] * w[1] + x[1] * w[0]}; }
};

inline void stages_len2_len4(float* d, std::size_t n, const float* tw) {
    stage_v<SseOps>(d, 0, n, 2, tw);
    stage_v<SseOps>(d, 0, n, 4, tw);
}

inline void scale_all(float* d, std::size_t count, float scale) {
    for (std::size_t i = 0; i < count; ++i) d[i] *= scale;
}
#endif

}  // namespace
}  // namespace synccore::fft
