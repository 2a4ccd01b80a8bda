// Turns uncompressed sample bytes in a file into f32 samples, and writes 24-bit PCM WAV files
// (switching to RF64 beyond 4 GiB). Offsets and lengths are bytes, frame numbers count frames
// (one sample per channel), rates Hz. Every reader works in fixed-size blocks; errors are the
// operating system's error codes (std::errc::invalid_argument for a layout or rate this library
// refuses).
#pragma once

#include "media/resample.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

namespace media::pcm {

// Most channels a layout may have; header readers refuse more.
inline constexpr uint32_t max_channels = 1024;

template <class T>
using IoResult = std::expected<T, std::error_code>;

// How samples are stored: `channels` interleaved samples of ceil(bits / 8) bytes per frame.
struct PcmLayout {
    uint32_t channels = 0;  // not 0, at most max_channels
    uint16_t bits = 0;      // integers 8, 16, 24, 32; floating point 32, 64
    bool is_float = false;
    bool big_endian = false;
    bool is_unsigned = false;  // 8-bit samples stored with an offset of 128
};

// Bytes per sample: ceil(bits / 8).
std::size_t bytes_per_sample(const PcmLayout& layout);
// Bytes per frame: channels x bytes per sample.
std::size_t frame_bytes(const PcmLayout& layout);
// True when channels is 1..max_channels and bits/is_float is one of the supported formats.
bool layout_supported(const PcmLayout& layout);

// A byte range of a file; a list of regions is read in order as one continuous stream.
struct Region {
    uint64_t offset = 0;  // file offset, bytes
    uint64_t len = 0;     // bytes
};

// One sample's bytes (bytes_per_sample(layout) of them) as f32 in [-1, 1) for integers.
float decode_sample(const PcmLayout& layout, const unsigned char* bytes);

// Mono samples (channels averaged) at target_rate_hz from the regions. A file shorter than the
// regions yields fewer samples. Errors: I/O (io_error when the file shrinks during the read), or
// invalid_argument for an unsupported layout or rate.
IoResult<std::vector<float>> read_mono(const std::filesystem::path& path, std::span<const Region> regions,
                                       const PcmLayout& layout, uint32_t target_rate_hz, double source_rate_hz);

// What read_mono would give for the regions: the input frames the file holds and the samples
// they make at the target rate. Errors as read_mono's.
struct MonoPlan {
    uint64_t frames = 0;   // input frames
    uint64_t samples = 0;  // output samples at the target rate
};
IoResult<MonoPlan> mono_plan(const std::filesystem::path& path, std::span<const Region> regions,
                             const PcmLayout& layout, uint32_t target_rate_hz, double source_rate_hz);

// Samples [first_sample, first_sample + sample_count) of read_mono's result (clamped to its
// length), bit-identical to them, reading only the input those samples reach. Parts of one file
// may be read at once on several threads. Errors as read_mono's, and io_error when the file is
// shorter than it was when the read began.
IoResult<std::vector<float>> read_mono_part(const std::filesystem::path& path, std::span<const Region> regions,
                                            const PcmLayout& layout, uint32_t target_rate_hz, double source_rate_hz,
                                            uint64_t first_sample, uint64_t sample_count);
// The same samples into out[0, sample_count), io_error when the stream holds fewer: the reads of
// many short parts one after another, each without fresh memory.
IoResult<void> read_mono_part(const std::filesystem::path& path, std::span<const Region> regions,
                              const PcmLayout& layout, uint32_t target_rate_hz, double source_rate_hz,
                              uint64_t first_sample, uint64_t sample_count, float* out);

// Writes samples as a 24-bit PCM WAV file (80-byte header with a JUNK chunk that becomes "ds64"
// when the file needs RF64). Movable; dropping it without finish() flushes and closes the file,
// leaving the size fields 0.
class WavWriter {
  public:
    // Creates the file anew (mode 0666 before the umask): what stood at the name is unlinked, never
    // written through (a link's target stays as it was). I/O error on failure.
    static IoResult<WavWriter> create(const std::filesystem::path& path, uint32_t rate_hz, uint16_t channels);

    // Stores interleaved samples: clamped to [-1, 1], NaN as 0, x 8388607 rounded half away from
    // zero, 3 bytes little-endian. data_len grows only when the whole call succeeds.
    IoResult<void> write(std::span<const float> interleaved);
    // Flushes, pads to even length, writes the RIFF or RF64 sizes and closes. The writer is spent
    // afterwards whatever the outcome.
    IoResult<void> finish();

    // Makes the data `frames` frames long, to be filled by write_at; call before any write.
    IoResult<void> reserve_frames(uint64_t frames);
    // Stores interleaved samples (as write does) at frame first_frame of the reserved data, by
    // offset: several threads may each write their own frames at once. Frames beyond the reserved
    // ones are refused (invalid_argument).
    IoResult<void> write_at(uint64_t first_frame, std::span<const float> interleaved) const;

    uint64_t data_len() const { return data_len_; }  // sample bytes written so far
    uint32_t rate() const { return rate_; }          // Hz
    uint16_t channels() const { return channels_; }
    // Whether writing the file failed (write, reserve_frames or finish): tells a caller that copies
    // from another file whose side an error came from.
    bool write_failed() const { return write_failed_; }

    WavWriter(WavWriter&& other) noexcept;
    WavWriter& operator=(WavWriter&& other) noexcept;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    ~WavWriter();

  private:
    friend struct WavWriterTestAccess;  // lets tests grow the data sparsely past 4 GiB
    WavWriter() = default;
    IoResult<void> flush();
    IoResult<void> finish_file();
    void close_quietly();

    int fd_ = -1;
    std::vector<unsigned char> buffer_;  // 1 MiB staging buffer
    std::size_t buffered_ = 0;           // bytes used in buffer_
    uint64_t data_len_ = 0;
    uint32_t rate_ = 0;
    uint16_t channels_ = 0;
    bool write_failed_ = false;
};

// Copies frames [first_frame, first_frame + frame_count) of the data (clamped to the frames
// present) into the writer as 24-bit samples, all channels. The first error ends the copy.
IoResult<void> copy_frames(const std::filesystem::path& path, uint64_t data_offset, uint64_t data_len,
                           const PcmLayout& layout, uint64_t first_frame, uint64_t frame_count, WavWriter& writer);

// One channel of a per-channel resampling copy.
struct ChannelResampler {
    std::vector<float> input;       // this block's samples of the channel
    resample::Resampler resampler;  // this channel's resampler
    std::vector<float> output;      // resampled samples not yet written
};

// The state of resample_frames: one ChannelResampler per channel of the layout (same order),
// an interleaving buffer and the writer.
struct ResampleState {
    std::vector<ChannelResampler> channels;
    std::vector<float> interleaved;
    WavWriter writer;
};

// Reads frames as copy_frames does, resamples each channel with its own resampler and writes the
// frames all channels have produced so far. Finishing the resamplers and writing the tails is the
// caller's step (finish_resample). Errors: I/O, or invalid_argument when state.channels does not
// match the layout.
IoResult<void> resample_frames(const std::filesystem::path& path, uint64_t data_offset, uint64_t data_len,
                               const PcmLayout& layout, uint64_t first_frame, uint64_t frame_count,
                               ResampleState& state);

// Finishes every channel's resampler, writes the first L frames interleaved (L = the shortest
// channel output; longer channels' excess is dropped) and finishes the writer.
IoResult<void> finish_resample(ResampleState& state);

// Frames [first_output, first_output + count) (clamped to the whole) of what resample_frames and
// finish_resample write for the first `frames` frames of the data with a copy of `resampler` per
// channel, interleaved and bit-identical to them, reading only the input those frames reach:
// parts of one file may be resampled at once on several threads. Errors: I/O, io_error when the
// file holds fewer frames than `frames`, invalid_argument for an unsupported layout.
IoResult<std::vector<float>> resample_part(const std::filesystem::path& path, uint64_t data_offset, uint64_t frames,
                                           const PcmLayout& layout, const resample::Resampler& resampler,
                                           uint64_t first_output, uint64_t count);

}  // namespace media::pcm
