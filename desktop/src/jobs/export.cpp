#include "quillet/jobs/export.hpp"

#include "export_parts.hpp"

#include "quillet/file_io.hpp"
#include "quillet/jobs/corrected_audio.hpp"
#include "quillet/jobs/duplicates.hpp"
#include "quillet/jobs/leftovers.hpp"
#include "quillet/jobs/outbox.hpp"
#include "quillet/path_text.hpp"

#include <media/edit.hpp>
#include <nle_xml/fcp7.hpp>
#include <nle_xml/fcpxml.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <variant>

namespace quillet::jobs {

namespace fs = std::filesystem;
using export_parts::cap_bytes;
using export_parts::clock_factor;

namespace {

constexpr std::string_view phase_export = "export";

// The names already taken in one export and the inputs no output may replace. A name that exists
// on disk is never taken either: a re-export writes beside an earlier one, never over it, so the
// files an earlier export row lists stay whole.
class OutputNames {
  public:
    OutputNames(const std::vector<ClipRow>& clips, fs::path folder, std::string export_id)
        : folder_(std::move(folder)), export_id_(std::move(export_id)) {
        for (const auto& c : clips) {
            inputs_.push_back(fs::path(c.file_path));
            if (c.drift_audio_path) inputs_.push_back(fs::path(*c.drift_audio_path));
        }
        for (const auto& p : inputs_) input_keys_.insert(key(p));
    }

    bool is_input(const fs::path& p) const {
        if (input_keys_.contains(key(p))) return true;
        std::error_code ec;
        if (!fs::exists(p, ec)) return false;
        for (const auto& in : inputs_)
            if (fs::equivalent(p, in, ec)) return true;
        return false;
    }

    // "{stem}_synced.{ext}", or "{stem}_synced ({n}).{ext}" from n = 2 on, for the first name
    // whose written path (after `written_as`) is free; it is then taken.
    template <class F>
    fs::path claim(const fs::path& folder, std::string_view stem, std::string_view ext, const F& written_as) {
        for (uint64_t n = 1;; ++n) {
            const std::string suffix = n == 1 ? std::string() : fmt::format(" ({})", n);
            const fs::path written = written_as(folder / fmt::format("{}_synced{}.{}", stem, suffix, ext));
            if (!is_free(written)) continue;
            taken_.insert(key(written));
            return written;
        }
    }

    // The first numbering n at which every "{head}{ (n)}{tail}" is free; all are then taken.
    std::vector<fs::path> claim_set(const fs::path& folder,
                                    const std::vector<std::pair<std::string, std::string>>& names) {
        for (uint64_t n = 1;; ++n) {
            const std::string suffix = n == 1 ? std::string() : fmt::format(" ({})", n);
            std::vector<fs::path> set;
            for (const auto& [head, tail] : names) set.push_back(folder / (head + suffix + tail));
            if (!std::all_of(set.begin(), set.end(), [&](const fs::path& p) { return is_free(p); })) continue;
            for (const auto& p : set) taken_.insert(key(p));
            return set;
        }
    }

    // A file of the export's own folder (made at the first call, inside the export folder so that
    // a rename from it cannot cross devices), for what becomes `shown` or helps to make it.
    std::expected<fs::path, std::string> scratch(std::string_view name, const fs::path& shown) {
        if (!scratch_) {
            auto made =
                export_parts::ScratchFolder::make(folder_, fmt::format("{}{}-", partial_prefix, export_id_), shown);
            if (!made) return std::unexpected(made.error());
            scratch_.emplace(std::move(*made));
        }
        return scratch_->at(name);
    }

    // Where `final_path` is written until it is whole, keeping its extension, which is how ffmpeg
    // picks the container.
    std::expected<fs::path, std::string> partial(const fs::path& final_path) {
        return scratch(fmt::format("part{}{}", partials_++, final_path.extension().native()), final_path);
    }

    // A text that names the export's own folder (a tool's or the system's words) names the export
    // folder instead, and one that names a file of it names `shown`: the user knows only these.
    std::string shown_text(std::string text, const fs::path& shown, std::initializer_list<fs::path> files) const {
        if (!scratch_) return text;
        auto replace = [&text](const std::string& hidden, const std::string& seen) {
            for (auto at = text.find(hidden); at != std::string::npos; at = text.find(hidden, at + seen.size()))
                text.replace(at, hidden.size(), seen);
        };
        for (const fs::path& p : files) replace(media::utf8_lossy(p.native()), media::utf8_lossy(shown.native()));
        replace(media::utf8_lossy(scratch_->reach().native()), media::utf8_lossy(folder_.native()));
        return text;
    }

    // Moves a whole partial file into place: its bytes reach the disk first, then it takes the
    // name, never replacing what appeared there meanwhile (another name is claimed then).
    template <class Rename>
    std::expected<fs::path, std::string> publish(const fs::path& partial_path, fs::path final_path,
                                                 const Rename& claim_again) {
        // Failures name the file the user asked for, not its partial name.
        if (const int err = file_io::sync_file(partial_path))
            return std::unexpected(file_io::io_error(final_path, err));
        for (int tries = 0;; ++tries) {
            const int err = place_new(partial_path, final_path);
            if (err == 0) break;
            if (err != EEXIST || tries >= 100) return std::unexpected(file_io::io_error(final_path, err));
            final_path = claim_again();
        }
        // The new name reaches the disk too; a folder that cannot be synced is only a weaker promise.
        file_io::sync_folder(final_path.parent_path());
        return final_path;
    }

  private:
    // Gives `from` the name `to` unless something stands there (EEXIST then): a no-replace rename,
    // else a hard link then the removal of the old name; only a file system that has neither
    // renames over a name it found free just now.
    int place_new(const fs::path& from, const fs::path& to) const {
        const int err = file_io::rename_new(from, to);
        if (err != EINVAL && err != ENOSYS) return err;
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return 0;
        }
        if (errno != EPERM && errno != ENOTSUP && errno != ENOSYS && errno != EMLINK) return errno;
        std::error_code ec;
        if (fs::exists(fs::symlink_status(to, ec))) return EEXIST;
        return file_io::rename_over(from, to);
    }

    bool is_free(const fs::path& p) const {
        if (taken_.contains(key(p)) || is_input(p)) return false;
        std::error_code ec;
        return !fs::exists(fs::symlink_status(p, ec));
    }
    static std::string key(const fs::path& p) { return p.lexically_normal().native(); }
    fs::path folder_;
    std::string export_id_;
    std::optional<export_parts::ScratchFolder> scratch_;
    uint64_t partials_ = 0;
    std::vector<fs::path> inputs_;
    std::set<std::string> input_keys_;
    std::set<std::string> taken_;
};

// A media export item: a synced video clip and its recorder.
struct MediaItem {
    const nle_xml::Clip* video = nullptr;
    const nle_xml::Clip* recorder = nullptr;
};

std::vector<MediaItem> media_items(const BuiltTimeline& built) {
    std::vector<MediaItem> items;
    const auto& tracks = built.timeline.tracks;
    for (const auto& track : tracks) {
        for (const auto& clip : track.clips) {
            if (!clip.is_video || clip.unsynced || !clip.audio_path) continue;
            const auto it = built.recorder.find(clip.id);
            if (it == built.recorder.end()) continue;
            items.push_back({&clip, &tracks[it->second.first].clips[it->second.second]});
        }
    }
    return items;
}

// How the item's recorder lines up with its video, both clocks' drift included.
SyncedSound synced_sound(const MediaItem& item, const std::map<std::string, const ClipRow*>& rows) {
    double source_factor = 1.0;  // source seconds per second of the common clock
    double video_factor = 1.0;   // video seconds per second of the common clock
    double recorder_at = item.recorder->start_s, video_at = item.video->start_s;  // first samples
    if (auto it = rows.find(item.recorder->id); it != rows.end()) {
        const ClipRow& r = *it->second;
        // The corrected file already runs on the common clock.
        const bool corrected = r.drift_audio_path && item.recorder->path == *r.drift_audio_path;
        if (!corrected) {
            source_factor = clock_factor(r);
            recorder_at = export_parts::first_sample_s(r, recorder_at);
        }
    }
    if (auto it = rows.find(item.video->id); it != rows.end()) {
        video_factor = clock_factor(*it->second);
        video_at = export_parts::first_sample_s(*it->second, video_at);
    }
    SyncedSound s;
    s.source = item.recorder->path;
    s.start_s = (video_at - recorder_at) * source_factor;
    s.speed = source_factor / video_factor;
    s.duration_s = item.video->duration_s;
    return s;
}

std::string file_stem_text(const nle_xml::Clip& clip) {
    auto stem = file_stem_of(fs::path(clip.path));
    if (!stem || stem->empty()) return std::string(cap_bytes(clip.id));
    return std::string(cap_bytes(media::utf8_lossy(*stem)));
}

// The extension (without the dot) media outputs keep; "mov" without one or when it is not UTF-8.
std::string video_extension(const nle_xml::Clip& clip) {
    const std::string ext = fs::path(clip.path).extension().native();
    if (ext.size() <= 1 || media::utf8_lossy(ext) != ext) return "mov";
    return ext.substr(1);
}

using Written = std::vector<fs::path>;

// Writes one timeline document under a partial name and moves it into place when whole.
std::expected<fs::path, std::string> write_timeline(OutputNames& names, const fs::path& path, std::string_view text,
                                                    const std::function<fs::path()>& claim_again) {
    RemoveOnExit partial_file;
    const auto made = names.partial(path);
    if (!made) return std::unexpected(made.error());
    const fs::path& partial = *made;
    partial_file.add(partial);
    file_io::Fd fd = file_io::open_file(partial, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!fd) return std::unexpected(file_io::io_error(path, errno));
    if (const int err = file_io::write_all(fd.get(), text.data(), text.size()))
        return std::unexpected(file_io::io_error(path, err));
    if (const int err = fd.close()) return std::unexpected(file_io::io_error(path, err));
    return names.publish(partial, path, claim_again);
}

// An exported timeline must not point into the application's temporary folder, which later
// syncs and clean-ups empty: each drift-corrected recorder is referenced beside the timeline (so
// is the hand-off copy, which holds the same text). An earlier export's copy that holds exactly
// its bytes serves again; otherwise it is copied there under a fresh name. `referenced` lists
// every such file, `copies` those this export wrote.
std::expected<void, std::string> place_corrected_audio(nle_xml::Timeline& timeline, const std::vector<ClipRow>& clips,
                                                       const fs::path& folder, OutputNames& names, Written& referenced,
                                                       Written& copies, const std::function<bool()>& stopped) {
    std::map<std::string, const ClipRow*> by_id;
    for (const auto& c : clips) by_id.emplace(c.id, &c);
    std::map<std::string, fs::path> copied;  // corrected file -> its copy
    for (auto& track : timeline.tracks) {
        for (auto& clip : track.clips) {
            const auto row = by_id.find(clip.id);
            if (row == by_id.end() || !row->second->drift_audio_path || clip.path != *row->second->drift_audio_path)
                continue;
            if (auto done = copied.find(clip.path); done != copied.end()) {
                clip.path = path_text(done->second);
                continue;
            }
            const std::string stem = std::string(
                cap_bytes(media::utf8_lossy(file_stem_of(fs::path(row->second->file_path)).value_or(clip.id))));
            if (auto same = export_parts::same_file_in(folder, stem + "_drift", ".wav", fs::path(clip.path));
                same && !names.is_input(*same)) {
                referenced.push_back(*same);
                copied.emplace(clip.path, *same);
                clip.path = path_text(*same);
                continue;
            }
            auto claim = [&] { return names.claim_set(folder, {{stem + "_drift", ".wav"}}).front(); };
            const fs::path target = claim();
            RemoveOnExit partial_file;
            const auto made = names.partial(target);
            if (!made) return std::unexpected(made.error());
            const fs::path& partial = *made;
            partial_file.add(partial);
            // An hour of corrected sound takes seconds to copy: a cancel stops it between megabytes.
            if (const int err = file_io::copy_new_file(fs::path(clip.path), partial, stopped))
                return std::unexpected(file_io::io_error(target, err));
            auto placed = names.publish(partial, target, claim);
            if (!placed) return std::unexpected(placed.error());
            referenced.push_back(*placed);
            copies.push_back(*placed);
            copied.emplace(clip.path, *placed);
            clip.path = path_text(*placed);
        }
    }
    // The recorder choice of video clips copied the path too.
    for (auto& track : timeline.tracks)
        for (auto& clip : track.clips)
            if (clip.audio_path)
                if (auto done = copied.find(*clip.audio_path); done != copied.end())
                    clip.audio_path = path_text(done->second);
    return {};
}

// A document for the editor's hand-off folder, handed over once the export is past cancel.
struct HandOff {
    std::string xml;
    fs::path written;
};

// What a timeline writer needs: the timeline as placed for timelines and where its documents go.
struct TimelineRun {
    const ExportOptions& options;
    const nle_xml::Timeline& timeline;
    const fs::path& folder;
    const std::string& base;
    OutputNames& names;
    Written& written;
    std::optional<HandOff>& hand_off;
};

// What a media writer needs besides its item.
struct MediaRun {
    const media::Tools& tools;
    const fs::path& folder;
    OutputNames& names;
};

// One FCP7 XML document; Premiere's also goes to the hand-off folder and may hold the replaced
// sound.
std::expected<void, std::string> write_fcp7(const TimelineRun& run, bool premiere) {
    const nle_xml::fcp7::Options o{run.options.color_unsynced, run.options.unsynced_to_end,
                                   premiere && run.options.replaced_audio};
    const std::string xml = nle_xml::fcp7::write(run.timeline, o);
    const std::pair<std::string, std::string> name =
        premiere ? std::pair{run.base, std::string(".xml")} : std::pair{run.base + " (Resolve)", std::string(".xml")};
    auto claim = [&] { return run.names.claim_set(run.folder, {name}).front(); };
    auto path = write_timeline(run.names, claim(), xml, claim);
    if (!path) return std::unexpected(path.error());
    run.written.push_back(*path);
    if (premiere) run.hand_off = HandOff{xml, *path};
    return {};
}

std::expected<void, std::string> write_premiere(const TimelineRun& run) {
    return write_fcp7(run, true);
}

std::expected<void, std::string> write_resolve(const TimelineRun& run) {
    return write_fcp7(run, false);
}

// The single and multicam documents share their numbering.
std::expected<void, std::string> write_fcpx(const TimelineRun& run) {
    std::vector<std::pair<std::string, std::string>> set{{run.base, ".fcpxml"}};
    if (run.options.multicam) set.emplace_back(run.base, "_multicam.fcpxml");
    const auto paths = run.names.claim_set(run.folder, set);
    for (std::size_t k = 0; k < paths.size(); ++k) {
        auto claim = [&] { return run.names.claim_set(run.folder, {set[k]}).front(); };
        auto path =
            write_timeline(run.names, paths[k], nle_xml::fcpxml::write(run.timeline, {.multicam = k == 1}), claim);
        if (!path) return std::unexpected(path.error());
        run.written.push_back(*path);
    }
    return {};
}

// The synced sound of item `index` written to `wav`, a file of the export's own folder, with the
// recorder's trimmed stretch beside it; an error names `out`, the file asked for.
std::expected<void, std::string> write_item_sound(const MediaRun& run, const SyncedSound& sound, const fs::path& wav,
                                                  const fs::path& out, std::size_t index) {
    const auto trimmed = run.names.scratch(fmt::format("{}.trim.wav", index), out);
    if (!trimmed) return std::unexpected(trimmed.error());
    if (auto r = write_synced_wav(run.tools, sound, wav, *trimmed); !r)
        return std::unexpected(run.names.shown_text(r.error().text(), out, {wav, *trimmed}));
    return {};
}

// Media writers write item `index` under a partial name, with their scratch sound beside it in
// the export's own folder, and move it into place when whole; they give the path written. A
// writer's error names the file asked for, never the partial or scratch file it was writing.
std::expected<fs::path, std::string> write_audio_item(const MediaRun& run, const MediaItem& item,
                                                      const SyncedSound& sound, std::size_t index) {
    const std::string stem = file_stem_text(*item.video);
    RemoveOnExit scratch;
    auto claim = [&] { return run.names.claim(run.folder, stem, "wav", [](const fs::path& p) { return p; }); };
    const fs::path out = claim();
    const auto partial = run.names.partial(out);
    if (!partial) return std::unexpected(partial.error());
    scratch.add(*partial);
    if (auto r = write_item_sound(run, sound, *partial, out, index); !r) return std::unexpected(r.error());
    return run.names.publish(*partial, out, claim);
}

std::expected<fs::path, std::string> write_video_item(const MediaRun& run, const MediaItem& item,
                                                      const SyncedSound& sound, std::size_t index) {
    const std::string stem = file_stem_text(*item.video);
    RemoveOnExit scratch;
    auto claim = [&] {
        return run.names.claim(run.folder, stem, video_extension(*item.video),
                               [](const fs::path& p) { return media::replaced_audio_path(p); });
    };
    const fs::path out = claim();
    const auto partial = run.names.partial(out);
    if (!partial) return std::unexpected(partial.error());
    scratch.add(*partial);
    media::Result<fs::path> made = *partial;
    if (sound.speed == 1.0) {
        made = media::replace_audio(run.tools, item.video->path, sound.source, sound.start_s, *partial);
    } else {
        // Drifting clocks: the recorder is first brought to the video's clock in a WAV of its own.
        const auto wav = run.names.scratch(fmt::format("{}.sound.wav", index), out);
        if (!wav) return std::unexpected(wav.error());
        scratch.add(*wav);
        if (auto r = write_item_sound(run, sound, *wav, out, index); !r) return std::unexpected(r.error());
        made = media::replace_audio(run.tools, item.video->path, *wav, 0.0, *partial);
    }
    if (!made) return std::unexpected(run.names.shown_text(made.error().text(), out, {*partial}));
    return run.names.publish(*made, out, claim);
}

using TimelineWriter = std::expected<void, std::string> (*)(const TimelineRun&);
using MediaWriter = std::expected<fs::path, std::string> (*)(const MediaRun&, const MediaItem&, const SyncedSound&,
                                                             std::size_t);

// A timeline export writes editor documents of the whole project; a media export writes one
// file per synced video.
enum class Output { Timeline, Media };

struct FormatRow {
    ExportFormat format;
    std::string_view name;
    Output output;
    std::variant<TimelineWriter, MediaWriter> writer;
};

// Every format the job writes, in the page's menu order (ui/components/export/formats.ts, whose
// test reads these names).
constexpr std::array<FormatRow, 5> export_formats{{
    {ExportFormat::Premiere, "premiere", Output::Timeline, write_premiere},
    {ExportFormat::Fcpx, "fcpx", Output::Timeline, write_fcpx},
    {ExportFormat::Resolve, "resolve", Output::Timeline, write_resolve},
    {ExportFormat::AudioFiles, "audio_files", Output::Media, write_audio_item},
    {ExportFormat::VideoFiles, "video_files", Output::Media, write_video_item},
}};
static_assert(std::ranges::all_of(export_formats, [](const FormatRow& r) {
    return std::holds_alternative<TimelineWriter>(r.writer) == (r.output == Output::Timeline);
}));

const FormatRow* format_row(std::string_view name) {
    const auto it = std::ranges::find(export_formats, name, &FormatRow::name);
    return it == export_formats.end() ? nullptr : &*it;
}

}  // namespace

std::optional<ExportFormat> export_format(std::string_view name) {
    const FormatRow* row = format_row(name);
    if (row == nullptr) return std::nullopt;
    return row->format;
}

bool is_export_format(std::string_view name) {
    return format_row(name) != nullptr;
}

void remove_partial_files(const fs::path& folder, std::string_view export_id) {
    const std::string prefix = fmt::format("{}{}-", partial_prefix, export_id);
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    std::vector<fs::path> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().filename().native().starts_with(prefix)) found.push_back(it->path());
    }
    for (const auto& p : found) {
        // The export's own folder; a file is a partial file of an earlier version (removing the
        // name alone, whatever it links to, loses nothing of anyone's).
        if (fs::is_directory(fs::symlink_status(p, ec)))
            export_parts::ScratchFolder::remove_left(p);
        else
            fs::remove(p, ec);
    }
}

std::expected<void, std::string> recover_exports(AppState& state) {
    auto running = db::running_exports(state.db());
    if (!running) return std::unexpected(running.error());
    for (const auto& e : *running) remove_partial_files(e.output_dir, e.id);
    return db::fail_leftover_exports(state.db());
}

BodyResult run_export(JobContext& ctx, std::string_view export_id, std::string_view format,
                      const ExportOptions& options) {
    const FormatRow* row = format_row(format);
    if (row == nullptr) return std::unexpected(fmt::format("Unknown export format: {}", format));
    AppState& state = *ctx.state;
    const media::Tools tools = state.tools();
    auto project = db::project(state.db(), ctx.project_id);
    if (!project) return std::unexpected(project.error());
    auto tracks = db::tracks(state.db(), ctx.project_id);
    if (!tracks) return std::unexpected(tracks.error());
    auto all_clips = db::clips(state.db(), ctx.project_id);
    if (!all_clips) return std::unexpected(all_clips.error());
    std::vector<ClipRow> clips = without_duplicates(*all_clips, duplicate_mask(*all_clips));
    // A clip is exported at the length of its sound, which the sync read whole.
    const auto analysed = db::analysis_records(state.db(), ctx.project_id);
    if (!analysed) return std::unexpected(analysed.error());
    export_parts::lengthen_to_sound(clips, *analysed);
    // The folder is refused before a corrected file is made again, which takes seconds.
    fs::path folder = state.exports_dir();
    if (options.output_dir && !options.output_dir->empty()) {
        folder = fs::path(*options.output_dir);
        // A relative folder would land in the process's working folder, and one starting with
        // "-" would reach ffmpeg as an option.
        if (!folder.is_absolute())
            return std::unexpected(fmt::format("The export folder must be an absolute path: {}", *options.output_dir));
    }
    // A killed export or sync left the file it was making again. Only the temporary folders that
    // are there are looked through: an export that needs nothing from them works without them.
    if (auto r = remove_killed_corrected_partials(state, ctx.project_id); !r) return std::unexpected(r.error());
    const auto corrected = check_corrected_sound(ctx, tools, clips);
    if (!corrected) return std::unexpected(corrected.error());
    if (corrected->stopped) return Outcome::Stopped;
    const auto& uncorrected = corrected->uncorrected;
    const BuiltTimeline built = build_timeline(*project, *tracks, clips);

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(file_io::io_error(folder, ec.value()));
    const std::string base = export_base_name(project->name);
    if (auto r = db::insert_export(state.db(), export_id, ctx.project_id, ctx.job_id, format, options, folder); !r)
        return std::unexpected(r.error());
    ctx.progress(phase_export, 0.1, "prog.buildTimeline");

    OutputNames names(*all_clips, folder, std::string(export_id));
    Written written;
    std::optional<HandOff> hand_off;
    // What this export wrote, removed unless it completes: a failed or cancelled export ships
    // nothing.
    RemoveOnExit shipped;
    const auto stop = [&] {
        (void)db::export_failed(state.db(), export_id, "err.cancelled");
        return Outcome::Stopped;
    };
    if (const auto* write = std::get_if<MediaWriter>(&row->writer)) {
        const MediaRun run{tools, folder, names};
        std::map<std::string, const ClipRow*> rows;
        for (const auto& c : clips) rows.emplace(c.id, &c);
        const auto items = media_items(built);
        const std::size_t total = std::max<std::size_t>(items.size(), 1);
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (ctx.cancel_requested()) return stop();
            ctx.progress(phase_export, static_cast<double>(i) / static_cast<double>(total), "prog.writeFile",
                         {{"i", i + 1}, {"name", items[i].video->name}, {"total", total}});
            auto out = (*write)(run, items[i], synced_sound(items[i], rows), i);
            // A cancel that stopped the item's tool midway is a cancel, not a failure.
            if (!out && ctx.cancel_requested()) return stop();
            if (!out) return std::unexpected(out.error());
            shipped.add(*out);
            written.push_back(*out);
        }
    } else {
        // A drifting clip whose media the timeline cannot replace lines up by its middle.
        nle_xml::Timeline timeline = middle_aligned(built, clips).timeline;
        Written referenced;
        Written copies;
        auto placed = place_corrected_audio(timeline, clips, folder, names, referenced, copies,
                                            [&] { return ctx.cancel_requested(); });
        // An earlier export's copy that this one references stays.
        for (const auto& c : copies) shipped.add(c);
        if (ctx.cancel_requested()) return stop();
        if (!placed) return std::unexpected(placed.error());
        const TimelineRun run{options, timeline, folder, base, names, written, hand_off};
        auto r = std::get<TimelineWriter>(row->writer)(run);
        for (const auto& w : written) shipped.add(w);
        if (!r) return std::unexpected(r.error());
        written.insert(written.end(), referenced.begin(), referenced.end());
    }
    // The last point of cancel: one that came during the last file still ships nothing, a later
    // one is refused as too late.
    if (!ctx.seal_against_cancel()) return stop();

    std::vector<std::string> paths;
    for (const auto& p : written) paths.push_back(path_text(p));
    std::optional<std::string> note;
    if (!uncorrected.empty()) {
        const auto warning = uncorrected_warning(uncorrected);
        note = warning["message"].get<std::string>();
        ctx.events->emit(media_warning_event, warning);
    }
    if (auto r = db::export_done(state.db(), export_id, paths, note); !r) return std::unexpected(r.error());
    shipped.keep();
    if (hand_off) {
        auto pushed = outbox::push(state.outbox_dir(), project->name, base, hand_off->xml, hand_off->written);
        if (!pushed) spdlog::warn("premiere outbox: {}", pushed.error());
    }
    ctx.progress(phase_export, 1.0, "prog.exportDone", {{"n", paths.size()}});
    return Outcome::Completed;
}

void run_export_job(JobThreads& threads, JobContext ctx, std::string format, ExportOptions options) {
    const std::string export_id = new_id();
    auto state = ctx.state;
    // run_export refuses an unknown format before it writes the row; recording that error on the
    // absent row changes nothing.
    start_job(
        threads, std::move(ctx),
        [export_id, format = std::move(format), options = std::move(options)](JobContext& c) {
            return run_export(c, export_id, format, options);
        },
        [state, export_id](const std::string& error) { (void)db::export_failed(state->db(), export_id, error); });
}

}  // namespace quillet::jobs
