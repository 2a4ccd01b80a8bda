// A clip's drift-corrected sound as the sync writes it: a 24-bit WAV in the project's temporary
// folder, flushed to the disk before it takes its name, and recorded with its size and
// modification time. A later sync keeps it, and an export copies or reads it, only while it is
// whole (its header's lengths agree with its size) and still the file written (the recorded size
// and time hold): a file cut short by a crash, half copied, overwritten or deleted since is never
// shipped as the corrected sound: an export makes such a file again before it refers to it, or
// ships the clip uncorrected for that export alone. Why a file could not be made is told to the
// user in words of the page's catalogue, never with the names of the program's own files. Rates
// are Hz; errors are media errors.
#pragma once

#include "quillet/database/db.hpp"
#include "quillet/held_folder.hpp"
#include "quillet/jobs/job.hpp"

#include <media/tool_set.hpp>
#include <media/types.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::jobs {

// The file's size and modification time now; none when it cannot be read.
std::optional<db::WrittenFile> written_now(const std::filesystem::path& path);

// Why the corrected file at `path` cannot be used: "missing", "cut short or not a whole WAV file"
// or "changed since it was written"; none when it is whole and, when recorded is given, of the
// recorded size and time (a file recorded without its time is judged by its header alone).
std::optional<std::string> corrected_file_fault(const std::filesystem::path& path,
                                                const std::optional<db::WrittenFile>& recorded);

// Told after each part of a corrected file is written: the parts written so far and all of them.
using PartsWritten = std::function<void(std::size_t written, std::size_t parts)>;

// Writes the corrected sound of `source` (resampled by factor, at rate_hz) to `target`: under a
// partial name beside it, flushed to the disk, then renamed over it; gives the file as written.
// Stops between parts once `cancel` is set, and a compressed source's decoding stops with the
// calling thread's cancel scope: none then. A failure or a stop leaves neither the partial file
// nor a new target.
media::Result<std::optional<db::WrittenFile>> write_corrected_file(
    const media::Tools& tools, const std::filesystem::path& source, uint32_t rate_hz, double factor,
    const std::filesystem::path& target, const std::atomic<bool>* cancel, const PartsWritten& written = {});

// Why a corrected file could not be made, as the user reads it: a message key of the page's
// catalogue with its values, and its English text, which the page also knows (for reasons kept
// as text and for the log).
struct CorrectionFailure {
    std::string key;
    std::map<std::string, std::string> vars;
    std::string text;
};

// "the temporary folder cannot be written: {folder}", the folder named as the user chose it
// (without the project's own folder in it).
CorrectionFailure temp_not_writable(const std::filesystem::path& folder);

// The cause of `error`, a failure to make the corrected file of `source` in `folder` (a project's
// temporary folder): the recording offline, FFmpeg missing, the folder's disk full, the folder not
// writable, or else the recording unreadable. The folder is named as the user chose it, without
// the project's own folder in it.
CorrectionFailure correction_failure(const std::filesystem::path& source, const std::filesystem::path& folder,
                                     const media::MediaError& error);
// The same for a failure in a held folder, whose words name it by its reach path.
CorrectionFailure correction_failure(const std::filesystem::path& source, const file_io::HeldFolder& folder,
                                     const media::MediaError& error);

// The folder's part in a failure to write into `folder` (a project's temporary folder) that
// `said`: its disk full, or the folder not writable (the failure names a file in it, or the folder
// cannot be written now); none when the folder is not at fault. Named as correction_failure names
// it.
std::optional<CorrectionFailure> temp_folder_failure(const std::filesystem::path& folder, std::string_view said);

// The name of a corrected file's partial copy while it is written: "{name}.part{pid}-{n}.wav"
// beside it (a compressed source is decoded into a private folder named by that name followed by
// ".decoded.wav-XXXXXX"), which the next sync or export removes when a killed run left it.
std::filesystem::path corrected_partial_path(const std::filesystem::path& target);

// A drift-corrected recorder this export ships with its own sound instead, and why.
struct Uncorrected {
    std::string name;
    CorrectionFailure reason;
};

// What the check of the corrected recorders leaves this export: the clips it ships uncorrected,
// or that a cancel stopped it.
struct CorrectedSound {
    std::vector<Uncorrected> uncorrected;
    bool stopped = false;
};

// Every drift-corrected recorder's file is checked before anything refers to it: one that is
// gone, cut short or changed since the sync wrote it is made again from its source (the export
// waits for it and says so). Where that cannot be done, this export alone ships the clip with its
// own sound, placed by its middle, and says why: the project keeps the clip corrected, so that
// the next export or sync tries again, and an export that fails or is cancelled changes nothing.
// A file made again is recorded, as the project already refers to it.
std::expected<CorrectedSound, std::string> check_corrected_sound(JobContext& ctx, const media::Tools& tools,
                                                                 std::vector<ClipRow>& clips);

// The "media:warning" of the clips that went uncorrected: their names and the first one's
// reason, its key and values for the page; its English message is the note kept on the
// export's row.
nlohmann::ordered_json uncorrected_warning(const std::vector<Uncorrected>& uncorrected);

}  // namespace quillet::jobs
