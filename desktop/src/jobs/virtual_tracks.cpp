#include "quillet/jobs/virtual_tracks.hpp"

#include "quillet/digit_text.hpp"
#include "quillet/iso_time.hpp"

#include <synccore/numeric.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

namespace quillet::jobs {

namespace fs = std::filesystem;

namespace {

// The display name up to its last "." ("" when the dot is first).
std::string_view name_stem(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(0, dot);
}

struct Lane {
    double end = 0;
    std::string digits;
};

// A clip's stated recording time (a guess from the file time is none).
std::optional<double> stated_time(const ClipRow& clip) {
    if (!clip.recorded_at || clip.recorded_at->starts_with("~")) return std::nullopt;
    return parse_iso(*clip.recorded_at);
}

// What one group's file names say of its devices. A series is a run of files one device numbered
// one after the other (a counter run of one name pattern), each file after the first starting
// after the one before it ended where both state their times: two devices of one model numbering
// on their own (C0001... and C0101...) make two series, even where their files take turns in time.
// Where runs of one pattern cover the same counters (two devices numbering alike, C0001... both,
// or one numbering over several cameras renamed CLIP0001... in any order), the names cannot tell
// the devices apart: the pattern's files are shared, one lane that the sound parts.
struct NamedRuns {
    std::vector<std::vector<size_t>> series;  // each in counter order; runs of two files or more
    std::vector<std::vector<size_t>> shared;  // per shared pattern, its files
};

NamedRuns counter_series(const std::vector<ClipRow>& clips, const std::vector<std::optional<NameCounter>>& counters,
                         const std::vector<size_t>& members) {
    struct Numbered {
        size_t clip;
        NameCounter name;
    };
    std::vector<Numbered> numbered;
    for (const size_t i : members)
        if (counters[i]) numbered.push_back({i, *counters[i]});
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
    // A pattern two of whose runs cover the same counters is shared: its runs may mix devices
    // (the nearest counter of the moment is no device's), so all its files are one lane.
    auto covers = [&](const std::vector<size_t>& x, const std::vector<size_t>& y) {
        const auto &xf = numbered[x.front()].name, &xl = numbered[x.back()].name;
        const auto &yf = numbered[y.front()].name, &yl = numbered[y.back()].name;
        return xf.pattern == yf.pattern && xf.counter <= yl.counter && yf.counter <= xl.counter;
    };
    std::map<std::string, std::vector<size_t>> shared;  // pattern -> its files
    for (size_t x = 0; x < chains.size(); ++x)
        for (size_t y = x + 1; y < chains.size(); ++y)
            if (covers(chains[x], chains[y])) shared.try_emplace(numbered[chains[x].front()].name.pattern);
    NamedRuns out;
    for (const auto& chain : chains) {
        if (const auto it = shared.find(numbered[chain.front()].name.pattern); it != shared.end()) {
            for (const size_t k : chain) it->second.push_back(numbered[k].clip);
        } else if (chain.size() >= 2) {
            out.series.emplace_back();
            for (const size_t k : chain) out.series.back().push_back(numbered[k].clip);
        }
    }
    for (auto& [pattern, files] : shared) out.shared.push_back(std::move(files));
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
    // lane of its own, and so are the files of a numbering several devices share (the sound parts
    // them); the other files take lanes by time.
    std::vector<std::string_view> names;
    for (const auto& c : clips) names.push_back(c.display_name);
    const auto counters = name_counters(names);
    std::vector<uint32_t> lane_of(n, 0);
    for (const auto& [key, members] : groups) {
        const auto named = counter_series(clips, counters, members);
        std::vector<bool> named_lane(n, false);
        for (const auto* runs : {&named.series, &named.shared})
            for (const auto& r : *runs)
                for (const size_t i : r) named_lane[i] = true;
        std::vector<size_t> rest;
        for (const size_t i : members)
            if (!named_lane[i]) rest.push_back(i);
        uint32_t lanes_used = 0;
        lanes_by_time(clips, rest, lane_of, lanes_used);
        for (const auto* runs : {&named.series, &named.shared})
            for (const auto& r : *runs) {
                for (const size_t i : r) lane_of[i] = lanes_used;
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

namespace {

// The files of one track as a device numbered them: its lowest and highest counter, its folders
// and when it recorded by its stated times.
struct NumberedRun {
    NameCounter first, last;
    std::set<fs::path> folders;
    std::optional<double> from_s, to_s;  // earliest stated start, latest stated end
};

std::map<uint32_t, NumberedRun> numbered_runs(const std::vector<ClipRow>& clips,
                                              const std::vector<synccore::ClipInput>& inputs) {
    std::vector<std::string_view> names;
    for (const auto& c : clips) names.push_back(c.display_name);
    const auto counters = name_counters(names);
    std::map<uint32_t, NumberedRun> runs;
    for (size_t k = 0; k < inputs.size() && k < clips.size(); ++k) {
        if (!counters[k]) continue;
        const auto& c = *counters[k];
        auto [it, fresh] = runs.try_emplace(inputs[k].track, NumberedRun{c, c, {}, {}, {}});
        auto& run = it->second;
        if (c.counter < run.first.counter) run.first = c;
        if (c.counter > run.last.counter) run.last = c;
        run.folders.insert(fs::path(clips[k].file_path).parent_path());
        if (const auto t = stated_time(clips[k])) {
            run.from_s = std::min(run.from_s.value_or(*t), *t);
            run.to_s = std::max(run.to_s.value_or(*t), *t + clips[k].duration_s);
        }
    }
    return runs;
}

// How far y's numbering goes on from x's, as one device's: a counter that runs on (1 to
// max_counter_step); or, further, one numbered again on a card or folder of its own from where x's
// started or lower (a card formatted, a counter that starts each day anew), y recorded after x.
std::optional<uint64_t> numbering_step(const NumberedRun& x, const NumberedRun& y) {
    if (counter_follows(x.last, y.first)) return y.first.counter - x.last.counter;
    const bool again =
        y.first.pattern == x.first.pattern && y.first.counter <= x.first.counter && y.first.counter <= max_counter_step;
    const bool apart =
        std::none_of(y.folders.begin(), y.folders.end(), [&](const fs::path& f) { return x.folders.contains(f); });
    if (again && apart && x.to_s && y.from_s && *x.to_s <= *y.from_s + 2.0)
        return max_counter_step + 1 + y.first.counter;
    return std::nullopt;
}

}  // namespace

std::vector<DeviceLink> device_links(const std::vector<ClipRow>& clips, const std::vector<synccore::ClipInput>& inputs,
                                     const synccore::SyncResult& result) {
    const auto runs = numbered_runs(clips, inputs);
    const auto spans = synced_spans(clips, inputs, result);
    static const std::vector<Span> none;
    auto spans_of = [&](uint32_t t) -> const std::vector<Span>& {
        const auto it = spans.find(t);
        return it == spans.end() ? none : it->second;
    };
    std::vector<std::pair<uint64_t, DeviceLink>> found;  // (numbering step, link)
    for (const auto& [x, rx] : runs)
        for (const auto& [y, ry] : runs)
            if (x != y)
                if (const auto step = numbering_step(rx, ry); step && one_after_the_other(spans_of(x), spans_of(y)))
                    found.emplace_back(*step, DeviceLink{x, y});
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<DeviceLink> links;
    for (const auto& [step, link] : found) links.push_back(link);
    return links;
}

}  // namespace quillet::jobs
