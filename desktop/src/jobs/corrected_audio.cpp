#include "quillet/jobs/corrected_audio.hpp"

#include "quillet/file_io.hpp"
#include "quillet/jobs/drift_placement.hpp"
#include "quillet/path_text.hpp"
#include "quillet/state/paths.hpp"

#include <media/edit.hpp>
#include <media/tools.hpp>
#include <media/wav.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace quillet::jobs {

namespace fs = std::filesystem;

namespace {

// A remake is told as part of the export that needs it.
constexpr std::string_view remake_phase = "export";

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
    // The decoding of a compressed source stops with the same flag.
    const media::tools::CancelScope scope(cancel != nullptr ? cancel : media::tools::CancelScope::current());
    const auto stopped = [] { return media::tools::CancelScope::cancelled(); };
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

namespace {

// The temporary folder as the user chose it: the project's own folder in it, named by the
// project's id, is the program's.
std::string chosen_folder_text(const fs::path& folder) {
    return path_text(is_row_id(path_text(folder.filename())) ? folder.parent_path() : folder);
}

}  // namespace

CorrectionFailure temp_not_writable(const fs::path& folder) {
    const std::string folder_text = chosen_folder_text(folder);
    return {"core.tempNotWritable",
            {{"folder", folder_text}},
            fmt::format("the temporary folder cannot be written: {}", folder_text)};
}

std::optional<CorrectionFailure> temp_folder_failure(const fs::path& folder, std::string_view said) {
    const std::string folder_text = chosen_folder_text(folder);
    if (said.starts_with(file_io::disk_full_text({})))
        return CorrectionFailure{"core.diskFull", {{"folder", folder_text}}, file_io::disk_full_text(folder_text)};
    const CorrectionFailure not_writable = temp_not_writable(folder);
    // The failures of the program's own files (partial, decoded copy, analysis files) name them:
    // the folder they are written in is what failed.
    if (said.starts_with(path_text(folder / ""))) return not_writable;
    // A program writing there (ffmpeg decoding) words its failure its own way: the folder is
    // asked. A folder that is gone, read-only or not ours to write fails whatever was said.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return not_writable;
    return std::nullopt;
}

namespace {

// correction_failure of an error that `said`.
CorrectionFailure failure_said(const fs::path& source, const fs::path& folder, const media::MediaError& error,
                               const std::string& said) {
    // A card or drive that is gone cannot even be looked up; one the user may not read is there.
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0 && errno != EACCES)
        return {"core.recordingOffline", {}, "the recording is offline"};
    if (error.is<media::MediaError::NeedsFfmpeg>())
        return {"core.needsFfmpeg", {}, "FFmpeg is needed to read the recording"};
    // A failure that names the recording is the recording's, wherever it lies.
    if (!said.starts_with(path_text(source) + ":"))
        if (auto folder_failure = temp_folder_failure(folder, said)) return *folder_failure;
    return {"core.recordingUnreadable", {}, "the recording could not be read"};
}

}  // namespace

CorrectionFailure correction_failure(const fs::path& source, const fs::path& folder, const media::MediaError& error) {
    return failure_said(source, folder, error, error.text());
}

CorrectionFailure correction_failure(const fs::path& source, const file_io::HeldFolder& folder,
                                     const media::MediaError& error) {
    return failure_said(source, folder.shown(), error, folder.shown_text(error.text()));
}

namespace {

// Where a corrected file is made again: in the folder where the sync made it (one made for this
// project), unless that folder is gone or a link has taken its place, then in the project's
// temporary folder as it is now; held, never reached through a link.
std::expected<file_io::HeldFolder, std::string> folder_to_remake_in(JobContext& ctx, const fs::path& recorded) {
    const fs::path folder = recorded.parent_path();
    if (folder.filename() == fs::path(ctx.project_id))
        if (auto held = hold_temp_folder(folder)) return held;
    return ctx.state->hold_temp_dir(ctx.project_id);
}

}  // namespace

// Every drift-corrected recorder's file is checked before anything refers to it: one that is
// gone, cut short or changed since the sync wrote it is made again from its source (the export
// waits for it and says so). Where that cannot be done, this export alone ships the clip with its
// own sound, placed by its middle, and says why: the project keeps the clip corrected, so that
// the next export or sync tries again, and an export that fails or is cancelled changes nothing.
// A file made again is recorded, as the project already refers to it.
std::expected<CorrectedSound, std::string> check_corrected_sound(JobContext& ctx, const media::Tools& tools,
                                                                 std::vector<ClipRow>& clips) {
    AppState& state = *ctx.state;
    auto recorded = db::corrected_files(state.db(), ctx.project_id);
    if (!recorded) return std::unexpected(recorded.error());
    std::vector<ClipRow*> faulty;
    for (auto& row : clips) {
        // A camera's corrected sound serves no export: its video plays at its own rate.
        if (row.kind == ClipKind::Video || !row.drift_corrected || !row.drift_audio_path) continue;
        const auto it = std::find_if(recorded->begin(), recorded->end(),
                                     [&](const db::CorrectedFile& f) { return f.clip_id == row.id; });
        const auto fault =
            corrected_file_fault(*row.drift_audio_path, it != recorded->end() ? it->written : std::nullopt);
        if (!fault) continue;
        spdlog::warn("export: corrected sound of {} {}: {}", row.file_path, *fault, *row.drift_audio_path);
        faulty.push_back(&row);
    }
    CorrectedSound checked;
    const double share = 0.1 / static_cast<double>(std::max<std::size_t>(faulty.size(), 1));
    for (std::size_t k = 0; k < faulty.size(); ++k) {
        ClipRow& row = *faulty[k];
        if (ctx.cancel_requested()) return CorrectedSound{{}, true};
        const nlohmann::json vars = {{"name", row.display_name}};
        ctx.progress(remake_phase, share * static_cast<double>(k), "prog.remakeCorrected", vars);
        // Each percent of the file written is told once: an hour of sound takes several seconds.
        int64_t told = 0;
        const PartsWritten written = [&](std::size_t done, std::size_t parts) {
            const auto percent = static_cast<int64_t>(done * 100 / parts);
            if (percent == told) return;
            told = percent;
            ctx.progress(remake_phase,
                         share * (static_cast<double>(k) + static_cast<double>(done) / static_cast<double>(parts)),
                         "prog.remakeCorrected", vars);
        };
        const double ppm = row.drift_ppm.value_or(0);
        std::optional<CorrectionFailure> reason;
        auto folder = folder_to_remake_in(ctx, *row.drift_audio_path);
        if (!folder) {
            reason = temp_not_writable(fs::path(*row.drift_audio_path).parent_path());
            spdlog::warn("export: {} goes uncorrected in this export: {}", row.file_path, folder.error());
        } else {
            const std::string name = path_text(fs::path(*row.drift_audio_path).filename());
            const auto rate = static_cast<uint32_t>(row.sample_rate.value_or(48000));
            auto made = write_corrected_file(tools, row.file_path, rate, 1.0 + ppm * 1e-6, folder->at(name),
                                             ctx.cancel.get(), written);
            if (made && *made) {
                if (auto r = db::set_corrected_file(state.db(), row.id, folder->shown_at(name), **made); !r)
                    return std::unexpected(r.error());
                row.drift_audio_path = path_text(folder->shown_at(name));
                continue;
            }
            // A remake stopped, or failed because the cancel ended the program decoding its source.
            if (made || ctx.cancel_requested()) return CorrectedSound{{}, true};
            reason = correction_failure(row.file_path, *folder, made.error());
            spdlog::warn("export: {} goes uncorrected in this export ({}): {}", row.file_path, reason->text,
                         folder->shown_text(made.error().text()));
        }
        // This export's rows alone: the clip as the timeline shows an uncorrected one.
        if (row.sync_offset_s) row.sync_offset_s = middle_placement(*row.sync_offset_s, row.duration_s, ppm);
        row.drift_corrected = false;
        row.drift_audio_path.reset();
        row.drift_error = reason->text;
        checked.uncorrected.push_back({row.display_name, std::move(*reason)});
    }
    // A cancel while the last file was made again stops the export before it writes anything.
    checked.stopped = !faulty.empty() && ctx.cancel_requested();
    return checked;
}

// The "media:warning" of the clips that went uncorrected: their names and the first one's
// reason, its key and values for the page; its English message is the note kept on the
// export's row.
nlohmann::ordered_json uncorrected_warning(const std::vector<Uncorrected>& uncorrected) {
    std::string names;
    for (const auto& u : uncorrected) names += (names.empty() ? "" : ", ") + u.name;
    const CorrectionFailure& why = uncorrected.front().reason;
    std::map<std::string, std::string> vars = why.vars;
    vars["names"] = names;
    vars["reason"] = why.key;
    nlohmann::ordered_json warning;
    warning["code"] = "export_uncorrected";
    warning["message"] =
        fmt::format("Exported without drift correction ({}), placed by the middle: {}", why.text, names);
    warning["vars"] = vars;
    return warning;
}

}  // namespace quillet::jobs
