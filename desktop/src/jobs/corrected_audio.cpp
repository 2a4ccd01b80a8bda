#include "quillet/jobs/corrected_audio.hpp"

#include "quillet/file_io.hpp"

#include <media/edit.hpp>
#include <media/wav.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <system_error>

namespace quillet::jobs {

namespace fs = std::filesystem;

namespace {

uint32_t le32(const unsigned char* b) {
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

uint64_t le64(const unsigned char* b) {
    return static_cast<uint64_t>(le32(b)) | static_cast<uint64_t>(le32(b + 4)) << 32;
}

// Whether the WAV's RIFF size and its data chunk's declared length both end exactly at the
// file's end (a data chunk of odd length is followed by one pad byte): a file cut short still
// declares its full length, and bytes appended after it are none of the sound.
bool whole_wav(const fs::path& path, uint64_t file_len) {
    const auto header = media::wav::header(path);
    if (!header || !*header) return false;
    const uint64_t data_at = (*header)->data_offset;
    const file_io::Fd fd = file_io::open_file(path, O_RDONLY);
    unsigned char head[40] = {};
    if (!fd || data_at < 8 || file_len < 12 || file_io::read_at(fd.get(), 0, head, 12) != 0) return false;
    unsigned char data_size[4];
    if (file_io::read_at(fd.get(), data_at - 4, data_size, 4) != 0) return false;
    uint64_t riff_len = le32(head + 4);
    uint64_t data_len = le32(data_size);
    if (std::memcmp(head, "RF64", 4) == 0) {
        // ds64 first: the RIFF and data sizes as 64-bit values.
        if (file_len < 40 || file_io::read_at(fd.get(), 12, head + 12, 28) != 0 || std::memcmp(head + 12, "ds64", 4))
            return false;
        riff_len = le64(head + 20);
        if (data_len == 0xFFFFFFFFu) data_len = le64(head + 28);
    } else if (std::memcmp(head, "RIFF", 4) != 0) {
        return false;
    }
    return riff_len + 8 == file_len && data_at + data_len + (data_len & 1) == file_len;
}

}  // namespace

std::optional<db::WrittenFile> written_now(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return db::WrittenFile{static_cast<int64_t>(st.st_size),
                           static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::optional<std::string> corrected_file_fault(const fs::path& path, const std::optional<db::WrittenFile>& recorded) {
    const auto now = written_now(path);
    if (!now) return std::string("missing");
    if (recorded && (now->size_bytes != recorded->size_bytes || now->modified_ns != recorded->modified_ns))
        return std::string("changed since it was written");
    if (!whole_wav(path, static_cast<uint64_t>(now->size_bytes)))
        return std::string("cut short or not a whole WAV file");
    return std::nullopt;
}

fs::path corrected_partial_path(const fs::path& target) {
    return fs::path(target).replace_extension(fmt::format(".part{}.wav", file_io::unique_suffix()));
}

media::Result<db::WrittenFile> write_corrected_file(const media::Tools& tools, const fs::path& source, uint32_t rate_hz,
                                                    double factor, const fs::path& target) {
    const fs::path partial = corrected_partial_path(target);
    RemoveOnExit unfinished;
    unfinished.add(partial);
    auto job = media::DriftResample::open(tools, source, rate_hz, partial, factor, partial.string() + ".decoded.wav");
    if (!job) return std::unexpected(job.error());
    for (std::size_t p = 0; p < job->parts(); ++p)
        if (auto r = job->write_part(p); !r) return std::unexpected(r.error());
    if (auto r = job->finish(); !r) return std::unexpected(r.error());
    // A crash after the rename must not leave a file of the right name whose bytes never reached
    // the disk.
    if (const int err = file_io::sync_file(partial))
        return std::unexpected(media::MediaError::write_failed(std::error_code(err, std::generic_category()), target));
    if (const int err = file_io::rename_over(partial, target))
        return std::unexpected(media::MediaError::write_failed(std::error_code(err, std::generic_category()), target));
    unfinished.keep();
    file_io::sync_folder(target.parent_path());
    const auto written = written_now(target);
    if (!written)
        return std::unexpected(media::MediaError::io(fmt::format("{} vanished once written", target.string())));
    return *written;
}

}  // namespace quillet::jobs
