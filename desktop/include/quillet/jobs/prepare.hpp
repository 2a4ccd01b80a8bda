// The prepare job: analyses the audio of every clip of a project that has audio but no analysis
// yet (analysis cache or 8 kHz mono extraction, envelope features, waveform peaks), writes the
// per-clip files and records them. Clips are worked on by several threads, with a limit per
// storage volume and a budget of samples held at once. Durations are seconds, budgets samples,
// rates Hz; errors are display texts.
#pragma once

#include "quillet/database/rows.hpp"
#include "quillet/jobs/cache.hpp"
#include "quillet/jobs/job.hpp"
#include "quillet/jobs/kept_samples.hpp"
#include "quillet/jobs/prepare_scheduler.hpp"

#include "media/tool_set.hpp"
#include "media/types.hpp"
#include "media/volume.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillet::jobs {

// Samples of 8 kHz audio held at once by the clips in flight: 1 GiB of 32-bit floats, about
// 9.3 hours. A clip above it alone still runs, but never beside another.
inline constexpr uint64_t prepare_memory_budget_samples = (uint64_t{1} << 30) / sizeof(float);

// Samples of 8 kHz audio per part of a long file's analysis (two minutes); a file shorter than
// two parts is analysed in one piece.
inline constexpr uint64_t analysis_part_samples = 120 * 8000;

// Analysing one file: 8 kHz mono samples turned into features, rms and peaks, the samples also
// handed to the keeper when one is given. The job's analyser is analyse_file; tests put a stub in
// its place.
using FileAnalyser = std::function<media::Result<ClipAnalysis>(const media::Tools&, const std::filesystem::path&,
                                                               const PartRunner&, SampleKeeper* keep)>;
// A long file of stored PCM is extracted in parts of part_samples, and the envelope's per-frame
// stage of any long file runs in parts, through `parts`; a compressed file is analysed as it is
// decoded (StreamedAnalysis). The result is bit-identical to the one-piece analysis whatever the
// parts and the threads.
media::Result<ClipAnalysis> analyse_file(const media::Tools& tools, const std::filesystem::path& path,
                                         const PartRunner& parts = run_parts_here,
                                         uint64_t part_samples = analysis_part_samples, SampleKeeper* keep = nullptr);

// The longest stretch of a file's analysis that one thread works through, in samples at 8 kHz:
// a part when analyse_file takes a sound file of stored PCM in parts of part_samples, else the
// whole file (expected_samples, from its recorded duration). Reads a sound file's header; a
// movie is taken whole unread (its index can be large, and its PCM is placed as a whole anyway).
uint64_t longest_piece_samples(const std::filesystem::path& path, uint64_t expected_samples,
                               uint64_t part_samples = analysis_part_samples);

// The whole-series analysis of 8 kHz mono samples, its per-frame stage in parts of part_samples
// through `parts`.
ClipAnalysis analyse_samples(const std::vector<float>& samples, const PartRunner& parts = run_parts_here,
                             uint64_t part_samples = analysis_part_samples);

// The analysis of 8 kHz mono samples that come block by block, in order: each frame and peak
// chunk is analysed once its samples are in, a batch of flush_samples at a time on a thread of
// its own while the caller makes the next, and the samples no later one needs are dropped, so
// memory follows flush_samples rather than the series. The result is analyse_samples' on the
// whole series, bit for bit (every frame and chunk sees the same samples).
class StreamedAnalysis {
  public:
    StreamedAnalysis();
    // flush_samples: samples held before a batch is analysed (tests make it small).
    explicit StreamedAnalysis(size_t flush_samples) : StreamedAnalysis() { flush_samples_ = flush_samples; }
    StreamedAnalysis(const StreamedAnalysis&) = delete;
    StreamedAnalysis& operator=(const StreamedAnalysis&) = delete;
    void push(std::span<const float> block);
    // Call once, after the last block.
    ClipAnalysis finish();

  private:
    // Hands every frame and chunk whose samples are in (the last short chunk too when `last`)
    // to the analysis, after the batch before has ended; keeps the samples from the first frame
    // or chunk still to come.
    void analyse(bool last);

    const AnalysisParams params_;
    const size_t chunk_;  // samples per peak pair
    size_t flush_samples_ = size_t{1} << 18;
    ClipAnalysis a_;             // written by the running batch
    std::vector<float> batch_;   // the samples of the batch analysed last; replaced once it ended
    std::future<void> running_;  // the batch being analysed (declared last: ends first)
    std::vector<float> held_;    // samples [first_, first_ + held_.size())
    uint64_t first_ = 0;         // a multiple of the hop
    uint64_t next_frame_ = 0;    // first frame not handed to the analysis
    uint64_t next_chunk_ = 0;    // first sample of the first peak chunk not handed to the analysis
};

// What the job may be given instead of the system's: the processor count, the storage kind of
// a volume, the analyser and the length of its longest piece, the memory budget and a cap on the
// workers (for measurements).
struct PrepareOptions {
    unsigned cores = 0;        // 0: the system's count
    unsigned max_workers = 0;  // 0: as many as the plan gives
    std::function<media::volume::DiskKind(std::string_view)> disk_kind = media::volume::disk_kind_cached;
    StorageKeyFn storage_key = [](const std::filesystem::path& p) { return media::volume::storage_key(p); };
    FileAnalyser analyse = [](const media::Tools& t, const std::filesystem::path& p, const PartRunner& r,
                              SampleKeeper* keep) { return analyse_file(t, p, r, analysis_part_samples, keep); };
    std::function<uint64_t(const std::filesystem::path&, uint64_t expected_samples)> longest_piece =
        [](const std::filesystem::path& p, uint64_t expected) { return longest_piece_samples(p, expected); };
    uint64_t memory_budget_samples = prepare_memory_budget_samples;
};

// What a clip's file was when it was last looked at, to tell when it changed: its size, its
// modification and status-change times, its inode (all from one stat) and, once known, a
// fingerprint of its content (cache::source_key). Stored as the size and the text
// "{mtime ns}/{inode}/{ctime ns}/{fingerprint}"; earlier versions stored "{mtime ns}/{inode}".
struct FileStamp {
    int64_t size = 0;
    int64_t mtime_ns = 0;
    uint64_t inode = 0;
    std::optional<int64_t> ctime_ns;  // absent in a stamp of an earlier version
    std::string fingerprint;          // empty until known

    std::string text() const;
    // The stamp stored as size and text; none for a text of no known form.
    static std::optional<FileStamp> parse(int64_t size, std::string_view text);
    // Whether the file's metadata is the same (the status-change time only when both have one).
    bool same_file_as(const FileStamp& other) const;
};

// The file as one stat sees it now (no fingerprint); none when it cannot be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// Looks at every clip file of the project against its stamp. A file whose metadata changed is
// fingerprinted; when its content changed (or is not known), the file is probed again and the
// clip's duration and every probed fact follow it, and its recorded analysis is forgotten so
// that the next prepare makes it again. Also forgets analyses whose files are gone or not as
// recorded (analysis_files_whole), and records the files not recorded yet. An analysis recorded
// without checksums (by an earlier version) gets them once the analysis cache's entry of the
// clip's content proves its files, else it is forgotten and made again once. A file that cannot
// be read now keeps everything. Gives how many analyses were forgotten.
std::expected<size_t, std::string> forget_lost_analyses(AppState& state, std::string_view project_id);
// After forget_lost_analyses: whether some clip of the project with sound lacks its analysis.
std::expected<bool, std::string> analysis_pending(AppState& state, std::string_view project_id);

// The job's body (kind "prepare"). Clips whose files cannot be read stay pending and are named
// in one "media:warning" (code "unreadable_files", vars {n, names}). Clips analysed whose files
// or rows could not be saved (a full disk) stay pending too: one "media:warning" (code
// "analysis_not_written", vars {n, reason}: the first failure's text, "No space left on device:
// {folder}" for a full disk and "the temporary folder cannot be written: {folder}" for a folder
// that takes no file, the folder as the user chose it) and the job's last progress
// "prog.analysisNotWritten" {n, reason, total} say so; `not_written`, when given, receives that
// reason.
BodyResult run_prepare(JobContext& ctx);
BodyResult run_prepare(JobContext& ctx, const PrepareOptions& options,
                       std::optional<std::string>* not_written = nullptr);

// The error of a sync that would have to treat clips with sound as silent because their
// analysis cannot be made (files unreadable, FFmpeg missing).
inline constexpr std::string_view err_not_analyzed = "err.not_analyzed";

// Run by the sync job first: removes what killed analyses left, then analyses the project's
// clips that lack their analysis (progress phase "prepare" under the sync's kind). Fails when
// some still lack it: with the reason their files could not be saved ("No space left on device:
// {folder}"), else with err_not_analyzed.
BodyResult analyse_before_sync(JobContext& ctx);

// Starts the body on a job thread under the runner rule.
void run_prepare_job(JobThreads& threads, JobContext ctx);

}  // namespace quillet::jobs
