// Polyphase windowed-sinc resampler for one channel of f32 samples, fed block by block so hours
// of audio pass in bounded memory. Rates are Hz (input samples per second and output samples per
// second); latency is `half` input samples. Quality 0 is for analysis (e.g. 48000 -> 8000 Hz),
// quality 1 for clock-drift correction (rates differing by parts per million).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace media::resample {

// Sample rates this library accepts from files and callers; anything else (or not finite) is refused.
inline constexpr double min_rate_hz = 1000.0;
inline constexpr double max_rate_hz = 1600000.0;
// True when rate_hz is finite and within [min_rate_hz, max_rate_hz].
bool rate_supported(double rate_hz);

// Copies share the (immutable) filter table and keep their own history: one table serves every
// channel of a file.
class Resampler {
  public:
    // A resampler from in_rate_hz to out_rate_hz; none for a quality other than 0 or 1 or a rate
    // outside the supported range.
    static std::optional<Resampler> create(uint8_t quality, double in_rate_hz, double out_rate_hz);

    // Makes the first output the one numbered first_output of a run from input 0, so that a long
    // signal can be resampled in parts, each bit-identical to the same outputs of the one-piece
    // run. Returns the index of the first input sample to push (earlier inputs are not needed;
    // those before 0 are the usual zeros). Call before any push (std::logic_error otherwise).
    uint64_t start_at(uint64_t first_output);
    // The input sample an output is centred on: floor(ratio x output), as produce computes it.
    uint64_t input_of(uint64_t output) const { return static_cast<uint64_t>(ratio_ * static_cast<double>(output)); }
    // Outputs of a whole run over `inputs` samples: ceil(inputs / ratio) (inputs when passthrough).
    uint64_t outputs_for(uint64_t inputs) const;

    // Appends every output sample computable so far to `out`. Blocks of many thousand inputs are
    // fastest: the kernels for whole-number and repeating ratios work on runs of outputs.
    void push(std::span<const float> in, std::vector<float>& out);
    // Appends the remaining output (trimmed to ceil(consumed / ratio) in total). Call once, last;
    // a later push or finish is a programming error (std::logic_error).
    void finish(std::vector<float>& out);

    std::size_t half() const { return half_; }                   // half the filter length, input samples
    std::size_t taps() const { return taps_; }                   // 2 x half
    uint16_t phases() const { return phases_; }                  // 512 (quality 0) or 2048 (quality 1)
    double ratio() const { return ratio_; }                      // input rate / output rate
    bool passthrough() const { return passthrough_; }            // equal rates: samples are copied
    std::size_t period_outputs() const { return period_out_; }   // outputs after which the phases repeat (0: none used)
    uint64_t produced() const { return produced_; }              // output samples so far
    std::size_t history_len() const { return history_.size(); }  // input samples held
    std::span<const float> table() const {
        return table_ ? std::span<const float>(*table_) : std::span<const float>();
    }  // (phases + 1) rows of taps

    // Storage for the inputs held, lent by a caller that resamples many short parts one after
    // another and keeps its capacity from one to the next (fresh memory for each part costs more
    // than the part); the inputs held stay as they were.
    void lend_storage(std::vector<float>&& storage) {
        storage.assign(history_.begin(), history_.end());
        history_.swap(storage);
    }
    // The storage back, when the resampler is no longer used.
    std::vector<float> release_storage() { return std::exchange(history_, {}); }

  private:
    Resampler() = default;
    void produce(uint64_t available, std::vector<float>& out);
    void produce_strided(uint64_t available, std::vector<float>& out);
    void produce_rational(uint64_t available, std::vector<float>& out);
    void produce_general(uint64_t available, uint64_t limit, std::vector<float>& out);

    std::shared_ptr<const std::vector<float>> table_;
    std::vector<float> history_;
    double ratio_ = 1.0;
    std::size_t half_ = 0;
    uint16_t phases_ = 0;
    std::size_t taps_ = 0;
    int64_t base_ = 0;
    uint64_t produced_ = 0;
    uint64_t consumed_ = 0;  // input samples so far
    bool passthrough_ = false;
    bool finished_ = false;
    std::size_t step_ = 0;            // the ratio when it is a whole number from 2 to 64, else 0
    std::vector<float> phases_buf_;   // the inputs of one block split by phase (whole-number ratios)
    std::size_t period_out_ = 0;      // outputs after which the phase pattern repeats, else 0
    std::size_t period_in_ = 0;       // inputs the pattern advances per period
    std::vector<std::size_t> offs_;   // per output of a period: its window after the first one's (scratch)
    std::vector<const float*> rows_;  // per output of a period: its table row (scratch)
};

}  // namespace media::resample
