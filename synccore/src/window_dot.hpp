// Sums of products of two windows of samples, in one fixed order so that they are the same on
// every machine: four interleaved running sums in double (x[i] y[i] into sum i mod 4; what is
// left past the last four into the first), added as (s0 + s1) + (s2 + s3). The product of two
// floats is exact in double, so a sum takes the same values however its window is held.
#pragma once

#include <cstdint>

#include "fft_dispatch.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace synccore::drift {

// The sum of x[i] y[i] over n values. Quicker than one chain of additions. The thread sanitizer
// leaves it uninstrumented (like the vector kernels): it reads only the windows it is handed, its
// callers' accesses to them stay checked, and its checks were most of a fit's time.
template <class T>
__attribute__((no_sanitize("thread"))) inline double dot(const T* x, const T* y, int64_t n) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += static_cast<double>(x[i]) * y[i];
        s1 += static_cast<double>(x[i + 1]) * y[i + 1];
        s2 += static_cast<double>(x[i + 2]) * y[i + 2];
        s3 += static_cast<double>(x[i + 3]) * y[i + 3];
    }
    for (; i < n; ++i) s0 += static_cast<double>(x[i]) * y[i];
    return (s0 + s1) + (s2 + s3);
}

// The first lags of dots, a multiple of eight, with AVX (window_dot_avx.cpp): how many it did.
int64_t dots_avx(const double* x, const double* y, int64_t n, int64_t lags, double* out);

// out[k] = dot(x, y + k, n) for every k < lags: the window x against each lag of y (which holds
// n + lags - 1 values), each summed exactly as dot sums it. Four lags at a time share the loads
// of x and keep sixteen running sums apart, where one lag at a time waits on each addition; with
// AVX (the FFT's switch) eight lags at a time.
__attribute__((no_sanitize("thread"))) inline void dots(const double* x, const double* y, int64_t n, int64_t lags,
                                                        double* out) {
    int64_t k = fft::wide_vectors() ? dots_avx(x, y, n, lags, out) : 0;
#if defined(__SSE2__)
    const int64_t whole = n / 4 * 4;
    for (; k + 4 <= lags; k += 4) {
        // lo_j: sums 0 and 1 of lag k + j; hi_j: sums 2 and 3 (named, so they stay in registers).
        __m128d lo0 = _mm_setzero_pd(), lo1 = lo0, lo2 = lo0, lo3 = lo0;
        __m128d hi0 = lo0, hi1 = lo0, hi2 = lo0, hi3 = lo0;
        const double* yk = y + k;
        for (int64_t i = 0; i < whole; i += 4) {
            const __m128d x01 = _mm_loadu_pd(x + i), x23 = _mm_loadu_pd(x + i + 2);
            lo0 = _mm_add_pd(lo0, _mm_mul_pd(x01, _mm_loadu_pd(yk + i)));
            hi0 = _mm_add_pd(hi0, _mm_mul_pd(x23, _mm_loadu_pd(yk + i + 2)));
            lo1 = _mm_add_pd(lo1, _mm_mul_pd(x01, _mm_loadu_pd(yk + i + 1)));
            hi1 = _mm_add_pd(hi1, _mm_mul_pd(x23, _mm_loadu_pd(yk + i + 3)));
            lo2 = _mm_add_pd(lo2, _mm_mul_pd(x01, _mm_loadu_pd(yk + i + 2)));
            hi2 = _mm_add_pd(hi2, _mm_mul_pd(x23, _mm_loadu_pd(yk + i + 4)));
            lo3 = _mm_add_pd(lo3, _mm_mul_pd(x01, _mm_loadu_pd(yk + i + 3)));
            hi3 = _mm_add_pd(hi3, _mm_mul_pd(x23, _mm_loadu_pd(yk + i + 5)));
        }
        const __m128d lo[4] = {lo0, lo1, lo2, lo3}, hi[4] = {hi0, hi1, hi2, hi3};
        for (int j = 0; j < 4; ++j) {
            double s[4];
            _mm_storeu_pd(s, lo[j]);
            _mm_storeu_pd(s + 2, hi[j]);
            for (int64_t i = whole; i < n; ++i) s[0] += x[i] * yk[j + i];
            out[k + j] = (s[0] + s[1]) + (s[2] + s[3]);
        }
    }
#endif
    for (; k < lags; ++k) out[k] = dot(x, y + k, n);
}

}  // namespace synccore::drift
