/*
 * Keeps decoded samples on disk under a header naming the source key they came from. A writer puts
 * the header into a temporary file, appends float blocks, can truncate back to the header, and on
 * commit syncs and renames over the kept path. Its first error is kept in error_, and every later
 * step then does nothing but report it. kept_samples accepts a file only when its key and its
 * length both match, and reads samples lazily through a shared descriptor.
 * drop_kept_samples_unless removes a file whose key does not match.
 */
#include "quillet/jobs/kept_samples.hpp"

#include "quillet/file_io.hpp"

#include <synccore/features.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace quillet::jobs {

namespace fs = std::filesystem;

namespace {

// Header layout: these four bytes, the key length as a little-endian u32, the key, then zeros up
// to a multiple of 4.
constexpr std::string_view kept_magic = "QKS1";
// A key is "{32 hex digits}-{size}"; anything much longer is not a header of ours.
constexpr uint32_t max_key_bytes = 256;

std::vector<unsigned char> kept_header(std::string_view key) {
    std::vector<unsigned char> h(kept_magic.begin(), kept_magic.end());
    file_io::append_u32(h, static_cast<uint32_t>(key.size()));
    h.insert(h.end(), key.begin(), key.end());
    // Rounding up: a 37-byte key gives 4 + 4 + 37 = 45 bytes, padded to 48, so the samples start
    // 4-aligned.
    h.resize((h.size() + 3) / 4 * 4, 0);
    return h;
}

// The key a kept file names and where its samples start; none for a file of no known form.
std::optional<std::pair<std::string, uint64_t>> read_kept_header(int fd, uint64_t size) {
    unsigned char head[8];
    if (size < sizeof head || file_io::read_at(fd, 0, head, sizeof head) != 0) return std::nullopt;
    if (std::string_view(reinterpret_cast<const char*>(head), 4) != kept_magic) return std::nullopt;
    // Assembled byte by byte so the length reads the same as append_u32 wrote it, on any host.
    const uint32_t len = static_cast<uint32_t>(head[4]) | static_cast<uint32_t>(head[5]) << 8 |
                         static_cast<uint32_t>(head[6]) << 16 | static_cast<uint32_t>(head[7]) << 24;
    // Computed in 64 bits, so a length near 2^32 cannot wrap before the checks below reject it.
    const uint64_t samples_at = (8 + uint64_t{len} + 3) / 4 * 4;
    if (len > max_key_bytes || samples_at > size) return std::nullopt;
    std::string key(len, '\0');
    if (len > 0 && file_io::read_at(fd, 8, key.data(), len) != 0) return std::nullopt;
    return std::pair{std::move(key), samples_at};
}

}  // namespace

fs::path kept_samples_path(const fs::path& features_path) {
    return fs::path(features_path).replace_extension(".pcm8k");
}

KeptSamplesWriter::KeptSamplesWriter(fs::path path, std::string source_key)
    : path_(std::move(path)), header_(kept_header(source_key)) {
    temp_ = path_;
    // The temporary name is the kept path plus ".tmp{pid}-{n}", so each writer gets its own file
    // beside the target.
    temp_ += ".tmp" + file_io::unique_suffix();
    fd_ = file_io::open_to_write(temp_);
    if (!fd_)
        error_ = file_io::io_error(temp_, errno);
    else if (const int err = file_io::write_all(fd_.get(), header_.data(), header_.size()); err != 0)
        error_ = file_io::io_error(temp_, err);
}

KeptSamplesWriter::~KeptSamplesWriter() {
    fd_.close();
    if (!committed_) {
        std::error_code ec;
        fs::remove(temp_, ec);
    }
}

void KeptSamplesWriter::append(std::span<const float> block) {
    if (!fd_ || !error_.empty()) return;
    bytes_.clear();
    file_io::append_f32(bytes_, block);
    if (const int err = file_io::write_all(fd_.get(), bytes_.data(), bytes_.size()); err != 0)
        error_ = file_io::io_error(temp_, err);
    samples_ += block.size();
}

void KeptSamplesWriter::restart() {
    // The count is reset even after a failure; truncating and seeking to the header end makes the
    // next append land right after the header.
    samples_ = 0;
    if (!fd_ || !error_.empty()) return;
    const auto header = static_cast<off_t>(header_.size());
    if (file_io::retry_on_eintr([&] { return ::ftruncate(fd_.get(), header); }) != 0 ||
        ::lseek(fd_.get(), header, SEEK_SET) != header)
        error_ = file_io::io_error(temp_, errno);
}

std::expected<void, std::string> KeptSamplesWriter::commit() {
    // A power cut after the rename must not leave a kept file of the right length but of
    // samples that never reached the disk.
    if (fd_ && error_.empty()) {
        if (sysio::fsync(fd_.get()) != 0) error_ = file_io::io_error(temp_, errno);
    }
    if (fd_) {
        // A close error is recorded only when nothing failed before, so the first error's text is
        // the one returned.
        if (const int err = fd_.close(); err != 0 && error_.empty()) error_ = file_io::io_error(temp_, err);
    }
    if (error_.empty()) {
        if (const int err = file_io::rename_over(temp_, path_)) error_ = file_io::io_error(path_, err);
    }
    if (!error_.empty()) {
        // The older file holds another content's sound, or another analysis's.
        std::error_code ec;
        fs::remove(path_, ec);
        return std::unexpected(error_);
    }
    // From here on, the destructor no longer removes the temporary name.
    committed_ = true;
    return {};
}

std::shared_ptr<const synccore::drift::Series> kept_samples(const fs::path& path, std::string_view source_key,
                                                            std::size_t feature_frames) {
    // Anything but a regular file there is no kept sound: the caller decodes again and writes
    // one in its place.
    auto fd = std::make_shared<file_io::Fd>(file_io::open_regular(path));
    struct stat st {};
    if (!*fd || ::fstat(fd->get(), &st) != 0) return nullptr;
    const auto header = read_kept_header(fd->get(), static_cast<uint64_t>(st.st_size));
    if (!header || header->first != source_key) return nullptr;
    const uint64_t at = header->second;
    const uint64_t bytes = static_cast<uint64_t>(st.st_size) - at;
    // The bytes after the header must be whole floats: 4001 of them are rejected.
    if (bytes % 4 != 0) return nullptr;
    const auto samples = static_cast<std::size_t>(bytes / 4);
    // A sample count that yields a different number of feature frames means the file does not
    // belong with these features.
    if (synccore::features::frame_count(samples) != feature_frames) return nullptr;
    return std::make_shared<const synccore::drift::Series>(synccore::drift::Series{
        static_cast<int64_t>(samples), [fd, at](int64_t from, std::size_t count, float* out) {
            // Sample `from` is read at at + from * 4: with samples at 48, sample 10 starts at byte
            // 88.
            if (file_io::read_at(fd->get(), at + static_cast<uint64_t>(from) * 4, out, count * 4) != 0) return false;
            // Samples are stored little-endian, so a big-endian host swaps each value after
            // reading it.
            if constexpr (std::endian::native == std::endian::big)
                for (std::size_t i = 0; i < count; ++i)
                    out[i] = std::bit_cast<float>(std::byteswap(std::bit_cast<uint32_t>(out[i])));
            return true;
        }});
}

void drop_kept_samples_unless(const fs::path& path, const std::optional<std::string>& source_key) {
    // A failed open removes the path only when errno says it is not a regular file.
    if (const file_io::Fd fd = file_io::open_regular(path); !fd) {
        if (!file_io::is_not_regular(errno)) return;  // missing, or unreadable for now
    } else {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return;
        const auto header = read_kept_header(fd.get(), static_cast<uint64_t>(st.st_size));
        // The file is kept only when a key is given and matches; with no key, any kept file goes.
        if (source_key && header && header->first == *source_key) return;
    }
    std::error_code ec;
    // A removal error is ignored: the path is simply left in place.
    fs::remove(path, ec);
}

}  // namespace quillet::jobs
