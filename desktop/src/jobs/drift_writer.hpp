// The sync's writing of drift-corrected files: every drifting clip that needs it gets its sound
// resampled into the project's temporary folder, under a name that follows from its content, as
// tasks of the job's workers. Rates are Hz, drift parts per million; a file that cannot be written
// is stored with its reason and told to the user ("drift_not_written").
#pragma once

#include "jobs/side_by_side.hpp"
#include "quillet/database/db.hpp"
#include "quillet/held_folder.hpp"
#include "quillet/jobs/drift_plan.hpp"
#include "quillet/jobs/job.hpp"
#include "quillet/jobs/virtual_tracks.hpp"

#include <media/edit.hpp>
#include <media/tool_set.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillet::jobs {

// The drift message's ppm: a whole number with its sign ("+12", "-3", "+0").
std::string signed_whole_ppm(float ppm);

// What the drift step stores of every drifting clip (its device's drift, its corrected file or
// why it has none), and the files this run made, reached through the held temporary folder
// (removed when the run is not stored).
struct DriftFiles {
    std::vector<db::ClipDrift> drifts;
    std::vector<std::filesystem::path> made;
};

// Writes the corrected sound of every drifting clip that needs it (under a name that follows
// from its content, so a file an earlier run wrote for the same correction is kept) as tasks of
// the job's workers: each source opened (compressed sound decoded), then every part of it. A clip
// whose file cannot be written keeps its own sound, placed by its middle, with the reason stored;
// the user is told. Everything handed in outlives the writer.
class DriftWriter {
  public:
    DriftWriter(JobContext& ctx, const std::vector<ClipRow>& clips, const std::vector<TrackRow>& tracks,
                const VirtualTracks& vt, const std::vector<synccore::ClipInput>& inputs,
                const std::vector<DriftCorrection>& corrections, const file_io::HeldFolder& temp, media::Tools tools,
                const std::vector<db::CorrectedFile>& recorded);

    // Adds the opening of every file to write; each opened file adds its parts, to run first.
    void schedule(TaskPool& pool);

    // After the pool ran: the files moved into place, and what to store of every drifting clip.
    DriftFiles finish();

  private:
    static double factor(const DriftCorrection& fix) { return 1.0 + static_cast<double>(fix.ppm) * 1e-6; }
    uint32_t rate(const DriftCorrection& fix) const {
        return static_cast<uint32_t>(clips_[fix.clip].sample_rate.value_or(48000));
    }
    void open(size_t i);
    void write_part(size_t i, size_t p);
    void report_locked();

    JobContext& ctx_;
    const file_io::HeldFolder& temp_;  // every file written, renamed and removed through it
    const std::vector<ClipRow>& clips_;
    const std::vector<TrackRow>& tracks_;
    const VirtualTracks& vt_;
    const std::vector<synccore::ClipInput>& inputs_;
    const std::vector<DriftCorrection>& corrections_;
    const media::Tools tools_;
    // Per correction; each task writes only its own entries.
    std::vector<std::optional<std::filesystem::path>> file_;  // the corrected file, once in place
    std::vector<std::optional<media::MediaError>> failure_;   // a part's failure under failure_mutex_
    std::vector<std::filesystem::path> target_, partial_;     // reached through temp_
    std::vector<std::optional<db::WrittenFile>> written_;     // the corrected file as written or verified
    std::vector<std::optional<media::DriftResample>> job_;
    std::vector<std::atomic<bool>> failed_;
    std::vector<size_t> to_write_;
    std::mutex progress_mutex_;
    size_t started_ = 0;  // guarded by progress_mutex_
    // Per correction, guarded by progress_mutex_: its parts (0 until opened) and those written.
    std::vector<size_t> parts_, parts_written_;
    nlohmann::json shown_vars_;                            // guarded by progress_mutex_
    std::chrono::steady_clock::time_point last_report_{};  // guarded by progress_mutex_
    std::mutex failure_mutex_;
};

// Removes files this run made that no stored run will refer to.
void remove_files(const std::vector<std::filesystem::path>& made);

// Removes the previous run's corrected files that the stored run no longer refers to, in any
// folder made for this project (the temporary folder may have moved since) and not reached
// through a link put in its place.
void remove_superseded_drift_files(const std::vector<ClipRow>& clips, const std::vector<db::ClipDrift>& drifts,
                                   const file_io::HeldFolder& temp);

}  // namespace quillet::jobs
