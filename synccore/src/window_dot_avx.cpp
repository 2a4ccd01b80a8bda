// The sums of products of window_dot.hpp with four doubles per AVX register: sums 0 to 3 of one
// lag in one register, eight lags at a time. Built with -mavx (this file only) and chosen at run
// time where the processor has AVX; every sum takes the same values as the baseline's.
#include "window_dot.hpp"

#if defined(__AVX__)
#include <immintrin.h>

namespace synccore::drift {

__attribute__((no_sanitize("thread"))) int64_t dots_avx(const double* x, const double* y, int64_t n, int64_t lags,
                                                        double* out) {
    const int64_t whole = n / 4 * 4;
    int64_t k = 0;
    for (; k + 8 <= lags; k += 8) {
        __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
        const double* yk = y + k;
        for (int64_t i = 0; i < whole; i += 4) {
            const __m256d xi = _mm256_loadu_pd(x + i);
            s0 = _mm256_add_pd(s0, _mm256_mul_pd(xi, _mm256_loadu_pd(yk + i)));
            s1 = _mm256_add_pd(s1, _mm256_mul_pd(xi, _mm256_loadu_pd(yk + i + 1)));
            s2 = _mm256_add_pd(s2, _mm256_mul_pd(xi, _mm256_loadu_pd(yk + i + 2)));
            s3 = _mm256_add_pd(s3, _mm256_mul_pd(xi, _mm256_loadu_pd(yk + i + 3)));
            s4 = _mm256_add_pd(s4, _mm256_mul_pd(xi, _mm256_loadu_pd(yk + i + 4)));
            s5 = _mm256_add_pd(s5, _mm256_mul_pd(xi, _mm256_loadu_pd(yk + i + 5)));
            s6 = _mm256_add_pd(s6, _mm256_mul_pd(xi, _mm256_loadu_pd(yk + i + 6)));
            s7 = _mm256_add_pd(s7, _mm256_mul_pd(xi, _mm256_loadu_pd(yk + i + 7)));
        }
        const __m256d sums[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
        for (int j = 0; j < 8; ++j) {
            double s[4];
            _mm256_storeu_pd(s, sums[j]);
            for (int64_t i = whole; i < n; ++i) s[0] += x[i] * yk[j + i];
            out[k + j] = (s[0] + s[1]) + (s[2] + s[3]);
        }
    }
    return k;
}

}  // namespace synccore::drift

#else
namespace synccore::drift {
// Never chosen without AVX.
int64_t dots_avx(const double*, const double*, int64_t, int64_t, double*) {
    return 0;
}
}  // namespace synccore::drift
#endif
