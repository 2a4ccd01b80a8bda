// The resampler's vector kernels (see resample_kernels.hpp), written once for any vector width:
// Ops gives the register type V, its width in floats and zero/set1/load/store/add/mul, plus
// transpose (width x width floats, so that register m holds element m of every input register)
// and the kernels' shape per instruction set (strided_outputs, rational_outputs). Every output is
// summed in tap order, so any width gives the bits of the one-at-a-time loop. Included by one
// translation unit per instruction set; everything has internal linkage so that code built for a
// wider set can never stand in for the baseline.
#pragma once

#include "resample_kernels.hpp"

#include <algorithm>
#include <cstddef>

namespace media::resample::kernels {
namespace {

template <class Ops>
inline void dot_group_v(const float* const* rows, const float* const* ins, std::size_t taps, float* out) {
    constexpr std::size_t W = Ops::width, sets = group / W;
    typename Ops::V acc[sets];
    for (auto& a : acc) a = Ops::zero();
    std::size_t k = 0;
    for (; k + W <= taps; k += W) {
#pragma GCC unroll 8
        for (std::size_t s = 0; s < sets; ++s) {
            // The products of W taps of W outputs, transposed: p[m] holds tap k + m of each.
            typename Ops::V p[W];
#pragma GCC unroll 8
            for (std::size_t j = 0; j < W; ++j)
                p[j] = Ops::mul(Ops::load(rows[s * W + j] + k), Ops::load(ins[s * W + j] + k));
            Ops::transpose(p);
#pragma GCC unroll 8
            for (std::size_t m = 0; m < W; ++m) acc[s] = Ops::add(acc[s], p[m]);
        }
    }
    for (std::size_t s = 0; s < sets; ++s) Ops::store(out + s * W, acc[s]);
    for (std::size_t j = 0; j < group; ++j)
        for (std::size_t t = k; t < taps; ++t) out[j] += rows[j][t] * ins[j][t];
}

// `regs` registers of W outputs each: enough independent sums to hide the adds' latency.
template <class Ops, std::size_t regs>
inline void strided_run_v(const float* row, std::size_t taps, const float* phases, std::size_t phase_len,
                          std::size_t step, float* out) {
    constexpr std::size_t W = Ops::width;
    typename Ops::V acc[regs];
    for (auto& a : acc) a = Ops::zero();
    std::size_t m = 0, q = 0;  // tap k = q x step + m
    for (std::size_t k = 0; k < taps; ++k) {
        const auto r = Ops::set1(row[k]);
        const float* src = phases + m * phase_len + q;
        for (std::size_t a = 0; a < regs; ++a) acc[a] = Ops::add(acc[a], Ops::mul(r, Ops::load(src + W * a)));
        if (++m == step) {
            m = 0;
            ++q;
        }
    }
    for (std::size_t a = 0; a < regs; ++a) Ops::store(out + W * a, acc[a]);
}

// Runs of Ops::strided_outputs outputs, then of strided_group.
template <class Ops>
inline void strided_v(const float* row, std::size_t taps, const float* phases, std::size_t phase_len, std::size_t step,
                      std::size_t count, float* out) {
    constexpr std::size_t W = Ops::width, wide = Ops::strided_outputs;
    std::size_t j = 0;
    for (; j + wide <= count; j += wide) strided_run_v<Ops, wide / W>(row, taps, phases + j, phase_len, step, out + j);
    for (; j < count; j += strided_group)
        strided_run_v<Ops, strided_group / W>(row, taps, phases + j, phase_len, step, out + j);
}

// R outputs of a period, each over rational_lanes periods in rational_lanes / W registers.
template <class Ops, std::size_t R>
inline void rational_run_v(const float* const* rows, const std::size_t* offs, std::size_t taps, const float* phases,
                           std::size_t phase_len, std::size_t step, float* out, std::size_t out_stride) {
    constexpr std::size_t W = Ops::width, regs = rational_lanes / W;
    typename Ops::V acc[R][regs];
    const float* src[R];
    std::size_t m[R];  // the phase tap k of output j reads
    for (std::size_t j = 0; j < R; ++j) {
        for (auto& a : acc[j]) a = Ops::zero();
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
                const auto c = Ops::set1(rows[j][k]);
#pragma GCC unroll 4
                for (std::size_t a = 0; a < regs; ++a)
                    acc[j][a] = Ops::add(acc[j][a], Ops::mul(c, Ops::load(src[j] + W * a)));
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
        for (std::size_t a = 0; a < regs; ++a) Ops::store(lanes + W * a, acc[j][a]);
        for (std::size_t q = 0; q < rational_lanes; ++q) out[q * out_stride + j] = lanes[q];
    }
}

// Runs of Ops::rational_outputs outputs, then the fewer left.
template <class Ops>
inline void rational_v(const float* const* rows, const std::size_t* offs, std::size_t count, std::size_t taps,
                       const float* phases, std::size_t phase_len, std::size_t step, float* out,
                       std::size_t out_stride) {
    constexpr std::size_t R = Ops::rational_outputs;
    static_assert(R >= 1 && R <= rational_width);
    std::size_t j = 0;
    for (; j + R <= count; j += R)
        rational_run_v<Ops, R>(rows + j, offs + j, taps, phases, phase_len, step, out + j, out_stride);
    const std::size_t left = count - j;
    if constexpr (R > 3)
        if (left == 3) rational_run_v<Ops, 3>(rows + j, offs + j, taps, phases, phase_len, step, out + j, out_stride);
    if constexpr (R > 2)
        if (left == 2) rational_run_v<Ops, 2>(rows + j, offs + j, taps, phases, phase_len, step, out + j, out_stride);
    if constexpr (R > 1)
        if (left == 1) rational_run_v<Ops, 1>(rows + j, offs + j, taps, phases, phase_len, step, out + j, out_stride);
}

}  // namespace
}  // namespace media::resample::kernels
