#include "quillet/jobs/kept_samples.hpp"

#include "quillet/file_io.hpp"

#include <synccore/features.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <system_error>

namespace quillet::jobs {

namespace fs = std::filesystem;

fs::path kept_samples_path(const fs::path& features_path) {
    return fs::path(features_path).replace_extension(".pcm8k");
}

KeptSamplesWriter::KeptSamplesWriter(fs::path path) : path_(std::move(path)) {
    temp_ = path_;
    temp_ += ".tmp" + file_io::unique_suffix();
    fd_ = file_io::open_file(temp_, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd_) error_ = file_io::io_error(temp_, errno);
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
    for (const float v : block) file_io::append_u32(bytes_, std::bit_cast<uint32_t>(v));
    if (const int err = file_io::write_all(fd_.get(), bytes_.data(), bytes_.size()); err != 0)
        error_ = file_io::io_error(temp_, err);
    samples_ += block.size();
}

void KeptSamplesWriter::restart() {
    samples_ = 0;
    if (!fd_ || !error_.empty()) return;
    if (file_io::retry_on_eintr([&] { return ::ftruncate(fd_.get(), 0); }) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0)
        error_ = file_io::io_error(temp_, errno);
}

std::expected<void, std::string> KeptSamplesWriter::commit() {
    if (fd_) {
        if (const int err = fd_.close(); err != 0 && error_.empty()) error_ = file_io::io_error(temp_, err);
    }
    if (!error_.empty()) return std::unexpected(error_);
    if (const int err = file_io::rename_over(temp_, path_)) return std::unexpected(file_io::io_error(path_, err));
    committed_ = true;
    return {};
}

std::shared_ptr<const synccore::drift::Series> kept_samples(const fs::path& path, std::size_t feature_frames) {
    auto fd = std::make_shared<file_io::Fd>(file_io::open_file(path, O_RDONLY));
    struct stat st {};
    if (!*fd || ::fstat(fd->get(), &st) != 0 || st.st_size % 4 != 0) return nullptr;
    const auto samples = static_cast<std::size_t>(st.st_size / 4);
    if (synccore::features::frame_count(samples) != feature_frames) return nullptr;
    return std::make_shared<const synccore::drift::Series>(synccore::drift::Series{
        static_cast<int64_t>(samples), [fd](int64_t from, std::size_t count, float* out) {
            if (file_io::read_at(fd->get(), static_cast<uint64_t>(from) * 4, out, count * 4) != 0) return false;
            if constexpr (std::endian::native == std::endian::big)
                for (std::size_t i = 0; i < count; ++i)
                    out[i] = std::bit_cast<float>(std::byteswap(std::bit_cast<uint32_t>(out[i])));
            return true;
        }});
}

}  // namespace quillet::jobs
