/*
 * Builds a plain-text report of one sync result and writes it as sync_report.txt in the held
 * folder. sync_report_text lays out the sections in order: each clip with status, position, group
 * and confidence; every pair, highest confidence first; each drift against its reference track;
 * and, only when placement notes are given, how each drifting clip was placed. clip_label and
 * track_name_at turn ids and virtual-track numbers into readable names, falling back to the raw id
 * or "?". debug_float prints floats compactly, and a failed write is only logged.
 */
#include "quillet/jobs/sync_report.hpp"

#include "quillet/file_io.hpp"

#include "quillet/records.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <synccore/numeric.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace quillet::jobs {

namespace {

// Characters (code points) of UTF-8 text: every byte that does not continue a sequence.
size_t code_points(std::string_view s) {
    // Continuation bytes have the bit form 10xxxxxx, so counting the other bytes gives one per
    // code point: "é" (two bytes) counts as 1.
    return static_cast<size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string pad_right(std::string s, size_t width) {
    // Pads by code points rather than bytes so columns line up with non-ASCII names; text already
    // at or past the width comes back unchanged, never cut.
    const size_t n = code_points(s);
    if (n < width) s.append(width - n, ' ');
    return s;
}

template <class T, class F>
std::string optional_text(const std::optional<T>& v, F&& show) {
    if (!v) return "None";
    return fmt::format("Some({})", show(*v));
}

std::string track_name_at(const std::vector<TrackRow>& tracks, const std::vector<size_t>& project_track, uint32_t vt) {
    // vt indexes project_track, whose value indexes tracks; either index out of range gives "?".
    if (vt >= project_track.size() || project_track[vt] >= tracks.size()) return "?";
    return tracks[project_track[vt]].name;
}

}  // namespace

std::string debug_float(float x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    const float mag = std::fabs(x);
    char buf[64];
    // Zero and magnitudes from 1e-4 up to below 1e16 print fixed; 0.00005 or 2e17 go scientific.
    if (mag != 0.0f && (mag < 1e-4f || mag >= 1e16f)) {
        auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
        std::string s(buf, res.ptr);
        // "1e-05" -> "1e-5", "1.2e+17" -> "1.2e17".
        const auto e = s.find('e');
        std::string mant = s.substr(0, e);
        int exp = 0;
        // Skips a leading '+' of the exponent, which from_chars does not accept; parsing into an
        // int drops leading zeros, so "-05" becomes -5.
        std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
        return fmt::format("{}e{}", mant, exp);
    }
    // Without a precision to_chars gives the shortest text that reads back as the same float; a
    // whole number such as 3 gets ".0" appended, giving "3.0".
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    std::string s(buf, res.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string clip_label(std::string_view clip_id, const std::vector<TrackRow>& tracks,
                       const std::vector<ClipRow>& clips) {
    const auto c = std::find_if(clips.begin(), clips.end(), [&](const ClipRow& r) { return r.id == clip_id; });
    // A clip id not among the clips is shown as the bare id.
    if (c == clips.end()) return std::string(clip_id);
    const auto t = std::find_if(tracks.begin(), tracks.end(), [&](const TrackRow& r) { return r.id == c->track_id; });
    return fmt::format("{} [{}]", c->display_name, t == tracks.end() ? std::string("?") : t->name);
}

std::string sync_report_text(const std::vector<TrackRow>& tracks, const std::vector<ClipRow>& clips,
                             const synccore::SyncResult& result, const std::vector<size_t>& virtual_project_track,
                             std::span<const DriftPlacementNote> placements) {
    std::string out = fmt::format("engine {}  groups {}  clips {}\n\n== clips ==\n", engine_version, result.groups,
                                  result.clips.size());
    for (const auto& c : result.clips) {
        std::optional<float> conf;
        // Rounded to one decimal before printing, e.g. 87.46 becomes 87.5.
        if (c.confidence) conf = std::round(*c.confidence * 10.0f) / 10.0f;
        out += fmt::format("{} {} pos={} group={} conf={}\n", pad_right(clip_label(c.id, tracks, clips), 60),
                           synccore::clip_status_name(c.status), optional_text(c.offset_s, debug_float),
                           optional_text(c.group, [](uint32_t g) { return std::to_string(g); }),
                           optional_text(conf, debug_float));
    }
    out += "\n== pairs (B relative to A) ==\n";
    auto pairs = result.pairs;
    // Comparing with the arguments swapped sorts highest confidence first; stable_sort keeps the
    // engine's order among equal confidences.
    std::stable_sort(pairs.begin(), pairs.end(), [](const synccore::PairResult& a, const synccore::PairResult& b) {
        return synccore::num::total_less(b.confidence, a.confidence);
    });
    for (const auto& p : pairs)
        out += fmt::format("{}  {} -> {} offset={:>10.3f}s conf={:>6.1f}\n", p.accepted ? "ACCEPT" : "reject",
                           pad_right(clip_label(p.a_id, tracks, clips), 50),
                           pad_right(clip_label(p.b_id, tracks, clips), 50), p.offset_s, p.confidence);
    out += "\n== drift ==\n";
    for (const auto& d : result.drift)
        out += fmt::format("track {} vs {}: {:+.1f} ppm\n", track_name_at(tracks, virtual_project_track, d.track),
                           track_name_at(tracks, virtual_project_track, d.reference), d.ppm);
    // Without placement notes the report ends after the drift section.
    if (placements.empty()) return out;
    out += "\n== drift placement ==\n";
    for (const auto& p : placements)
        out += fmt::format("{} {:+.1f} ppm engine={:.4f}s placed={:.4f}s {}\n", clip_label(p.clip_id, tracks, clips),
                           p.ppm, p.engine_s, p.placed_s,
                           p.aligned_with ? fmt::format("aligned with {}", clip_label(*p.aligned_with, tracks, clips))
                           : p.from_drift_fit ? std::string("no alignment found: placed from the drift fit")
                                              : std::string("no alignment found: placed from the engine's match"));
    return out;
}

void write_sync_report(const file_io::HeldFolder& folder, const std::vector<TrackRow>& tracks,
                       const std::vector<ClipRow>& clips, const synccore::SyncResult& result,
                       const std::vector<size_t>& virtual_project_track,
                       std::span<const DriftPlacementNote> placements) {
    const std::string text = sync_report_text(tracks, clips, result, virtual_project_track, placements);
    const auto shown = folder.shown_at("sync_report.txt");
    // Written through the held folder; the shown path only names the file in messages, and a
    // failure returns without any error to the caller.
    if (auto w = write_text_file(folder.at("sync_report.txt"), text); !w) {
        spdlog::warn("could not write sync report: {}",
                     fmt::format("cannot write {}: {}", shown.string(), folder.shown_text(w.error())));
        return;
    }
    spdlog::info("sync report: {}", shown.string());
}

}  // namespace quillet::jobs
