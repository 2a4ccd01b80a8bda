/*
 * Writes whole files through a temporary name that is renamed over the target, and appends
 * fixed-width little-endian numbers to a byte buffer. write_replacing takes a temp path its caller
 * builds, with unique_suffix keeping concurrent writers apart.
 */
#include "jobs/file_io.hpp"

#include "quillet/path_text.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <system_error>

namespace quillet::jobs::file_io {
namespace {

// The errno value becomes text through the generic category, so the same value always gives the
// same message.
std::string io_error(const std::filesystem::path& path, int err) {
    return fmt::format("{}: {}", path_text(path), std::error_code(err, std::generic_category()).message());
}

}  // namespace

std::string unique_suffix() {
    static std::atomic<uint64_t> counter{0};
    // fetch_add returns the count before adding, so the first call gives "{pid}-0" and the next
    // "{pid}-1", even across threads.
    return fmt::format("{}-{}", ::getpid(), counter.fetch_add(1));
}

std::expected<void, std::string> write_replacing(const std::filesystem::path& path, const std::filesystem::path& temp,
                                                 const std::vector<unsigned char>& bytes, bool sync_data) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(io_error(temp, errno));
    // close_fd is false only when close itself failed, so the descriptor is never closed twice;
    // errno is read as the argument before close or unlink can change it.
    auto fail = [&](int err, bool close_fd) -> std::expected<void, std::string> {
        if (close_fd) ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(io_error(temp, err));
    };
    const unsigned char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(errno, true);
        }
        // A short write is not an error: with 10 bytes left and 6 written, the next write sends
        // the last 4 from p + 6.
        p += w;
        left -= static_cast<size_t>(w);
    }
    if (sync_data && ::fdatasync(fd) != 0) return fail(errno, true);
    if (::close(fd) != 0) return fail(errno, false);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // errno is saved before unlink can overwrite it, and this error names the target rather
        // than the temporary file.
        const int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(io_error(path, err));
    }
    return {};
}

void append_u32(std::vector<unsigned char>& out, uint32_t value) {
    // Least significant byte first: 0x01020304 becomes 04 03 02 01 whatever the host's byte order.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}
void append_u64(std::vector<unsigned char>& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}
void append_f32(std::vector<unsigned char>& out, const std::vector<float>& values) {
    out.reserve(out.size() + 4 * values.size());
    // bit_cast keeps the float's exact bits; the reserve above grows the buffer once for the whole
    // block.
    for (float v : values) append_u32(out, std::bit_cast<uint32_t>(v));
}

}  // namespace quillet::jobs::file_io
