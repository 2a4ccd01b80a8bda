/*
 * Builds the timeline for an editor exchange file from a project's tracks and clips. The frame
 * rate is the most common video rate and the picture size is 1080p or 2160p. Placed clips start at
 * their sync offset, and unplaced ones are laid after the last placed end. Each track's clips are
 * packed into non-overlapping lanes. Empty stretches longer than kept_gap_s are then shrunk, and
 * each video clip is given the first overlapping clip of an audio lane as its recorder. Drift
 * helpers relate a clip's own clock to the common clock.
 */
#include "quillet/jobs/export.hpp"

#include "export_parts.hpp"

#include <media/mp4.hpp>
#include <media/wav.hpp>
#include <synccore/features.hpp>
#include <synccore/numeric.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>

namespace quillet::jobs {

namespace fs = std::filesystem;

namespace {

// Lets clips that overlap by up to half a millisecond of rounding still share a lane.
constexpr double lane_tolerance_s = 0.0005;
constexpr double kept_gap_s = 5.0;

// Negative values become 0, and values above the uint32 range become its maximum.
uint32_t narrow_u32(int64_t v) {
    return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<uint32_t>::max()));
}

// The error_code overload makes a failed check return false instead of throwing.
bool corrected_file_usable(const ClipRow& row) {
    if (row.kind == ClipKind::Video || !row.drift_corrected || !row.drift_audio_path) return false;
    std::error_code ec;
    return fs::is_regular_file(fs::path(*row.drift_audio_path), ec);
}

}  // namespace

namespace export_parts {

double clock_factor(const ClipRow& row) {
    if (!row.drift_ppm || !std::isfinite(*row.drift_ppm)) return 1.0;
    const double f = 1.0 + *row.drift_ppm * 1e-6;
    // A drift at or below −1,000,000 ppm gives a factor of zero or less, which is replaced by 1 so
    // that divisions by the factor stay positive. For example, 50 ppm gives 1.00005.
    return f > 0 ? f : 1.0;
}

double analysed_length_s(int64_t series_bytes) {
    namespace features = synccore::features;
    // Each frame is one float, and negative sizes count as zero. With a hop of 128 and frames of
    // 512 at 8000 Hz, 400 bytes give 100 frames and (99·128+512)/8000 = 1.648 s.
    const auto frames = static_cast<uint64_t>(std::max<int64_t>(series_bytes, 0)) / sizeof(float);
    if (frames == 0) return 0.0;
    return static_cast<double>((frames - 1) * features::hop_samples + features::frame_samples) /
           static_cast<double>(features::sample_rate_hz);
}

void lengthen_to_sound(std::vector<ClipRow>& clips, const std::vector<db::AnalysisRecord>& records) {
    std::map<std::string_view, int64_t> series_bytes;
    // Keeps the first record of each clip id. The keys view strings in `records`.
    for (const auto& r : records) series_bytes.emplace(r.clip_id, r.series_bytes);
    for (auto& clip : clips) {
        const auto it = series_bytes.find(clip.id);
        if (it == series_bytes.end()) continue;
        const double sound_s = analysed_length_s(it->second);
        // Only lengthens. A clip stated at 10 s is kept at a sound of 10.4 s and becomes 10.6 s at
        // 10.6 s.
        if (sound_s > clip.duration_s + stated_length_margin_s) clip.duration_s = sound_s;
    }
}

double first_sample_s(const ClipRow& row, double placed_s) {
    if (row.drift_corrected) return placed_s;
    // A 100 s clip at +100 ppm has its first sample 50·(1 − 1/1.0001) ≈ 0.005 s after placed_s.
    return placed_s + row.duration_s / 2.0 * (1.0 - 1.0 / clock_factor(row));
}

}  // namespace export_parts

using export_parts::clock_factor;

std::pair<uint32_t, uint32_t> timeline_rate(const std::vector<ClipRow>& clips) {
    std::map<std::pair<uint32_t, uint32_t>, std::size_t> counts;
    // Used when no video clip has a usable rate.
    std::pair<uint32_t, uint32_t> best{30000, 1001};
    std::size_t best_count = 0;
    for (const auto& c : clips) {
        if (c.kind != ClipKind::Video || !c.fps_num || !c.fps_den) continue;
        const std::pair<uint32_t, uint32_t> rate{narrow_u32(*c.fps_num), narrow_u32(*c.fps_den)};
        // A zero rate would divide by zero in the writers.
        if (rate.first == 0 || rate.second == 0) continue;
        const std::size_t n = ++counts[rate];
        // Strict comparison means that on a tie, the rate that reached the count first stays.
        if (n > best_count) {
            best_count = n;
            best = rate;
        }
    }
    return best;
}

std::pair<uint32_t, uint32_t> picture_size(const std::vector<ClipRow>& clips) {
    bool any = false;
    bool all_fit = true;
    for (const auto& c : clips) {
        if (c.kind != ClipKind::Video || c.width <= 0 || c.height <= 0) continue;
        any = true;
        // Either orientation fits, so a 1080×1920 portrait clip keeps 1080p.
        all_fit = all_fit && std::max(c.width, c.height) <= 1920 && std::min(c.width, c.height) <= 1080;
    }
    if (any && all_fit) return {1920, 1080};
    // Also used when there is no video clip at all.
    return {3840, 2160};
}

double unplaced_start_s(const std::vector<ClipRow>& clips) {
    double end = 0.0;
    for (const auto& c : clips)
        if (c.sync_offset_s) end = synccore::num::fmax(end, *c.sync_offset_s + c.duration_s);
    // With no placed clip, unplaced clips start at 2 s.
    return end + 2.0;
}

nle_xml::Clip timeline_clip(const ClipRow& row, double start_s) {
    nle_xml::Clip c;
    c.id = row.id;
    c.name = row.display_name;
    c.path = row.file_path;
    c.start_s = start_s;
    c.duration_s = row.duration_s;
    c.is_video = row.kind == ClipKind::Video;
    c.has_audio = row.has_audio;
    // Unknown channel count and sample rate default to 2 and 48000.
    c.channels = row.channels ? narrow_u32(*row.channels) : 2;
    c.sample_rate = row.sample_rate ? narrow_u32(*row.sample_rate) : 48000;
    c.width = narrow_u32(row.width);
    c.height = narrow_u32(row.height);
    if (row.fps_num && row.fps_den) c.fps = std::pair{narrow_u32(*row.fps_num), narrow_u32(*row.fps_den)};
    if (c.is_video) {
        // The timecode is taken only when reading succeeds and finds one.
        if (auto tc = media::mp4::start_timecode(fs::path(row.file_path)); tc && *tc)
            c.source_tc = nle_xml::SourceTc{(*tc)->frame, (*tc)->fps, (*tc)->drop_frame};
    } else if (auto h = media::wav::header(fs::path(row.file_path)); h && *h && (*h)->time_reference) {
        c.time_reference = (*h)->time_reference;
        c.time_reference_rate = (*h)->sample_rate;
    }
    c.unsynced = !is_placed(row.sync_status);
    c.by_clock = row.sync_status == SyncStatus::ByClock;
    // The corrected file starts with the original (its time reference still holds) and plays
    // clock_factor times faster, so it is that much shorter.
    if (corrected_file_usable(row)) {
        c.path = *row.drift_audio_path;
        // For example, 600 s at +100 ppm plays as 600/1.0001 ≈ 599.94 s.
        c.duration_s = row.duration_s / clock_factor(row);
    } else if (row.drift_corrected && row.kind != ClipKind::Video) {
        spdlog::warn("export: drift-corrected audio of {} is missing; the original sound is used", row.file_path);
    }
    return c;
}

std::vector<std::vector<nle_xml::Clip>> lanes(std::vector<nle_xml::Clip> clips) {
    // Stable, so clips with equal starts keep their track order.
    std::stable_sort(clips.begin(), clips.end(), [](const nle_xml::Clip& a, const nle_xml::Clip& b) {
        return synccore::num::total_less(a.start_s, b.start_s);
    });
    std::vector<std::vector<nle_xml::Clip>> out;
    for (auto& clip : clips) {
        auto lane = std::find_if(out.begin(), out.end(), [&](const std::vector<nle_xml::Clip>& l) {
            // First fit by start order. For clips at 0–10, 5–8 and 10–12, the first and third
            // share lane 0 and the second gets lane 1.
            return l.empty() || l.back().start_s + l.back().duration_s <= clip.start_s + lane_tolerance_s;
        });
        if (lane == out.end()) lane = out.emplace(out.end());
        lane->push_back(std::move(clip));
    }
    return out;
}

void compact_gaps(std::vector<nle_xml::Track>& tracks) {
    std::vector<std::pair<double, double>> spans;
    for (const auto& t : tracks)
        for (const auto& c : t.clips) spans.emplace_back(c.start_s, c.start_s + c.duration_s);
    if (spans.empty()) return;
    std::stable_sort(spans.begin(), spans.end(),
                     [](const auto& a, const auto& b) { return synccore::num::total_less(a.first, b.first); });
    struct Gap {
        double at_s;
        double removed_s;
    };
    std::vector<Gap> gaps;
    double end = spans.front().second;
    for (const auto& [start, stop] : spans) {
        // For spans 0–10 and 30–40, a gap is recorded at 10 with 15 s removed, so the second span
        // then starts at 15.
        if (start > end + kept_gap_s) gaps.push_back({end, start - end - kept_gap_s});
        end = synccore::num::fmax(end, stop);
    }
    // Only a negative earliest start moves every clip so that the timeline begins at 0. A positive
    // start is left as it is.
    const double shift = std::min(spans.front().first, 0.0);
    for (auto& t : tracks) {
        for (auto& c : t.clips) {
            double removed = 0.0;
            for (const auto& g : gaps)
                if (g.at_s <= c.start_s) removed += g.removed_s;
            c.start_s = c.start_s - shift - removed;
        }
    }
}

void choose_recorders(BuiltTimeline& built) {
    auto& tracks = built.timeline.tracks;
    for (std::size_t vt = 0; vt < tracks.size(); ++vt) {
        for (auto& clip : tracks[vt].clips) {
            if (!clip.is_video) continue;
            const double end = clip.start_s + clip.duration_s;
            std::optional<ClipAt> found;
            for (std::size_t lt = 0; lt < tracks.size() && !found; ++lt) {
                // Only lanes flagged as audio are searched, in lane order. The first overlapping
                // clip of the first such lane wins.
                if (lt >= built.audio_lane.size() || !built.audio_lane[lt]) continue;
                const auto& cands = tracks[lt].clips;
                for (std::size_t k = 0; k < cands.size(); ++k) {
                    const auto& r = cands[k];
                    // Strict comparison, so clips that merely touch end to end do not count.
                    if (r.start_s < end && r.start_s + r.duration_s > clip.start_s) {
                        found = ClipAt{lt, k};
                        break;
                    }
                }
            }
            if (!found) continue;
            // This is the recorder's exported path, which may be its drift-corrected file.
            clip.audio_path = tracks[found->first].clips[found->second].path;
            built.recorder[clip.id] = *found;
        }
    }
}

BuiltTimeline middle_aligned(BuiltTimeline built, const std::vector<ClipRow>& clips) {
    std::map<std::string_view, const ClipRow*> rows;
    for (const auto& c : clips) rows.emplace(c.id, &c);
    for (auto& track : built.timeline.tracks)
        for (auto& clip : track.clips) {
            const auto it = rows.find(clip.id);
            // A clip that shows its own sound is stored by its middle already.
            if (!clip.is_video || it == rows.end() || !it->second->drift_corrected) continue;
            // The corrected sound of second t of the video sits t / factor after the stored start.
            const double factor = clock_factor(*it->second);
            // For example, a 120 s video at factor 1.0001 moves about 60·0.0001 ≈ 0.006 s earlier.
            clip.start_s -= clip.duration_s / 2.0 * (1.0 - 1.0 / factor);
        }
    return built;
}

BuiltTimeline build_timeline(const ProjectRow& project, const std::vector<TrackRow>& tracks,
                             const std::vector<ClipRow>& clips) {
    BuiltTimeline built;
    auto& tl = built.timeline;
    tl.name = project.name;
    tl.project_id = project.id;
    std::tie(tl.fps_num, tl.fps_den) = timeline_rate(clips);
    std::tie(tl.width, tl.height) = picture_size(clips);
    tl.sample_rate = 48000;
    // The cursor is shared by all tracks, so unplaced clips of different tracks follow one another
    // one second apart.
    double cursor_s = unplaced_start_s(clips);
    for (const auto& track : tracks) {
        std::vector<nle_xml::Clip> converted;
        for (const auto& row : clips) {
            if (row.track_id != track.id) continue;
            double start_s = 0;
            if (row.sync_offset_s) {
                start_s = *row.sync_offset_s;
            } else {
                start_s = cursor_s;
                cursor_s += row.duration_s + 1.0;
            }
            converted.push_back(timeline_clip(row, start_s));
        }
        auto packed = lanes(std::move(converted));
        for (std::size_t k = 0; k < packed.size(); ++k) {
            nle_xml::Track t;
            // Later lanes of a track are named "{name} ·2", "·3" and so on.
            t.name = k == 0 ? track.name : fmt::format("{} \u00b7{}", track.name, k + 1);
            t.clips = std::move(packed[k]);
            tl.tracks.push_back(std::move(t));
            // One flag per lane, index-aligned with tl.tracks, which choose_recorders relies on.
            built.audio_lane.push_back(track.kind == ClipKind::Audio);
        }
    }
    compact_gaps(tl.tracks);
    // Runs after compaction, so overlaps are tested on the final positions.
    choose_recorders(built);
    return built;
}

}  // namespace quillet::jobs
