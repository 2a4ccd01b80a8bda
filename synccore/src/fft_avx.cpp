// The FFT's passes with four complex values per AVX register; chosen at run time where the
// processor has AVX. Built with -mavx (this file only); the results are those of the baseline.
#include "fft_dispatch.hpp"
#include "fft_sse.hpp"

#include <cstdint>

#if defined(__AVX__)

namespace synccore::fft {
namespace {

struct AvxOps {
    static constexpr std::size_t width = 4;
    using V = __m256;
    static V load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
    static V cmul(V x, V w) {
        const V wr = _mm256_shuffle_ps(w, w, _MM_SHUFFLE(2, 2, 0, 0));
        const V wi = _mm256_shuffle_ps(w, w, _MM_SHUFFLE(3, 3, 1, 1));
        const V xs = _mm256_shuffle_ps(x, x, _MM_SHUFFLE(2, 3, 0, 1));
        const V sign = _mm256_castsi256_ps(_mm256_set1_epi64x(static_cast<long long>(0x80000000ull)));
        return _mm256_add_ps(_mm256_mul_ps(x, wr), _mm256_xor_ps(_mm256_mul_ps(xs, wi), sign));
    }
};

// Stages 2, 4 and 8 of eight elements whose pairs of complex values load() gives, stored at p:
// the two halves of stage 8 come out of stages 2 and 4 already in registers.
template <class Load>
inline void len2_to_len8(float* p, const Load& load, __m128 w, __m128 w4, __m256 w8) {
    __m128 u_lo, u_hi, x_lo, x_hi;
    len2_len4(load(0), load(1), w, w4, u_lo, u_hi);
    len2_len4(load(2), load(3), w, w4, x_lo, x_hi);
    const __m256 u = _mm256_insertf128_ps(_mm256_castps128_ps256(u_lo), u_hi, 1);
    const __m256 v = AvxOps::cmul(_mm256_insertf128_ps(_mm256_castps128_ps256(x_lo), x_hi, 1), w8);
    _mm256_storeu_ps(p, _mm256_add_ps(u, v));
    _mm256_storeu_ps(p + 8, _mm256_sub_ps(u, v));
}

}  // namespace

// n >= 8.
void run_stages_avx(float* d, std::size_t n, const float* tw) {
    const __m128 w = _mm_setr_ps(tw[0], tw[1], tw[0], tw[1]);
    const __m128 w4 = _mm_loadu_ps(tw + 2);
    const __m256 w8 = _mm256_loadu_ps(tw + 6);
    for (std::size_t s = 0; s < n; s += 8) {
        const float* p = d + 2 * s;
        len2_to_len8(
            d + 2 * s, [p](int k) { return _mm_loadu_ps(p + 4 * k); }, w, w4, w8);
    }
    if (n >= 16) stages_from<AvxOps>(d, n, 16, tw);
}

// n >= 8. Element j of the group of eight at s is src[group_rev[s / 8] + rev3(j) n / 8].
void run_stages_avx_permuting(const float* src, float* d, std::size_t n, const float* tw, const uint32_t* group_rev) {
    const __m128 w = _mm_setr_ps(tw[0], tw[1], tw[0], tw[1]);
    const __m128 w4 = _mm_loadu_ps(tw + 2);
    const __m256 w8 = _mm256_loadu_ps(tw + 6);
    const std::size_t eighth = n / 8;
    static constexpr std::size_t rev3[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    for (std::size_t s = 0; s < n; s += 8) {
        const float* base = src + 2 * group_rev[s / 8];
        const auto load = [base, eighth](int k) {
            const auto* lo = reinterpret_cast<const __m64*>(base + 2 * rev3[2 * k] * eighth);
            const auto* hi = reinterpret_cast<const __m64*>(base + 2 * rev3[2 * k + 1] * eighth);
            return _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), lo), hi);
        };
        len2_to_len8(d + 2 * s, load, w, w4, w8);
    }
    if (n >= 16) stages_from<AvxOps>(d, n, 16, tw);
}

}  // namespace synccore::fft

#else
namespace synccore::fft {
// Never chosen without AVX.
void run_stages_avx(float*, std::size_t, const float*) {}
void run_stages_avx_permuting(const float*, float*, std::size_t, const float*, const uint32_t*) {}
}  // namespace synccore::fft
#endif
