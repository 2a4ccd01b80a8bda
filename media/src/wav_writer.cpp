/*
 * Writes 24-bit little-endian PCM WAV files from float samples, either appended in order through a
 * 1 MiB buffer or placed at chosen frames with positioned writes. create checks the format, opens
 * the file and puts an 80-byte header into the buffer with its size fields still zero. write
 * converts samples and buffers them, flushing whenever fewer than 3 bytes of room are left. For
 * out-of-order output, reserve_frames must come before any write: it flushes the header and fixes
 * the data length, which write_at then fills by frame offset. finish pads an odd data length and
 * patches the sizes as RIFF, or as RF64 once the RIFF size reaches 2^32.
 */
#include "media/pcm.hpp"

#include "rawio.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace media::pcm {

namespace {

constexpr std::size_t writer_buffer_bytes = 1048576;
// The RIFF header (12 bytes), a JUNK chunk (36), the fmt chunk (24) and the data chunk header (8)
// add up to 80, so samples start at byte 80. When the file needs RF64, finish_file overwrites the
// JUNK chunk at bytes 12..47 with a ds64 chunk.
constexpr std::size_t wav_header_bytes = 80;

// The RIFF size at byte 4 and the data size at byte 76 stay zero until finish_file sets them. For
// 48000 Hz stereo the byte rate is 48000 × 2 × 3 = 288000 and the block align is 6.
void put_header(unsigned char* h, uint32_t rate, uint16_t channels) {
    std::memset(h, 0, wav_header_bytes);
    std::memcpy(h + 0, "RIFF", 4);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "JUNK", 4);
    rawio::put_le32(h + 16, 28);
    std::memcpy(h + 48, "fmt ", 4);
    rawio::put_le32(h + 52, 16);
    rawio::put_le16(h + 56, 1);
    rawio::put_le16(h + 58, channels);
    rawio::put_le32(h + 60, rate);
    rawio::put_le32(h + 64, rate * channels * 3u);
    rawio::put_le16(h + 68, static_cast<uint16_t>(channels * 3u));
    rawio::put_le16(h + 70, 24);
    std::memcpy(h + 72, "data", 4);
}

// x clamped to [-1, 1] (NaN as 0), scaled by 8388607 and rounded half away from zero; exact in double.
// A float times 8388607 takes at most 47 bits and stays below 2^23, so v + 0.5 (or v - 0.5) is
// exact too and truncating it rounds as std::round does, without a call per sample.
int32_t to_s24(float x) {
    if (std::isnan(x)) return 0;
    // For x = 0.5f, v is 4194303.5, which rounds to 4194304. For x = -1, v is -8388607, so
    // -8388608 is never produced.
    const double v = std::clamp(static_cast<double>(x), -1.0, 1.0) * 8388607.0;
    return static_cast<int32_t>(v < 0 ? v - 0.5 : v + 0.5);
}

}  // namespace

IoResult<WavWriter> WavWriter::create(const std::filesystem::path& path, uint32_t rate_hz, uint16_t channels) {
    // The format chunk's byte rate must fit its 32-bit field.
    if (channels == 0 || channels > max_channels || rate_hz == 0 ||
        uint64_t{rate_hz} * channels * 3u > std::numeric_limits<uint32_t>::max())
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    auto fd = rawio::open_write(path);
    if (!fd) return std::unexpected(fd.error());
    WavWriter w;
    w.fd_ = fd->release();
    w.buffer_.resize(writer_buffer_bytes);
    put_header(w.buffer_.data(), rate_hz, channels);
    // The header counts as buffered, so the first flush writes it ahead of the samples; data_len_
    // counts sample bytes only.
    w.buffered_ = wav_header_bytes;
    w.rate_ = rate_hz;
    w.channels_ = channels;
    return w;
}

// Setting the source's fd_ to -1 keeps its destructor from flushing or closing the file that moved
// here.
WavWriter::WavWriter(WavWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      buffer_(std::move(o.buffer_)),
      buffered_(std::exchange(o.buffered_, 0)),
      data_len_(o.data_len_),
      rate_(o.rate_),
      channels_(o.channels_),
      write_failed_(o.write_failed_) {}

WavWriter& WavWriter::operator=(WavWriter&& o) noexcept {
    if (this != &o) {
        close_quietly();
        fd_ = std::exchange(o.fd_, -1);
        buffer_ = std::move(o.buffer_);
        buffered_ = std::exchange(o.buffered_, 0);
        data_len_ = o.data_len_;
        rate_ = o.rate_;
        channels_ = o.channels_;
        write_failed_ = o.write_failed_;
    }
    return *this;
}

WavWriter::~WavWriter() {
    close_quietly();
}

// Errors are dropped here, and the size fields keep their zeros, because only finish writes them.
void WavWriter::close_quietly() {
    if (fd_ < 0) return;
    (void)flush();
    rawio::Fd(std::exchange(fd_, -1)).reset();
}

IoResult<void> WavWriter::flush() {
    if (buffered_ == 0) return {};
    auto r = rawio::write_all(fd_, buffer_.data(), buffered_);
    // The count is cleared even when the write fails, so lost bytes are not retried; write_failed_
    // records the failure.
    buffered_ = 0;
    if (!r) write_failed_ = true;
    return r;
}

IoResult<void> WavWriter::write(std::span<const float> interleaved) {
    if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    for (const float x : interleaved) {
        // The buffer is 1048576 bytes and starts 80 bytes full, so the first flush leaves 2 bytes
        // unused: 1048496 is not a multiple of 3.
        if (buffer_.size() - buffered_ < 3) {
            if (auto r = flush(); !r) return r;
        }
        const auto v = static_cast<uint32_t>(to_s24(x));
        unsigned char* p = buffer_.data() + buffered_;
        p[0] = static_cast<unsigned char>(v);
        p[1] = static_cast<unsigned char>(v >> 8);
        p[2] = static_cast<unsigned char>(v >> 16);
        buffered_ += 3;
    }
    data_len_ += uint64_t{interleaved.size()} * 3;
    return {};
}

IoResult<void> WavWriter::reserve_frames(uint64_t frames) {
    // Allowed only before any sample is written, because from here on data_len_ is the size of the
    // reserved region rather than a count of appended bytes.
    if (fd_ < 0 || data_len_ != 0) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    const uint64_t frame_len = uint64_t{channels_} * 3;
    // Half of the 64-bit range is kept spare, so neither frames × frame_len nor the later pad and
    // header additions can wrap.
    if (frames > std::numeric_limits<uint64_t>::max() / frame_len / 2)
        return std::unexpected(std::make_error_code(std::errc::value_too_large));
    if (auto r = flush(); !r) return r;
    data_len_ = frames * frame_len;
    return {};
}

IoResult<void> WavWriter::write_at(uint64_t first_frame, std::span<const float> interleaved) const {
    if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    const uint64_t frame_len = uint64_t{channels_} * 3;
    const uint64_t bytes = uint64_t{interleaved.size()} * 3;
    // first_frame is checked before the subtraction, so the subtraction cannot wrap. Example:
    // stereo with 100 frames reserved (600 bytes). first_frame 99 with 2 samples fills the last 6
    // bytes; 4 samples would need 12 and are refused.
    if (interleaved.size() % channels_ != 0 || first_frame > data_len_ / frame_len ||
        bytes > data_len_ - first_frame * frame_len)
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    thread_local std::vector<unsigned char> out;  // each thread's own, reused part after part
    out.resize(static_cast<std::size_t>(bytes));
    unsigned char* p = out.data();
    for (const float x : interleaved) {
        const auto v = static_cast<uint32_t>(to_s24(x));
        p[0] = static_cast<unsigned char>(v);
        p[1] = static_cast<unsigned char>(v >> 8);
        p[2] = static_cast<unsigned char>(v >> 16);
        p += 3;
    }
    // The write offset is explicit, so calls for distinct frame ranges share no file position.
    return rawio::pwrite_all(fd_, out.data(), out.size(), wav_header_bytes + first_frame * frame_len);
}

IoResult<void> WavWriter::finish() {
    auto r = finish_file();
    if (!r) write_failed_ = true;
    return r;
}

IoResult<void> WavWriter::finish_file() {
    if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    rawio::Fd fd(std::exchange(fd_, -1));  // closed on every path below
    auto flush_buffer = [&]() -> IoResult<void> {
        auto r = fd.write_all(buffer_.data(), buffered_);
        buffered_ = 0;
        return r;
    };
    if (auto r = flush_buffer(); !r) return r;
    // An odd data length gets a zero pad byte. Example: mono with one sample has data_len_ 3, so a
    // zero goes at byte 83 and riff_size is 3 + 1 + 72 = 76.
    const uint64_t pad = data_len_ & 1;
    if (pad) {
        const unsigned char zero = 0;
        if (auto r = rawio::pwrite_all(fd.get(), &zero, 1, wav_header_bytes + data_len_); !r) return r;
    }
    // 72 is the header's 80 bytes minus the RIFF id and size field, which the RIFF size does not
    // count.
    const uint64_t riff_size = data_len_ + pad + 72;
    unsigned char b[32];
    if (riff_size < (uint64_t{1} << 32)) {
        rawio::put_le32(b, static_cast<uint32_t>(riff_size));
        if (auto r = rawio::pwrite_all(fd.get(), b, 4, 4); !r) return r;
        rawio::put_le32(b, static_cast<uint32_t>(data_len_));
        if (auto r = rawio::pwrite_all(fd.get(), b, 4, 76); !r) return r;
    } else {
        // For RF64 the id changes and both 32-bit sizes become 0xFFFFFFFF. The JUNK chunk turns
        // into ds64, holding the 64-bit RIFF size, data size and frame count, plus a zero in the
        // last 4 bytes of its 28-byte body.
        std::memcpy(b, "RF64", 4);
        rawio::put_le32(b + 4, 0xFFFFFFFFu);
        if (auto r = rawio::pwrite_all(fd.get(), b, 8, 0); !r) return r;
        std::memcpy(b, "ds64", 4);
        rawio::put_le32(b + 4, 28);
        rawio::put_le64(b + 8, riff_size);
        rawio::put_le64(b + 16, data_len_);
        rawio::put_le64(b + 24, data_len_ / (uint64_t{channels_} * 3));
        if (auto r = rawio::pwrite_all(fd.get(), b, 32, 12); !r) return r;
        rawio::put_le32(b, 0);
        if (auto r = rawio::pwrite_all(fd.get(), b, 4, 44); !r) return r;
        rawio::put_le32(b, 0xFFFFFFFFu);
        if (auto r = rawio::pwrite_all(fd.get(), b, 4, 76); !r) return r;
    }
    return fd.close();
}

}  // namespace media::pcm
