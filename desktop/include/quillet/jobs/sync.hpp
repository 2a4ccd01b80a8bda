// The sync job: turns a project's analysed clips into engine input, runs the engine, writes the
// report, corrects drift when asked and stores the result in one transaction. Recording times
// are seconds since the UNIX epoch (64-bit), offsets seconds, drift parts per million.
#pragma once

#include "quillet/database/rows.hpp"
#include "quillet/jobs/job.hpp"

#include "media/tool_set.hpp"
#include "synccore/drift.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::jobs {

// The job's body (kind "sync").
BodyResult run_sync(JobContext& ctx, bool drift_correction);

// Starts the body on a job thread under the runner rule.
void run_sync_job(JobThreads& threads, JobContext ctx, bool drift_correction);

// The split of a run's clips into virtual tracks: one recorder per (stem, track, lane).
struct VirtualTracks {
    std::vector<uint32_t> clip_track;   // virtual track of every clip, clip order
    std::vector<size_t> project_track;  // position in the project's track list, per virtual track
};
VirtualTracks virtual_tracks(const std::vector<ClipRow>& clips, const std::vector<TrackRow>& tracks);

// The correlation progress throttle: one report per 120 ms, plus the final one. The clock is
// injectable so that tests need no sleeps.
struct CompareProgress {
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Report = std::function<void(double fraction, nlohmann::json vars)>;
    Report report;
    Clock now = [] { return std::chrono::steady_clock::now(); };
    std::chrono::steady_clock::time_point last{};  // last report, or the start of the run
};
// The engine's progress callback: reports "prog.compare" {done, total} unless done < total and
// at most 120 whole milliseconds passed since the last report.
void compare_progress(CompareProgress& p, uint64_t done, uint64_t total);

// The drift message's ppm: a whole number with its sign ("+12", "-3", "+0").
std::string signed_whole_ppm(float ppm);

// The 8 kHz mono samples of a clip for the drift plan, bit for bit the analysis's, read piece by
// piece: stored PCM where it lies, else the samples the analysis kept (`kept`, when they were
// decoded from the file's current content and are those of feature_frames frames), else the
// file decoded once into `kept` for later syncs. Null when the sound cannot be read.
std::shared_ptr<const synccore::drift::Series> clip_series(const media::Tools& tools, const std::filesystem::path& path,
                                                           const std::filesystem::path& kept, size_t feature_frames);

}  // namespace quillet::jobs
