/*
 * Reads an AIFF or AIFF-C header. It checks the FORM container, then walks the chunks: COMM gives
 * the sample format and SSND gives the sound data's byte range. The compression type then sets the
 * bit depth, the float flag and the byte order. It gives none for anything unsupported or
 * implausible, and the I/O error when a read fails.
 */
#include "media/aiff.hpp"

#include "media/pcm.hpp"
#include "media/resample.hpp"
#include "rawio.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

namespace media::aiff {

namespace {

using rawio::be16;
using rawio::be32;

// A COMM body holds channels (2 bytes), frame count (4), sample size (2) and rate (10), so at
// least 18 bytes; AIFC puts the compression type at bytes 18..21, inside the 64 bytes read.
constexpr uint32_t comm_min_size = 18;
constexpr std::size_t comm_read_len = 64;

}  // namespace

// Decodes a big-endian 80-bit extended float: sign bit, 15-bit exponent biased by 16383, and a
// 64-bit mantissa with an explicit integer bit, so the value is mantissa × 2^(exponent − 16446).
// For 44100 the exponent is 16398 and the mantissa is 44100·2^48, and ldexp(…, −48) gives 44100.
double extended_to_double(const unsigned char* b) {
    const bool negative = (b[0] & 0x80) != 0;
    const int exponent = ((b[0] & 0x7F) << 8) | b[1];
    const uint64_t mantissa = (uint64_t{be32(b + 2)} << 32) | be32(b + 6);
    if (exponent == 0 && mantissa == 0) return 0.0;
    const double v = std::ldexp(static_cast<double>(mantissa), exponent - 16446);
    return negative ? -v : v;
}

std::expected<std::optional<AiffHeader>, std::error_code> header(const std::filesystem::path& path) {
    auto file = rawio::open_header_file(path);
    if (!file) return std::unexpected(file.error());
    if (!file->head_ok) return std::nullopt;
    const uint64_t file_len = file->len;
    const unsigned char* head = file->head;
    const auto fd = &file->fd;
    if (std::memcmp(head, "FORM", 4) != 0 || file_len < 20) return std::nullopt;
    const bool aifc = std::memcmp(head + 8, "AIFC", 4) == 0;
    if (!aifc && std::memcmp(head + 8, "AIFF", 4) != 0) return std::nullopt;

    bool have_comm = false;
    bool have_ssnd = false;
    uint16_t channels = 0;
    uint32_t frames = 0;
    uint16_t sample_size = 0;
    double rate = 0;
    std::string compression = "NONE";
    uint64_t sound_offset = 0;
    uint64_t sound_len = 0;

    // Chunks begin after the 12-byte FORM header of id, size and form type.
    uint64_t p = 12;
    while (p + 8 <= file_len) {
        unsigned char ch[8];
        if (auto r = rawio::read_exact_at(fd->get(), p, ch, sizeof ch); !r) return std::unexpected(r.error());
        const uint32_t size = be32(ch + 4);
        if (std::memcmp(ch, "COMM", 4) == 0) {
            if (size < comm_min_size) return std::nullopt;
            std::array<unsigned char, comm_read_len> body{};
            // A longer COMM is read only up to 64 bytes; the zeroed array covers the rest.
            const std::size_t n = std::min<std::size_t>(size, comm_read_len);
            if (auto r = rawio::read_exact_at(fd->get(), p + 8, body.data(), n); !r) return std::unexpected(r.error());
            channels = be16(body.data());
            frames = be32(body.data() + 2);
            sample_size = be16(body.data() + 6);
            rate = extended_to_double(body.data() + 8);
            // Plain AIFF, or an AIFC COMM too short to hold the type, counts as uncompressed
            // big-endian.
            compression = aifc && size >= 22 ? std::string(reinterpret_cast<const char*>(body.data() + 18), 4)
                                             : std::string("NONE");
            have_comm = true;
        } else if (std::memcmp(ch, "SSND", 4) == 0) {
            unsigned char body[8];
            if (auto r = rawio::read_exact_at(fd->get(), p + 8, body, sizeof body); !r)
                return std::unexpected(r.error());
            const uint32_t offset = be32(body);
            // The SSND body opens with offset and block size, 4 bytes each; samples start offset
            // bytes after them. The length is the smaller of what the chunk and the file hold, and
            // 0 when either runs short.
            const uint64_t start = p + 16 + offset;
            const uint64_t available = file_len > start ? file_len - start : 0;
            const uint64_t in_chunk = uint64_t{size} > uint64_t{offset} + 8 ? uint64_t{size} - offset - 8 : 0;
            sound_offset = start;
            sound_len = std::min(available, in_chunk);
            have_ssnd = true;
        }
        // Odd-sized chunks carry one pad byte.
        p += 8 + uint64_t{size} + (size & 1u);  // at most 2^32 + 8 per step: no overflow
    }
    // When a chunk repeats, the last COMM or SSND read is the one used.
    if (!have_comm || !have_ssnd) return std::nullopt;

    AiffHeader h;
    if (compression == "NONE" || compression == "twos" || compression == "sowt") {
        if (sample_size != 8 && sample_size != 16 && sample_size != 24 && sample_size != 32) return std::nullopt;
        h.bits = sample_size;
        // "sowt" is little-endian; "NONE" and "twos" are big-endian.
        h.big_endian = compression != "sowt";
    } else if (compression == "fl32" || compression == "FL32") {
        h.bits = 32;
        h.is_float = true;
        h.big_endian = true;
    } else if (compression == "fl64" || compression == "FL64") {
        h.bits = 64;
        h.is_float = true;
        h.big_endian = true;
    } else {
        return std::nullopt;
    }
    // Implausible header values are refused, so no later step sizes anything from them.
    if (channels == 0 || channels > pcm::max_channels) return std::nullopt;
    if (!(rate > 0) || !resample::rate_supported(rate)) return std::nullopt;
    // Bytes per sample round up. For example, 1000 frames × 2 channels × 3 bytes is 6000, and that
    // is cut to what SSND holds.
    const uint64_t stated = uint64_t{frames} * channels * ((h.bits + 7u) / 8u);  // < 2^46
    h.data_offset = sound_offset;
    h.data_len = std::min(stated, sound_len);
    h.sample_rate = rate;
    h.frames = frames;
    h.channels = channels;
    return h;
}

}  // namespace media::aiff
