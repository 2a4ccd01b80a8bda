#include "quillet/jobs/sync.hpp"

#include "jobs/drift_writer.hpp"
#include "jobs/side_by_side.hpp"
#include "quillet/database/db.hpp"
#include "quillet/iso_time.hpp"
#include "quillet/jobs/analysis_files.hpp"
#include "quillet/jobs/clip_sounds.hpp"
#include "quillet/jobs/drift_placement.hpp"
#include "quillet/jobs/drift_plan.hpp"
#include "quillet/jobs/duplicates.hpp"
#include "quillet/jobs/leftovers.hpp"
#include "quillet/jobs/match_consensus.hpp"
#include "quillet/jobs/prepare.hpp"
#include "quillet/jobs/sync_report.hpp"
#include "quillet/jobs/sync_warnings.hpp"
#include "quillet/jobs/take_check.hpp"
#include "quillet/jobs/virtual_tracks.hpp"
#include "quillet/path_text.hpp"
#include "quillet/recording_time.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <media/probe.hpp>
#include <synccore/events.hpp>
#include <synccore/pairs.hpp>
#include <synccore/sync.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

namespace quillet::jobs {

namespace fs = std::filesystem;

void compare_progress(CompareProgress& p, uint64_t done, uint64_t total) {
    const auto now = p.now();
    if (done != total && std::chrono::duration_cast<std::chrono::milliseconds>(now - p.last).count() <= 120) return;
    const double fraction = static_cast<double>(done) / static_cast<double>(std::max<uint64_t>(total, 1));
    if (p.report) p.report(fraction, nlohmann::json{{"done", done}, {"total", total}});
    p.last = now;
}

namespace {

// Most threads of the drift step: fits, decoding and resampling parts.
constexpr size_t max_drift_workers = 16;

// Runs items on up to `workers` threads of the job; once a cancel is seen the rest are skipped.
PartRunner job_runner(const JobContext& ctx, size_t workers) {
    return [&ctx, workers](size_t count, const std::function<void(size_t)>& item) {
        run_side_by_side(count, workers, [&](size_t i) {
            if (!ctx.cancel_requested()) item(i);
        });
    };
}

// Recording times of the clips that have none yet: stated by the file, found in its name, or
// guessed from its modification time; each is stored as it is found.
std::expected<void, std::string> fill_recorded_at(DbAccess db, std::vector<ClipRow>& clips) {
    for (auto& clip : clips) {
        if (clip.recorded_at) continue;
        std::optional<std::string> creation;
        if (const auto probe = media::probe_native(clip.file_path)) creation = probe->creation_time;
        const auto guess = recorded_at_of(clip.file_path, creation, clip.duration_s);
        if (!guess) continue;
        if (auto r = db::set_recorded_at(db, clip.id, *guess); !r) return std::unexpected(r.error());
        clip.recorded_at = guess;
    }
    return {};
}

// Analysis files are read where the prepare job recorded them: the temporary folder may have
// moved since.
std::expected<FeaturesAt, std::string> recorded_features(DbAccess db, std::string_view project_id) {
    auto recorded = db::analysis_records(db, project_id);
    if (!recorded) return std::unexpected(recorded.error());
    FeaturesAt features_at;
    for (auto& record : *recorded) features_at.try_emplace(record.clip_id, std::move(record));
    return features_at;
}

// The engine's input of every clip: recording time, folder, analysis and virtual track. A clip
// whose analysis files are gone loses its analysis record and fails the run.
std::expected<std::vector<synccore::ClipInput>, std::string> engine_inputs(DbAccess db,
                                                                           const std::vector<ClipRow>& clips,
                                                                           const VirtualTracks& vt,
                                                                           const FeaturesAt& features_at) {
    std::map<std::string, uint32_t> folders;  // parent folder -> number in first-appearance order
    std::vector<synccore::ClipInput> inputs;
    std::vector<std::string> missing;
    for (size_t i = 0; i < clips.size(); ++i) {
        const auto& clip = clips[i];
        synccore::ClipInput in;
        if (clip.recorded_at) in.recorded_s = parse_iso(*clip.recorded_at);
        const std::string folder = path_text(fs::path(clip.file_path).parent_path());
        in.folder = folders.try_emplace(folder, static_cast<uint32_t>(folders.size())).first->second;
        in.id = clip.id;
        if (const auto at = features_at.find(clip.id); at != features_at.end()) {
            // Read at the length the analysis recorded, whatever length the clip states.
            if (auto series = read_analysis_series(at->second)) {
                in.features = std::move(series->features);
                in.rms = std::move(series->rms);
            } else {
                missing.push_back(clip.display_name);
                spdlog::warn("analysis files missing or damaged for {}: {}", clip.file_path,
                             path_text(at->second.features_path));
                if (auto r = db::delete_analysis_files(db, clip.id); !r) return std::unexpected(r.error());
            }
        }
        in.track = vt.clip_track[i];
        in.order_key = static_cast<uint32_t>(i);
        if (const auto phase = synccore::events::from_path(clip.file_path); phase != 0) in.phase = phase;
        inputs.push_back(std::move(in));
    }
    // Syncing such clips as silent would store them as no_audio without a word.
    if (!missing.empty()) {
        std::string names;
        for (size_t i = 0; i < missing.size() && i < 5; ++i) names += (i ? ", " : "") + missing[i];
        if (missing.size() > 5) names += ", ...";
        return std::unexpected(
            fmt::format("The analysis files of {} clip(s) are missing ({}); prepare the project again before syncing.",
                        missing.size(), names));
    }
    return inputs;
}

// The engine's run over the inputs, its progress throttled onto the job's.
synccore::SyncResult run_engine(JobContext& ctx, const std::vector<synccore::ClipInput>& inputs,
                                bool drift_correction) {
    synccore::SyncOptions options;
    options.drift_correction = drift_correction;
    options.split_lanes = true;
    static const synccore::CancelFlag never{false};
    const synccore::CancelFlag& cancel = ctx.cancel ? *ctx.cancel : never;
    CompareProgress throttle;
    throttle.report = [&ctx](double fraction, nlohmann::json vars) {
        ctx.progress("sync", fraction, "prog.compare", std::move(vars));
    };
    throttle.last = throttle.now();
    return synccore::sync(inputs, options, cancel,
                          [&throttle](uint64_t done, uint64_t total) { compare_progress(throttle, done, total); });
}

db::SyncRunRecord run_record(const JobContext& ctx, const std::string& run_id, const synccore::SyncResult& result,
                             bool drift_correction, const std::vector<std::string>& duplicate_ids,
                             const std::vector<db::ClipDrift>& drifts) {
    db::SyncRunRecord run;
    run.run_id = run_id;
    run.project_id = ctx.project_id;
    run.job_id = ctx.job_id;
    run.drift_correction = drift_correction;
    run.clips = result.clips;
    run.pairs = result.pairs;
    run.groups_found = result.groups;
    if (drift_correction) run.drifts = result.drift;
    run.started = ctx.started;
    run.failed_clip_ids = duplicate_ids;
    run.write_drift = true;
    run.clip_drifts = drifts;
    return run;
}

// What one run carries from step to step. Steps keep references into it: it never moves.
struct SyncRun {
    file_io::HeldFolder temp;  // the project's temporary folder, written through, never by its path
    std::vector<TrackRow> tracks;
    std::vector<ClipRow> all_clips;          // every clip of the project, copies included
    std::vector<std::string> duplicate_ids;  // the copies, left out of the run
    std::vector<ClipRow> clips;              // the clips synced, in run order
    FeaturesAt features_at;
    VirtualTracks vt;
    std::vector<synccore::ClipInput> inputs;
    synccore::SyncResult result;
    std::vector<DeviceLink> links;
    std::vector<BrokenTake> broken;
    std::vector<bool> split;  // per run clip: its matches disagree on where it lies
    DriftPlan plan;
    std::unique_ptr<ClipSounds> sounds;
    size_t workers = 1;
};

// Emits warnings for the page, each in the log too.
void emit_warnings(const JobContext& ctx, const std::vector<nlohmann::ordered_json>& warnings) {
    for (const auto& w : warnings) {
        spdlog::warn("sync: {}", w["message"].get<std::string>());
        if (ctx.events) ctx.events->emit(media_warning_event, w);
    }
}

// Reads the project and analyses what is missing, then builds the engine's inputs: copies of
// other clips are left out, and clips with sound but no analysis yet (they came with an import
// beside this sync) stay unsynced for the next run rather than being stored as silent.
BodyResult load(JobContext& ctx, SyncRun& run) {
    auto db = ctx.state->db();
    auto tracks = db::tracks(db, ctx.project_id);
    if (!tracks) return std::unexpected(tracks.error());
    run.tracks = std::move(*tracks);
    if (run.tracks.size() < 2) return std::unexpected(std::string("err.need_two_tracks"));
    // A sync killed before it stored its run left corrected files nothing refers to.
    if (auto r = remove_unreferenced_drift_files(*ctx.state, ctx.project_id); !r) return std::unexpected(r.error());
    // A clip without its analysis would be synced as silent and stored as no_audio.
    if (auto ready = analyse_before_sync(ctx); !ready || *ready == Outcome::Stopped) return ready;
    auto all_clips = db::clips(db, ctx.project_id);
    if (!all_clips) return std::unexpected(all_clips.error());
    run.all_clips = std::move(*all_clips);
    if (auto r = fill_recorded_at(db, run.all_clips); !r) return std::unexpected(r.error());

    ctx.progress("load", 0.0, "prog.loading");
    const auto mask = duplicate_mask(run.all_clips);
    for (size_t i = 0; i < run.all_clips.size(); ++i)
        if (mask[i]) run.duplicate_ids.push_back(run.all_clips[i].id);
    auto features_at = recorded_features(db, ctx.project_id);
    if (!features_at) return std::unexpected(features_at.error());
    run.features_at = std::move(*features_at);
    run.clips = without_duplicates(run.all_clips, mask);
    std::erase_if(run.clips, [&](const ClipRow& c) { return c.has_audio && !run.features_at.contains(c.id); });
    run.vt = virtual_tracks(run.clips, run.tracks);
    auto inputs = engine_inputs(db, run.clips, run.vt, run.features_at);
    if (!inputs) return std::unexpected(inputs.error());
    run.inputs = std::move(*inputs);
    return Outcome::Completed;
}

// The sound of run clip k, for the drift plan's alignments.
ClipSamples samples_of(SyncRun& run) {
    return [&run](size_t k) { return (*run.sounds)(k); };
}

// Checks every synced clip along its whole length, then places each broken take by its longest
// piece and every clip where most of its matches put it, so that no clip is carried off its sound
// through a broken take or a false match.
Outcome check_and_agree(JobContext& ctx, SyncRun& run) {
    run.broken = broken_takes(run.inputs, run.result, job_runner(ctx, run.workers));
    if (ctx.cancel_requested()) return Outcome::Stopped;
    agree_on_engine_places(run.inputs, run.result, run.broken);
    return Outcome::Completed;
}

// With drift correction on, measures each device's clock and plans where every drifting clip and
// broken take goes.
Outcome plan_drift(JobContext& ctx, SyncRun& run, bool drift_correction) {
    if (!drift_correction) return Outcome::Completed;
    std::vector<DriftClip> facts;
    for (const auto& c : run.clips) facts.emplace_back(c.duration_s, c.has_audio, c.file_path);
    for (const auto& b : run.broken) facts[b.clip].kept = kept_piece(b);
    run.sounds = std::make_unique<ClipSounds>(ctx.state->tools(), run.clips, run.inputs, run.features_at);
    run.plan =
        measure_device_clocks(run.inputs, facts, run.result, samples_of(run), job_runner(ctx, run.workers), run.links);
    if (ctx.cancel_requested()) return Outcome::Stopped;
    // The drift of every measured device, on its group's reference clock and refined on the
    // audio, replaces the engine's first estimate in the report and the stored run.
    run.result.drift = run.plan.drifts;
    return Outcome::Completed;
}

// Writes the corrected files beside the placing of every drifting clip and broken take on the
// job's workers (the resampling needs only each device's drift), then moves the clips placed
// through them and reports how each was placed, giving what to store in `files`. Stopped by a
// cancel, with the files it made removed.
BodyResult correct_and_place(JobContext& ctx, SyncRun& run, DriftFiles& files) {
    const auto recorded = db::corrected_files(ctx.state->db(), ctx.project_id);
    if (!recorded) return std::unexpected(recorded.error());
    DriftWriter writer(ctx, run.clips, run.tracks, run.vt, run.inputs, run.plan.corrections, run.temp,
                       ctx.state->tools(), *recorded);
    const auto samples = samples_of(run);
    {
        TaskPool pool;
        writer.schedule(pool);
        for (size_t k = 0; k < run.plan.corrections.size(); ++k)
            pool.add([&, k] {
                if (!ctx.cancel_requested()) place_on_device_clock(run.plan, k, samples);
            });
        for (size_t k = 0; k < run.plan.kept.size(); ++k)
            pool.add([&, k] {
                if (!ctx.cancel_requested()) place_kept_piece(run.plan, k, samples);
            });
        pool.run(run.workers);
    }
    files = writer.finish();
    if (ctx.cancel_requested()) {
        remove_files(files.made);
        return Outcome::Stopped;
    }
    std::vector<std::optional<float>> engine_offsets;
    for (const auto& c : run.result.clips) engine_offsets.push_back(c.offset_s);
    std::vector<bool> is_broken(run.clips.size(), false);
    for (const auto& b : run.broken) is_broken[b.clip] = true;
    place_drifting_clips(run.result, run.plan, run.inputs, files.drifts, run.clips, is_broken);
    const auto agreed =
        agree_on_final_places(run.inputs, run.result, run.broken, run.plan, files.drifts, engine_offsets);
    run.split = agreed.split;
    // The report shows the stored placement, and how each drifting clip got it.
    if (!run.plan.corrections.empty() || !run.plan.kept.empty() || !agreed.moved.empty())
        write_sync_report(run.temp, run.tracks, run.clips, run.result, run.vt.project_track,
                          placement_notes(run.plan, engine_offsets, run.result, run.inputs));
    return Outcome::Completed;
}

// Stores the run in one transaction once past the job's last point of cancel; the files it made
// are removed when it is not stored, the previous run's that it no longer refers to once it is.
BodyResult store(JobContext& ctx, const SyncRun& run, const DriftFiles& files, bool drift_correction) {
    // Once the save starts the run is stored, and a later cancel is answered as too late.
    if (!ctx.seal_against_cancel()) {
        remove_files(files.made);
        return Outcome::Stopped;
    }
    const auto record = run_record(ctx, new_id(), run.result, drift_correction, run.duplicate_ids, files.drifts);
    if (auto r = db::save_sync_result(ctx.state->db(), record); !r) {
        remove_files(files.made);
        return std::unexpected(r.error());
    }
    remove_superseded_drift_files(run.all_clips, files.drifts, run.temp);
    return Outcome::Completed;
}

// What the stored run could not make sure of, for the page.
std::vector<nlohmann::ordered_json> unsure_warnings(const SyncRun& run, bool drift_correction) {
    const WarnedClips named{run.clips, run.tracks};
    std::vector<nlohmann::ordered_json> out;
    for (auto& w : {broken_takes_warning(named, run.broken), partners_disagree_warning(named, run.split),
                    groups_apart_warning(named, run.result),
                    drift_correction ? drift_unmeasured_warning(named, run.plan) : std::nullopt,
                    drift_correction ? drift_unaligned_warning(named, run.plan) : std::nullopt})
        if (w) out.push_back(*w);
    return out;
}

}  // namespace

BodyResult run_sync(JobContext& ctx, bool drift_correction) {
    SyncRun run;
    auto temp = ctx.state->hold_temp_dir(ctx.project_id);
    if (!temp) return std::unexpected(temp.error());
    run.temp = std::move(*temp);
    if (auto loaded = load(ctx, run); !loaded || *loaded == Outcome::Stopped) return loaded;

    run.result = run_engine(ctx, run.inputs, drift_correction);
    if (run.result.cancelled) return Outcome::Stopped;
    run.workers = std::clamp<size_t>(synccore::processor_count().value_or(1), 1, max_drift_workers);
    if (check_and_agree(ctx, run) == Outcome::Stopped) return Outcome::Stopped;
    follow_lanes_taken_apart(run.vt, run.inputs, run.result);
    run.links = device_links(run.clips, run.inputs, run.result);

    if (plan_drift(ctx, run, drift_correction) == Outcome::Stopped) return Outcome::Stopped;

    emit_warnings(ctx, lane_warnings({run.clips, run.tracks}, run.vt, run.links, run.plan, run.inputs, run.result));
    write_sync_report(run.temp, run.tracks, run.clips, run.result, run.vt.project_track);

    DriftFiles files;
    if (auto placed = correct_and_place(ctx, run, files); !placed || *placed == Outcome::Stopped) return placed;
    if (auto stored = store(ctx, run, files, drift_correction); !stored || *stored == Outcome::Stopped) return stored;

    emit_warnings(ctx, unsure_warnings(run, drift_correction));
    ctx.progress("sync", 1.0, "prog.synced", nlohmann::json{{"n", run.result.groups}});
    return Outcome::Completed;
}

void run_sync_job(JobThreads& threads, JobContext ctx, bool drift_correction) {
    start_job(threads, std::move(ctx), [drift_correction](JobContext& c) { return run_sync(c, drift_correction); });
}

}  // namespace quillet::jobs
