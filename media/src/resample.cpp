#include "media/resample.hpp"

#include "resample_kernels.hpp"
#include "resample_vector.hpp"

#include <atomic>
#include <cmath>
#include <list>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <tuple>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace media::resample {

namespace {

// Largest coefficient table accepted (floats): extreme rate pairs at quality 1 would otherwise
// ask for gigabytes.
constexpr std::size_t max_table_len = std::size_t{32} << 20;
constexpr std::size_t compaction_threshold = 4096;
// Longest repeating phase pattern handled by the rational kernel, in outputs and in inputs: a block
// of rational_lanes periods is computed once all its inputs are in.
constexpr std::size_t max_period_outputs = 2048;
constexpr std::size_t max_period_inputs = 8192;
// Filter tables kept for reuse (every file of a shoot asks for the same few rate pairs), in floats.
constexpr std::size_t cache_budget_floats = std::size_t{4} << 20;

using Table = std::shared_ptr<const std::vector<float>>;

// The (phases + 1) x taps coefficient table; rows are normalised to sum to 1.
Table build_table(double fc, std::size_t half, uint16_t phases) {
    const std::size_t taps = 2 * half;
    const std::size_t rows = std::size_t{phases} + 1;
    auto table = std::make_shared<std::vector<float>>(rows * taps);
    std::vector<double> row(taps);
    const double pi = std::numbers::pi;
    const double h = static_cast<double>(half);
    for (std::size_t p = 0; p < rows; ++p) {
        const double frac = static_cast<double>(p) / phases;
        double sum = 0;
        for (std::size_t k = 0; k < taps; ++k) {
            const double x = static_cast<double>(k) - h + 1.0 - frac;
            const double sinc = std::fabs(x) < 1e-12 ? 2.0 * fc : std::sin(2.0 * pi * fc * x) / (pi * x);
            const double y = x / h;
            const double window =
                std::fabs(y) >= 1.0 ? 0.0 : 0.42 + 0.5 * std::cos(pi * y) + 0.08 * std::cos(2.0 * pi * y);
            row[k] = sinc * window;
            sum += row[k];
        }
        float* dst = table->data() + p * taps;
        for (std::size_t k = 0; k < taps; ++k) dst[k] = static_cast<float>(row[k] / sum);
    }
    return table;
}

// The table for (quality, in, out), built once and shared by every thread while it stays among
// the most recently used within cache_budget_floats. A table is immutable once published.
Table cached_table(uint8_t quality, double in_rate_hz, double out_rate_hz, double fc, std::size_t half,
                   uint16_t phases) {
    using Key = std::tuple<uint8_t, double, double>;
    struct Entry {
        Key key;
        Table table;
    };
    static std::mutex mutex;
    static std::list<Entry> entries;  // most recently used first
    const Key key{quality, in_rate_hz, out_rate_hz};
    {
        std::lock_guard lock(mutex);
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->key != key) continue;
            entries.splice(entries.begin(), entries, it);
            return it->table;
        }
    }
    // Built outside the lock: two threads may build the same table once, both results are equal.
    Table table = build_table(fc, half, phases);
    if (table->size() > cache_budget_floats) return table;
    std::lock_guard lock(mutex);
    for (const auto& e : entries)
        if (e.key == key) return e.table;
    entries.push_front(Entry{key, table});
    std::size_t total = 0;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        total += it->table->size();
        if (total > cache_budget_floats) {
            entries.erase(it, entries.end());
            break;
        }
    }
    return table;
}

// round(x) for 0 <= x < 2^62 without a library call: x - trunc(x) is exact, ties go up.
std::size_t round_nonnegative(double x) {
    const auto r = static_cast<std::size_t>(x);
    return r + (x - static_cast<double>(r) >= 0.5 ? 1 : 0);
}

std::atomic<bool> wide_allowed{true};

// buf[m x phase_len + t] = x[t x step + m] for m < step, t < phase_len; 0 past the end of x (inputs
// no window reaches).
void split_by_phase(std::span<const float> x, std::size_t step, std::size_t phase_len, std::vector<float>& buf) {
    buf.resize(phase_len * step);
    for (std::size_t m = 0; m < step; ++m)
        for (std::size_t t = 0; t < phase_len; ++t) {
            const std::size_t at = t * step + m;
            buf[m * phase_len + t] = at < x.size() ? x[at] : 0.0f;
        }
}

}  // namespace

namespace kernels {

bool wide_vectors() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool processor_has_avx = __builtin_cpu_supports("avx");
    return processor_has_avx && wide_allowed.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

void allow_wide_vectors(bool allow) {
    wide_allowed.store(allow, std::memory_order_relaxed);
}

#if defined(__SSE2__)
namespace {

// Four floats per SSE register.
struct SseOps {
    static constexpr std::size_t width = 4;
    static constexpr std::size_t strided_outputs = strided_group;
    static constexpr std::size_t rational_outputs = 2;
    using V = __m128;
    static V zero() { return _mm_setzero_ps(); }
    static V set1(float x) { return _mm_set1_ps(x); }
    static V load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, V v) { _mm_storeu_ps(p, v); }
    static V add(V a, V b) { return _mm_add_ps(a, b); }
    static V mul(V a, V b) { return _mm_mul_ps(a, b); }
    static void transpose(V (&p)[4]) { _MM_TRANSPOSE4_PS(p[0], p[1], p[2], p[3]); }
};

}  // namespace
#endif

void dot_group_sse(const float* const* rows, const float* const* ins, std::size_t taps, float* out) {
#if defined(__SSE2__)
    dot_group_v<SseOps>(rows, ins, taps, out);
#else
    for (std::size_t j = 0; j < group; ++j) out[j] = dot_plain(rows[j], ins[j], taps);
#endif
}

void strided_sse(const float* row, std::size_t taps, const float* phases, std::size_t phase_len, std::size_t step,
                 std::size_t count, float* out) {
#if defined(__SSE2__)
    strided_v<SseOps>(row, taps, phases, phase_len, step, count, out);
#else
    for (std::size_t o = 0; o < count; ++o) {
        float acc = 0.0f;
        for (std::size_t k = 0; k < taps; ++k) acc += row[k] * phases[(k % step) * phase_len + o + k / step];
        out[o] = acc;
    }
#endif
}

void rational_sse(const float* const* rows, const std::size_t* offs, std::size_t count, std::size_t taps,
                  const float* phases, std::size_t phase_len, std::size_t step, float* out, std::size_t out_stride) {
#if defined(__SSE2__)
    rational_v<SseOps>(rows, offs, count, taps, phases, phase_len, step, out, out_stride);
#else
    for (std::size_t j = 0; j < count; ++j)
        for (std::size_t q = 0; q < rational_lanes; ++q) {
            float acc = 0.0f;
            for (std::size_t k = 0; k < taps; ++k) {
                const std::size_t s = offs[j] + k;
                acc += rows[j][k] * phases[(s % step) * phase_len + q + s / step];
            }
            out[q * out_stride + j] = acc;
        }
#endif
}

}  // namespace kernels

bool rate_supported(double rate_hz) {
    return std::isfinite(rate_hz) && rate_hz >= min_rate_hz && rate_hz <= max_rate_hz;
}

std::optional<Resampler> Resampler::create(uint8_t quality, double in_rate_hz, double out_rate_hz) {
    if (quality > 1 || !rate_supported(in_rate_hz) || !rate_supported(out_rate_hz)) return std::nullopt;
    Resampler r;
    const double m = std::fmin(in_rate_hz, out_rate_hz);
    double fc = 0;
    double half = 0;
    if (quality == 0) {
        fc = 0.45 * m / in_rate_hz;
        half = std::ceil(5.4 / fc);
        r.phases_ = 512;
    } else {
        fc = 0.475 * m / in_rate_hz;
        const double tw = 0.025000000000000022 * m / in_rate_hz;
        half = std::ceil(2.9 / tw);
        r.phases_ = 2048;
    }
    if (half < 8) half = 8;
    r.half_ = static_cast<std::size_t>(half);
    r.taps_ = 2 * r.half_;
    r.ratio_ = in_rate_hz / out_rate_hz;
    r.passthrough_ = std::fabs(r.ratio_ - 1.0) < 1e-12;
    // A whole-number ratio makes every phase 0 (ratio x n is exact below 2^53 / ratio).
    if (!r.passthrough_ && r.ratio_ >= 2 && r.ratio_ <= 64 && r.ratio_ == std::floor(r.ratio_))
        r.step_ = static_cast<std::size_t>(r.ratio_);
    // A ratio of small whole numbers Q / P (44100 / 8000 = 441 / 80) makes the phases repeat every
    // P outputs, Q inputs on; produce_rational checks every output against the plain formula.
    if (!r.passthrough_ && r.step_ == 0) {
        for (std::size_t p = 2; p <= max_period_outputs; ++p) {
            const double q = r.ratio_ * static_cast<double>(p);
            const double whole = std::round(q);
            if (std::fabs(q - whole) > 1e-9 * whole) continue;
            if (whole >= 1 && whole <= static_cast<double>(max_period_inputs)) {
                r.period_out_ = p;
                r.period_in_ = static_cast<std::size_t>(whole);
            }
            break;
        }
    }
    if (!r.passthrough_) {
        const std::size_t rows = std::size_t{r.phases_} + 1;
        if (r.taps_ > max_table_len / rows) return std::nullopt;
        r.table_ = cached_table(quality, in_rate_hz, out_rate_hz, fc, r.half_, r.phases_);
        r.history_.assign(r.half_, 0.0f);
        r.base_ = -static_cast<int64_t>(r.half_);
    }
    return r;
}

void Resampler::produce(uint64_t available, std::vector<float>& out) {
    if (step_ > 0) produce_strided(available, out);
    if (period_out_ > 0) produce_rational(available, out);
    produce_general(available, UINT64_MAX, out);
    // Drop history that no later window reaches, in large steps so the move is rare.
    const int64_t d = static_cast<int64_t>(input_of(produced_)) - static_cast<int64_t>(half_) + 1 - base_;
    if (d > static_cast<int64_t>(compaction_threshold) && d <= static_cast<int64_t>(history_.size())) {
        history_.erase(history_.begin(), history_.begin() + d);
        base_ += d;
    }
}

// Every output computable from `available` inputs, up to output `limit` (excluded).
void Resampler::produce_general(uint64_t available, uint64_t limit, std::vector<float>& out) {
    constexpr std::size_t lanes = kernels::group;
    const int64_t half = static_cast<int64_t>(half_);
    const int64_t avail = static_cast<int64_t>(available);
    const float* table = table_->data();
    const auto dot_group = kernels::wide_vectors() ? kernels::dot_group_avx : kernels::dot_group_sse;
    const float* rows[lanes];
    const float* ins[lanes];
    // Outputs are gathered here and appended in runs: appending eight at a time costs more than
    // computing them.
    constexpr std::size_t run = 32 * lanes;
    float pending[run];
    std::size_t filled = 0;
    while (true) {
        std::size_t count = 0;
        for (; count < lanes && produced_ + count < limit; ++count) {
            // t >= 0, so truncation is floor.
            const double t = ratio_ * static_cast<double>(produced_ + count);
            const auto i = static_cast<int64_t>(t);
            if (i + half >= avail) break;
            const std::size_t p = round_nonnegative((t - static_cast<double>(i)) * phases_);
            rows[count] = table + p * taps_;
            ins[count] = history_.data() + (i - half + 1 - base_);
        }
        if (count == lanes) {
            dot_group(rows, ins, taps_, pending + filled);
        } else {
            for (std::size_t j = 0; j < count; ++j) pending[filled + j] = kernels::dot_plain(rows[j], ins[j], taps_);
        }
        filled += count;
        produced_ += count;
        if (filled + lanes > run || count < lanes) {
            out.insert(out.end(), pending, pending + filled);
            filled = 0;
        }
        if (count < lanes) break;
    }
}

void Resampler::produce_rational(uint64_t available, std::vector<float>& out) {
    // Whole blocks of rational_lanes periods. Each output's input position and row come from the
    // plain formula; a block is computed by the kernel only when they repeat exactly (output
    // r + q x P: Q x q inputs after output r, the same row), else by the general loop.
    const std::size_t period = period_out_, step = period_in_;
    const std::size_t block = period * kernels::rational_lanes;
    const int64_t half = static_cast<int64_t>(half_);
    const auto avail = static_cast<int64_t>(available);
    const float* table = table_->data();
    const auto kernel = kernels::wide_vectors() ? kernels::rational_avx : kernels::rational_sse;
    offs_.resize(period);
    rows_.resize(period);
    while (static_cast<int64_t>(input_of(produced_ + block - 1)) + half < avail) {
        const uint64_t n0 = produced_;
        const auto i0 = static_cast<int64_t>(input_of(n0));
        bool repeats = true;
        for (std::size_t r = 0; r < period; ++r) {
            std::size_t p0 = 0;
            int64_t start = 0;
            for (std::size_t q = 0; q < kernels::rational_lanes; ++q) {
                const double t = ratio_ * static_cast<double>(n0 + r + q * period);
                const auto i = static_cast<int64_t>(t);
                const std::size_t p = round_nonnegative((t - static_cast<double>(i)) * phases_);
                if (q == 0) {
                    p0 = p;
                    start = i;
                } else if (p != p0 || i != start + static_cast<int64_t>(q * step)) {
                    repeats = false;
                }
            }
            offs_[r] = static_cast<std::size_t>(start - i0);
            rows_[r] = table + p0 * taps_;
        }
        if (!repeats) {
            produce_general(available, n0 + block, out);
            continue;
        }
        // The inputs from the first window on, split by phase: phases_buf_[m x len + t] is input
        // first + t x step + m.
        const auto first = static_cast<std::size_t>(i0 - half + 1 - base_);
        const std::size_t phase_len = kernels::rational_lanes + (offs_[period - 1] + taps_ - 1) / step;
        split_by_phase(std::span(history_).subspan(first), step, phase_len, phases_buf_);
        const std::size_t at = out.size();
        out.resize(at + block);
        for (std::size_t r = 0; r < period; r += kernels::rational_width)
            kernel(rows_.data() + r, offs_.data() + r, std::min(kernels::rational_width, period - r), taps_,
                   phases_buf_.data(), phase_len, step, out.data() + at + r, period);
        produced_ += block;
    }
}

uint64_t Resampler::start_at(uint64_t first_output) {
    if (consumed_ != 0 || produced_ != 0 || finished_) throw std::logic_error("Resampler::start_at after push");
    produced_ = first_output;
    if (passthrough_) {
        consumed_ = first_output;
        return first_output;
    }
    // history_[x] holds input base_ + x; inputs before 0 are zeros.
    const int64_t first_input = static_cast<int64_t>(input_of(first_output)) - static_cast<int64_t>(half_) + 1;
    if (first_input <= 0) {
        base_ = first_input;
        history_.assign(static_cast<std::size_t>(-first_input), 0.0f);
        return 0;
    }
    base_ = first_input;
    history_.clear();
    consumed_ = static_cast<uint64_t>(first_input);
    return consumed_;
}

uint64_t Resampler::outputs_for(uint64_t inputs) const {
    if (passthrough_) return inputs;
    return static_cast<uint64_t>(std::ceil(static_cast<double>(inputs) / ratio_));
}

void Resampler::produce_strided(uint64_t available, std::vector<float>& out) {
    // Outputs n with n x step + half < available, in blocks of whole kernel groups; the general
    // loop does the rest. With a whole-number ratio every output uses row 0 and starts step
    // inputs after the previous one.
    constexpr std::size_t block = 8 * kernels::strided_group;
    const uint64_t half = half_;
    if (available <= half) return;
    const uint64_t last = (available - half - 1) / step_;  // the last output computable
    if (last < produced_) return;
    const uint64_t ready = (last - produced_ + 1) / kernels::strided_group * kernels::strided_group;
    const auto strided = kernels::wide_vectors() ? kernels::strided_avx : kernels::strided_sse;
    const float* row = table_->data();
    for (uint64_t done = 0; done < ready;) {
        const auto count = static_cast<std::size_t>(std::min<uint64_t>(block, ready - done));
        // Window of the first output, in history_; every later one starts step_ further on.
        const auto first =
            static_cast<std::size_t>(static_cast<int64_t>(produced_ * step_) - static_cast<int64_t>(half) + 1 - base_);
        const std::size_t phase_len = count + (taps_ + step_ - 1) / step_;
        split_by_phase(std::span(history_).subspan(first), step_, phase_len, phases_buf_);
        const std::size_t at = out.size();
        out.resize(at + count);
        strided(row, taps_, phases_buf_.data(), phase_len, step_, count, out.data() + at);
        produced_ += count;
        done += count;
    }
}

void Resampler::push(std::span<const float> in, std::vector<float>& out) {
    if (finished_) throw std::logic_error("Resampler::push after finish");
    consumed_ += in.size();
    if (passthrough_) {
        out.insert(out.end(), in.begin(), in.end());
        return;
    }
    history_.insert(history_.end(), in.begin(), in.end());
    produce(consumed_, out);
}

void Resampler::finish(std::vector<float>& out) {
    if (finished_) throw std::logic_error("Resampler::finish called twice");
    finished_ = true;
    if (passthrough_) return;
    const std::size_t tail = half_ + 2;
    history_.insert(history_.end(), tail, 0.0f);
    const uint64_t before = produced_;
    produce(consumed_ + tail, out);
    const uint64_t expected = outputs_for(consumed_);
    if (produced_ > expected) {
        const uint64_t excess = std::min(produced_ - expected, produced_ - before);
        out.resize(out.size() - excess);
        produced_ -= excess;
    }
    history_.clear();
    history_.shrink_to_fit();
}

}  // namespace media::resample
