#include "synccore/fft.hpp"

#include <bit>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace synccore::fft {

namespace {

// Twiddle factors of every stage of one transform length and direction, kept per thread so
// repeated transforms of one size (envelope frames, drift windows) do not rebuild them.
// Stage len's factors sit at [len/2 - 1, len - 1): w_t = step^t, built by repeated
// multiplication exactly as the butterfly loop would advance them.
struct Twiddles {
    std::size_t n = 0;
    bool inverse = false;
    std::vector<float> re, im;

    void build(std::size_t n_points, bool inv) {
        if (n == n_points && inverse == inv) return;
        n = n_points;
        inverse = inv;
        re.assign(n > 1 ? n - 1 : 0, 0.0f);
        im.assign(re.size(), 0.0f);
        const float two_pi = 2.0f * std::numbers::pi_v<float>;
        for (std::size_t len = 2; len <= n; len <<= 1) {
            const float theta = (inv ? two_pi : -two_pi) / static_cast<float>(len);
            const float step_re = std::cos(theta);
            const float step_im = std::sin(theta);
            float w_re = 1.0f, w_im = 0.0f;
            const std::size_t base = len / 2 - 1;
            for (std::size_t t = 0; t < len / 2; ++t) {
                re[base + t] = w_re;
                im[base + t] = w_im;
                const float next_re = w_re * step_re - w_im * step_im;
                const float next_im = w_re * step_im + w_im * step_re;
                w_re = next_re;
                w_im = next_im;
            }
        }
    }
};

// Butterflies of one stage over data[begin, end), end - begin a multiple of len.
inline void stage(float* d, std::size_t begin, std::size_t end, std::size_t len,
                  const Twiddles& tw) {
    const std::size_t half = len / 2;
    const float* wr = tw.re.data() + (half - 1);
    const float* wi = tw.im.data() + (half - 1);
    for (std::size_t s = begin; s < end; s += len) {
        float* lo = d + 2 * s;
        float* hi = d + 2 * (s + half);
        for (std::size_t t = 0; t < half; ++t) {
            const float u_re = lo[2 * t], u_im = lo[2 * t + 1];
            const float x_re = hi[2 * t], x_im = hi[2 * t + 1];
            const float v_re = x_re * wr[t] - x_im * wi[t];
            const float v_im = x_re * wi[t] + x_im * wr[t];
            lo[2 * t] = u_re + v_re;
            lo[2 * t + 1] = u_im + v_im;
            hi[2 * t] = u_re - v_re;
            hi[2 * t + 1] = u_im - v_im;
        }
    }
}

// Stages len and 2 len in one pass over the data: the same butterflies with the same inputs
// as two separate passes, but each group of four elements is loaded and stored once.
inline void stage_pair(float* d, std::size_t n, std::size_t len, const Twiddles& tw) {
    const std::size_t half = len / 2;
    const float* wr1 = tw.re.data() + (half - 1);
    const float* wi1 = tw.im.data() + (half - 1);
    const float* wr2 = tw.re.data() + (len - 1);
    const float* wi2 = tw.im.data() + (len - 1);
    auto butterfly = [](float& ur, float& ui, float& xr, float& xi, float wr, float wi) {
        const float v_re = xr * wr - xi * wi;
        const float v_im = xr * wi + xi * wr;
        const float u_re = ur, u_im = ui;
        ur = u_re + v_re;
        ui = u_im + v_im;
        xr = u_re - v_re;
        xi = u_im - v_im;
    };
    for (std::size_t s = 0; s < n; s += 2 * len) {
        float* p0 = d + 2 * s;
        float* p1 = d + 2 * (s + half);
        float* p2 = d + 2 * (s + len);
        float* p3 = d + 2 * (s + len + half);
        for (std::size_t t = 0; t < half; ++t) {
            float* e0 = p0 + 2 * t;
            float* e1 = p1 + 2 * t;
            float* e2 = p2 + 2 * t;
            float* e3 = p3 + 2 * t;
            // Stage len: (0, 1) and (2, 3) with factor t.
            butterfly(e0[0], e0[1], e1[0], e1[1], wr1[t], wi1[t]);
            butterfly(e2[0], e2[1], e3[0], e3[1], wr1[t], wi1[t]);
            // Stage 2 len: (0, 2) with factor t and (1, 3) with factor t + len/2.
            butterfly(e0[0], e0[1], e2[0], e2[1], wr2[t], wi2[t]);
            butterfly(e1[0], e1[1], e3[0], e3[1], wr2[t + half], wi2[t + half]);
        }
    }
}

// Stages up to this length run block by block so that a block stays in cache; every
// butterfly still sees the same inputs, so the result is that of the stage-by-stage order.
constexpr std::size_t cache_block = 4096;
constexpr std::size_t max_kept_twiddles = 1 << 16;

}  // namespace

void fft(std::span<Complex> data, bool inverse) {
    const std::size_t n = data.size();
    if (n == 0 || !std::has_single_bit(n)) throw std::logic_error("fft length must be a power of two");
    if (n == 1) return;

    // Bit-reversal permutation.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        while (j & bit) {
            j ^= bit;
            bit >>= 1;
        }
        j |= bit;
        if (i < j) std::swap(data[i], data[j]);
    }

    // Small transforms repeat (envelope frames, drift windows), so their factors are kept per
    // thread; large ones are rare and would pin megabytes on long-lived threads.
    // A correlation alternates directions, so each direction keeps its own table.
    thread_local Twiddles kept[2];
    Twiddles local;
    Twiddles& tw = n <= max_kept_twiddles ? kept[inverse ? 1 : 0] : local;
    tw.build(n, inverse);
    // std::complex<float> is laid out as float[2].
    float* d = reinterpret_cast<float*>(data.data());
    const std::size_t block = n < cache_block ? n : cache_block;
    for (std::size_t b = 0; b < n; b += block)
        for (std::size_t len = 2; len <= block; len <<= 1) stage(d, b, b + block, len, tw);
    std::size_t len = block * 2;
    for (; len * 2 <= n; len <<= 2) stage_pair(d, n, len, tw);
    if (len <= n) stage(d, 0, n, len, tw);

    if (inverse) {
        const float scale = 1.0f / static_cast<float>(n);
        for (std::size_t i = 0; i < 2 * n; ++i) d[i] *= scale;
    }
}

void magnitude_with(std::span<const float> frame, std::vector<float>& magnitudes,
                    std::vector<Complex>& scratch) {
    std::size_t n = std::bit_ceil(frame.size());
    if (n < 2) n = 2;
    scratch.clear();
    scratch.resize(n);
    for (std::size_t i = 0; i < frame.size(); ++i) scratch[i] = Complex(frame[i], 0.0f);
    fft(scratch, false);
    magnitudes.clear();
    for (std::size_t k = 0; k <= n / 2; ++k) {
        const float re = scratch[k].real(), im = scratch[k].imag();
        magnitudes.push_back(std::sqrt(re * re + im * im));
    }
}

}  // namespace synccore::fft
