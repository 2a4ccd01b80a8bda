// The export job: writes the synced project as an editor timeline (FCP7 XML, FCPXML) or as media
// files (trimmed 24-bit WAV, videos carrying the recorder's sound) and records the export.
// Times are seconds on the common timeline, rates fractions (num, den), drift parts per million.
// Errors are display texts ("Unknown export format: vegas", an I/O or media error text).
//
// Drift: a recorder clip whose sound was drift-corrected is referenced through its corrected
// file, which starts with the original and runs on the common clock; a timeline export copies
// that file beside the timeline ("{recorder stem}_drift.wav") and references the copy. Media exports read the
// recorder at the camera's clock: a camera whose own drift was measured gets the recorder
// sound resampled by that drift, so picture and sound stay together over the whole clip.
#pragma once

#include "quillet/database/rows.hpp"
#include "quillet/jobs/job.hpp"
#include "quillet/records.hpp"

#include <media/tool_set.hpp>
#include <media/types.hpp>
#include <nle_xml/timeline.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet::jobs {

// The formats the job writes: FCP7 XML for Premiere Pro and for DaVinci Resolve, FCPXML, synced
// WAV files, videos carrying the recorder's sound.
enum class ExportFormat { Premiere, Fcpx, Resolve, AudioFiles, VideoFiles };
// The format named "premiere", "fcpx", "resolve", "audio_files" or "video_files"; none for any
// other name.
std::optional<ExportFormat> export_format(std::string_view name);
// True for a name export_format knows.
bool is_export_format(std::string_view name);

// Longest base name and media output stem, bytes; longer ones are cut on a UTF-8 boundary.
inline constexpr std::size_t max_name_bytes = 200;

// File base name of a project: '"', * / : < > ? \ | and control characters become "_", white
// space (Unicode) and then "." trimmed from both ends, cut to max_name_bytes; "project" when empty.
std::string export_base_name(std::string_view project_name);

// The most frequent (fps_num, fps_den) among video clips, 30000/1001 without any.
std::pair<uint32_t, uint32_t> timeline_rate(const std::vector<ClipRow>& clips);
// 1920x1080 when some video clip has a size and every sized one fits it (either orientation),
// else 3840x2160.
std::pair<uint32_t, uint32_t> picture_size(const std::vector<ClipRow>& clips);
// First start of the unplaced-clip cursor: 2 s after the end of the placed material (at least 0).
double unplaced_start_s(const std::vector<ClipRow>& clips);
// The clip as the writers take it, placed at start_s; a drift-corrected audio clip whose
// corrected file exists refers to that file, with its length on the common clock.
nle_xml::Clip timeline_clip(const ClipRow& row, double start_s);
// Clips sorted by start (stable) and packed into lanes: a clip joins the first lane whose last
// clip ends at or before its start + 0.0005 s.
std::vector<std::vector<nle_xml::Clip>> lanes(std::vector<nle_xml::Clip> clips);
// Moves every clip so the timeline starts at 0 or later and every empty stretch longer than
// 5 s between clips shrinks to 5 s; a lead-in from 0 stays.
void compact_gaps(std::vector<nle_xml::Track>& tracks);

// Position of a clip in a timeline: (track index, clip index).
using ClipAt = std::pair<std::size_t, std::size_t>;

// The timeline of a project with what the media exports need besides it.
struct BuiltTimeline {
    nle_xml::Timeline timeline;
    std::vector<bool> audio_lane;            // per timeline track: its project track holds audio
    std::map<std::string, ClipAt> recorder;  // video clip id -> its chosen recorder clip
};

// Sets audio_path (and recorder) of every video clip to the recorder it overlaps (strictly) in
// the audio lane of lowest index; a clip that only touches a recorder gets none.
void choose_recorders(BuiltTimeline& built);

// The timeline formats' placement: a timeline plays a drifting camera's video at its own rate
// beside sound on the common clock, so a video clip whose drift was corrected is placed where its
// sound lines up best over its whole length, its middle, rather than at its start (which would
// leave its end off by the whole drift over the clip). Media exports resample to the camera's
// clock instead and keep the start.
BuiltTimeline middle_aligned(BuiltTimeline built, const std::vector<ClipRow>& clips);

// Rate, picture size, lanes per track ("{name} ·{k}" from the second lane on), unplaced clips
// after the placed material, gap compaction, recorder choice.
BuiltTimeline build_timeline(const ProjectRow& project, const std::vector<TrackRow>& tracks,
                             const std::vector<ClipRow>& clips);

// How a video's synced sound is read from its recorder: output second t (the video's own
// clock) faces source second start_s + t x speed.
struct SyncedSound {
    std::filesystem::path source;  // the recorder file (corrected or original)
    double start_s = 0;            // negative: the recorder starts -start_s / speed s late
    double speed = 1;              // source seconds per output second (drift of both clocks)
    double duration_s = 0;         // output length: the video's
};

// Writes the synced sound as a 24-bit WAV at `output`: leading digital silence while the
// recorder has not started, then the recorder (resampled when speed is not 1). `scratch` is
// a free path for an intermediate file, removed afterwards. A failure removes the output.
media::Result<void> write_synced_wav(const media::Tools& tools, const SyncedSound& sound,
                                     const std::filesystem::path& output, const std::filesystem::path& scratch);

// Every file of an export, and the scratch sound its tools need, is first written in a folder of
// the export's own inside its destination folder, "{partial_prefix}{export id}-XXXXXX" (mode
// 0700, a random end), and its file takes its final name only when whole, never replacing
// anything; final names are always fresh, so an earlier export's files are never written again.
// The destination folder is opened once, never through a link at its last part, and every file is
// named, checked and removed through it; what the export makes there is recorded on its row as it
// is made.
inline constexpr std::string_view partial_prefix = ".quillet-";

// What exports of an earlier run that never ended left (the program was killed): in each one's
// folder, while it is still the folder it wrote into, the files it named and its own folder with
// the files of its own names in it, each only while it is still the file it made; then every such
// row failed with "err.interrupted". Fails with the database's error text.
std::expected<void, std::string> recover_exports(AppState& state);

// The export body: builds the timeline, writes the format into the output folder (absolute, or
// the exports folder; a link there is refused), records the row (id export_id) and reports
// progress. Media exports read each clip's file as the sync read it: one that changed since (not
// the size and time recorded, a link or anything but a regular file at its name now) fails the
// export, naming it. An export stopped by a cancel fails its row with "err.cancelled", removes
// what it wrote and returns Outcome::Stopped; a cancel after its last step (the files in place,
// about to be recorded) is refused as too late. A folder moved or replaced during the export fails
// it, what it wrote removed.
BodyResult run_export(JobContext& ctx, std::string_view export_id, std::string_view format,
                      const ExportOptions& options);

// Starts the export on a job thread under the runner rule; an unknown format fails the job
// before any row is written; every later error is recorded on the export row.
void run_export_job(JobThreads& threads, JobContext ctx, std::string format, ExportOptions options);

}  // namespace quillet::jobs
