/*
 * Decodes stored PCM samples (8, 16, 24 or 32-bit integers and 32 or 64-bit floats, in either byte
 * order) into floats and carries them from a file to three consumers: a mono downmix resampled to
 * a target rate, a WavWriter fed either plain frame blocks or the outputs of one resampler per
 * channel, and an interleaved resampled window returned in memory. dispatch() picks a decoder
 * functor once per block, so each inner loop runs a single decoder type. Every read goes block by
 * block through buffers kept under max_block_bytes. resample_frames may be called many times with
 * one ResampleState, and finish_resample then flushes the resampler tails and finishes the writer.
 */
#include "media/pcm.hpp"

#include "media/buffers.hpp"
#include "rawio.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace media::pcm {

namespace {

using rawio::le16;
using rawio::le32;
using rawio::le64;

// Block buffers are sized in bytes so that a wide frame cannot blow them up.
constexpr std::size_t max_block_bytes = std::size_t{1} << 20;
// Frames per read before block_frames trims them. With 32 channels of 64-bit floats (256 bytes a
// frame), 1048576 / 256 caps a mono block at 4096 frames instead of 16384.
constexpr std::size_t mono_block_frames = 16384;
constexpr std::size_t copy_block_frames = 8192;

std::error_code invalid_argument() {
    return std::make_error_code(std::errc::invalid_argument);
}

// These assemble three bytes into the low 24 bits, unsigned; s24 restores the sign.
uint32_t be24(const unsigned char* p) {
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}
uint32_t le24(const unsigned char* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
}
uint64_t be64(const unsigned char* p) {
    return (uint64_t{rawio::be32(p)} << 32) | rawio::be32(p + 4);
}

// One decoder per stored format; dispatch() picks it once per block.
struct F32Le {
    // Float formats are reinterpreted bit for bit, and 64-bit values are narrowed to float.
    // Integer formats are divided by 2^(bits-1), so the most negative code maps to exactly -1.0
    // and the largest positive code to just under 1.0.
    float operator()(const unsigned char* p) const { return std::bit_cast<float>(le32(p)); }
};
struct F32Be {
    float operator()(const unsigned char* p) const { return std::bit_cast<float>(rawio::be32(p)); }
};
struct F64Le {
    float operator()(const unsigned char* p) const { return static_cast<float>(std::bit_cast<double>(le64(p))); }
};
struct F64Be {
    float operator()(const unsigned char* p) const { return static_cast<float>(std::bit_cast<double>(be64(p))); }
};
struct U8 {
    // The byte is offset binary: 0 gives -1.0, 128 gives 0 and 255 gives 127/128.
    float operator()(const unsigned char* p) const { return static_cast<float>(int{p[0]} - 128) / 128.0f; }
};
struct S8 {
    float operator()(const unsigned char* p) const { return static_cast<float>(static_cast<int8_t>(p[0])) / 128.0f; }
};
struct S16Le {
    float operator()(const unsigned char* p) const {
        return static_cast<float>(static_cast<int16_t>(le16(p))) / 32768.0f;
    }
};
struct S16Be {
    float operator()(const unsigned char* p) const {
        return static_cast<float>(static_cast<int16_t>(rawio::be16(p))) / 32768.0f;
    }
};
// This sign-extends a 24-bit value. The XOR flips the sign bit and the subtraction moves it back,
// so 0xFFFFFF becomes 0x7FFFFF - 0x800000 = -1 and 0x800000 becomes -8388608, which scales to
// -1.0.
inline float s24(uint32_t v) {
    return static_cast<float>(static_cast<int32_t>(v ^ 0x800000u) - 0x800000) / 8388608.0f;
}
struct S24Le {
    float operator()(const unsigned char* p) const { return s24(le24(p)); }
};
struct S24Be {
    float operator()(const unsigned char* p) const { return s24(be24(p)); }
};
struct S32Le {
    float operator()(const unsigned char* p) const {
        return static_cast<float>(static_cast<int32_t>(le32(p))) / 2147483648.0f;
    }
};
struct S32Be {
    float operator()(const unsigned char* p) const {
        return static_cast<float>(static_cast<int32_t>(rawio::be32(p))) / 2147483648.0f;
    }
};

// Calls f with the decoder of a supported layout (layout_supported() checked by the caller).
template <class F>
decltype(auto) dispatch(const PcmLayout& l, F&& f) {
    // Float layouts with any width other than 64 take the 32-bit decoder, and unlisted integer
    // widths take the 32-bit branch below. This is why callers check layout_supported first.
    if (l.is_float) {
        // Each arm passes f a different functor type, so f must return the same type for all of
        // them for decltype(auto) to deduce one return type.
        if (l.bits == 64) return l.big_endian ? f(F64Be{}) : f(F64Le{});
        return l.big_endian ? f(F32Be{}) : f(F32Le{});
    }
    switch (l.bits) {
        case 8:
            return l.is_unsigned ? f(U8{}) : f(S8{});
        case 16:
            return l.big_endian ? f(S16Be{}) : f(S16Le{});
        case 24:
            return l.big_endian ? f(S24Be{}) : f(S24Le{});
        default:
            return l.big_endian ? f(S32Be{}) : f(S32Le{});
    }
}

// Decodes `samples` consecutive samples into out.
void decode_samples(const PcmLayout& layout, const unsigned char* p, std::size_t samples, float* out) {
    // The bytes per sample come from the bit width rounded up. Interleaved channels are simply
    // consecutive samples here.
    const std::size_t bps = bytes_per_sample(layout);
    dispatch(layout, [&](auto dec) {
        for (std::size_t i = 0; i < samples; ++i, p += bps) out[i] = dec(p);
    });
}

// Block length in frames: the wanted count, limited so the block stays within max_block_bytes.
std::size_t block_frames(std::size_t wanted, std::size_t frame_len) {
    // For example, a wanted count of 8192 with 6-byte stereo 24-bit frames gives min(8192, 174762)
    // = 8192. A frame longer than 1 MiB makes the quotient 0, and the max keeps one frame per
    // block.
    return std::max<std::size_t>(1, std::min(wanted, max_block_bytes / frame_len));
}

// The frame range [first, first + count) of a data chunk, clamped to the frames present, as a
// byte offset and length.
struct FrameRange {
    uint64_t offset = 0;
    uint64_t len = 0;
};

IoResult<FrameRange> frame_range(uint64_t data_offset, uint64_t data_len, std::size_t frame_len, uint64_t first_frame,
                                 uint64_t frame_count) {
    // A trailing partial frame is not counted. Clamping first to present keeps present - first
    // from underflowing. For example, data_len 1000, frame_len 4, first 300 and count 10 give
    // present 250, first 250 and count 0. Only the addition needs checking, because first *
    // frame_len is at most data_len.
    const uint64_t present = data_len / frame_len;
    const uint64_t first = std::min(first_frame, present);
    const uint64_t count = std::min(present - first, frame_count);
    const auto offset = rawio::checked_add(data_offset, first * frame_len);
    if (!offset) return std::unexpected(std::make_error_code(std::errc::value_too_large));
    return FrameRange{*offset, count * frame_len};
}

// Reads a frame range block by block and hands each block's whole frames, decoded and
// interleaved, to `sink(samples, frames)`; a short file ends the range early.
template <class Sink>
IoResult<void> for_each_block(const std::filesystem::path& path, const PcmLayout& layout, FrameRange range,
                              Sink&& sink) {
    // The file is opened on each call, and both buffers are sized once from the block length.
    auto fd = rawio::open_read(path);
    if (!fd) return std::unexpected(fd.error());
    const std::size_t frame_len = frame_bytes(layout);
    const std::size_t frames_per_block = block_frames(copy_block_frames, frame_len);
    std::vector<unsigned char> bytes(frames_per_block * frame_len);
    std::vector<float> samples(frames_per_block * layout.channels);
    uint64_t pos = range.offset;
    uint64_t remaining = range.len;
    while (remaining > 0) {
        // range.len and the buffer size are both multiples of frame_len, so every full read holds
        // whole frames. After a short read, the incomplete last frame is dropped because the loop
        // stops.
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(remaining, bytes.size()));
        auto got = rawio::read_at(fd->get(), pos, bytes.data(), want);
        if (!got) return std::unexpected(got.error());
        const std::size_t frames = *got / frame_len;
        if (frames > 0) {
            decode_samples(layout, bytes.data(), frames * layout.channels, samples.data());
            // An error from the sink stops the range and is returned as it is.
            if (auto r = sink(std::span<const float>(samples.data(), frames * layout.channels), frames); !r) return r;
        }
        // A short file is not an error here. Callers that need every frame must count them, as
        // resample_part does.
        if (*got < want) break;  // the file ends here
        pos += *got;
        remaining -= *got;
    }
    return {};
}

}  // namespace

std::size_t bytes_per_sample(const PcmLayout& layout) {
    // The bit width is rounded up to whole bytes: 24 gives 3 and 12 gives 2.
    return (std::size_t{layout.bits} + 7) / 8;
}

std::size_t frame_bytes(const PcmLayout& layout) {
    return layout.channels * bytes_per_sample(layout);
}

bool layout_supported(const PcmLayout& l) {
    // Rejecting zero channels keeps frame_bytes nonzero for the divisions in frame_range,
    // block_frames and stream_of.
    if (l.channels == 0 || l.channels > max_channels) return false;
    if (l.is_float) return l.bits == 32 || l.bits == 64;
    return l.bits == 8 || l.bits == 16 || l.bits == 24 || l.bits == 32;
}

float decode_sample(const PcmLayout& layout, const unsigned char* bytes) {
    // An unsupported layout yields 0.0f instead of reaching dispatch's 32-bit fallback.
    if (!layout_supported(layout)) return 0.0f;
    return dispatch(layout, [&](auto dec) { return dec(bytes); });
}

namespace {

// The regions cut to the bytes the file holds: the stream read_mono decodes.
struct Stream {
    std::vector<Region> pieces;
    uint64_t frames = 0;  // whole frames in the stream
};

// Each region is cut to the file's bytes. A region at offset 900 with length 200 in a 1000-byte
// file keeps 100 bytes, and regions at or past the end are dropped. Frames are counted over the
// joined bytes, so one frame can straddle two pieces.
Stream stream_of(std::span<const Region> regions, uint64_t file_len, std::size_t frame_len) {
    Stream s;
    uint64_t bytes = 0;
    for (const auto& r : regions) {
        const uint64_t in_file = r.offset < file_len ? std::min(r.len, file_len - r.offset) : 0;
        if (in_file == 0) continue;
        s.pieces.push_back({r.offset, in_file});
        bytes += in_file;
    }
    s.frames = bytes / frame_len;
    return s;
}

// The file open for reading mono samples: its stream and the resampler to the target rate.
struct MonoInput {
    rawio::Fd fd;
    Stream stream;
    resample::Resampler resampler;
};

IoResult<MonoInput> open_mono_input(const std::filesystem::path& path, std::span<const Region> regions,
                                    const PcmLayout& layout, uint32_t target_rate_hz, double source_rate_hz) {
    if (!layout_supported(layout)) return std::unexpected(invalid_argument());
    auto resampler = resample::Resampler::create(0, source_rate_hz, target_rate_hz);
    // Any failure to build the resampler is reported as invalid_argument.
    if (!resampler) return std::unexpected(invalid_argument());
    auto fd = rawio::open_read(path);
    if (!fd) return std::unexpected(fd.error());
    auto file_len = rawio::file_length(fd->get());
    if (!file_len) return std::unexpected(file_len.error());
    Stream stream = stream_of(regions, *file_len, frame_bytes(layout));
    return MonoInput{std::move(*fd), std::move(stream), std::move(*resampler)};
}

}  // namespace

IoResult<MonoPlan> mono_plan(const std::filesystem::path& path, std::span<const Region> regions,
                             const PcmLayout& layout, uint32_t target_rate_hz, double source_rate_hz) {
    auto input = open_mono_input(path, regions, layout, target_rate_hz, source_rate_hz);
    if (!input) return std::unexpected(input.error());
    // The plan holds the whole frames of the trimmed stream and the number of outputs the
    // resampler makes from them.
    return MonoPlan{input->stream.frames, input->resampler.outputs_for(input->stream.frames)};
}

namespace {

// Buffers of one thread's short parts (the windows a fit reads one after another), kept from one
// to the next: a part in fresh memory spent more on taking it (and faulting its pages in) than on
// its samples. Their sizes are bounded by the block and by max_kept_part.
struct PartBuffers {
    std::vector<unsigned char> bytes;
    std::vector<float> mono, history, out;
};
constexpr uint64_t max_kept_part = uint64_t{1} << 18;  // samples; a longer part takes its own memory

// Each thread gets its own buffers, so parts read on different threads never share them.
PartBuffers& part_buffers() {
    thread_local PartBuffers buffers;
    return buffers;
}

// read_mono_part into out (its contents replaced).
IoResult<void> read_mono_part_into(const std::filesystem::path& path, std::span<const Region> regions,
                                   const PcmLayout& layout, uint32_t target_rate_hz, double source_rate_hz,
                                   uint64_t first_sample, uint64_t sample_count, std::vector<float>& out) {
    out.clear();
    auto input = open_mono_input(path, regions, layout, target_rate_hz, source_rate_hz);
    if (!input) return std::unexpected(input.error());
    auto* resampler = &input->resampler;
    const rawio::Fd* fd = &input->fd;
    const Stream& stream = input->stream;
    const std::size_t frame_len = frame_bytes(layout);
    const std::size_t channels = layout.channels;
    const uint64_t total = resampler->outputs_for(stream.frames);
    // Both values are clamped to the outputs that exist. With 1000 outputs, first 990 and count
    // 50, only 10 are produced.
    const uint64_t first = std::min(first_sample, total);
    const uint64_t count = std::min(sample_count, total - first);
    if (count == 0) return {};
    // The inputs the outputs reach: up to the window end of the last one, or (when that window
    // reaches past the stream) everything, then the resampler's zero tail.
    const uint64_t input_first = resampler->start_at(first);
    const uint64_t last = first + count - 1;
    // In passthrough, output i is input i. Otherwise the last output needs its input position plus
    // half a window.
    const uint64_t reach = resampler->passthrough() ? last + 1 : resampler->input_of(last) + resampler->half() + 1;
    // When the window passes the stream's end, the whole rest is read and finish() supplies the
    // tail the last outputs need.
    const bool to_end = reach > stream.frames;
    const uint64_t input_end = to_end ? stream.frames : reach;
    // Counted from the bytes the file holds, so a bogus length reserves nothing huge.
    reserve_samples(out, static_cast<std::size_t>(count) + (to_end ? resampler->half() + 16 : 16));

    const std::size_t frames_per_block = block_frames(mono_block_frames, frame_len);
    const std::size_t block_len = frames_per_block * frame_len;
    // Room for one block plus the incomplete frame carried over from the previous one.
    PartBuffers& kept = part_buffers();
    std::vector<unsigned char>& bytes = kept.bytes;
    std::vector<float>& mono = kept.mono;
    // One extra frame of room holds the incomplete frame carried from the previous read ahead of a
    // full block.
    bytes.resize(block_len + frame_len);
    mono.resize(frames_per_block + 1);
    // The kept history storage is lent for this part and taken back after the last push, so the
    // next part on this thread reuses it.
    resampler->lend_storage(std::move(kept.history));
    std::size_t carry = 0;
    const float inv_channels = 1.0f / static_cast<float>(channels);

    // skip and remaining count bytes of the joined stream, and the pieces are walked in order.
    // With pieces of 100 and 400 bytes, 4-byte frames and input_first 30, skip is 120: the first
    // piece is passed and reading starts 20 bytes into the second.
    uint64_t skip = input_first * frame_len;                     // stream bytes before the first input
    uint64_t remaining = (input_end - input_first) * frame_len;  // stream bytes to read
    for (const auto& piece : stream.pieces) {
        if (remaining == 0) break;
        if (skip >= piece.len) {
            skip -= piece.len;
            continue;
        }
        uint64_t pos = piece.offset + skip;
        uint64_t left = std::min(piece.len - skip, remaining);
        skip = 0;
        while (left > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(left, block_len));
            auto got = rawio::read_at(fd->get(), pos, bytes.data() + carry, want);
            if (!got) return std::unexpected(got.error());
            // Unlike for_each_block, a short read is an error here, because stream_of has already
            // cut the pieces to the length the file had when it was opened.
            if (*got < want) return std::unexpected(std::make_error_code(std::errc::io_error));  // the file shrank
            const std::size_t have = carry + *got;
            const std::size_t frames = have / frame_len;
            // Each frame is downmixed to the mean of its channels, using a decoder chosen once per
            // block.
            dispatch(layout, [&](auto dec) {
                const std::size_t bps = bytes_per_sample(layout);
                const unsigned char* p = bytes.data();
                for (std::size_t f = 0; f < frames; ++f) {
                    float sum = 0.0f;
                    for (std::size_t c = 0; c < channels; ++c, p += bps) sum += dec(p);
                    mono[f] = inv_channels * sum;
                }
            });
            resampler->push(std::span<const float>(mono.data(), frames), out);
            // skip and block_len are multiples of frame_len, so a carry arises only where a piece
            // ends inside a frame. The carried bytes move to the front, and the next read lands
            // after them.
            carry = have - frames * frame_len;
            std::memmove(bytes.data(), bytes.data() + frames * frame_len, carry);
            pos += *got;
            left -= *got;
            remaining -= *got;
        }
    }
    if (to_end) resampler->finish(out);
    kept.history = resampler->release_storage();
    // The resampler can emit outputs past the last one wanted, and these are cut off here. It may
    // also leave fewer, which the pointer overload checks.
    if (out.size() > count) out.resize(static_cast<std::size_t>(count));
    return {};
}

}  // namespace

IoResult<std::vector<float>> read_mono_part(const std::filesystem::path& path, std::span<const Region> regions,
                                            const PcmLayout& layout, uint32_t target_rate_hz, double source_rate_hz,
                                            uint64_t first_sample, uint64_t sample_count) {
    std::vector<float> out;
    auto r =
        read_mono_part_into(path, regions, layout, target_rate_hz, source_rate_hz, first_sample, sample_count, out);
    if (!r) return std::unexpected(r.error());
    return out;
}

IoResult<void> read_mono_part(const std::filesystem::path& path, std::span<const Region> regions,
                              const PcmLayout& layout, uint32_t target_rate_hz, double source_rate_hz,
                              uint64_t first_sample, uint64_t sample_count, float* out) {
    std::vector<float> own;
    // Parts up to max_kept_part reuse the thread's kept out buffer. A longer part uses its own
    // vector, which is freed when the call returns.
    std::vector<float>& part = sample_count <= max_kept_part ? part_buffers().out : own;
    auto r =
        read_mono_part_into(path, regions, layout, target_rate_hz, source_rate_hz, first_sample, sample_count, part);
    if (!r) return std::unexpected(r.error());
    // The caller's array must receive exactly sample_count values. A request that runs past the
    // stream's outputs therefore fails with io_error.
    if (part.size() != sample_count) return std::unexpected(std::make_error_code(std::errc::io_error));
    std::copy(part.begin(), part.end(), out);
    return {};
}

IoResult<std::vector<float>> read_mono(const std::filesystem::path& path, std::span<const Region> regions,
                                       const PcmLayout& layout, uint32_t target_rate_hz, double source_rate_hz) {
    // The maximum count is clamped to the total outputs, so this reads the whole stream.
    return read_mono_part(path, regions, layout, target_rate_hz, source_rate_hz, 0,
                          std::numeric_limits<uint64_t>::max());
}

// ---- block copies ----

IoResult<void> copy_frames(const std::filesystem::path& path, uint64_t data_offset, uint64_t data_len,
                           const PcmLayout& layout, uint64_t first_frame, uint64_t frame_count, WavWriter& writer) {
    if (!layout_supported(layout)) return std::unexpected(invalid_argument());
    auto range = frame_range(data_offset, data_len, frame_bytes(layout), first_frame, frame_count);
    if (!range) return std::unexpected(range.error());
    return for_each_block(path, layout, *range,
                          [&](std::span<const float> samples, std::size_t) { return writer.write(samples); });
}

namespace {

// Writes the first `frames` samples of every channel output interleaved and drops them.
IoResult<void> write_common_frames(ResampleState& state, std::size_t frames) {
    // Only frames that every channel has produced are written, and the rest wait for the next
    // block. The written frames are erased even when the write fails.
    const std::size_t channels = state.channels.size();
    state.interleaved.resize(frames * channels);
    for (std::size_t c = 0; c < channels; ++c) {
        const float* src = state.channels[c].output.data();
        for (std::size_t f = 0; f < frames; ++f) state.interleaved[f * channels + c] = src[f];
    }
    auto r = state.writer.write(state.interleaved);
    for (auto& ch : state.channels) ch.output.erase(ch.output.begin(), ch.output.begin() + frames);
    return r;
}

std::size_t shortest_output(const ResampleState& state) {
    std::size_t n = std::numeric_limits<std::size_t>::max();
    for (const auto& ch : state.channels) n = std::min(n, ch.output.size());
    // With no channels this returns 0, because n would otherwise stay at the size_t maximum.
    return state.channels.empty() ? 0 : n;
}

}  // namespace

IoResult<void> resample_frames(const std::filesystem::path& path, uint64_t data_offset, uint64_t data_len,
                               const PcmLayout& layout, uint64_t first_frame, uint64_t frame_count,
                               ResampleState& state) {
    // One resampler channel is required per layout channel.
    if (!layout_supported(layout) || state.channels.size() != layout.channels)
        return std::unexpected(invalid_argument());
    auto range = frame_range(data_offset, data_len, frame_bytes(layout), first_frame, frame_count);
    if (!range) return std::unexpected(range.error());
    const std::size_t channels = layout.channels;
    return for_each_block(path, layout, *range, [&](std::span<const float> samples, std::size_t frames) {
        for (std::size_t c = 0; c < channels; ++c) {
            auto& ch = state.channels[c];
            ch.input.resize(frames);
            // Channel c is deinterleaved into its input buffer, and push appends the results to
            // that channel's output.
            for (std::size_t f = 0; f < frames; ++f) ch.input[f] = samples[f * channels + c];
            ch.resampler.push(ch.input, ch.output);
        }
        return write_common_frames(state, shortest_output(state));
    });
}

IoResult<std::vector<float>> resample_part(const std::filesystem::path& path, uint64_t data_offset, uint64_t frames,
                                           const PcmLayout& layout, const resample::Resampler& resampler,
                                           uint64_t first_output, uint64_t count) {
    if (!layout_supported(layout)) return std::unexpected(invalid_argument());
    const std::size_t channels = layout.channels;
    std::vector<resample::Resampler> each(channels, resampler);  // copies share the filter table
    const uint64_t total = resampler.outputs_for(frames);
    const uint64_t first = std::min(first_output, total);
    count = std::min(count, total - first);
    std::vector<float> out;
    if (count == 0) return out;
    // The inputs the outputs reach: up to the window end of the last one, or (when that window
    // reaches past the data) everything, then the resamplers' zero tail.
    uint64_t input_first = 0;
    // Every copy is positioned for output first, and the input index from the last copy is used
    // for the read.
    for (auto& r : each) input_first = r.start_at(first);
    const uint64_t last = first + count - 1;
    const uint64_t reach = resampler.passthrough() ? last + 1 : resampler.input_of(last) + resampler.half() + 1;
    const bool to_end = reach > frames;
    const uint64_t input_end = to_end ? frames : reach;
    const std::size_t frame_len = frame_bytes(layout);
    // This is the byte offset of the first input frame, checked against overflow.
    const auto offset = rawio::checked_add(data_offset, input_first * frame_len);
    if (!offset) return std::unexpected(std::make_error_code(std::errc::value_too_large));
    // Room for every output the pushes make at once: no regrowth of long lists.
    std::vector<std::vector<float>> outputs(channels);
    for (auto& o : outputs) reserve_samples(o, static_cast<std::size_t>(count) + resampler.half() + 16);
    std::vector<float> input;
    uint64_t read = 0;
    auto r = for_each_block(path, layout, FrameRange{*offset, (input_end - input_first) * frame_len},
                            [&](std::span<const float> samples, std::size_t block_frames) -> IoResult<void> {
                                for (std::size_t c = 0; c < channels; ++c) {
                                    input.resize(block_frames);
                                    for (std::size_t f = 0; f < block_frames; ++f) input[f] = samples[f * channels + c];
                                    each[c].push(input, outputs[c]);
                                }
                                read += block_frames;
                                return {};
                            });
    if (!r) return std::unexpected(r.error());
    // for_each_block ends quietly on a short file, so comparing the frames read with those
    // requested turns truncation into io_error.
    if (read < input_end - input_first) return std::unexpected(std::make_error_code(std::errc::io_error));
    if (to_end)
        for (std::size_t c = 0; c < channels; ++c) each[c].finish(outputs[c]);
    for (const auto& o : outputs)
        if (o.size() < count) return std::unexpected(std::make_error_code(std::errc::io_error));
    // The first count outputs of each channel are interleaved, and any extra outputs are dropped.
    out.resize(static_cast<std::size_t>(count) * channels);
    for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t f = 0; f < count; ++f) out[f * channels + c] = outputs[c][f];
    return out;
}

IoResult<void> finish_resample(ResampleState& state) {
    // Each resampler's tail is flushed and the frames all channels share are written. Outputs one
    // channel has beyond the others are then discarded. The writer is finished even after a failed
    // write, and a write error takes precedence over a finish error.
    for (auto& ch : state.channels) ch.resampler.finish(ch.output);
    auto written = write_common_frames(state, shortest_output(state));
    for (auto& ch : state.channels) ch.output.clear();
    auto finished = state.writer.finish();
    if (!written) return written;
    return finished;
}

}  // namespace media::pcm
