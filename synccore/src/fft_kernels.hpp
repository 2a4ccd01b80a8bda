// The FFT's butterfly passes over interleaved (re, im) floats, written once for any vector width.
// Every butterfly computes v = x * w as (x_re w_re - x_im w_im, x_im w_re + x_re w_im) and then
// u + v, u - v, with the same table values as the plain transform: IEEE addition and
// multiplication are commutative, so lanes give the same bits as the scalar loop, whatever the
// width. Included by one translation unit per instruction set; everything has internal linkage
// so that code built for a wider set can never stand in for the baseline.
#pragma once

#include <cstddef>

namespace synccore::fft {
namespace {

// Butterflies of one stage over complex elements [begin, end); Ops::width <= len / 2.
template <class Ops>
inline void stage_v(float* d, std::size_t begin, std::size_t end, std::size_t len, const float* tw) {
    const std::size_t half = len / 2;
    const float* w = tw + 2 * (half - 1);
    for (std::size_t s = begin; s < end; s += len) {
        float* lo = d + 2 * s;
        float* hi = d + 2 * (s + half);
        for (std::size_t t = 0; t < half; t += Ops::width) {
            const auto u = Ops::load(lo + 2 * t);
            const auto v = Ops::cmul(Ops::load(hi + 2 * t), Ops::load(w + 2 * t));
            Ops::store(lo + 2 * t, Ops::add(u, v));
            Ops::store(hi + 2 * t, Ops::sub(u, v));
        }
    }
}

// Two stages over four vectors of elements p0..p3 (offset t): the butterflies (p0, p1) and
// (p2, p3) of the first stage with factor wa, then (p0, p2) with wb and (p1, p3) with wc. The same
// butterflies with the same inputs as two separate passes, each element loaded and stored once.
template <class Ops>
inline void butterfly_pair_v(float* p0, float* p1, float* p2, float* p3, const float* wa, const float* wb,
                             const float* wc) {
    const auto e0 = Ops::load(p0), e1 = Ops::load(p1), e2 = Ops::load(p2), e3 = Ops::load(p3);
    const auto w = Ops::load(wa);
    const auto v01 = Ops::cmul(e1, w);
    const auto v23 = Ops::cmul(e3, w);
    const auto f0 = Ops::add(e0, v01), f1 = Ops::sub(e0, v01);
    const auto f2 = Ops::add(e2, v23), f3 = Ops::sub(e2, v23);
    const auto v02 = Ops::cmul(f2, Ops::load(wb));
    const auto v13 = Ops::cmul(f3, Ops::load(wc));
    Ops::store(p0, Ops::add(f0, v02));
    Ops::store(p2, Ops::sub(f0, v02));
    Ops::store(p1, Ops::add(f1, v13));
    Ops::store(p3, Ops::sub(f1, v13));
}

// Stages len and 2 len over complex elements [begin, end) in one pass.
template <class Ops>
inline void stage_pair_v(float* d, std::size_t begin, std::size_t end, std::size_t len, const float* tw) {
    const std::size_t half = len / 2;
    const float* w1 = tw + 2 * (half - 1);
    const float* w2 = tw + 2 * (len - 1);
    for (std::size_t s = begin; s < end; s += 2 * len) {
        float* p0 = d + 2 * s;
        float* p1 = d + 2 * (s + half);
        float* p2 = d + 2 * (s + len);
        float* p3 = d + 2 * (s + len + half);
        for (std::size_t t = 0; t < half; t += Ops::width)
            butterfly_pair_v<Ops>(p0 + 2 * t, p1 + 2 * t, p2 + 2 * t, p3 + 2 * t, w1 + 2 * t, w2 + 2 * t,
                                  w2 + 2 * (t + half));
    }
}

// Stages up to this length run block by block so that a block (64 KB) stays in cache; every
// butterfly still sees the same inputs, so the result is that of the stage-by-stage order. With
// the wide passes starting at length 16, the block's ten stages go in five pairs.
constexpr std::size_t cache_block = 8192;

// The stages above the cache block run in as few passes over memory as possible. Stages whose
// halves are h0, 2 h0, ..., h0 2^(k-1) only ever pair elements that agree modulo h0 within a
// superblock of h0 2^k, so a column of `group_columns` neighbours across the 2^k rows is a
// closed set: it is copied to a small buffer (rows at power-of-two strides would evict each
// other in place), taken through all k stages there, and copied back. Each butterfly is the
// one of the stage-by-stage order with the same inputs and the same table factor.
// Up to 2^20 points the outer stages take a single pass; the buffer is 32 KB at most.
constexpr std::size_t group_columns = 32;
constexpr unsigned max_group_stages = 7;

template <class Ops>
inline void stage_group_v(float* d, std::size_t n, std::size_t h0, unsigned k, const float* tw) {
    constexpr std::size_t C = group_columns;
    alignas(64) float buf[2 * C << max_group_stages];
    const std::size_t rows = std::size_t{1} << k;
    for (std::size_t s0 = 0; s0 < n; s0 += h0 << k) {
        for (std::size_t c0 = 0; c0 < h0; c0 += C) {
            for (std::size_t j = 0; j < rows; ++j)
                for (std::size_t t = 0; t < C; t += Ops::width)
                    Ops::store(buf + 2 * (C * j + t), Ops::load(d + 2 * (s0 + j * h0 + c0 + t)));
            // Stages two at a time, as inside the block; a last odd stage alone.
            unsigned i = 0;
            for (; i + 1 < k; i += 2) {
                const std::size_t dist = std::size_t{1} << i;
                const float* wa = tw + 2 * ((h0 << i) - 1 + c0);
                const float* wb = tw + 2 * ((h0 << (i + 1)) - 1 + c0);
                for (std::size_t j0 = 0; j0 < rows; j0 += 4 * dist) {
                    for (std::size_t r = 0; r < dist; ++r) {
                        float* p0 = buf + 2 * C * (j0 + r);
                        float* p1 = p0 + 2 * C * dist;
                        float* p2 = p1 + 2 * C * dist;
                        float* p3 = p2 + 2 * C * dist;
                        const float* w1 = wa + 2 * r * h0;
                        const float* w2 = wb + 2 * r * h0;
                        const float* w3 = wb + 2 * (r + dist) * h0;
                        for (std::size_t t = 0; t < C; t += Ops::width)
                            butterfly_pair_v<Ops>(p0 + 2 * t, p1 + 2 * t, p2 + 2 * t, p3 + 2 * t, w1 + 2 * t,
                                                  w2 + 2 * t, w3 + 2 * t);
                    }
                }
            }
            if (i < k) {
                const std::size_t dist = std::size_t{1} << i;
                const float* w = tw + 2 * ((h0 << i) - 1 + c0);
                for (std::size_t r = 0; r < dist; ++r) {
                    float* lo = buf + 2 * C * r;
                    float* hi = lo + 2 * C * dist;
                    const float* wr = w + 2 * r * h0;
                    for (std::size_t t = 0; t < C; t += Ops::width) {
                        const auto u = Ops::load(lo + 2 * t);
                        const auto v = Ops::cmul(Ops::load(hi + 2 * t), Ops::load(wr + 2 * t));
                        Ops::store(lo + 2 * t, Ops::add(u, v));
                        Ops::store(hi + 2 * t, Ops::sub(u, v));
                    }
                }
            }
            for (std::size_t j = 0; j < rows; ++j)
                for (std::size_t t = 0; t < C; t += Ops::width)
                    Ops::store(d + 2 * (s0 + j * h0 + c0 + t), Ops::load(buf + 2 * (C * j + t)));
        }
    }
}

// All stages from len = first_len on, for a transform of n >= first_len points.
template <class Ops>
inline void stages_from(float* d, std::size_t n, std::size_t first_len, const float* tw) {
    const std::size_t block = n < cache_block ? n : cache_block;
    if (first_len <= block) {
        for (std::size_t b = 0; b < n; b += block) {
            std::size_t len = first_len;
            for (; len * 2 <= block; len <<= 2) stage_pair_v<Ops>(d, b, b + block, len, tw);
            if (len <= block) stage_v<Ops>(d, b, b + block, len, tw);
        }
    }
    std::size_t half = first_len > block ? first_len / 2 : block;
    // The remaining stages, split evenly into groups of at most max_group_stages.
    unsigned left = 0;
    for (std::size_t h = half; h < n; h <<= 1) ++left;
    const unsigned groups = (left + max_group_stages - 1) / max_group_stages;
    for (unsigned g = 0; g < groups; ++g) {
        const unsigned k = left / (groups - g);
        stage_group_v<Ops>(d, n, half, k, tw);
        half <<= k;
        left -= k;
    }
}

}  // namespace
}  // namespace synccore::fft
