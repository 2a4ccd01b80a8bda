#include "quillet/jobs/corrected_audio.hpp"

#include "quillet/file_io.hpp"
#include "quillet/path_text.hpp"
#include "quillet/state/paths.hpp"

#include <media/edit.hpp>
#include <media/wav.hpp>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quillet::jobs {

namespace fs = std::filesystem;

namespace {

// Whether the WAV ends exactly where its header says, by the RIFF size and by the data chunk's
// declared length (a data chunk of odd length is followed by one pad byte): a file cut short
// still declares its full length, and bytes appended after it are none of the sound.
bool whole_wav(const fs::path& path, uint64_t file_len) {
    const auto header = media::wav::header(path);
    if (!header || !*header) return false;
    const media::wav::WavHeader& h = **header;
    if (!h.declared_riff_len || !h.declared_data_len) return false;
    const uint64_t data_len = *h.declared_data_len;
    // Sizes from outside: a sum past the 64-bit range is no file's length.
    if (*h.declared_riff_len > file_len || data_len > file_len) return false;
    return *h.declared_riff_len + 8 == file_len && h.data_offset + data_len + (data_len & 1) == file_len;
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

media::Result<std::optional<db::WrittenFile>> write_corrected_file(const media::Tools& tools, const fs::path& source,
                                                                   uint32_t rate_hz, double factor,
                                                                   const fs::path& target,
                                                                   const std::atomic<bool>* cancel,
                                                                   const PartsWritten& written) {
    const auto stopped = [cancel] { return cancel != nullptr && cancel->load(); };
    const fs::path partial = corrected_partial_path(target);
    RemoveOnExit unfinished;
    unfinished.add(partial);
    auto job = media::DriftResample::open(tools, source, rate_hz, partial, factor, partial.string() + ".decoded.wav");
    // A decoding the cancel stopped fails; that is a stop, not a fault of the recording.
    if (stopped()) return std::nullopt;
    if (!job) return std::unexpected(job.error());
    const std::size_t parts = job->parts();
    for (std::size_t p = 0; p < parts; ++p) {
        // A part is a few seconds of sound, resampled in a few tens of milliseconds.
        if (stopped()) return std::nullopt;
        if (auto r = job->write_part(p); !r) return std::unexpected(r.error());
        if (written) written(p + 1, parts);
    }
    if (auto r = job->finish(); !r) return std::unexpected(r.error());
    // A crash after the rename must not leave a file of the right name whose bytes never reached
    // the disk.
    if (const int err = file_io::sync_file(partial))
        return std::unexpected(media::MediaError::write_failed(std::error_code(err, std::generic_category()), target));
    if (const int err = file_io::rename_over(partial, target))
        return std::unexpected(media::MediaError::write_failed(std::error_code(err, std::generic_category()), target));
    unfinished.keep();
    file_io::sync_folder(target.parent_path());
    const auto made = written_now(target);
    if (!made) return std::unexpected(media::MediaError::io(fmt::format("{} vanished once written", target.string())));
    return made;
}

std::optional<CorrectionFailure> temp_folder_failure(const fs::path& folder, std::string_view said) {
    // The temporary folder as the user chose it: the project's own folder in it, named by the
    // project's id, is the program's.
    const std::string folder_text = path_text(is_row_id(path_text(folder.filename())) ? folder.parent_path() : folder);
    if (said.starts_with(file_io::disk_full_text({})))
        return CorrectionFailure{"core.diskFull", {{"folder", folder_text}}, file_io::disk_full_text(folder_text)};
    const CorrectionFailure not_writable{"core.tempNotWritable",
                                         {{"folder", folder_text}},
                                         fmt::format("the temporary folder cannot be written: {}", folder_text)};
    // The failures of the program's own files (partial, decoded copy, analysis files) name them:
    // the folder they are written in is what failed.
    if (said.starts_with(path_text(folder / ""))) return not_writable;
    // A program writing there (ffmpeg decoding) words its failure its own way: the folder is
    // asked. A folder that is gone, read-only or not ours to write fails whatever was said.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return not_writable;
    return std::nullopt;
}

CorrectionFailure correction_failure(const fs::path& source, const fs::path& folder, const media::MediaError& error) {
    // A card or drive that is gone cannot even be looked up; one the user may not read is there.
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0 && errno != EACCES)
        return {"core.recordingOffline", {}, "the recording is offline"};
    if (error.is<media::MediaError::NeedsFfmpeg>())
        return {"core.needsFfmpeg", {}, "FFmpeg is needed to read the recording"};
    const std::string said = error.text();
    // A failure that names the recording is the recording's, wherever it lies.
    if (!said.starts_with(path_text(source) + ":"))
        if (auto folder_failure = temp_folder_failure(folder, said)) return *folder_failure;
    return {"core.recordingUnreadable", {}, "the recording could not be read"};
}

}  // namespace quillet::jobs
