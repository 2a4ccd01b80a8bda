/*
 * Reads the header of a RIFF, RF64 or BW64 WAVE file by walking its chunks until the data chunk,
 * gathering the format, the ds64 sizes and the bext time fields on the way. The result becomes a
 * sample layout and a byte region of whole frames, which pcm::read_mono turns into mono floats at
 * a target rate. header and has_impossible_format share read_header; the second only asks it
 * whether a rejected format chunk was one no WAV could hold. read_mono runs header, then
 * frames_region, then pcm::read_mono.
 */
#include "media/wav.hpp"

#include "media/pcm.hpp"
#include "media/resample.hpp"
#include "rawio.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace media::wav {

namespace {

using rawio::le16;
using rawio::le32;

// A 32-bit size of all ones means the real size is given in the ds64 chunk.
constexpr uint32_t size_unknown = 0xFFFFFFFFu;
constexpr uint16_t tag_pcm = 1;
constexpr uint16_t tag_float = 3;
constexpr uint16_t tag_extensible = 0xFFFE;
constexpr std::size_t bext_date_time_end = 338;  // origination date (320..329) and time (330..337)
constexpr std::size_t bext_read_len = 346;       // ... and the 64-bit time reference (338..345)

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool is_separator(unsigned char c) {
    return c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
}

// "YYYY?MM?DD" + "HH?MM?SS" at bytes 320..337 of a bext body, rebuilt with standard separators.
std::optional<std::string> bext_creation_time(const unsigned char* b) {
    const unsigned char* d = b + 320;
    // Offsets from byte 320: year 0..3, month 5..6, day 8..9, hour 10..11, minute 13..14, second
    // 16..17. The date field ends at 10, so no separator stands between date and time;
    // "YYYY.MM.DD" and "HH_MM_SS" become "YYYY-MM-DDTHH:MM:SS".
    for (int i : {0, 1, 2, 3, 5, 6, 8, 9, 10, 11, 13, 14, 16, 17})
        if (!is_digit(d[i])) return std::nullopt;
    for (int i : {4, 7, 12, 15})
        if (!is_separator(d[i])) return std::nullopt;
    // A zero year marks an unset time and gives none.
    if (std::memcmp(d, "0000", 4) == 0) return std::nullopt;
    const auto s = [&](int from, int n) { return std::string(reinterpret_cast<const char*>(d + from), n); };
    return s(0, 4) + "-" + s(5, 2) + "-" + s(8, 2) + "T" + s(10, 2) + ":" + s(13, 2) + ":" + s(16, 2);
}

struct Format {
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;
    bool is_float = false;
};

// The checks of one format chunk body; none when this reader does not support it or its values are
// implausible (rate outside the supported range, too many channels).
std::optional<Format> parse_format(const unsigned char* body, uint32_t size) {
    uint16_t tag = le16(body);
    // In a format body, channels sit at offset 2, the sample rate at 4 and the bits per sample at
    // 14.
    Format f{le16(body + 2), le32(body + 4), le16(body + 14), false};
    // An extensible chunk keeps its real format tag in the first two bytes of the sub-format at
    // offset 24, so it needs at least 26 bytes.
    if (tag == tag_extensible) {
        if (size < 26) return std::nullopt;
        tag = le16(body + 24);
    }
    if (tag == tag_float) {
        if (f.bits != 32 && f.bits != 64) return std::nullopt;
        f.is_float = true;
    } else if (tag == tag_pcm) {
        if (f.bits != 8 && f.bits != 16 && f.bits != 24 && f.bits != 32) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (f.channels == 0 || f.channels > pcm::max_channels) return std::nullopt;
    if (!resample::rate_supported(f.rate)) return std::nullopt;
    return f;
}

// A format chunk no WAV can hold: no channels or more than any reader takes, or PCM or float
// samples of 0 bits (compressed formats may declare 0 bits).
bool impossible_format(const unsigned char* body, uint32_t size) {
    const uint16_t channels = le16(body + 2);
    const uint16_t bits = le16(body + 14);
    uint16_t tag = le16(body);
    // Unlike parse_format, a short extensible chunk is not rejected here; it keeps tag 0xFFFE, so
    // 0 bits alone does not make it impossible.
    if (tag == tag_extensible && size >= 26) tag = le16(body + 24);
    return channels == 0 || channels > pcm::max_channels || (bits == 0 && (tag == tag_pcm || tag == tag_float));
}

// header(); when `impossible` is given, it is set when the format chunk is impossible_format.
std::expected<std::optional<WavHeader>, std::error_code> read_header(const std::filesystem::path& path,
                                                                     bool* impossible) {
    auto file = rawio::open_header_file(path);
    if (!file) return std::unexpected(file.error());
    if (!file->head_ok) return std::nullopt;
    const uint64_t file_len = file->len;
    const unsigned char* head = file->head;
    const auto fd = &file->fd;
    const bool riff =
        std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0 || std::memcmp(head, "BW64", 4) == 0;
    if (!riff || std::memcmp(head + 8, "WAVE", 4) != 0 || file_len < 20) return std::nullopt;

    std::optional<Format> format;
    std::optional<uint64_t> ds64_data_size;
    std::optional<uint64_t> ds64_riff_size;
    std::optional<uint64_t> time_reference;
    std::optional<std::string> creation_time;
    // Each chunk header sits in the 8 bytes before pos; the first follows the 12-byte RIFF header,
    // and file_len >= 20 ensures it is there.
    uint64_t pos = 20;  // body of the current chunk
    while (true) {
        unsigned char ch[8];
        if (auto r = rawio::read_exact_at(fd->get(), pos - 8, ch, sizeof ch); !r) return std::unexpected(r.error());
        const uint32_t size = le32(ch + 4);
        if (std::memcmp(ch, "fmt ", 4) == 0) {
            std::array<unsigned char, 64> body{};
            // The zero-filled buffer always covers offsets 0..15 even when size is smaller. Only
            // min(size, 64) bytes are read: a size of 40 reads 40, and a size of 100 reads 64.
            const std::size_t buf_len = std::clamp<uint32_t>(size, 16, 64);
            const std::size_t n = std::min<std::size_t>(buf_len, size);
            if (auto r = rawio::read_exact_at(fd->get(), pos, body.data(), n); !r) return std::unexpected(r.error());
            format = parse_format(body.data(), size);
            if (!format) {
                if (impossible != nullptr) *impossible = impossible_format(body.data(), size);
                return std::nullopt;
            }
        } else if (std::memcmp(ch, "bext", 4) == 0) {
            std::array<unsigned char, bext_read_len> body{};
            const std::size_t n = std::min<std::size_t>(size, bext_read_len);
            // A bext read that fails is ignored, unlike failures in fmt and ds64, which end the
            // walk with the error.
            if (rawio::read_exact_at(fd->get(), pos, body.data(), n)) {
                // The date and time need bytes up to 337; the time reference is taken only when
                // all 346 bytes came in, and a zero one counts as absent.
                creation_time = n >= bext_date_time_end ? bext_creation_time(body.data()) : std::nullopt;
                if (n >= bext_read_len) {
                    const uint64_t t = rawio::le64(body.data() + bext_date_time_end);
                    time_reference = t != 0 ? std::optional<uint64_t>(t) : std::nullopt;
                }
            }
        } else if (std::memcmp(ch, "ds64", 4) == 0) {
            unsigned char body[28];
            if (auto r = rawio::read_exact_at(fd->get(), pos, body, sizeof body); !r) return std::unexpected(r.error());
            // The ds64 body holds the RIFF size at offset 0 and the data size at offset 8.
            ds64_riff_size = rawio::le64(body);
            ds64_data_size = rawio::le64(body + 8);
        } else if (std::memcmp(ch, "data", 4) == 0) {
            // A data chunk before any format chunk cannot be interpreted, so the file counts as
            // not WAV.
            if (!format) return std::nullopt;
            const uint64_t available = file_len > pos ? file_len - pos : 0;
            const std::optional<uint64_t> declared_data =
                size == size_unknown ? ds64_data_size : std::optional<uint64_t>(size);
            const uint32_t riff_size = le32(head + 4);
            WavHeader h;
            h.time_reference = time_reference;
            h.channels = format->channels;
            h.data_offset = pos;
            // The length is clipped to the bytes the file holds: 1000 declared with 600 left gives
            // 600, and an unknown size without ds64 gives all 600.
            h.data_len = std::min(available, declared_data.value_or(available));
            h.is_float = format->is_float;
            h.bits = format->bits;
            h.creation_time = creation_time;
            h.sample_rate = format->rate;
            h.declared_data_len = declared_data;
            h.declared_riff_len = riff_size == size_unknown ? ds64_riff_size : std::optional<uint64_t>(riff_size);
            return h;
        }
        // A non-data chunk of unknown size cannot be skipped, so the walk stops.
        if (size == size_unknown) return std::nullopt;
        // Odd-sized chunks carry a pad byte: a size of 7 moves pos by 7 + 1 + 8 = 16 to the next
        // body.
        pos += uint64_t{size} + (size & 1u) + 8;  // at most 2^32 + 8 per step: no overflow
        if (pos > file_len) return std::nullopt;
    }
}

}  // namespace

std::expected<std::optional<WavHeader>, std::error_code> header(const std::filesystem::path& path) {
    return read_header(path, nullptr);
}

bool has_impossible_format(const std::filesystem::path& path) {
    bool impossible = false;
    (void)read_header(path, &impossible);
    return impossible;
}

pcm::PcmLayout layout_of(const WavHeader& w) {
    return pcm::PcmLayout{w.channels, w.bits, w.is_float, false, !w.is_float && w.bits == 8};
}

pcm::Region frames_region(const WavHeader& w) {
    const uint64_t frame_len = pcm::frame_bytes(layout_of(w));
    // Rounds down to whole frames: with 2 channels of 16 bits a frame is 4 bytes, so 1001 bytes
    // become 1000. parse_format guarantees at least one channel and at least 8 bits, so the frame
    // length is never zero.
    return pcm::Region{w.data_offset, w.data_len / frame_len * frame_len};
}

std::expected<std::optional<std::vector<float>>, std::error_code> read_mono(const std::filesystem::path& path,
                                                                            uint32_t target_rate_hz) {
    auto h = header(path);
    if (!h) return std::unexpected(h.error());
    // A file that is not a readable WAV gives none, kept apart from an I/O error.
    if (!*h) return std::nullopt;
    const pcm::Region region = frames_region(**h);
    auto samples = pcm::read_mono(path, std::span(&region, 1), layout_of(**h), target_rate_hz, (*h)->sample_rate);
    if (!samples) return std::unexpected(samples.error());
    return std::optional<std::vector<float>>(std::move(*samples));
}

}  // namespace media::wav
