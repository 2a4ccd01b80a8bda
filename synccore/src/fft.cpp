#include "synccore/fft.hpp"

#include "fft_dispatch.hpp"
#include "fft_sse.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <stdexcept>

namespace synccore::fft {

namespace {

// What a transform of one length and direction needs besides its data, built once and shared
// by every thread: the bit-reversal permutation (a swap list for short lengths, the reversed
// tile indices for the blocked permutation of long ones) and the twiddle factors of every
// stage, interleaved (re, im). Stage len's factors are complex entries [len/2 - 1, len - 1):
// w_t = step^t, built by repeated multiplication exactly as the plain butterfly loop advances
// them, so the results do not change.
struct Plan {
    std::vector<uint32_t> swaps;       // pairs (i, j), i < j; empty when tiled
    std::vector<uint32_t> middle_rev;  // reversal of the middle bits, tiled permutation only
    std::vector<uint32_t> group_rev;   // reversal of 8 g, for the permuting first pass
    std::vector<float> tw;
};

// The blocked permutation splits an index of m bits into (a, b, c) with a and c of tile_bits
// each; its reversal is (rev c, rev b, rev a). The tile rows of both middles b and rev b are
// read whole into two small buffers and written back transposed, so every access touches whole
// cache lines instead of one element of a random line per swap.
constexpr unsigned tile_bits = 4;

// Up to this length the wide passes read the input in bit-reversed order in their first pass
// instead of permuting it first: a copy of the input (kept per thread, 64 KB at most) stays in
// cache, so the scattered reads are cheap and a whole pass of swaps is saved. Measured: longer
// transforms are faster with the tiled permutation.
constexpr std::size_t max_permuting_pass = cache_block;
constexpr std::size_t tile = std::size_t{1} << tile_bits;

uint32_t reverse_bits(uint32_t v, unsigned bits) {
    uint32_t r = 0;
    for (unsigned b = 0; b < bits; ++b) r |= ((v >> b) & 1u) << (bits - 1 - b);
    return r;
}

void permute_tiled(Complex* x, std::size_t n, const std::vector<uint32_t>& middle_rev) {
    static constexpr auto rev_tile = [] {
        std::array<uint8_t, tile> r{};
        for (unsigned v = 0; v < tile; ++v)
            for (unsigned b = 0; b < tile_bits; ++b)
                r[v] |= static_cast<uint8_t>(((v >> b) & 1u) << (tile_bits - 1 - b));
        return r;
    }();
    const std::size_t middles = middle_rev.size();
    const std::size_t row_stride = n / tile;  // distance between a and a + 1
    Complex buf_b[tile * tile], buf_rb[tile * tile];
    // Element (a, b, c) goes to (rev c, rev b, rev a): read a row of the tile, scatter it
    // transposed inside the buffer, then write whole rows out.
    const auto gather = [&](Complex* buf, std::size_t middle) {
        for (std::size_t a = 0; a < tile; ++a) {
            const Complex* row = x + a * row_stride + middle * tile;
            Complex* col = buf + rev_tile[a];
            for (std::size_t c = 0; c < tile; ++c) col[rev_tile[c] * tile] = row[c];
        }
    };
    const auto put = [&](const Complex* buf, std::size_t middle) {
        for (std::size_t c = 0; c < tile; ++c) std::copy_n(buf + c * tile, tile, x + c * row_stride + middle * tile);
    };
    for (std::size_t b = 0; b < middles; ++b) {
        const std::size_t rb = middle_rev[b];
        if (rb < b) continue;
        gather(buf_b, b);
        if (rb != b) gather(buf_rb, rb);
        put(buf_b, rb);
        if (rb != b) put(buf_rb, b);
    }
}

std::shared_ptr<const Plan> build_plan(std::size_t n, bool inverse) {
    auto plan = std::make_shared<Plan>();
    const unsigned m = static_cast<unsigned>(std::countr_zero(n));
    if (m >= 2 * tile_bits + 4) {
        const unsigned mid_bits = m - 2 * tile_bits;
        plan->middle_rev.resize(std::size_t{1} << mid_bits);
        for (uint32_t b = 0; b < plan->middle_rev.size(); ++b) plan->middle_rev[b] = reverse_bits(b, mid_bits);
    } else {
        for (std::size_t i = 1, j = 0; i < n; ++i) {
            std::size_t bit = n >> 1;
            while (j & bit) {
                j ^= bit;
                bit >>= 1;
            }
            j |= bit;
            if (i < j) {
                plan->swaps.push_back(static_cast<uint32_t>(i));
                plan->swaps.push_back(static_cast<uint32_t>(j));
            }
        }
    }
    if (n >= 8 && n <= max_permuting_pass)
        for (uint32_t g = 0; g < n / 8; ++g) plan->group_rev.push_back(reverse_bits(8 * g, m));
    plan->tw.assign(n > 1 ? 2 * (n - 1) : 0, 0.0f);
    const float two_pi = 2.0f * std::numbers::pi_v<float>;
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const float theta = (inverse ? two_pi : -two_pi) / static_cast<float>(len);
        const float step_re = std::cos(theta);
        const float step_im = std::sin(theta);
        float w_re = 1.0f, w_im = 0.0f;
        const std::size_t base = len / 2 - 1;
        for (std::size_t t = 0; t < len / 2; ++t) {
            plan->tw[2 * (base + t)] = w_re;
            plan->tw[2 * (base + t) + 1] = w_im;
            const float next_re = w_re * step_re - w_im * step_im;
            const float next_im = w_re * step_im + w_im * step_re;
            w_re = next_re;
            w_im = next_im;
        }
    }
    return plan;
}

// Plans are kept for lengths up to 2^22 (about 48 MB for the largest); longer transforms are
// planned per call.
constexpr std::size_t max_kept_plan = std::size_t{1} << 22;

std::shared_ptr<const Plan> plan_for(std::size_t n, bool inverse) {
    if (n > max_kept_plan) return build_plan(n, inverse);
    // The last plan of each direction per thread, so repeated transforms take no lock.
    thread_local std::shared_ptr<const Plan> last[2];
    thread_local std::size_t last_n[2] = {0, 0};
    const int dir = inverse ? 1 : 0;
    if (last_n[dir] == n) return last[dir];
    static std::mutex mutex;
    static std::map<std::pair<std::size_t, bool>, std::shared_ptr<const Plan>> plans;  // guarded by mutex
    std::shared_ptr<const Plan> plan;
    {
        std::lock_guard lock(mutex);
        auto& slot = plans[{n, inverse}];
        if (!slot) slot = build_plan(n, inverse);
        plan = slot;
    }
    last[dir] = plan;
    last_n[dir] = n;
    return plan;
}

std::atomic<bool> wide_allowed{true};

bool cpu_has_avx() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool has = __builtin_cpu_supports("avx");
    return has;
#else
    return false;
#endif
}

// The baseline passes: SSE2, two complex values per register; n >= 4.
void run_stages_sse(float* d, std::size_t n, const float* tw) {
    stages_len2_len4(d, n, tw);
    if (n >= 8) stages_from<SseOps>(d, n, 8, tw);
}

// A series this many times shorter than its transform is placed in bit-reversed order directly:
// the permutation of the whole, mostly zeros, costs more than the transform's first passes.
constexpr std::size_t min_padding_ratio = 16;

}  // namespace

bool wide_vectors() {
    return wide_allowed.load(std::memory_order_relaxed) && cpu_has_avx();
}

void allow_wide_vectors(bool allow) {
    wide_allowed.store(allow, std::memory_order_relaxed);
}

void fft(std::span<Complex> data, bool inverse) {
    const std::size_t n = data.size();
    if (n == 0 || !std::has_single_bit(n)) throw std::logic_error("fft length must be a power of two");
    if (n == 1) return;
    const auto plan = plan_for(n, inverse);
    // std::complex<float> is laid out as float[2].
    float* d = reinterpret_cast<float*>(data.data());
    const float* tw = plan->tw.data();
    if (!plan->group_rev.empty() && wide_vectors()) {
        thread_local std::vector<Complex> source;
        source.assign(data.begin(), data.end());
        run_stages_avx_permuting(reinterpret_cast<const float*>(source.data()), d, n, tw, plan->group_rev.data());
    } else {
        if (!plan->middle_rev.empty()) permute_tiled(data.data(), n, plan->middle_rev);
        for (std::size_t k = 0; k < plan->swaps.size(); k += 2)
            std::swap(data[plan->swaps[k]], data[plan->swaps[k + 1]]);
        run_stages(d, n, tw);
    }

    if (inverse) {
        scale_all(d, 2 * n, 1.0f / static_cast<float>(n));
    }
}

void run_stages(float* d, std::size_t n, const float* tw) {
    if (n == 2) {
        const float v_re = d[2] * tw[0] - d[3] * tw[1];
        const float v_im = d[2] * tw[1] + d[3] * tw[0];
        const float u_re = d[0], u_im = d[1];
        d[0] = u_re + v_re;
        d[1] = u_im + v_im;
        d[2] = u_re - v_re;
        d[3] = u_im - v_im;
    } else if (n >= 8 && wide_vectors()) {
        run_stages_avx(d, n, tw);
    } else {
        run_stages_sse(d, n, tw);
    }
}

void forward_padded(std::span<const float> real, std::span<Complex> out) {
    const std::size_t n = out.size();
    if (n == 0 || !std::has_single_bit(n)) throw std::logic_error("fft length must be a power of two");
    if (real.size() > n) throw std::logic_error("fft series longer than its transform");
    const auto plan = n > 1 ? plan_for(n, false) : nullptr;
    std::fill(out.begin(), out.end(), Complex(0.0f, 0.0f));
    if (!plan || (!plan->group_rev.empty() && wide_vectors()) || real.size() * min_padding_ratio > n) {
        for (std::size_t i = 0; i < real.size(); ++i) out[i] = Complex(real[i], 0.0f);
        fft(out, false);
        return;
    }
    // Sample j goes where the permutation would take it: to the reversal of its bits.
    const auto bits = static_cast<unsigned>(std::countr_zero(n));
    for (std::size_t j = 0; j < real.size(); ++j)
        out[reverse_bits(static_cast<uint32_t>(j), bits)] = Complex(real[j], 0.0f);
    run_stages(reinterpret_cast<float*>(out.data()), n, plan->tw.data());
}

void magnitude_with(std::span<const float> frame, std::vector<float>& magnitudes, std::vector<Complex>& scratch) {
    std::size_t n = std::bit_ceil(frame.size());
    if (n < 2) n = 2;
    // Only the padding needs clearing: the frame overwrites the rest.
    scratch.resize(n);
    for (std::size_t i = 0; i < frame.size(); ++i) scratch[i] = Complex(frame[i], 0.0f);
    for (std::size_t i = frame.size(); i < n; ++i) scratch[i] = Complex(0.0f, 0.0f);
    fft(scratch, false);
    // Sized once and written in place: grown a bin at a time, each step was checked under the
    // sanitizers, in every frame of every analysis.
    magnitudes.resize(n / 2 + 1);
    for (std::size_t k = 0; k <= n / 2; ++k) {
        const float re = scratch[k].real(), im = scratch[k].imag();
        magnitudes[k] = std::sqrt(re * re + im * im);
    }
}

}  // namespace synccore::fft
