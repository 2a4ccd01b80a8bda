#include "quillet/jobs/sync.hpp"

#include "jobs/side_by_side.hpp"
#include "quillet/database/db.hpp"
#include "quillet/digit_text.hpp"
#include "quillet/file_io.hpp"
#include "quillet/iso_time.hpp"
#include "quillet/jobs/analysis_files.hpp"
#include "quillet/jobs/cache.hpp"
#include "quillet/jobs/corrected_audio.hpp"
#include "quillet/jobs/drift_placement.hpp"
#include "quillet/jobs/drift_plan.hpp"
#include "quillet/jobs/duplicates.hpp"
#include "quillet/jobs/leftovers.hpp"
#include "quillet/jobs/prepare.hpp"
#include "quillet/jobs/sync_report.hpp"
#include "quillet/jobs/sync_warnings.hpp"
#include "quillet/jobs/take_check.hpp"
#include "quillet/path_text.hpp"
#include "quillet/recording_time.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <media/edit.hpp>
#include <media/extract.hpp>
#include <media/probe.hpp>
#include <media/tools.hpp>
#include <synccore/events.hpp>
#include <synccore/numeric.hpp>
#include <synccore/pairs.hpp>
#include <synccore/sync.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace quillet::jobs {

namespace fs = std::filesystem;

namespace {

using FeaturesAt = std::map<std::string, db::AnalysisRecord, std::less<>>;  // clip id -> its recorded analysis

// Most threads of the drift step: fits, decoding and resampling parts.
constexpr size_t max_drift_workers = 16;

// The display name up to its last "." ("" when the dot is first).
std::string_view name_stem(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(0, dot);
}

struct Lane {
    double end = 0;
    std::string digits;
};

}  // namespace

std::shared_ptr<const synccore::drift::Series> clip_series(const media::Tools& tools, const fs::path& path,
                                                           const fs::path& kept, size_t feature_frames) {
    using synccore::drift::Series;
    const auto rate = static_cast<uint32_t>(samples_rate_hz);
    if (auto parts = media::PcmParts::open(path, rate); parts && parts->finish_keeps_samples()) {
        auto source = std::make_shared<const media::PcmParts>(std::move(*parts));
        return std::make_shared<const Series>(
            Series{static_cast<int64_t>(source->samples()), [source](int64_t from, size_t count, float* out) {
                       return source->read(static_cast<uint64_t>(from), count, out).has_value();
                   }});
    }
    // Kept sound serves only the content it was decoded from: the file may have been replaced
    // by other content of the same length since.
    const auto key = cache::source_key(path);
    if (auto samples = key ? kept_samples(kept, *key, feature_frames) : nullptr) return samples;
    // Decoded once, as the analysis decodes it, and kept for the next syncs.
    if (!key) {
        drop_kept_samples_unless(kept, std::nullopt);
        spdlog::warn("drift: cannot read the sound of {}: {}", path_text(path), key.error());
        return nullptr;
    }
    {
        KeptSamplesWriter keep(kept, *key);
        const media::SampleSink take = [&](std::span<const float> block) { keep.append(block); };
        if (media::stream_compressed_native(path, rate, take)) {
            if (auto k = keep.commit(); !k) spdlog::warn("drift: kept samples not written: {}", k.error());
        } else if (media::tools::CancelScope::cancelled()) {
            return nullptr;  // the job's cancel stopped the decoding: no other route
        } else if (auto r = media::extract_pcm(tools, path, rate)) {
            keep.restart();
            keep.append(*r);
            if (auto k = keep.commit(); !k) spdlog::warn("drift: kept samples not written: {}", k.error());
        } else {
            spdlog::warn("drift: cannot read the sound of {}: {}", path_text(path), r.error().text());
            return nullptr;
        }
    }
    return kept_samples(kept, *key, feature_frames);
}

namespace {

// The run's clips for the drift plan, each opened once whatever thread asks first.
class ClipSounds {
  public:
    ClipSounds(media::Tools tools, const std::vector<ClipRow>& clips, const std::vector<synccore::ClipInput>& inputs,
               const FeaturesAt& features_at)
        : tools_(std::move(tools)), clips_(clips), inputs_(inputs), once_(clips.size()), made_(clips.size()) {
        for (const auto& c : clips) {
            const auto at = features_at.find(c.id);
            kept_.push_back(at == features_at.end() ? fs::path() : kept_samples_path(at->second.features_path));
        }
    }

    std::shared_ptr<const synccore::drift::Series> operator()(size_t k) {
        if (k >= clips_.size() || kept_[k].empty()) return nullptr;
        std::call_once(once_[k], [&] {
            made_[k] = clip_series(tools_, clips_[k].file_path, kept_[k], inputs_[k].features.size());
        });
        return made_[k];
    }

  private:
    media::Tools tools_;
    const std::vector<ClipRow>& clips_;
    const std::vector<synccore::ClipInput>& inputs_;
    std::vector<fs::path> kept_;
    std::vector<std::once_flag> once_;
    std::vector<std::shared_ptr<const synccore::drift::Series>> made_;  // each written once, under its flag
};

// Runs items on up to `workers` threads of the job; once a cancel is seen the rest are skipped.
PartRunner job_runner(const JobContext& ctx, size_t workers) {
    return [&ctx, workers](size_t count, const std::function<void(size_t)>& item) {
        run_side_by_side(count, workers, [&](size_t i) {
            if (!ctx.cancel_requested()) item(i);
        });
    };
}

}  // namespace

std::string signed_whole_ppm(float ppm) {
    const auto whole = synccore::num::round_to<int64_t>(ppm);
    return fmt::format("{:+}", whole);
}

namespace {

// A clip's stated recording time (a guess from the file time is none).
std::optional<double> stated_time(const ClipRow& clip) {
    if (!clip.recorded_at || clip.recorded_at->starts_with("~")) return std::nullopt;
    return parse_iso(*clip.recorded_at);
}

// The series of one group's clips: runs of files one device numbered one after the other (a
// counter run of one name pattern), each file after the first starting after the one before it
// ended where both state their times. Two devices of one model numbering on their own (C0001...
// and C0101...) make two series, even where their files take turns in time. Files in no run of
// two or more are left out. Each series lists its clips in counter order.
std::vector<std::vector<size_t>> counter_series(const std::vector<ClipRow>& clips, const std::vector<size_t>& members) {
    struct Numbered {
        size_t clip;
        NameCounter name;
    };
    std::vector<Numbered> numbered;
    for (const size_t i : members)
        if (auto c = name_counter(clips[i].display_name)) numbered.push_back({i, std::move(*c)});
    std::stable_sort(numbered.begin(), numbered.end(), [](const Numbered& a, const Numbered& b) {
        return std::tie(a.name.pattern, a.name.counter) < std::tie(b.name.pattern, b.name.counter);
    });
    auto folder_of = [&](size_t i) { return fs::path(clips[i].file_path).parent_path(); };
    // Among runs the file may continue, the nearest counter, then the run in its own folder, then
    // the one whose last file ended last before it.
    auto closer = [&](size_t k, const Numbered& x, const Numbered& y) {
        if (x.name.counter != y.name.counter) return x.name.counter > y.name.counter;
        const auto folder = folder_of(numbered[k].clip);
        const bool fx = folder_of(x.clip) == folder, fy = folder_of(y.clip) == folder;
        if (fx != fy) return fx;
        const auto ex = stated_time(clips[x.clip]), ey = stated_time(clips[y.clip]);
        return ex && ey && *ex + clips[x.clip].duration_s > *ey + clips[y.clip].duration_s;
    };
    std::vector<std::vector<size_t>> chains;  // indexes into numbered
    for (size_t k = 0; k < numbered.size(); ++k) {
        const auto t = stated_time(clips[numbered[k].clip]);
        std::optional<size_t> best;
        for (size_t c = 0; c < chains.size(); ++c) {
            const Numbered& last = numbered[chains[c].back()];
            if (!counter_follows(last.name, numbered[k].name)) continue;
            const auto lt = stated_time(clips[last.clip]);
            if (t && lt && !(*t >= *lt + clips[last.clip].duration_s - 2.0)) continue;
            if (!best || closer(k, last, numbered[chains[*best].back()])) best = c;
        }
        if (best)
            chains[*best].push_back(k);
        else
            chains.push_back({k});
    }
    std::vector<std::vector<size_t>> out;
    for (const auto& chain : chains) {
        if (chain.size() < 2) continue;
        out.emplace_back();
        for (const size_t k : chain) out.back().push_back(numbered[k].clip);
    }
    return out;
}

// Lanes of the clips in no series, by stated time: each timed clip, in time order, into the first
// lane that has ended by its start (preferring one whose last clip had the same first digits), or
// a new one; clips without a stated time in lane 0.
void lanes_by_time(const std::vector<ClipRow>& clips, const std::vector<size_t>& members,
                   std::vector<uint32_t>& lane_of, uint32_t& lanes_used) {
    std::vector<std::pair<size_t, double>> timed;
    for (const size_t i : members) {
        lane_of[i] = 0;
        if (const auto t = stated_time(clips[i])) timed.emplace_back(i, *t);
    }
    if (!members.empty()) lanes_used = 1;
    std::stable_sort(timed.begin(), timed.end(),
                     [](const auto& a, const auto& b) { return synccore::num::total_less(a.second, b.second); });
    std::vector<Lane> lanes;
    for (const auto& [i, t] : timed) {
        const std::string digits = first_digit_run(clips[i].display_name);
        std::optional<size_t> chosen;
        for (size_t l = 0; l < lanes.size(); ++l) {
            if (!(t >= lanes[l].end - 2.0)) continue;
            if (lanes[l].digits == digits) {
                chosen = l;
                break;
            }
            if (!chosen) chosen = l;
        }
        if (!chosen) {
            lanes.emplace_back();
            chosen = lanes.size() - 1;
        }
        lanes[*chosen].end = t + clips[i].duration_s;
        lanes[*chosen].digits = digits;
        lane_of[i] = static_cast<uint32_t>(*chosen);
    }
    lanes_used = std::max(lanes_used, static_cast<uint32_t>(lanes.size()));
}

}  // namespace

VirtualTracks virtual_tracks(const std::vector<ClipRow>& clips, const std::vector<TrackRow>& tracks) {
    const size_t n = clips.size();
    std::vector<size_t> track_of(n, 0);
    std::vector<std::string> stem_of(n);
    std::map<std::pair<size_t, std::string>, std::vector<size_t>> groups;
    for (size_t i = 0; i < n; ++i) {
        const auto t =
            std::find_if(tracks.begin(), tracks.end(), [&](const TrackRow& r) { return r.id == clips[i].track_id; });
        track_of[i] = t == tracks.end() ? 0 : static_cast<size_t>(t - tracks.begin());
        stem_of[i] = strip_digits(name_stem(clips[i].display_name));
        groups[{track_of[i], stem_of[i]}].push_back(i);
    }

    // A device's numbering tells its files apart before their stated times do: each series is a
    // lane of its own, the other files take lanes by time.
    std::vector<uint32_t> lane_of(n, 0);
    for (const auto& [key, members] : groups) {
        const auto series = counter_series(clips, members);
        std::vector<bool> in_series(n, false);
        for (const auto& s : series)
            for (const size_t i : s) in_series[i] = true;
        std::vector<size_t> rest;
        for (const size_t i : members)
            if (!in_series[i]) rest.push_back(i);
        uint32_t lanes_used = 0;
        lanes_by_time(clips, rest, lane_of, lanes_used);
        for (const auto& s : series) {
            for (const size_t i : s) lane_of[i] = lanes_used;
            ++lanes_used;
        }
    }

    VirtualTracks out;
    std::vector<std::tuple<std::string, size_t, uint32_t>> seen;
    for (size_t i = 0; i < n; ++i) {
        const auto key = std::make_tuple(stem_of[i], track_of[i], lane_of[i]);
        auto it = std::find(seen.begin(), seen.end(), key);
        if (it == seen.end()) {
            seen.push_back(key);
            out.project_track.push_back(track_of[i]);
            it = seen.end() - 1;
        }
        out.clip_track.push_back(static_cast<uint32_t>(it - seen.begin()));
    }
    return out;
}

void compare_progress(CompareProgress& p, uint64_t done, uint64_t total) {
    const auto now = p.now();
    if (done != total && std::chrono::duration_cast<std::chrono::milliseconds>(now - p.last).count() <= 120) return;
    const double fraction = static_cast<double>(done) / static_cast<double>(std::max<uint64_t>(total, 1));
    if (p.report) p.report(fraction, nlohmann::json{{"done", done}, {"total", total}});
    p.last = now;
}

namespace {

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

// The lanes the run took apart, each with its parts' tracks and their clips.
using LaneParts = std::map<uint32_t, std::map<uint32_t, std::vector<size_t>>>;

// The lanes the run took apart: each part stays under its project track and every clip takes the
// engine's track.
LaneParts follow_lanes_taken_apart(VirtualTracks& vt, std::vector<synccore::ClipInput>& inputs,
                                   const synccore::SyncResult& result) {
    LaneParts parts;
    if (result.tracks.size() != inputs.size()) return parts;
    for (size_t k = 0; k < inputs.size(); ++k) {
        const uint32_t from = inputs[k].track, to = result.tracks[k];
        parts[from][to].push_back(k);
        if (to >= vt.project_track.size()) vt.project_track.resize(to + 1, 0);
        vt.project_track[to] = vt.project_track[from];
    }
    for (size_t k = 0; k < inputs.size(); ++k) inputs[k].track = vt.clip_track[k] = result.tracks[k];
    std::erase_if(parts, [](const auto& lane) { return lane.second.size() < 2; });
    return parts;
}

// A track's clips placed by the sound, on the engine's timeline.
struct Span {
    uint32_t group;
    double start_s, end_s;
};
std::map<uint32_t, std::vector<Span>> synced_spans(const std::vector<ClipRow>& clips,
                                                   const std::vector<synccore::ClipInput>& inputs,
                                                   const synccore::SyncResult& result) {
    std::map<uint32_t, std::vector<Span>> spans;
    for (size_t k = 0; k < inputs.size() && k < result.clips.size(); ++k) {
        const auto& r = result.clips[k];
        if (r.status != synccore::ClipStatus::Synced || !r.offset_s || !r.group) continue;
        spans[inputs[k].track].push_back({*r.group, *r.offset_s, *r.offset_s + clips[k].duration_s});
    }
    return spans;
}

// Whether two tracks' clips follow each other, as one device's do: never at once and, in each
// group, all of one before all of the other (two devices taking turns interleave).
bool one_after_the_other(const std::vector<Span>& x, const std::vector<Span>& y) {
    std::map<uint32_t, std::pair<double, double>> xs, ys;  // group -> (first start, last end)
    auto extend = [](std::map<uint32_t, std::pair<double, double>>& m, const Span& s) {
        auto [it, fresh] = m.try_emplace(s.group, s.start_s, s.end_s);
        if (!fresh) it->second = {std::min(it->second.first, s.start_s), std::max(it->second.second, s.end_s)};
    };
    for (const auto& s : x) extend(xs, s);
    for (const auto& s : y) extend(ys, s);
    for (const auto& [g, a] : xs)
        if (const auto it = ys.find(g); it != ys.end()) {
            const auto& b = it->second;
            if (!(a.second <= b.first + 1.0 || b.second <= a.first + 1.0)) return false;
        }
    return true;
}

// Tracks that may be parts of one device: the first file of one (by its counter) follows the
// last of the other in one device's numbering, and the sound never has them recording at once or
// taking turns. The drift plan keeps those whose drifts agree; nearest counters come first.
std::vector<DeviceLink> device_links(const std::vector<ClipRow>& clips, const std::vector<synccore::ClipInput>& inputs,
                                     const synccore::SyncResult& result) {
    struct Run {
        NameCounter first, last;
    };
    std::map<uint32_t, Run> runs;
    for (size_t k = 0; k < inputs.size(); ++k) {
        const auto c = name_counter(clips[k].display_name);
        if (!c) continue;
        auto [it, fresh] = runs.try_emplace(inputs[k].track, Run{*c, *c});
        if (fresh) continue;
        if (c->counter < it->second.first.counter) it->second.first = *c;
        if (c->counter > it->second.last.counter) it->second.last = *c;
    }
    const auto spans = synced_spans(clips, inputs, result);
    static const std::vector<Span> none;
    auto spans_of = [&](uint32_t t) -> const std::vector<Span>& {
        const auto it = spans.find(t);
        return it == spans.end() ? none : it->second;
    };
    std::vector<std::pair<uint64_t, DeviceLink>> found;  // (counter step, link)
    for (const auto& [x, rx] : runs)
        for (const auto& [y, ry] : runs)
            if (x != y && counter_follows(rx.last, ry.first) && one_after_the_other(spans_of(x), spans_of(y)))
                found.emplace_back(ry.first.counter - rx.last.counter, DeviceLink{x, y});
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<DeviceLink> links;
    for (const auto& [step, link] : found) links.push_back(link);
    return links;
}

// A folder's name as the user tells it from the others, as tracks are named: its last component,
// with the nearest folder above where they differ where another folder of the same name is among
// `all` (Day 1/Card 1 and Day 2/Card 1).
std::string folder_name(const fs::path& folder, const std::vector<fs::path>& all) {
    std::vector<NamedFolder> named{{path_text(folder.filename()), folder}};
    for (const auto& other : all)
        if (other != folder) named.push_back({path_text(other.filename()), other});
    return names_told_apart(named).front();
}

// A project track's name, with its folder's parent where another track has the same name.
std::string track_name(const std::vector<TrackRow>& tracks, size_t pt) {
    if (pt >= tracks.size()) return "?";
    const auto& t = tracks[pt];
    const bool shared = std::any_of(tracks.begin(), tracks.end(),
                                    [&](const TrackRow& other) { return &other != &t && other.name == t.name; });
    if (!shared || !t.source_path) return t.name;
    const fs::path parent = fs::path(*t.source_path).parent_path().filename();
    return parent.empty() ? t.name : path_text(parent / t.name);
}

void emit_warning(const JobContext& ctx, const std::string& code, const std::string& message,
                  nlohmann::ordered_json vars) {
    nlohmann::ordered_json warning;
    warning["code"] = code;
    warning["message"] = message;
    warning["vars"] = std::move(vars);
    spdlog::warn("sync: {}", message);
    if (ctx.events) ctx.events->emit(media_warning_event, warning);
}

// The parts of a lane that the sound placed, joined into devices by the links the drift kept:
// each device's first part with its parts.
std::map<uint32_t, std::vector<uint32_t>> lane_devices(const std::map<uint32_t, std::vector<size_t>>& parts,
                                                       const std::vector<DeviceLink>& links,
                                                       const std::vector<DeviceLink>& refused,
                                                       const synccore::SyncResult& result) {
    std::map<uint32_t, uint32_t> device;  // part -> its device's first part
    for (const auto& [track, members] : parts)
        if (std::any_of(members.begin(), members.end(), [&](size_t k) {
                return k < result.clips.size() && result.clips[k].status == synccore::ClipStatus::Synced;
            }))
            device[track] = track;
    for (const auto& l : links) {
        if (!device.contains(l.a) || !device.contains(l.b)) continue;
        if (std::find(refused.begin(), refused.end(), l) != refused.end()) continue;
        const uint32_t from = std::max(device[l.a], device[l.b]), to = std::min(device[l.a], device[l.b]);
        for (auto& [t, d] : device)
            if (d == from) d = to;
    }
    std::map<uint32_t, std::vector<uint32_t>> devices;
    for (const auto& [t, d] : device) devices[d].push_back(t);
    return devices;
}

// How the warnings name the parts of one lane: a part by its folders where no other part of the
// lane has clips there (with their day where folders of one name are several), else by its clips.
class PartNames {
  public:
    PartNames(const std::vector<ClipRow>& clips, const std::map<uint32_t, std::vector<size_t>>& parts)
        : clips_(clips), parts_(parts) {
        for (size_t k = 0; k < clips.size(); ++k)
            if (std::find(all_.begin(), all_.end(), folder_of(k)) == all_.end()) all_.push_back(folder_of(k));
    }

    // The names of the parts, up to 10, joined with ", ".
    std::string list(std::span<const uint32_t> tracks) const {
        std::vector<std::string> names;
        for (const uint32_t t : tracks) add(t, names);
        std::string out;
        for (size_t i = 0; i < names.size() && i < 10; ++i) out += (i ? ", " : "") + names[i];
        if (names.size() > 10) out += ", ...";
        return out;
    }

  private:
    fs::path folder_of(size_t k) const { return fs::path(clips_[k].file_path).parent_path(); }

    void add(uint32_t track, std::vector<std::string>& names) const {
        const auto& members = parts_.at(track);
        std::vector<fs::path> folders;
        for (const size_t k : members)
            if (std::find(folders.begin(), folders.end(), folder_of(k)) == folders.end())
                folders.push_back(folder_of(k));
        const bool own_folders = std::none_of(parts_.begin(), parts_.end(), [&](const auto& other) {
            return other.first != track && std::any_of(other.second.begin(), other.second.end(), [&](size_t k) {
                       return std::find(folders.begin(), folders.end(), folder_of(k)) != folders.end();
                   });
        });
        if (own_folders)
            for (const auto& f : folders) names.push_back(folder_name(f, all_));
        else
            for (const size_t k : members) names.push_back(clips_[k].display_name);
    }

    const std::vector<ClipRow>& clips_;
    const std::map<uint32_t, std::vector<size_t>>& parts_;
    std::vector<fs::path> all_;  // every folder of the run
};

void warn_devices(const JobContext& ctx, const std::string& track, size_t devices, const std::string& list) {
    emit_warning(ctx, "lane_split",
                 fmt::format("By their sound, the clips of {} were recorded on different clocks: they were synced as "
                             "{} separate devices. Taken apart: {}",
                             track, devices, list),
                 {{"track", track}, {"n", devices}, {"list", list}});
}

// The warnings of the lanes the run took apart: where the sound placed parts of two devices or
// more, lane_split counts the devices and names every placed part after the first; a device made
// of several parts (its clock changed between them) gets clock_jump, naming its parts after the
// first. A track whose later clips the drift puts on another device's clock gets lane_split too.
void warn_lanes_taken_apart(const JobContext& ctx, const std::vector<ClipRow>& clips,
                            const std::vector<TrackRow>& tracks, const VirtualTracks& vt, const LaneParts& lanes,
                            const std::vector<DeviceLink>& links, const DriftPlan& plan,
                            const std::vector<synccore::ClipInput>& inputs, const synccore::SyncResult& result) {
    for (const auto& part : plan.parted) {
        if (part.empty()) continue;
        const uint32_t track = inputs[part.front()].track;
        std::map<uint32_t, std::vector<size_t>> by_track{{track, {}}, {track + 1, part}};
        for (size_t k = 0; k < inputs.size(); ++k)
            if (inputs[k].track == track && std::find(part.begin(), part.end(), k) == part.end())
                by_track[track].push_back(k);
        const uint32_t parted[] = {track + 1};
        warn_devices(ctx, track_name(tracks, vt.project_track[track]), 2, PartNames(clips, by_track).list(parted));
    }
    const auto& refused = plan.refused_links;
    for (const auto& [lane, parts] : lanes) {
        const auto devices = lane_devices(parts, links, refused, result);
        const PartNames names(clips, parts);
        const std::string track = track_name(tracks, vt.project_track[lane]);
        if (devices.size() >= 2) {
            std::vector<uint32_t> placed;
            for (const auto& [first, members] : devices) placed.insert(placed.end(), members.begin(), members.end());
            std::sort(placed.begin(), placed.end());
            warn_devices(ctx, track, devices.size(), names.list(std::span(placed).subspan(1)));
        }
        for (const auto& [first, members] : devices) {
            if (members.size() < 2) continue;
            const std::string list = names.list(std::span(members).subspan(1));
            emit_warning(ctx, "clock_jump",
                         fmt::format("By their sound, one device of {} had its clock changed between its clips: {} "
                                     "were synced on the new clock, as the same device.",
                                     track, list),
                         {{"track", track}, {"list", list}});
        }
    }
}

// What the drift step stores of every drifting clip (its device's drift, its corrected file or
// why it has none), and the files this run made (removed when the run is not stored).
struct DriftFiles {
    std::vector<db::ClipDrift> drifts;
    std::vector<fs::path> made;
};

// The name of a clip's corrected file, from everything its content follows from: the source
// (path, size, modification and status-change times, inode), the factor and the rate. A later
// sync that asks for the same correction finds the file and keeps it instead of writing it again.
fs::path corrected_file_name(const ClipRow& clip, double factor, uint32_t rate_hz) {
    const auto stamp = file_stamp(clip.file_path);
    const std::string identity =
        stamp ? fmt::format("drift 2|{}|{}|{}|{}|{}|{:016x}|{}", clip.file_path, stamp->size, stamp->mtime_ns,
                            stamp->inode, stamp->ctime_ns.value_or(0), std::bit_cast<uint64_t>(factor), rate_hz)
              : fmt::format("drift 2|{}|-|{:016x}|{}", clip.file_path, std::bit_cast<uint64_t>(factor), rate_hz);
    uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
    for (const unsigned char c : identity) h = (h ^ c) * 0x100000001b3ull;
    return fmt::format("{}.drift.{:016x}.wav", clip.id, h);
}

// Writes the corrected sound of every drifting clip that needs it (under a name that follows
// from its content, so a file an earlier run wrote for the same correction is kept) as tasks of
// the job's workers: each source opened (compressed sound decoded), then every part of it. A clip
// whose file cannot be written keeps its own sound, placed by its middle, with the reason stored;
// the user is told.
class DriftWriter {
  public:
    DriftWriter(JobContext& ctx, const std::vector<ClipRow>& clips, const std::vector<TrackRow>& tracks,
                const VirtualTracks& vt, const std::vector<synccore::ClipInput>& inputs,
                const std::vector<DriftCorrection>& corrections, const fs::path& temp, media::Tools tools,
                const std::vector<db::CorrectedFile>& recorded)
        : ctx_(ctx),
          clips_(clips),
          tracks_(tracks),
          vt_(vt),
          inputs_(inputs),
          corrections_(corrections),
          tools_(std::move(tools)),
          file_(corrections.size()),
          failure_(corrections.size()),
          target_(corrections.size()),
          partial_(corrections.size()),
          written_(corrections.size()),
          job_(corrections.size()),
          failed_(corrections.size()),
          parts_(corrections.size()),
          parts_written_(corrections.size()) {
        for (size_t i = 0; i < corrections.size(); ++i) {
            const auto& fix = corrections[i];
            if (!fix.resample) continue;
            target_[i] = temp / corrected_file_name(clips[fix.clip], factor(fix), rate(fix));
            if (auto kept = still_written(clips[fix.clip], target_[i], recorded)) {
                file_[i] = target_[i];
                written_[i] = kept;
            } else {
                partial_[i] = corrected_partial_path(target_[i]);
                to_write_.push_back(i);
            }
        }
    }

    // Adds the opening of every file to write; each opened file adds its parts, to run first.
    void schedule(TaskPool& pool) {
        for (const size_t i : to_write_)
            pool.add([this, i, &pool] {
                if (ctx_.cancel_requested()) return;
                open(i);
                if (!job_[i]) return;
                for (size_t p = 0; p < job_[i]->parts(); ++p) pool.add([this, i, p] { write_part(i, p); }, true);
            });
    }

    // After the pool ran: the files moved into place, and what to store of every drifting clip.
    DriftFiles finish() {
        DriftFiles files;
        for (const size_t i : to_write_) {
            if (!job_[i] || failed_[i].load() || ctx_.cancel_requested()) continue;
            if (auto r = job_[i]->finish(); !r) {
                failure_[i] = r.error();
                continue;
            }
            // Its bytes reach the disk before it takes the name a later sync trusts.
            int err = file_io::sync_file(partial_[i]);
            if (err == 0) err = file_io::rename_over(partial_[i], target_[i]);
            if (err != 0) {
                failure_[i] =
                    media::MediaError::write_failed(std::error_code(err, std::generic_category()), target_[i]);
                std::error_code ec;
                fs::remove(partial_[i], ec);
                continue;
            }
            file_[i] = target_[i];
            written_[i] = written_now(target_[i]);
            files.made.push_back(target_[i]);
        }
        job_.clear();  // unfinished outputs and decoded copies go
        for (size_t i = 0; i < corrections_.size(); ++i) {
            const auto& fix = corrections_[i];
            const auto& clip = clips_[fix.clip];
            db::ClipDrift d{clip.id, fix.ppm, file_[i], std::nullopt, file_[i] ? written_[i] : std::nullopt};
            if (failure_[i]) {
                // The user reads the cause; the log keeps the error, which names the files.
                const auto why = correction_failure(clip.file_path, target_[i].parent_path(), *failure_[i]);
                spdlog::warn("drift resample failed for {} ({}): {}", clip.file_path, why.text, failure_[i]->text());
                d.error = why.text;
                std::map<std::string, std::string> vars = why.vars;
                vars["name"] = clip.display_name;
                vars["reason"] = why.key;
                nlohmann::ordered_json warning;
                warning["code"] = "drift_not_written";
                warning["message"] =
                    fmt::format("drift correction not written for {}: {}", clip.display_name, why.text);
                warning["vars"] = vars;
                ctx_.events->emit(media_warning_event, warning);
            }
            files.drifts.push_back(std::move(d));
        }
        return files;
    }

  private:
    static double factor(const DriftCorrection& fix) { return 1.0 + static_cast<double>(fix.ppm) * 1e-6; }

    // An earlier run's corrected file at target, kept when it is the clip's recorded one, whole
    // and as written; anything else there (cut short by a crash, overwritten) is written again.
    static std::optional<db::WrittenFile> still_written(const ClipRow& clip, const fs::path& target,
                                                        const std::vector<db::CorrectedFile>& recorded) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(target, ec))) return std::nullopt;
        const auto it = std::find_if(recorded.begin(), recorded.end(),
                                     [&](const db::CorrectedFile& f) { return f.clip_id == clip.id; });
        const bool ours =
            it != recorded.end() && fs::path(it->path).lexically_normal() == fs::path(target).lexically_normal();
        const auto fault =
            ours ? corrected_file_fault(target, it->written) : std::optional<std::string>("not recorded");
        if (!fault) return it->written ? it->written : written_now(target);
        spdlog::warn("drift: corrected file written again ({}): {}", *fault, path_text(target));
        fs::remove(target, ec);
        return std::nullopt;
    }
    uint32_t rate(const DriftCorrection& fix) const {
        return static_cast<uint32_t>(clips_[fix.clip].sample_rate.value_or(48000));
    }

    void open(size_t i) {
        const auto& fix = corrections_[i];
        const auto& clip = clips_[fix.clip];
        const size_t pt = vt_.project_track[inputs_[fix.clip].track];
        {
            std::lock_guard lock(progress_mutex_);
            shown_vars_ = nlohmann::json{{"n", started_ + 1},
                                         {"ppm", signed_whole_ppm(fix.ppm)},
                                         {"total", to_write_.size()},
                                         {"track", pt < tracks_.size() ? tracks_[pt].name : std::string("?")}};
            report_locked();
            ++started_;
        }
        auto opened = media::DriftResample::open(tools_, clip.file_path, rate(fix), partial_[i], factor(fix),
                                                 partial_[i].string() + ".decoded.wav");
        std::lock_guard lock(progress_mutex_);
        if (opened) {
            parts_[i] = opened->parts();
            if (parts_[i] == 0) parts_[i] = parts_written_[i] = 1;
            job_[i] = std::move(*opened);
        } else {
            failure_[i] = opened.error();
            parts_[i] = parts_written_[i] = 1;  // nothing more to write
        }
    }

    // A clip's first failure stops its other parts.
    void write_part(size_t i, size_t p) {
        if (!failed_[i].load() && !ctx_.cancel_requested()) {
            if (auto r = job_[i]->write_part(p); !r && !failed_[i].exchange(true)) {
                std::lock_guard lock(failure_mutex_);
                failure_[i] = r.error();
            }
        }
        std::lock_guard lock(progress_mutex_);
        ++parts_written_[i];
        // The step's progress follows the parts written, at most every 120 ms and at each clip's end.
        if (parts_written_[i] == parts_[i] ||
            std::chrono::steady_clock::now() - last_report_ > std::chrono::milliseconds(120))
            report_locked();
    }

    // The share of the parts to write that are written, each clip counting alike, with the clip
    // last started; caller holds progress_mutex_.
    void report_locked() {
        double share = 0;
        for (const size_t i : to_write_)
            if (parts_[i] > 0) share += static_cast<double>(parts_written_[i]) / static_cast<double>(parts_[i]);
        ctx_.progress("drift", share / static_cast<double>(to_write_.size()), "prog.drift", shown_vars_);
        last_report_ = std::chrono::steady_clock::now();
    }

    JobContext& ctx_;
    const std::vector<ClipRow>& clips_;
    const std::vector<TrackRow>& tracks_;
    const VirtualTracks& vt_;
    const std::vector<synccore::ClipInput>& inputs_;
    const std::vector<DriftCorrection>& corrections_;
    const media::Tools tools_;
    // Per correction; each task writes only its own entries.
    std::vector<std::optional<fs::path>> file_;              // the corrected file, once in place
    std::vector<std::optional<media::MediaError>> failure_;  // a part's failure under failure_mutex_
    std::vector<fs::path> target_, partial_;
    std::vector<std::optional<db::WrittenFile>> written_;  // the corrected file as written or verified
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
void remove_files(const std::vector<fs::path>& made) {
    for (const auto& p : made) {
        std::error_code ec;
        fs::remove(p, ec);
    }
}

// Removes the previous run's corrected files that the stored run no longer refers to, in any
// folder made for this project (the temporary folder may have moved since) and not reached
// through a link put in its place.
void remove_superseded_drift_files(const std::vector<ClipRow>& clips, const std::vector<db::ClipDrift>& drifts,
                                   const fs::path& temp) {
    for (const auto& clip : clips) {
        if (!clip.drift_audio_path) continue;
        const fs::path old = *clip.drift_audio_path;
        const bool kept = std::any_of(drifts.begin(), drifts.end(), [&](const auto& d) { return d.audio_path == old; });
        std::error_code ec;
        if (!kept && old.parent_path().filename() == temp.filename() && temp_folder_of_its_own(old.parent_path()))
            fs::remove(old, ec);
    }
}

// The clips the plan places: the drifting ones, then those that are not one unbroken take.
std::vector<DriftCorrection> plan_placed(const DriftPlan& plan) {
    std::vector<DriftCorrection> placed = plan.corrections;
    placed.insert(placed.end(), plan.kept.begin(), plan.kept.end());
    return placed;
}

// Every drifting clip lies on its device's clock, and clips matched through one follow where its
// sound really lies. A corrected clip is placed by its first sample (its corrected sound runs on
// the common clock); one that shows its own sound, by its middle.
void place_drifting_clips(synccore::SyncResult& result, const DriftPlan& plan,
                          const std::vector<synccore::ClipInput>& inputs, const std::vector<db::ClipDrift>& drifts,
                          const std::vector<ClipRow>& clips, const std::vector<bool>& broken) {
    // The clips that are not one unbroken take are placed by their piece as the drifting ones are.
    const auto placed = plan_placed(plan);
    const auto moved = placed_through(inputs, result, plan.anchored, placed, broken);
    for (const auto& fix : placed) result.clips[fix.clip].offset_s = fix.offset_s;
    for (const auto& [k, offset_s] : moved) result.clips[k].offset_s = offset_s;
    for (size_t i = 0; i < plan.corrections.size(); ++i) {
        const auto& fix = plan.corrections[i];
        auto& offset = result.clips[fix.clip].offset_s;
        if (!drifts[i].audio_path && offset)
            offset = static_cast<float>(middle_placement(*offset, clips[fix.clip].duration_s, fix.ppm));
    }
}

// How each drifting clip was placed, for the report, with its figures in the log: `engine` holds
// the engine's offsets from before the placement.
std::vector<DriftPlacementNote> placement_notes(const DriftPlan& plan, const std::vector<std::optional<float>>& engine,
                                                const synccore::SyncResult& result,
                                                const std::vector<synccore::ClipInput>& inputs) {
    std::vector<DriftPlacementNote> notes;
    for (const auto& fix : plan_placed(plan)) {
        const auto& placed = result.clips[fix.clip].offset_s;
        if (!engine[fix.clip] || !placed) continue;
        DriftPlacementNote note{inputs[fix.clip].id,
                                *engine[fix.clip],
                                *placed,
                                fix.ppm,
                                std::nullopt,
                                fix.placed_by == DriftPlacedBy::drift_fit};
        if (fix.followed > 0) note.aligned_with = inputs[fix.partners.front().first].id;
        std::string fits;
        for (const auto& [k, at] : fix.partners) fits += fmt::format(" {}@{:.4f}", inputs[k].id, at);
        if (note.aligned_with)
            spdlog::info("drift: clip {} at {:+.2f} ppm placed at {:.4f} s (engine {:.4f} s), aligned:{}", note.clip_id,
                         note.ppm, note.placed_s, note.engine_s, fits);
        else
            spdlog::warn(
                "drift: clip {} at {:+.2f} ppm: no alignment found; placed at {:.4f} s from the {} (engine {:.4f} s)",
                note.clip_id, note.ppm, note.placed_s, note.from_drift_fit ? "drift fit" : "engine's match",
                note.engine_s);
        notes.push_back(std::move(note));
    }
    return notes;
}

// The piece that places a broken take.
KeptPiece kept_piece(const BrokenTake& b) {
    double steps = 0;
    for (const auto& j : b.jumps) steps += std::fabs(static_cast<double>(j.jump_s));
    return KeptPiece{b.kept.from_s, b.kept.to_s, b.partner, b.kept.intercept_s, steps};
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

}  // namespace

BodyResult run_sync(JobContext& ctx, bool drift_correction) {
    auto db = ctx.state->db();
    const auto temp = ctx.state->temp_dir_for(ctx.project_id);
    if (!temp) return std::unexpected(temp.error());
    const auto tracks = db::tracks(db, ctx.project_id);
    if (!tracks) return std::unexpected(tracks.error());
    auto all_clips = db::clips(db, ctx.project_id);
    if (!all_clips) return std::unexpected(all_clips.error());
    if (tracks->size() < 2) return std::unexpected(std::string("err.need_two_tracks"));
    // A sync killed before it stored its run left corrected files nothing refers to.
    if (auto r = remove_unreferenced_drift_files(*ctx.state, ctx.project_id); !r) return std::unexpected(r.error());
    // A clip without its analysis would be synced as silent and stored as no_audio.
    if (auto ready = analyse_before_sync(ctx); !ready || *ready == Outcome::Stopped) return ready;
    all_clips = db::clips(db, ctx.project_id);
    if (!all_clips) return std::unexpected(all_clips.error());
    if (auto r = fill_recorded_at(db, *all_clips); !r) return std::unexpected(r.error());

    ctx.progress("load", 0.0, "prog.loading");

    const auto mask = duplicate_mask(*all_clips);
    std::vector<std::string> duplicate_ids;
    for (size_t i = 0; i < all_clips->size(); ++i)
        if (mask[i]) duplicate_ids.push_back((*all_clips)[i].id);
    const auto features_at = recorded_features(db, ctx.project_id);
    if (!features_at) return std::unexpected(features_at.error());

    // Clips with sound but no analysis yet came with an import beside this sync: left out of the
    // run, they stay unsynced for the next one rather than being stored as silent.
    auto clips = without_duplicates(*all_clips, mask);
    std::erase_if(clips, [&](const ClipRow& c) { return c.has_audio && !features_at->contains(c.id); });
    auto vt = virtual_tracks(clips, *tracks);
    auto inputs = engine_inputs(db, clips, vt, *features_at);
    if (!inputs) return std::unexpected(inputs.error());
    auto result = run_engine(ctx, *inputs, drift_correction);
    if (result.cancelled) return Outcome::Stopped;
    const auto lanes = follow_lanes_taken_apart(vt, *inputs, result);
    const auto links = device_links(clips, *inputs, result);

    const auto tools = ctx.state->tools();
    const size_t workers = std::clamp<size_t>(synccore::processor_count().value_or(1), 1, max_drift_workers);
    // A clip is checked along its whole length before it is called synced.
    const auto broken = broken_takes(*inputs, result, job_runner(ctx, workers));
    if (ctx.cancel_requested()) return Outcome::Stopped;
    std::vector<bool> is_broken(clips.size(), false);
    for (const auto& b : broken) is_broken[b.clip] = true;
    DriftPlan plan;
    std::shared_ptr<ClipSounds> sounds;
    const ClipSamples samples = [&sounds](size_t k) { return (*sounds)(k); };
    if (drift_correction) {
        std::vector<DriftClip> facts;
        for (const auto& c : clips) facts.emplace_back(c.duration_s, c.has_audio, c.file_path);
        for (const auto& b : broken) facts[b.clip].kept = kept_piece(b);
        sounds = std::make_shared<ClipSounds>(tools, clips, *inputs, *features_at);
        plan = measure_device_clocks(*inputs, facts, result, samples, job_runner(ctx, workers), links);
        if (ctx.cancel_requested()) return Outcome::Stopped;
        // The drift of every measured device, on its group's reference clock and refined on the
        // audio, replaces the engine's first estimate in the report and the stored run.
        result.drift = plan.drifts;
    }

    warn_lanes_taken_apart(ctx, clips, *tracks, vt, lanes, links, plan, *inputs, result);
    write_sync_report(*temp, *tracks, clips, result, vt.project_track);

    // The resampling needs only each device's drift: it runs beside the placing of every drifting
    // clip, on the job's workers.
    const std::string run_id = new_id();
    const auto recorded = db::corrected_files(db, ctx.project_id);
    if (!recorded) return std::unexpected(recorded.error());
    DriftWriter writer(ctx, clips, *tracks, vt, *inputs, plan.corrections, *temp, tools, *recorded);
    {
        TaskPool pool;
        writer.schedule(pool);
        for (size_t k = 0; k < plan.corrections.size(); ++k)
            pool.add([&, k] {
                if (!ctx.cancel_requested()) place_on_device_clock(plan, k, samples);
            });
        for (size_t k = 0; k < plan.kept.size(); ++k)
            pool.add([&, k] {
                if (!ctx.cancel_requested()) place_kept_piece(plan, k, samples);
            });
        pool.run(workers);
    }
    const auto [drifts, made] = writer.finish();
    if (ctx.cancel_requested()) {
        remove_files(made);
        return Outcome::Stopped;
    }
    std::vector<std::optional<float>> engine_offsets;
    for (const auto& c : result.clips) engine_offsets.push_back(c.offset_s);
    place_drifting_clips(result, plan, *inputs, drifts, clips, is_broken);
    // The report shows the stored placement, and how each drifting clip got it.
    if (!plan.corrections.empty() || !plan.kept.empty())
        write_sync_report(*temp, *tracks, clips, result, vt.project_track,
                          placement_notes(plan, engine_offsets, result, *inputs));

    // Last point at which a cancel stops the job; once the save starts the run is stored, and a
    // later cancel is answered as too late.
    if (!ctx.seal_against_cancel()) {
        remove_files(made);
        return Outcome::Stopped;
    }
    const auto run = run_record(ctx, run_id, result, drift_correction, duplicate_ids, drifts);
    if (auto r = db::save_sync_result(db, run); !r) {
        remove_files(made);
        return std::unexpected(r.error());
    }
    remove_superseded_drift_files(*all_clips, drifts, *temp);
    // What the stored run could not make sure of, for the page.
    const WarnedClips named{clips, *tracks};
    for (const auto& w : {broken_takes_warning(named, broken), groups_apart_warning(named, result),
                          drift_correction ? drift_unmeasured_warning(named, plan) : std::nullopt,
                          drift_correction ? drift_unaligned_warning(named, plan) : std::nullopt})
        if (w) {
            spdlog::warn("sync: {}", (*w)["message"].get<std::string>());
            if (ctx.events) ctx.events->emit(media_warning_event, *w);
        }
    ctx.progress("sync", 1.0, "prog.synced", nlohmann::json{{"n", result.groups}});
    return Outcome::Completed;
}

void run_sync_job(JobThreads& threads, JobContext ctx, bool drift_correction) {
    start_job(threads, std::move(ctx), [drift_correction](JobContext& c) { return run_sync(c, drift_correction); });
}

}  // namespace quillet::jobs
