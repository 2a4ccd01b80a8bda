#include "media/audio_decode.hpp"
#include "media/buffers.hpp"
#include "media/extensions.hpp"

#include "media/resample.hpp"
#include "media/tools.hpp"
#include "rawio.hpp"

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace media::audio_decode {
namespace {

// libav writes its diagnostics to stderr by default; our errors travel as values, so its log is
// dropped (it is process-wide, so set once).
void silence_libav_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_QUIET);
        av_log_set_callback([](void*, int, const char*, va_list) {});
    });
}

struct FormatClose {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct DictFree {
    void operator()(AVDictionary* d) const { av_dict_free(&d); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatClose>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// Reads coded packets through one bounded window: a run of packets lying close together in the
// file (a movie's audio chunk) comes in with one read instead of one per packet.
class PacketReader {
  public:
    // Largest window; gaps up to max_gap bytes (other tracks' data) are read through.
    static constexpr size_t window_bytes = size_t{1} << 20;
    static constexpr uint64_t max_gap = 4096;

    explicit PacketReader(int fd) : fd_(fd) {}

    // The bytes of packets[i] (checked: size at most window_bytes, offset + size without overflow),
    // or none when the file does not hold them all.
    std::optional<std::span<const uint8_t>> packet(std::span<const mp4::Sample> packets, size_t i) {
        const mp4::Sample& s = packets[i];
        if (s.offset < start_ || s.offset + s.size > start_ + len_) {
            if (!fill(packets, i)) return std::nullopt;
            if (s.offset + s.size > start_ + len_) return std::nullopt;  // the file ends first
        }
        return std::span<const uint8_t>(window_.data() + (s.offset - start_), s.size);
    }

  private:
    // Reads from packets[i]'s offset to the end of the last following packet that still fits the
    // window and lies in order within max_gap of the one before.
    bool fill(std::span<const mp4::Sample> packets, size_t i) {
        const uint64_t start = packets[i].offset;
        uint64_t end = start + packets[i].size;
        for (size_t j = i + 1; j < packets.size(); ++j) {
            const mp4::Sample& n = packets[j];
            if (n.size == 0) continue;
            if (n.offset < end || n.offset - end > max_gap || n.size > window_bytes ||
                n.offset - start > window_bytes - n.size)
                break;
            end = n.offset + n.size;
        }
        const auto want = static_cast<size_t>(end - start);
        if (window_.size() < want) window_.resize(std::min(window_bytes, std::max(want, window_.size() * 2)));
        const auto got = rawio::read_at(fd_, start, window_.data(), want);
        if (!got) return false;
        start_ = start;
        len_ = *got;
        return true;
    }

    int fd_;
    std::vector<uint8_t> window_;
    uint64_t start_ = 0;
    uint64_t len_ = 0;
};

// Most output samples reserved ahead from a length the file states (70 minutes at 8 kHz); a
// longer output grows as it comes, so a crafted length cannot force a huge allocation.
constexpr size_t max_reserved_samples = size_t{1} << 25;

std::string failed(const char* operation, int status) {
    return fmt::format("{} failed: OSStatus {}", operation, status);
}

// An open audio file: the demuxer, the chosen audio stream and its decoder.
struct OpenFile {
    FormatPtr format;
    AVStream* stream = nullptr;
    const AVCodec* codec = nullptr;
    double rate = 0;        // Hz, as the container states it
    uint32_t channels = 0;  // as the container states it
    int64_t frames = 0;     // length in frames
};

// Opens `path` as a local file with one of the whitelisted demuxers and picks its audio stream.
Decoded<OpenFile> open_file(const std::filesystem::path& path) {
    silence_libav_log();
    if (path.empty()) return std::unexpected(std::string("bad path"));
    // The "file:" prefix keeps a name with a colon from being read as another protocol.
    const std::string url = "file:" + path.string();

    AVDictionary* raw_opts = nullptr;
    av_dict_set(&raw_opts, "protocol_whitelist", "file", 0);
    av_dict_set(&raw_opts, "format_whitelist", format_whitelist, 0);
    std::unique_ptr<AVDictionary, DictFree> opts(raw_opts);

    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return std::unexpected(failed("ExtAudioFileOpenURL", AVERROR(ENOMEM)));
    raw_opts = opts.release();
    int rc = avformat_open_input(&raw, url.c_str(), nullptr, &raw_opts);
    opts.reset(raw_opts);
    if (rc < 0) return std::unexpected(failed("ExtAudioFileOpenURL", rc));  // raw is freed on failure
    OpenFile file;
    file.format.reset(raw);

    // Stream analysis may decode a few frames: keep it to one thread as well.
    const unsigned n_streams = file.format->nb_streams;
    std::vector<AVDictionary*> stream_opts(n_streams, nullptr);
    for (auto& d : stream_opts) av_dict_set(&d, "threads", "1", 0);
    rc = avformat_find_stream_info(file.format.get(), stream_opts.data());
    for (auto& d : stream_opts) av_dict_free(&d);
    if (rc < 0) return std::unexpected(failed("FileDataFormat", rc));

    const int index = av_find_best_stream(file.format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &file.codec, 0);
    if (index < 0) return std::unexpected(failed("FileDataFormat", index));
    file.stream = file.format->streams[index];
    for (unsigned i = 0; i < file.format->nb_streams; ++i)
        if (static_cast<int>(i) != index) file.format->streams[i]->discard = AVDISCARD_ALL;

    const AVCodecParameters* par = file.stream->codecpar;
    file.rate = par->sample_rate;
    file.channels = par->ch_layout.nb_channels > 0 ? static_cast<uint32_t>(par->ch_layout.nb_channels) : 0;
    if (file.rate > 0) {
        const AVRational per_frame{1, par->sample_rate};
        if (file.stream->duration != AV_NOPTS_VALUE && file.stream->duration >= 0)
            file.frames = av_rescale_q(file.stream->duration, file.stream->time_base, per_frame);
        else if (file.format->duration != AV_NOPTS_VALUE && file.format->duration >= 0)
            file.frames = av_rescale_q(file.format->duration, AVRational{1, AV_TIME_BASE}, per_frame);
        else
            return std::unexpected(failed("FileLengthFrames", AVERROR(ENOSYS)));
    }
    return file;
}

// A decoder context for `codec`, limited to one thread.
CodecPtr new_decoder(const AVCodec* codec) {
    CodecPtr ctx(avcodec_alloc_context3(codec));
    if (ctx) {
        ctx->thread_count = 1;
        ctx->thread_type = 0;
    }
    return ctx;
}

// Sample value of each stored format as f32 in about [-1, 1].
template <class T>
float to_float(T v);
template <>
float to_float(uint8_t v) {
    return static_cast<float>(static_cast<int>(v) - 128) * (1.0f / 128.0f);
}
template <>
float to_float(int16_t v) {
    return static_cast<float>(v) * (1.0f / 32768.0f);
}
template <>
float to_float(int32_t v) {
    return static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
}
template <>
float to_float(int64_t v) {
    return static_cast<float>(static_cast<double>(v) * (1.0 / 9223372036854775808.0));
}
template <>
float to_float(float v) {
    return v;
}
template <>
float to_float(double v) {
    return static_cast<float>(v);
}

template <class T>
void mix_typed(const AVFrame& frame, int channels, bool planar, float* mono) {
    const float scale = 1.0f / static_cast<float>(channels);
    const int n = frame.nb_samples;
    if (planar && channels == 2) {
        // The common stereo frame in one pass: the same sums, (0 + left) + right, then the scale.
        const uint8_t* left = frame.extended_data[0];
        const uint8_t* right = frame.extended_data[1];
        for (int i = 0; i < n; ++i) {
            T l, r;
            std::memcpy(&l, left + sizeof(T) * static_cast<size_t>(i), sizeof(T));
            std::memcpy(&r, right + sizeof(T) * static_cast<size_t>(i), sizeof(T));
            float sum = 0;
            sum += to_float(l);
            sum += to_float(r);
            mono[i] = sum * scale;
        }
    } else if (planar) {
        for (int i = 0; i < n; ++i) mono[i] = 0;
        for (int c = 0; c < channels; ++c) {
            T sample;
            const uint8_t* plane = frame.extended_data[c];
            for (int i = 0; i < n; ++i) {
                std::memcpy(&sample, plane + sizeof(T) * static_cast<size_t>(i), sizeof(T));
                mono[i] += to_float(sample);
            }
        }
        for (int i = 0; i < n; ++i) mono[i] *= scale;
    } else {
        const uint8_t* data = frame.extended_data[0];
        T sample;
        for (int i = 0; i < n; ++i) {
            float sum = 0;
            for (int c = 0; c < channels; ++c) {
                std::memcpy(&sample, data + sizeof(T) * (static_cast<size_t>(i) * channels + c), sizeof(T));
                sum += to_float(sample);
            }
            mono[i] = sum * scale;
        }
    }
}

// Where decoded frames go.
class FrameSink {
  public:
    virtual ~FrameSink() = default;
    // The expected length (from the container), a hint.
    virtual void expect(double source_frames, double source_rate_hz) = 0;
    // One decoded frame; a status (AVERROR) when it cannot be taken.
    virtual int push(const AVFrame& frame) = 0;
};

// The frame's samples of one stored format as interleaved f32.
template <class T>
void interleave_typed(const AVFrame& frame, int channels, bool planar, float* out) {
    const auto n = static_cast<size_t>(frame.nb_samples);
    const auto ch = static_cast<size_t>(channels);
    T sample;
    for (size_t c = 0; c < ch; ++c) {
        const uint8_t* data = planar ? frame.extended_data[c] : frame.extended_data[0];
        for (size_t i = 0; i < n; ++i) {
            std::memcpy(&sample, data + sizeof(T) * (planar ? i : i * ch + c), sizeof(T));
            out[i * ch + c] = to_float(sample);
        }
    }
}

// Calls fn with the frame's stored format as a value of that type's pointer (null), or gives
// AVERROR_PATCHWELCOME for a format there is no conversion for.
template <class Fn>
int by_sample_type(const AVFrame& frame, Fn&& fn) {
    switch (av_get_packed_sample_fmt(static_cast<AVSampleFormat>(frame.format))) {
        case AV_SAMPLE_FMT_U8:
            return fn(static_cast<uint8_t*>(nullptr));
        case AV_SAMPLE_FMT_S16:
            return fn(static_cast<int16_t*>(nullptr));
        case AV_SAMPLE_FMT_S32:
            return fn(static_cast<int32_t*>(nullptr));
        case AV_SAMPLE_FMT_S64:
            return fn(static_cast<int64_t*>(nullptr));
        case AV_SAMPLE_FMT_FLT:
            return fn(static_cast<float*>(nullptr));
        case AV_SAMPLE_FMT_DBL:
            return fn(static_cast<double*>(nullptr));
        default:
            return AVERROR_PATCHWELCOME;
    }
}

// Hands decoded frames on as interleaved f32 at their own rate and channel count, both fixed by
// the first frame.
class InterleavedFrames final : public FrameSink {
  public:
    explicit InterleavedFrames(const InterleavedSink& take) : take_(take) {}

    void expect(double, double) override {}

    int push(const AVFrame& frame) override {
        const int channels = frame.ch_layout.nb_channels;
        if (channels <= 0 || channels > 64 || frame.nb_samples < 0 || frame.sample_rate <= 0)
            return AVERROR_INVALIDDATA;
        if (channels_ == 0) {
            channels_ = channels;
            rate_ = frame.sample_rate;
        } else if (channels != channels_ || frame.sample_rate != rate_) {
            return AVERROR_INPUT_CHANGED;
        }
        block_.resize(static_cast<size_t>(frame.nb_samples) * static_cast<size_t>(channels));
        const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame.format)) != 0;
        const int rc = by_sample_type(frame, [&]<class T>(T*) {
            interleave_typed<T>(frame, channels, planar, block_.data());
            return 0;
        });
        if (rc < 0) return rc;
        return take_(block_, static_cast<uint32_t>(channels), rate_) ? 0 : AVERROR_EXIT;
    }

  private:
    const InterleavedSink& take_;
    int channels_ = 0;
    int rate_ = 0;
    std::vector<float> block_;
};

// Turns decoded frames into mono samples at the target rate. The resampler is made from the
// first frame's rate (which may differ from the container's, as with HE-AAC). The output is kept
// whole, or handed to `take` block by block as it is made (the same samples in the same order).
class MonoSink final : public FrameSink {
  public:
    explicit MonoSink(uint32_t target_rate_hz, const SampleSink* take = nullptr)
        : target_(target_rate_hz), take_(take) {}

    // Reserves the expected output (from the container's length) so the list is not regrown by
    // doubling, which would briefly hold up to three times the output. A hint only: nothing is
    // reserved for implausible lengths or beyond max_reserved_samples.
    void expect(double source_frames, double source_rate_hz) override {
        if (take_) return;  // blocks are handed on, never gathered
        if (!(source_frames > 0) || !(source_rate_hz > 0)) return;
        const double n = std::ceil(source_frames * target_ / source_rate_hz) + 64;
        if (n <= static_cast<double>(max_reserved_samples)) reserve_samples(out_, static_cast<size_t>(n));
    }

    // Mixes one frame to mono and resamples it; a status (AVERROR) when it cannot.
    int push(const AVFrame& frame) override {
        const int channels = frame.ch_layout.nb_channels;
        if (channels <= 0 || frame.nb_samples < 0 || frame.sample_rate <= 0) return AVERROR_INVALIDDATA;
        if (!resampler_) {
            resampler_ = resample::Resampler::create(0, frame.sample_rate, target_);
            if (!resampler_) return AVERROR(EINVAL);
            rate_ = frame.sample_rate;
        } else if (frame.sample_rate != rate_) {
            return AVERROR_INPUT_CHANGED;
        }
        const size_t at = mono_.size();
        mono_.resize(at + static_cast<size_t>(frame.nb_samples));
        const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame.format)) != 0;
        const int rc = by_sample_type(frame, [&]<class T>(T*) {
            mix_typed<T>(frame, channels, planar, mono_.data() + at);
            return 0;
        });
        if (rc < 0) return rc;
        if (mono_.size() >= push_samples) {
            resampler_->push(mono_, out_);
            mono_.clear();
            hand_on();
        }
        return 0;
    }

    std::vector<float> finish() {
        if (resampler_) {
            resampler_->push(mono_, out_);
            resampler_->finish(out_);
        }
        hand_on();
        return std::move(out_);
    }

  private:
    void hand_on() {
        if (!take_ || out_.empty()) return;
        (*take_)(out_);
        out_.clear();
    }

    uint32_t target_;
    const SampleSink* take_;
    int rate_ = 0;
    std::optional<resample::Resampler> resampler_;
    // Frames mixed to mono and not yet resampled: the resampler is fastest on long blocks.
    static constexpr size_t push_samples = 65536;
    std::vector<float> mono_;
    std::vector<float> out_;
};

// Receives every frame the decoder has ready into the sink; 0 when it wants more input or is
// drained, else the failing status.
int drain(AVCodecContext& ctx, AVFrame& frame, FrameSink& sink) {
    for (;;) {
        int rc = avcodec_receive_frame(&ctx, &frame);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
        if (rc < 0) return rc;
        rc = sink.push(frame);
        av_frame_unref(&frame);
        if (rc < 0) return rc;
    }
}

// Audio object types of the AAC family that the decoder handles (ISO/IEC 14496-3).
bool aac_object_type(uint32_t type) {
    switch (type) {
        case 1:
        case 2:
        case 3:
        case 4:  // Main, LC, SSR, LTP
        case 5:
        case 29:  // SBR (HE-AAC), PS (HE-AAC v2)
        case 6:
        case 17:
        case 19:
        case 20:
        case 22:
        case 23:
        case 39:  // scalable, error-resilient, LD, ELD
            return true;
        default:
            return false;
    }
}

std::string cookie_rejected(const std::string& why) {
    return "magic cookie rejected: " + why;
}

}  // namespace

std::optional<std::string> handled_extension(const std::filesystem::path& path) {
    const MediaExtension* row = media_extension(path);
    if (!row || row->kind != MediaKind::Audio) return std::nullopt;
    return std::string(row->ext);
}

Decoded<FileInfo> probe_file(const std::filesystem::path& path) {
    auto file = open_file(path);
    if (!file) return std::unexpected(file.error());
    if (!(file->rate > 0)) return std::unexpected(std::string("no sample rate"));
    return FileInfo{file->rate, file->channels, static_cast<double>(file->frames) / file->rate};
}

namespace {

constexpr std::string_view cancelled_text = "cancelled";

Decoded<void> read_file_into(const std::filesystem::path& path, FrameSink& sink) {
    auto file = open_file(path);
    if (!file) return std::unexpected(file.error());
    CodecPtr ctx = new_decoder(file->codec);
    if (!ctx) return std::unexpected(failed("ClientDataFormat", AVERROR(ENOMEM)));
    int rc = avcodec_parameters_to_context(ctx.get(), file->stream->codecpar);
    if (rc >= 0) rc = avcodec_open2(ctx.get(), file->codec, nullptr);
    if (rc < 0) return std::unexpected(failed("ClientDataFormat", rc));

    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!packet || !frame) return std::unexpected(failed("ExtAudioFileRead", AVERROR(ENOMEM)));
    sink.expect(static_cast<double>(file->frames), file->rate);
    const int index = file->stream->index;
    for (;;) {
        if (tools::CancelScope::cancelled()) return std::unexpected(std::string(cancelled_text));
        rc = av_read_frame(file->format.get(), packet.get());
        if (rc == AVERROR_EOF) break;
        if (rc < 0) return std::unexpected(failed("ExtAudioFileRead", rc));
        if (packet->stream_index == index) {
            rc = avcodec_send_packet(ctx.get(), packet.get());
            if (rc >= 0) rc = drain(*ctx, *frame, sink);
        }
        av_packet_unref(packet.get());
        if (rc < 0) return std::unexpected(failed("ExtAudioFileRead", rc));
    }
    rc = avcodec_send_packet(ctx.get(), nullptr);
    if (rc >= 0) rc = drain(*ctx, *frame, sink);
    if (rc < 0) return std::unexpected(failed("ExtAudioFileRead", rc));
    return {};
}

}  // namespace

Decoded<void> stream_file_interleaved(const std::filesystem::path& path, const InterleavedSink& take) {
    InterleavedFrames sink(take);
    return read_file_into(path, sink);
}

Decoded<std::vector<float>> read_file_mono(const std::filesystem::path& path, uint32_t target_rate_hz) {
    MonoSink sink(target_rate_hz);
    if (auto r = read_file_into(path, sink); !r) return std::unexpected(std::move(r.error()));
    return sink.finish();
}

Decoded<void> stream_file_mono(const std::filesystem::path& path, uint32_t target_rate_hz, const SampleSink& take) {
    MonoSink sink(target_rate_hz, &take);
    if (auto r = read_file_into(path, sink); !r) return std::unexpected(std::move(r.error()));
    sink.finish();
    return {};
}

Decoded<std::vector<uint8_t>> aac_specific_config(std::span<const uint8_t> esds) {
    auto config = mp4::decoder_config(esds);
    if (!config) return std::unexpected(cookie_rejected("no AudioSpecificConfig in the ES descriptor"));
    const uint8_t oti = config->object_type_indication;
    // 0x40: MPEG-4 audio; 0x66..0x68: MPEG-2 AAC Main, LC, SSR.
    if (oti != 0x40 && (oti < 0x66 || oti > 0x68))
        return std::unexpected(cookie_rejected(fmt::format("object type indication {:#04x} is not AAC", oti)));
    const std::vector<uint8_t>& dsi = config->specific;
    if (dsi.size() < 2) return std::unexpected(cookie_rejected("AudioSpecificConfig too short"));
    uint32_t aot = dsi[0] >> 3;
    if (aot == 31) aot = 32 + (((dsi[0] & 0x07) << 3) | (dsi[1] >> 5));
    if (!aac_object_type(aot))
        return std::unexpected(cookie_rejected(fmt::format("audio object type {} is not AAC", aot)));
    return std::move(config->specific);
}

namespace {

Decoded<void> decode_aac_into(const std::filesystem::path& path, std::span<const mp4::Sample> packets,
                              std::span<const uint8_t> config, uint32_t channels, double source_rate_hz,
                              MonoSink& sink) {
    silence_libav_log();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!codec) return std::unexpected(failed("AudioConverterNew", AVERROR_DECODER_NOT_FOUND));
    CodecPtr ctx = new_decoder(codec);
    if (!ctx) return std::unexpected(failed("AudioConverterNew", AVERROR(ENOMEM)));
    ctx->sample_rate = std::isfinite(source_rate_hz) && source_rate_hz > 0 && source_rate_hz < 1e7
                           ? static_cast<int>(std::lround(source_rate_hz))
                           : 0;
    av_channel_layout_default(&ctx->ch_layout, static_cast<int>(std::clamp<uint32_t>(channels, 1, 64)));
    if (!config.empty()) {
        auto asc = aac_specific_config(config);
        if (!asc) return std::unexpected(asc.error());
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(asc->size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx->extradata) return std::unexpected(failed("AudioConverterNew", AVERROR(ENOMEM)));
        std::memcpy(ctx->extradata, asc->data(), asc->size());
        ctx->extradata_size = static_cast<int>(asc->size());
    }
    if (const int rc = avcodec_open2(ctx.get(), codec, nullptr); rc < 0)
        return std::unexpected(config.empty() ? failed("AudioConverterNew", rc) : cookie_rejected(std::to_string(rc)));

    auto opened = rawio::open_read(path);
    if (!opened) return std::unexpected(opened.error().message());
    const rawio::Fd fd(std::move(*opened));

    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!packet || !frame) return std::unexpected(failed("AAC decode", AVERROR(ENOMEM)));
    sink.expect(static_cast<double>(packets.size()) * 1024, source_rate_hz);  // 1024 frames per AAC packet
    std::vector<uint8_t> buffer;  // one packet plus the zeroed padding the decoder may read past its end
    PacketReader reader(fd.get());
    for (size_t i = 0; i < packets.size(); ++i) {
        if (tools::CancelScope::cancelled()) return std::unexpected(std::string(cancelled_text));
        const mp4::Sample& s = packets[i];
        if (s.size == 0) continue;  // nothing to decode; an empty packet would mean end of stream
        if (s.size > max_aac_packet_bytes)
            return std::unexpected(fmt::format("AAC decode failed: OSStatus {}", AVERROR_INVALIDDATA));
        if (s.offset > static_cast<uint64_t>(INT64_MAX) - s.size) return std::unexpected(std::string("read error"));
        const auto bytes = reader.packet(packets, i);
        if (!bytes) return std::unexpected(std::string("read error"));
        buffer.assign(s.size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        std::memcpy(buffer.data(), bytes->data(), s.size);
        packet->data = buffer.data();
        packet->size = static_cast<int>(s.size);
        int rc = avcodec_send_packet(ctx.get(), packet.get());
        if (rc >= 0) rc = drain(*ctx, *frame, sink);
        if (rc < 0) return std::unexpected(fmt::format("AAC decode failed: OSStatus {}", rc));
    }
    int rc = avcodec_send_packet(ctx.get(), nullptr);
    if (rc >= 0) rc = drain(*ctx, *frame, sink);
    if (rc < 0) return std::unexpected(fmt::format("AAC decode failed: OSStatus {}", rc));
    return {};
}

}  // namespace

Decoded<std::vector<float>> decode_aac(const std::filesystem::path& path, std::span<const mp4::Sample> packets,
                                       std::span<const uint8_t> config, uint32_t channels, uint32_t target_rate_hz,
                                       double source_rate_hz) {
    MonoSink sink(target_rate_hz);
    if (auto r = decode_aac_into(path, packets, config, channels, source_rate_hz, sink); !r)
        return std::unexpected(std::move(r.error()));
    return sink.finish();
}

Decoded<void> stream_aac(const std::filesystem::path& path, std::span<const mp4::Sample> packets,
                         std::span<const uint8_t> config, uint32_t channels, uint32_t target_rate_hz,
                         double source_rate_hz, const SampleSink& take) {
    MonoSink sink(target_rate_hz, &take);
    if (auto r = decode_aac_into(path, packets, config, channels, source_rate_hz, sink); !r)
        return std::unexpected(std::move(r.error()));
    sink.finish();
    return {};
}

}  // namespace media::audio_decode
