#include "quillet/commands/import.hpp"

#include "commands/import_paths.hpp"
#include "quillet/clip_facts.hpp"
#include "quillet/commands/device_split.hpp"
#include "quillet/commands/numbered_folders.hpp"
#include "quillet/commands/probe_files.hpp"
#include "quillet/database/copies.hpp"
#include "quillet/database/db.hpp"
#include "quillet/jobs/prepare.hpp"
#include "quillet/path_text.hpp"
#include "quillet/recording_time.hpp"

#include <media/extensions.hpp>
#include <media/files.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

namespace quillet {
namespace fs = std::filesystem;

namespace {

// A target track that is no track of the project.
constexpr std::string_view track_not_found = "err.track_not_found";
// An import cancelled before it wrote anything.
constexpr std::string_view import_cancelled = "err.import_cancelled";

// Loose sound files go to the "Audio" group; every other media file is video.
bool is_audio_ext(const fs::path& p) {
    const media::MediaExtension* row = media::media_extension(p);
    return row && row->kind == media::MediaKind::Audio;
}

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::status(p, ec));
}

Warning count_warning(std::string code, std::string_view message, uint64_t n) {
    return Warning{std::move(code), fmt::format(fmt::runtime(message), n), {{"n", n}}};
}

// The paths that can be read; each other one gets a warning of its own, and one whose text is
// not UTF-8 (it could never be stored or exported as it is) joins the skipped entries.
std::vector<std::string> readable_paths(const std::vector<std::string>& paths, std::vector<Warning>& warnings,
                                        std::vector<media::SkippedEntry>& skipped) {
    auto sorted = sort_import_paths(paths);
    for (auto& e : sorted.not_utf8) skipped.push_back(std::move(e));
    for (const auto& u : sorted.unusable) {
        spdlog::warn("import: skipped {} ({})", u.text, u.why);
        warnings.push_back(
            Warning{"path_skipped", fmt::format("Not a readable file or folder: {}", u.text), {{"path", u.text}}});
    }
    return std::move(sorted.usable);
}

// How many skipped entries a warning names; its n counts them all.
constexpr size_t skipped_names_shown = 20;

// What the walks of the dropped folders left out, with the dropped paths refused as not UTF-8;
// the media files found are told to progress after each dropped path.
std::vector<media::SkippedEntry> walk_skips(const std::vector<std::string>& paths,
                                            std::vector<media::SkippedEntry> skipped, const ImportProgress& progress,
                                            const std::atomic<bool>* cancel) {
    ImportCount count;
    for (const auto& text : paths) {
        if (cancel && cancel->load()) break;
        if (!is_folder(fs::path(text))) {
            if (media::is_media_ext(fs::path(text))) ++count.found;
        } else {
            auto listing = media::list_media(fs::path(text));
            count.found += listing.files.size();
            for (auto& e : listing.skipped) skipped.push_back(std::move(e));
        }
        if (progress) progress(count);
    }
    return skipped;
}

// A warning naming the first of the names; its n counts them all.
Warning list_warning(std::string code, std::string_view message, const std::vector<std::string>& names) {
    const uint64_t n = names.size();
    std::string list;
    for (size_t i = 0; i < std::min(names.size(), skipped_names_shown); ++i) list += (i == 0 ? "" : ", ") + names[i];
    return Warning{std::move(code), fmt::format(fmt::runtime(message), n, list), {{"n", n}, {"list", list}}};
}

std::vector<std::string> path_texts(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(path_text(p));
    return out;
}

// One warning per reason, in a fixed order, naming the first entries; n counts them all.
std::vector<Warning> skip_warnings(const std::vector<media::SkippedEntry>& skipped) {
    struct Kind {
        media::SkipReason reason;
        const char* code;
        const char* message;
    };
    static constexpr std::array<Kind, 5> kinds = {{
        {media::SkipReason::NotUtf8, "skipped_not_utf8",
         "Skipped files whose names are not valid UTF-8 ({}): {}. Rename them and add them again."},
        {media::SkipReason::NotRegular, "skipped_not_regular",
         "Skipped media names that are not regular files, such as pipes, devices or broken links ({}): {}"},
        {media::SkipReason::TooDeep, "skipped_too_deep",
         "Skipped files more than 8 folders deep ({}): {}. Drop their folder directly."},
        {media::SkipReason::Unreadable, "skipped_unreadable", "Skipped folders that cannot be read ({}): {}"},
        {media::SkipReason::Revisited, "skipped_revisited",
         "Folder links not followed because they lead to a folder already read ({}): {}"},
    }};
    std::vector<Warning> out;
    for (const auto& k : kinds) {
        std::vector<fs::path> paths;
        for (const auto& e : skipped) {
            if (e.reason == k.reason) paths.push_back(e.path);
        }
        if (paths.empty()) continue;
        out.push_back(list_warning(k.code, k.message, path_texts(paths)));
        spdlog::warn("import: {}", out.back().message);
    }
    return out;
}

using Groups = std::vector<ImportGroup>;

// One group of all files under the paths (one_source): named after a single dropped folder, else
// default_name or "Source {n}".
db::Result<Groups> one_source_group(AppState& state, std::string_view project_id, const std::vector<std::string>& paths,
                                    const std::optional<std::string>& default_name) {
    std::vector<fs::path> files;
    std::set<fs::path> seen;
    auto add = [&](fs::path f) {
        if (seen.insert(f).second) files.push_back(std::move(f));
    };
    for (const auto& text : paths) {
        const fs::path p(text);
        if (is_folder(p)) {
            for (auto& f : media::collect_media(p)) add(std::move(f));
        } else if (media::is_media_ext(p)) {
            add(p);
        }
    }
    if (files.empty()) return Groups{};
    auto tracks = db::tracks(state.db(), project_id);
    if (!tracks) return std::unexpected(tracks.error());
    const std::string numbered = fmt::format("Source {}", tracks->size() + 1);
    ImportGroup g;
    if (paths.size() == 1 && is_folder(fs::path(paths[0]))) {
        const fs::path folder(paths[0]);
        auto name = file_name_of(folder);
        g.name = name ? path_text(*name) : default_name.value_or(numbered);
        g.source_kind = media::source_kind(media::detect_card(folder));
        g.source_path = paths[0];
    } else {
        g.name = default_name.value_or(numbered);
        g.source_kind = "manual";
    }
    g.files = std::move(files);
    return Groups{std::move(g)};
}

// One group per folder (or per device inside it), then the loose video and audio files.
Groups per_path_groups(const std::vector<std::string>& paths) {
    Groups groups;
    std::vector<fs::path> video, audio;
    for (const auto& text : paths) {
        const fs::path p(text);
        if (is_folder(p)) {
            auto files = media::collect_media(p);
            if (files.empty()) continue;
            auto sources = folder_sources(p, 0);
            if (sources.devices) {
                for (auto& g : *sources.devices) groups.push_back(std::move(g));
            } else {
                groups.push_back({path_text(file_name_of(p).value_or("Folder")),
                                  std::string(media::source_kind(media::detect_card(p))), text, std::move(files),
                                  std::move(sources.numbered)});
            }
        } else if (media::is_media_ext(p)) {
            (is_audio_ext(p) ? audio : video).push_back(p);
        }
    }
    if (!video.empty()) groups.push_back({"Video", "manual", std::nullopt, std::move(video)});
    if (!audio.empty()) groups.push_back({"Audio", "manual", std::nullopt, std::move(audio)});
    return groups;
}

// Several card folders picked or dropped together: each folder is split by device as a single
// folder is (a device folder stays one source of its own), the loose files stay one source. A
// file reached through two of the paths joins only the first group that lists it.
db::Result<Groups> folders_apart(AppState& state, std::string_view project_id, const std::vector<std::string>& paths,
                                 const std::optional<std::string>& default_name) {
    Groups groups;
    std::vector<std::string> loose;
    for (const auto& text : paths) {
        if (!is_folder(fs::path(text))) {
            loose.push_back(text);
            continue;
        }
        auto sources = folder_sources(fs::path(text), 0);
        if (sources.devices) {
            for (auto& g : *sources.devices) groups.push_back(std::move(g));
            continue;
        }
        auto one = one_source_group(state, project_id, {text}, default_name);
        if (!one) return std::unexpected(one.error());
        for (auto& g : *one) groups.push_back(std::move(g));
        if (!one->empty()) groups.back().parts = std::move(sources.numbered);
    }
    if (!loose.empty()) {
        auto files = one_source_group(state, project_id, loose, default_name);
        if (!files) return std::unexpected(files.error());
        for (auto& g : *files) groups.push_back(std::move(g));
    }
    std::set<fs::path> seen;
    for (auto& g : groups) std::erase_if(g.files, [&](const fs::path& f) { return !seen.insert(f).second; });
    std::erase_if(groups, [](const ImportGroup& g) { return g.files.empty(); });
    return groups;
}

db::Result<Groups> make_groups(AppState& state, std::string_view project_id, const std::vector<std::string>& paths,
                               bool one_source, const std::optional<std::string>& target_track,
                               const std::optional<std::string>& default_name) {
    if (!one_source) return per_path_groups(paths);
    if (!target_track && paths.size() == 1 && is_folder(fs::path(paths[0]))) {
        auto sources = folder_sources(fs::path(paths[0]), 0);
        if (sources.devices) return std::move(*sources.devices);
        auto one = one_source_group(state, project_id, paths, default_name);
        if (one && !one->empty()) one->back().parts = std::move(sources.numbered);
        return one;
    }
    if (!target_track && paths.size() > 1 &&
        std::any_of(paths.begin(), paths.end(), [](const std::string& p) { return is_folder(fs::path(p)); })) {
        return folders_apart(state, project_id, paths, default_name);
    }
    return one_source_group(state, project_id, paths, default_name);
}

void drop_proxies(Groups& groups) {
    for (auto& g : groups) std::erase_if(g.files, [](const fs::path& f) { return is_proxy(f); });
    std::erase_if(groups, [](const ImportGroup& g) { return g.files.empty(); });
}

struct Counters {
    uint64_t copies = 0;
    uint64_t unusable = 0;
    uint64_t needs_ffmpeg = 0;
    uint64_t already = 0;
    uint64_t added = 0;
    std::vector<fs::path> truncated;  // imported, but the file holds much less than its header says
    std::vector<std::string> apart;   // numbered folders that became tracks of their own
};

// A file cut short (a copy that stopped) whose header still describes the whole recording: more
// than a second and more than 5% of it missing.
bool cut_short(const media::Probe& p) {
    return p.readable_s && p.duration_s - *p.readable_s > std::max(1.0, 0.05 * p.duration_s);
}

struct Probed {
    fs::path path;
    media::Probe probe;
    std::optional<jobs::FileStamp> stamp;  // the file as it was before its probe
};

// The clip row of a kept file, its size and stamp as they were before its probe.
db::NewClip new_clip(std::string track_id, const Probed& f, int64_t sort_order) {
    db::NewClip clip = probed_clip(std::move(track_id), f.path, f.probe, sort_order);
    if (f.stamp) {
        clip.file_size = f.stamp->size;
        clip.file_stamp = f.stamp->text();
    }
    return clip;
}

// The probes that succeeded, in order; failures counted.
std::vector<Probed> kept_files(const ImportGroup& g, std::vector<media::Result<media::Probe>>& probes,
                               const std::vector<std::optional<jobs::FileStamp>>& stamps, size_t first, Counters& n) {
    std::vector<Probed> kept;
    for (size_t i = 0; i < g.files.size(); ++i) {
        auto& r = probes[first + i];
        if (r) {
            if (cut_short(*r)) n.truncated.push_back(g.files[i]);
            kept.push_back({g.files[i], std::move(*r), stamps[first + i]});
        } else if (r.error().is<media::MediaError::NoStreams>()) {
            ++n.unusable;
        } else if (r.error().is<media::MediaError::NeedsFfmpeg>()) {
            ++n.needs_ffmpeg;
        } else {
            spdlog::warn("probe failed {}: {}", path_text(g.files[i]), r.error().text());
            ++n.unusable;
        }
    }
    return kept;
}

// The sort order the next clip of the track takes: one past its largest, so clips added later
// follow the ones already there.
db::Result<int64_t> next_clip_order(AppState& state, std::string_view project_id, std::string_view track_id) {
    auto clips = db::clips(state.db(), project_id);
    if (!clips) return std::unexpected(clips.error());
    std::optional<int64_t> largest;
    for (const auto& c : *clips) {
        if (c.track_id == track_id) largest = std::max(largest.value_or(c.sort_order), c.sort_order);
    }
    return largest ? *largest + 1 : 0;
}

std::vector<Warning> count_warnings(const Counters& n) {
    std::vector<Warning> w;
    if (!n.apart.empty())
        w.push_back(list_warning("cards_split",
                                 "Numbered folders whose files were recorded at overlapping times by their clocks "
                                 "were added as separate tracks ({}): {}",
                                 n.apart));
    if (n.copies > 0)
        w.push_back(count_warning("copies_skipped", "Skipped copies of files already in the project: {}", n.copies));
    if (n.unusable > 0)
        w.push_back(count_warning("no_usable_media", "Skipped files without supported media: {}", n.unusable));
    if (n.needs_ffmpeg > 0) w.push_back(count_warning("needs_ffmpeg", "Files that need FFmpeg: {}", n.needs_ffmpeg));
    if (!n.truncated.empty())
        w.push_back(list_warning("media_truncated", "Files shorter than their headers say, perhaps cut short ({}): {}",
                                 path_texts(n.truncated)));
    if (n.added == 0) {
        if (n.already > 0) {
            w.push_back(count_warning("already_added", "Already in the project: {}", n.already));
        } else if (n.copies == 0 && n.unusable == 0 && n.needs_ffmpeg == 0) {
            w.push_back(Warning{"nothing_added", "No media files found", nullptr});
        }
    }
    return w;
}

// What one import works on and what it has done so far.
struct Import {
    AppState& state;
    std::string_view project_id;
    const std::optional<std::string>& target_track;
    Counters n;
    int64_t order = 0;                 // the sort order of the next new track
    std::vector<std::string> new_ids;  // the tracks this import made, in order
};

// A target track must be a track of the project.
db::Result<void> check_target(const Import& im) {
    if (!im.target_track) return {};
    auto tracks = db::tracks(im.state.db(), im.project_id);
    if (!tracks) return std::unexpected(tracks.error());
    if (std::none_of(tracks->begin(), tracks->end(), [&](const TrackRow& t) { return t.id == *im.target_track; }))
        return std::unexpected(std::string(track_not_found));
    return {};
}

// The dropped paths as groups of media files, one per future track, with the warnings of the
// paths and walks; none once cancelled.
struct Gathered {
    Groups groups;
    std::vector<Warning> warnings;
};
db::Result<Gathered> gather(const Import& im, const std::vector<std::string>& paths, bool one_source,
                            const std::optional<std::string>& default_name, bool include_proxies,
                            const ImportProgress& progress, const std::atomic<bool>* cancel) {
    Gathered out;
    std::vector<media::SkippedEntry> refused;
    const auto usable = readable_paths(paths, out.warnings, refused);
    for (auto& w : skip_warnings(walk_skips(usable, std::move(refused), progress, cancel)))
        out.warnings.push_back(std::move(w));
    if (cancel && cancel->load()) return out;
    auto grouped = make_groups(im.state, im.project_id, usable, one_source, im.target_track, default_name);
    if (!grouped) return std::unexpected(grouped.error());
    out.groups = std::move(*grouped);
    if (!include_proxies) drop_proxies(out.groups);
    auto tracks = db::tracks(im.state.db(), im.project_id);
    if (!tracks) return std::unexpected(tracks.error());
    // A group whose files go to a track of the project (the target, or its own folder's) keeps
    // its name; a new one is told apart from the tracks the project has.
    std::vector<NamedFolder> named;
    if (!im.target_track)
        for (const auto& t : *tracks)
            if (t.source_path) named.push_back({t.name, fs::path(*t.source_path)});
    name_alike_folders(out.groups, named);
    return out;
}

// Every file of the groups probed, in group order, each with its stamp from before its probe (a
// change after it is seen by the next look at the project's files, even before the first
// analysis). Probing is the slow part and touches nothing shared, so all of it runs up front on
// the volumes' parallel limits; the database work stays in file order.
struct ProbedFiles {
    std::vector<media::Result<media::Probe>> probes;
    std::vector<std::optional<jobs::FileStamp>> stamps;
};
ProbedFiles probe_groups(const media::Tools& tools, const Groups& groups, unsigned cores,
                         const ImportProgress& progress, const std::atomic<bool>* cancel) {
    std::vector<fs::path> all_files;
    for (const auto& g : groups) all_files.insert(all_files.end(), g.files.begin(), g.files.end());
    ProbedFiles out;
    out.stamps.reserve(all_files.size());
    for (const auto& f : all_files) out.stamps.push_back(jobs::file_stamp(f));
    std::mutex progress_mutex;
    ImportCount count{.found = all_files.size(), .probed = 0, .probing = true};
    if (progress) progress(count);
    out.probes = probe_files(
        tools, all_files, cores == 0 ? processor_count() : cores,
        [&] {
            if (!progress) return;
            std::lock_guard lock(progress_mutex);
            ++count.probed;
            progress(count);
        },
        cancel);
    return out;
}

// The track a group's files go to: the target track, else the track of the same source
// folder; none for a new one.
db::Result<std::optional<TrackRow>> existing_track(const Import& im, const ImportGroup& g) {
    auto tracks = db::tracks(im.state.db(), im.project_id);
    if (!tracks) return std::unexpected(tracks.error());
    for (const auto& t : *tracks) {
        if (im.target_track ? t.id == *im.target_track : g.source_path && t.source_path == g.source_path) return t;
    }
    // Files meant for one track never start a new one (the track went meanwhile).
    if (im.target_track) return std::unexpected(std::string(track_not_found));
    return std::nullopt;
}

// One group's probed files as clips of its track, made for it unless it has one; a new track
// that received no clip (all copies or already there) is removed again.
db::Result<void> add_group(Import& im, const ImportGroup& g, const std::vector<Probed>& kept) {
    const bool any_video = std::any_of(kept.begin(), kept.end(), [](const Probed& f) { return f.probe.has_video; });
    auto existing = existing_track(im, g);
    if (!existing) return std::unexpected(existing.error());
    std::string track_id;
    int64_t clip_order = 0;
    if (*existing) {
        track_id = (*existing)->id;
        auto next = next_clip_order(im.state, im.project_id, track_id);
        if (!next) return std::unexpected(next.error());
        clip_order = *next;
    } else {
        track_id = new_id();
        std::optional<fs::path> source;
        if (g.source_path) source = fs::path(*g.source_path);
        auto r = db::insert_track(im.state.db(), track_id, im.project_id, g.name,
                                  any_video ? ClipKind::Video : ClipKind::Audio, g.source_kind, source, im.order);
        if (!r) return std::unexpected(r.error());
        ++im.order;
        im.new_ids.push_back(track_id);
    }

    // The track's rows go in one transaction: one commit, not one disk sync per clip.
    std::vector<db::NewClip> batch;
    batch.reserve(kept.size());
    for (size_t i = 0; i < kept.size(); ++i)
        batch.push_back(new_clip(track_id, kept[i], clip_order + static_cast<int64_t>(i)));
    const db::ClipBatch written = db::import_clips(im.state.db(), im.project_id, batch);
    uint64_t track_added = 0;
    for (const db::ImportedClip o : written.outcomes) {
        if (o == db::ImportedClip::Copy) ++im.n.copies;
        if (o == db::ImportedClip::Already) ++im.n.already;
        if (o == db::ImportedClip::Inserted) ++track_added;
    }
    im.n.added += track_added;
    if (written.error) return std::unexpected(*written.error);
    if (track_added == 0 && !*existing) {
        if (auto r = db::delete_track(im.state.db(), track_id); !r) return std::unexpected(r.error());
        --im.order;
        im.new_ids.pop_back();
    }
    return {};
}

// The files that the writing would skip as copies: of a clip of the project, or of an earlier
// file of the same group. Told before the group is taken apart, so that a card and its backup
// (or a camera's two slots written at once) count as one card, not as two cards at one time.
// Each file is judged as writing it would judge it: by the database's copy test, on its row as
// it will be recorded, against the rows written before it (a copy is never written).
db::Result<std::vector<bool>> copies_among(const Import& im, const std::vector<Probed>& kept) {
    auto written = db::project_copy_facts(im.state.db(), im.project_id);
    if (!written) return std::unexpected(written.error());
    std::vector<bool> copy(kept.size(), false);
    for (size_t i = 0; i < kept.size(); ++i) {
        db::CopyFacts facts = db::copy_facts(new_clip({}, kept[i], 0));
        copy[i] = std::ranges::any_of(*written, [&](const db::CopyFacts& w) { return db::is_copy(w, facts); });
        if (!copy[i]) written->push_back(std::move(facts));
    }
    return copy;
}

// A group joined from numbered folders is written as the pieces their stated recording times
// make of it (one device records one file at a time), its copies left out; any other group as it is.
db::Result<void> add_pieces(Import& im, const ImportGroup& g, std::vector<Probed> kept) {
    if (g.parts.empty()) return add_group(im, g, kept);
    auto copies = copies_among(im, kept);
    if (!copies) return std::unexpected(copies.error());
    std::vector<Probed> originals;
    for (size_t i = 0; i < kept.size(); ++i) {
        if ((*copies)[i]) {
            ++im.n.copies;
        } else {
            originals.push_back(std::move(kept[i]));
        }
    }
    if (originals.empty()) return {};
    std::vector<SpannedFile> spanned;
    for (const auto& f : originals)
        spanned.push_back({f.path, stated_span(f.path, f.probe.creation_time, f.probe.duration_s)});
    for (auto& piece : take_apart(g, spanned)) {
        std::vector<Probed> files;
        for (size_t i : piece.files) files.push_back(std::move(originals[i]));
        const uint64_t before = im.n.added;
        if (auto r = add_group(im, piece.group, files); !r) return r;
        if (piece.taken_apart && im.n.added > before) im.n.apart.push_back(piece.group.name);
    }
    return {};
}

// The new tracks ordered from the first sort order the project had, before the tracks it had.
db::Result<void> order_new_tracks(const Import& im, const std::vector<TrackRow>& first_tracks) {
    if (im.new_ids.empty()) return {};
    int64_t base = 0;
    if (!first_tracks.empty()) {
        base = std::min_element(first_tracks.begin(), first_tracks.end(), [](const TrackRow& a, const TrackRow& b) {
                   return a.sort_order < b.sort_order;
               })->sort_order;
    }
    return db::set_track_order(im.state.db(), im.new_ids, base);
}

}  // namespace

std::expected<AddOutcome, AddFailure> add_media_blocking(
    AppState& state, std::string_view project_id, const std::vector<std::string>& paths, bool one_source,
    const std::optional<std::string>& target_track, const std::optional<std::string>& default_name,
    bool include_proxies, unsigned cores, const ImportProgress& progress, const std::atomic<bool>* cancel) {
    Import im{state, project_id, target_track, {}, 0, {}};
    auto fail = [&](std::string error) { return std::unexpected(AddFailure{std::move(error), im.n.added}); };
    auto cancelled = [&] { return cancel && cancel->load(); };
    if (auto r = check_target(im); !r) return fail(r.error());
    auto gathered = gather(im, paths, one_source, default_name, include_proxies, progress, cancel);
    if (!gathered) return fail(gathered.error());
    if (cancelled()) return fail(std::string(import_cancelled));
    auto first_tracks = db::tracks(state.db(), project_id);
    if (!first_tracks) return fail(first_tracks.error());
    im.order = static_cast<int64_t>(first_tracks->size());

    ProbedFiles probed = probe_groups(state.tools(), gathered->groups, cores, progress, cancel);
    // Nothing is written once the import is cancelled.
    if (cancelled()) return fail(std::string(import_cancelled));
    size_t first = 0;
    for (const auto& g : gathered->groups) {
        auto kept = kept_files(g, probed.probes, probed.stamps, first, im.n);
        first += g.files.size();
        if (kept.empty()) continue;
        if (auto r = add_pieces(im, g, std::move(kept)); !r) return fail(r.error());
    }
    if (auto r = order_new_tracks(im, *first_tracks); !r) return fail(r.error());

    AddOutcome out;
    out.warnings = std::move(gathered->warnings);
    for (auto& w : count_warnings(im.n)) out.warnings.push_back(std::move(w));
    out.added = im.n.added;
    return out;
}

namespace {

// Creates and starts the prepare job for the clips the import added; its id.
std::expected<std::string, std::string> start_prepare(const std::shared_ptr<AppState>& state,
                                                      const std::shared_ptr<EventSink>& events,
                                                      jobs::JobThreads& threads, std::string_view project_id) {
    auto ctx = jobs::create_job(state, events, project_id, jobs::kind_prepare, "{}");
    if (!ctx) return std::unexpected(ctx.error());
    std::string id = ctx->job_id;
    jobs::run_prepare_job(threads, std::move(*ctx));
    return id;
}

// Adding media again is how a user finishes an analysis that was cut short (a kill, files
// unreadable at the time, FFmpeg installed since): clips still without one are analysed, unless
// a job of the project runs (a prepare under way takes them; a sync analyses them itself).
std::expected<std::optional<std::string>, std::string> finish_analysis(const std::shared_ptr<AppState>& state,
                                                                       const std::shared_ptr<EventSink>& events,
                                                                       jobs::JobThreads& threads,
                                                                       std::string_view project_id) {
    auto pending = jobs::analysis_pending(*state, project_id);
    if (!pending) return std::unexpected(pending.error());
    if (!*pending) return std::nullopt;
    auto live = state->settle_jobs(project_id);
    if (!live) return std::unexpected(live.error());
    if (*live > 0) return std::nullopt;
    return start_prepare(state, events, threads, project_id);
}

// The import's counts as "job:progress" events: each change of the found count; the probe count
// at most every 100 ms, its first and last at once, and a count held back by that limit sent by a
// thread of the reporter once its 100 ms are up, so that the line never stays behind the files
// read while the next probe takes long; and the end when the import leaves.
// The id is live while the import runs, so that job_cancel stops it.
class ImportReporter {
  public:
    ImportReporter(AppState& state, EventSink& events)
        : state_(state), events_(events), id_(new_id()), cancel_(state.register_job(id_)) {}
    ~ImportReporter() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (flusher_.joinable()) flusher_.join();
        send(1, "prog.importDone", nullptr);
        state_.job_finished(id_);
    }
    ImportReporter(const ImportReporter&) = delete;
    ImportReporter& operator=(const ImportReporter&) = delete;

    const std::atomic<bool>* cancel() const { return cancel_.get(); }

    void operator()(const ImportCount& c) {
        std::lock_guard lock(mutex_);
        if (!c.probing) {
            if (c.found == last_found_) return;
            last_found_ = c.found;
            send(0, "prog.importFound", {{"n", c.found}});
            return;
        }
        const bool edge = c.probed == 0 || c.probed == c.found;
        if (edge || std::chrono::steady_clock::now() - last_probe_ >= probe_interval) {
            held_.reset();
            send_probe(c);
            return;
        }
        held_ = c;
        if (flusher_.joinable()) {
            wake_.notify_all();
            return;
        }
        try {
            flusher_ = std::thread([this] { send_held(); });
        } catch (const std::system_error& e) {
            // Without it a held count waits for the next probe.
            spdlog::warn("import: no thread for its progress: {}", e.what());
        }
    }

  private:
    static constexpr std::chrono::milliseconds probe_interval{100};

    // Caller holds mutex_.
    void send_probe(const ImportCount& c) {
        last_probe_ = std::chrono::steady_clock::now();
        const double pct = c.found == 0 ? 1.0 : static_cast<double>(c.probed) / static_cast<double>(c.found);
        send(pct, "prog.importProbe", {{"done", c.probed}, {"total", c.found}});
    }

    // The flusher: each held count once its interval since the last one sent is up.
    void send_held() noexcept {
        try {
            std::unique_lock lock(mutex_);
            while (!stopping_) {
                if (!held_) {
                    wake_.wait(lock);
                } else if (const auto due = last_probe_ + probe_interval; std::chrono::steady_clock::now() < due) {
                    wake_.wait_until(lock, due);
                } else {
                    send_probe(*held_);
                    held_.reset();
                }
            }
        } catch (...) {
            // A broken mutex loses only the held counts.
        }
    }

    void send(double pct, const char* key, nlohmann::json vars) noexcept {
        try {
            emit(events_, JobProgressEvent{id_, "import", "import", pct, key, std::move(vars)});
        } catch (...) {
            // A lost progress line changes nothing of the import.
        }
    }

    AppState& state_;
    EventSink& events_;
    std::string id_;
    CancelFlag cancel_;
    std::mutex mutex_;
    std::condition_variable wake_;
    uint64_t last_found_ = 0;                             // guarded by mutex_
    std::chrono::steady_clock::time_point last_probe_{};  // guarded by mutex_
    std::optional<ImportCount> held_;                     // guarded by mutex_
    bool stopping_ = false;                               // guarded by mutex_
    std::thread flusher_;
};

}  // namespace

std::expected<ProjectView, std::string> media_add(const std::shared_ptr<AppState>& state,
                                                  const std::shared_ptr<EventSink>& events, jobs::JobThreads& threads,
                                                  std::string_view project_id, const std::vector<std::string>& paths,
                                                  bool one_source, const std::optional<std::string>& target_track,
                                                  const std::optional<std::string>& default_name,
                                                  bool include_proxies) {
    std::expected<AddOutcome, AddFailure> imported;
    {
        ImportReporter report(*state, *events);
        imported = add_media_blocking(
            *state, project_id, paths, one_source || target_track.has_value(), target_track, default_name,
            include_proxies, 0, [&report](const ImportCount& c) { report(c); }, report.cancel());
    }
    const uint64_t added = imported ? imported->added : imported.error().added;
    // Rows written before a later failure still need their analysis; the failure is reported
    // all the same.
    auto prepare_after_failure = [&] {
        if (added == 0) return;
        if (auto r = start_prepare(state, events, threads, project_id); !r)
            spdlog::warn("import: prepare job not started: {}", r.error());
    };
    if (!imported) {
        prepare_after_failure();
        return std::unexpected(imported.error().error);
    }
    auto v = view(*state, project_id);
    if (!v) {
        prepare_after_failure();
        return std::unexpected(v.error());
    }
    for (auto& w : imported->warnings) v->warnings.push_back(std::move(w));
    if (added > 0) {
        auto job = start_prepare(state, events, threads, project_id);
        if (!job) return std::unexpected(job.error());
        v->prepare_job_id = std::move(*job);
    } else {
        auto job = finish_analysis(state, events, threads, project_id);
        if (!job) return std::unexpected(job.error());
        v->prepare_job_id = std::move(*job);
    }
    return v;
}

uint64_t count_proxies(const std::vector<std::string>& paths) {
    uint64_t n = 0;
    auto count = [&](const fs::path& f) {
        if (media::is_media_ext(f) && is_proxy(f)) ++n;
    };
    for (const auto& text : paths) {
        const fs::path p(text);
        if (is_folder(p)) {
            for (const auto& f : media::collect_media(p)) count(f);
        } else {
            count(p);
        }
    }
    return n;
}

}  // namespace quillet
