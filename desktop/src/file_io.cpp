#include "quillet/file_io.hpp"

#include "quillet/path_text.hpp"

#include <media/types.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <system_error>

namespace quillet {

namespace file_io {

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

Fd::~Fd() {
    close();
}

int Fd::close() {
    if (fd_ < 0) return 0;
    // Linux releases the descriptor even when close fails, so it is never retried.
    const int r = sysio::close(std::exchange(fd_, -1));
    return r == 0 ? 0 : errno;
}

Fd open_file(const std::filesystem::path& path, int flags, mode_t mode) {
    return Fd(sysio::open(path.c_str(), flags, mode));
}

namespace {

// An invalid Fd with errno set to err, fd closed.
Fd refused(Fd fd, int err) {
    fd.close();
    errno = err;
    return Fd();
}

// fd when it is a regular file, now in blocking mode; else refused.
Fd regular_only(Fd fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return refused(std::move(fd), errno);
    if (!S_ISREG(st.st_mode)) return refused(std::move(fd), S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return refused(std::move(fd), errno);
    return fd;
}

}  // namespace

Fd open_regular(const std::filesystem::path& path, bool follow_links) {
    // Non-blocking: the open of a FIFO waits for a writer, and a device's may wait too.
    Fd fd = open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW));
    if (!fd) return fd;
    return regular_only(std::move(fd));
}

bool is_not_regular(int err) {
    return err == EINVAL || err == EISDIR || err == ELOOP;
}

Fd open_to_write(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return Fd();
        }
        // The name alone goes: a link's target, or another name of the same file, stays as it was.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fd();
    }
    // Something put there since fails here rather than receiving the bytes (EEXIST).
    Fd fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY, 0666);
    if (!fd) return fd;
    return regular_only(std::move(fd));
}

int read_at(int fd, uint64_t offset, void* out, size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = sysio::pread(fd, p + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0) return errno;
        if (r == 0) return EIO;  // the file is shorter than its size said
        got += static_cast<size_t>(r);
    }
    return 0;
}

ssize_t read_some(int fd, void* out, size_t n) {
    return sysio::read(fd, out, n);
}

int read_to_end(int fd, std::vector<unsigned char>& out) {
    unsigned char buf[65536];
    for (;;) {
        const ssize_t r = sysio::read(fd, buf, sizeof buf);
        if (r < 0) return errno;
        if (r == 0) return 0;
        out.insert(out.end(), buf, buf + r);
    }
}

int write_all(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        const ssize_t w = sysio::write(fd, p, n);
        if (w < 0) return errno;
        if (w == 0) return EIO;  // no progress: never spin
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

int sync_file(const std::filesystem::path& path) {
    Fd fd = open_file(path, O_RDONLY);
    if (!fd) return errno;
    if (sysio::fsync(fd.get()) != 0) return errno;
    return fd.close();
}

void sync_folder(const std::filesystem::path& folder) {
    const Fd fd = open_file(folder, O_RDONLY | O_DIRECTORY);
    if (fd) (void)sysio::fsync(fd.get());
}

int rename_new(const std::filesystem::path& from, const std::filesystem::path& to) {
    return sysio::rename_noreplace(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    return sysio::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::expected<std::filesystem::path, int> move_aside(const std::filesystem::path& path, std::string_view unique) {
    std::filesystem::path aside = path;
    aside += fmt::format(".moved-{}", unique);
    int err = rename_new(path, aside);
    if (err == EINVAL) err = rename_over(path, aside);  // a file system that cannot tell; the name is new
    if (err != 0) return std::unexpected(err);
    return aside;
}

std::string io_error(const std::filesystem::path& path, int err) {
    if (is_disk_full(err)) return disk_full_text(path.has_parent_path() ? path.parent_path() : path);
    return fmt::format("{}: {}", path_text(path), std::error_code(err, std::generic_category()).message());
}

bool is_disk_full(int err) {
    return err == ENOSPC || err == EDQUOT;
}

std::string disk_full_text(const std::filesystem::path& folder) {
    return media::MediaError::disk_full(folder).text();
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    const Fd fd = open_regular(path);
    if (!fd) return std::nullopt;
    std::vector<unsigned char> bytes;
    if (read_to_end(fd.get(), bytes) != 0) return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

int copy_new_file(const std::filesystem::path& from, const std::filesystem::path& to,
                  const std::function<bool()>& stopped) {
    const Fd in = open_regular(from);
    if (!in) return errno;
    Fd out = open_file(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0666);
    if (!out) return errno;
    std::vector<unsigned char> buf(1 << 20);
    for (;;) {
        if (stopped && stopped()) return ECANCELED;
        const ssize_t n = sysio::read(in.get(), buf.data(), buf.size());
        if (n < 0) return errno;
        if (n == 0) break;
        if (const int err = write_all(out.get(), buf.data(), static_cast<size_t>(n))) return err;
    }
    return out.close();  // a delayed write error (a full network disk) shows here
}

std::string unique_suffix() {
    static std::atomic<uint64_t> counter{0};
    return fmt::format("{}-{}", ::getpid(), counter.fetch_add(1));
}

std::expected<void, std::string> write_replacing(const std::filesystem::path& path, const std::filesystem::path& temp,
                                                 const std::vector<unsigned char>& bytes, bool sync_data) {
    Fd fd = open_to_write(temp);
    if (!fd) return std::unexpected(io_error(temp, errno));
    auto fail = [&](int err) -> std::expected<void, std::string> {
        fd.close();
        ::unlink(temp.c_str());
        return std::unexpected(io_error(temp, err));
    };
    if (const int err = write_all(fd.get(), bytes.data(), bytes.size())) return fail(err);
    if (sync_data && sysio::fdatasync(fd.get()) != 0) return fail(errno);
    if (const int err = fd.close()) return fail(err);
    if (const int err = rename_over(temp, path)) {
        ::unlink(temp.c_str());
        return std::unexpected(io_error(path, err));
    }
    return {};
}

void append_u32(std::vector<unsigned char>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}
void append_u64(std::vector<unsigned char>& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}
void append_f32(std::vector<unsigned char>& out, std::span<const float> values) {
    // One copy of the whole block: a byte at a time it was most of what writing kept samples cost.
    const std::size_t at = out.size();
    out.resize(at + 4 * values.size());
    unsigned char* dst = out.data() + at;
    if constexpr (std::endian::native == std::endian::little) {
        if (!values.empty()) std::memcpy(dst, values.data(), 4 * values.size());
    } else {
        for (const float v : values) {
            const uint32_t u = std::byteswap(std::bit_cast<uint32_t>(v));
            std::memcpy(dst, &u, 4);
            dst += 4;
        }
    }
}

namespace {

// The floats as they were read from little-endian bytes.
void from_little_endian(std::vector<float>& values) {
    if constexpr (std::endian::native != std::endian::little)
        for (float& v : values) v = std::bit_cast<float>(std::byteswap(std::bit_cast<uint32_t>(v)));
}

}  // namespace

int read_f32_at(int fd, uint64_t offset, size_t count, std::vector<float>& out) {
    out.resize(count);
    if (const int err = read_at(fd, offset, out.data(), 4 * count)) return err;
    from_little_endian(out);
    return 0;
}

}  // namespace file_io

std::expected<void, std::string> write_text_file(const std::filesystem::path& path, std::string_view text) {
    auto reason = [&](int err) {
        return file_io::is_disk_full(err) ? file_io::io_error(path, err) : std::system_category().message(err);
    };
    // A new name first, renamed over the old file once whole: the old file is never deleted
    // before its successor exists, and nothing is written through what stands at the name.
    std::filesystem::path temp = path;
    temp += ".tmp" + file_io::unique_suffix();
    file_io::Fd fd = file_io::open_to_write(temp);
    if (!fd) return std::unexpected(reason(errno));
    auto fail = [&](int err) -> std::expected<void, std::string> {
        fd.close();
        ::unlink(temp.c_str());
        return std::unexpected(reason(err));
    };
    if (const int err = file_io::write_all(fd.get(), text.data(), text.size())) return fail(err);
    if (const int err = fd.close()) return fail(err);
    if (const int err = file_io::rename_over(temp, path)) return fail(err);
    return {};
}

RemoveOnExit::~RemoveOnExit() {
    for (const auto& p : paths_) {
        std::error_code ec;
        std::filesystem::remove(p, ec);
    }
}

}  // namespace quillet
