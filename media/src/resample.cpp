#include "media/resample.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace media::resample {

namespace {

// Largest coefficient table accepted (floats): extreme rate pairs at quality 1 would otherwise
// ask for gigabytes.
constexpr std::size_t max_table_len = std::size_t{32} << 20;
constexpr std::size_t compaction_threshold = 4096;

}  // namespace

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
    if (!r.passthrough_) {
        const std::size_t rows = std::size_t{r.phases_} + 1;
        if (r.taps_ > max_table_len / rows) return std::nullopt;
        auto table = std::make_shared<std::vector<float>>(rows * r.taps_);
        std::vector<double> row(r.taps_);
        const double pi = std::numbers::pi;
        const double h = static_cast<double>(r.half_);
        for (std::size_t p = 0; p < rows; ++p) {
            const double frac = static_cast<double>(p) / r.phases_;
            double sum = 0;
            for (std::size_t k = 0; k < r.taps_; ++k) {
                const double x = static_cast<double>(k) - h + 1.0 - frac;
                const double sinc = std::fabs(x) < 1e-12 ? 2.0 * fc : std::sin(2.0 * pi * fc * x) / (pi * x);
                const double y = x / h;
                const double window =
                    std::fabs(y) >= 1.0 ? 0.0 : 0.42 + 0.5 * std::cos(pi * y) + 0.08 * std::cos(2.0 * pi * y);
                row[k] = sinc * window;
                sum += row[k];
            }
            float* dst = table->data() + p * r.taps_;
            for (std::size_t k = 0; k < r.taps_; ++k) dst[k] = static_cast<float>(row[k] / sum);
        }
        r.table_ = std::move(table);
        r.history_.assign(r.half_, 0.0f);
        r.base_ = -static_cast<int64_t>(r.half_);
    }
    return r;
}

void Resampler::produce(uint64_t available, std::vector<float>& out) {
    // Outputs are computed in groups of `lanes`: each keeps its own f32 sum in tap order (the same
    // result as one at a time), but independent sums let the processor overlap them.
    constexpr std::size_t lanes = 8;
    const int64_t half = static_cast<int64_t>(half_);
    const int64_t avail = static_cast<int64_t>(available);
    const float* table = table_->data();
    const float* rows[lanes];
    const float* ins[lanes];
    int64_t i = 0;
    while (true) {
        std::size_t count = 0;
        for (; count < lanes; ++count) {
            const double t = ratio_ * static_cast<double>(produced_ + count);
            i = static_cast<int64_t>(std::floor(t));
            if (i + half >= avail) break;
            const auto p = static_cast<std::size_t>(std::round((t - static_cast<double>(i)) * phases_));
            rows[count] = table + p * taps_;
            ins[count] = history_.data() + (i - half + 1 - base_);
        }
        if (count == lanes) {
            float acc[lanes] = {};
            const std::size_t taps = taps_;
            for (std::size_t k = 0; k < taps; ++k) {
#pragma GCC unroll 8
                for (std::size_t j = 0; j < lanes; ++j) acc[j] += rows[j][k] * ins[j][k];
            }
            out.insert(out.end(), acc, acc + lanes);
        } else {
            for (std::size_t j = 0; j < count; ++j) {
                float acc = 0.0f;
                for (std::size_t k = 0; k < taps_; ++k) acc += rows[j][k] * ins[j][k];
                out.push_back(acc);
            }
        }
        produced_ += count;
        if (count < lanes) break;
    }
    // i is now the input position of the next output.
    // Drop history that no later window reaches, in large steps so the move is rare.
    const int64_t d = i - half + 1 - base_;
    if (d > static_cast<int64_t>(compaction_threshold) && d <= static_cast<int64_t>(history_.size())) {
        history_.erase(history_.begin(), history_.begin() + d);
        base_ += d;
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
    const auto expected = static_cast<uint64_t>(std::ceil(static_cast<double>(consumed_) / ratio_));
    if (produced_ > expected) {
        const uint64_t excess = std::min(produced_ - expected, produced_ - before);
        out.resize(out.size() - excess);
        produced_ -= excess;
    }
    history_.clear();
    history_.shrink_to_fit();
}

}  // namespace media::resample
