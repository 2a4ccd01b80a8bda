// Private helpers of the MP4 reader: big-endian fields from byte spans and a read-only file.
// Callers check that a field lies inside its span before reading it.
#pragma once

#include "media/mp4.hpp"
#include "rawio.hpp"

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace media::mp4::detail {

inline uint16_t be16(Bytes b, size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
inline uint32_t be32(Bytes b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | uint32_t{b[at + 3]};
}
inline uint64_t be64(Bytes b, size_t at) {
    return uint64_t{be32(b, at)} << 32 | be32(b, at + 4);
}
inline FourCC fourcc_at(Bytes b, size_t at) {
    return {static_cast<char>(b[at]), static_cast<char>(b[at + 1]), static_cast<char>(b[at + 2]),
            static_cast<char>(b[at + 3])};
}
inline Bytes bytes_of(const std::vector<uint8_t>& v) {
    return {v.data(), v.size()};
}

// A file opened for reading; closed on destruction.
class File {
  public:
    static std::expected<File, std::error_code> open(const std::filesystem::path& path);
    File(File&& other) noexcept = default;
    File& operator=(File&&) = delete;

    std::expected<uint64_t, std::error_code> size() const;
    // Reads exactly out.size() bytes at offset; a file ending first is an error (EIO).
    std::expected<void, std::error_code> read_at(uint64_t offset, std::span<uint8_t> out) const;

  private:
    explicit File(rawio::Fd fd) : fd_(std::move(fd)) {}
    rawio::Fd fd_;
};

// The I/O error of a call as the media layer reports it.
MediaError io_error(const std::filesystem::path& path, std::error_code ec);

}  // namespace media::mp4::detail
