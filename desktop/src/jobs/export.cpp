#include "quillet/jobs/export.hpp"

#include "export_parts.hpp"

#include "quillet/file_io.hpp"
#include "quillet/held_folder.hpp"
#include "quillet/jobs/corrected_audio.hpp"
#include "quillet/jobs/duplicates.hpp"
#include "quillet/jobs/leftovers.hpp"
#include "quillet/jobs/outbox.hpp"
#include "quillet/jobs/prepare.hpp"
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

// The export folder, held open from the start, the names taken in it and what this export made
// there. Every name is checked, every file published and every removal made through the held
// folder, never by its path again: a folder renamed away and a link put at its path meanwhile lead
// nothing elsewhere. What the export makes is recorded on its row as it is made (`record`), so that
// a run killed midway is cleaned up by what it made alone. A name that exists is never taken: a
// re-export writes beside an earlier one, never over it, so the files an earlier export row lists
// stay whole; nor is the name of a file the export reads.
class OutputNames {
  public:
    using Record = std::function<std::expected<void, std::string>(const std::string&)>;

    OutputNames(file_io::HeldFolder folder, const std::vector<ClipRow>& clips, std::string export_id, Record record)
        : folder_(std::move(folder)), export_id_(std::move(export_id)), record_(std::move(record)) {
        made_.folder = {"", folder_.identity()};
        for (const auto& c : clips)
            for (const auto& p : {std::optional<std::string>(c.file_path), c.drift_audio_path})
                if (p) input_keys_.insert(key(fs::path(*p)));
    }

    const file_io::HeldFolder& folder() const { return folder_; }

    // Whether the file named `name` in the folder is one the export reads (the inputs looked up
    // once, when first asked).
    bool is_input(const std::string& name) {
        if (!inputs_) {
            inputs_.emplace();
            for (const auto& p : input_keys_)
                if (struct stat st{}; ::stat(p.c_str(), &st) == 0) inputs_->emplace_back(st.st_dev, st.st_ino);
        }
        const auto st = folder_.stat_of(name);
        return st && std::find(inputs_->begin(), inputs_->end(), std::pair{st->st_dev, st->st_ino}) != inputs_->end();
    }

    // "{stem}_synced.{ext}", or "{stem}_synced ({n}).{ext}" from n = 2 on, for the first name
    // whose written path (after `written_as`) is free; it is then taken.
    template <class F>
    fs::path claim(std::string_view stem, std::string_view ext, const F& written_as) {
        for (uint64_t n = 1;; ++n) {
            const std::string suffix = n == 1 ? std::string() : fmt::format(" ({})", n);
            const fs::path written = written_as(folder_.shown() / fmt::format("{}_synced{}.{}", stem, suffix, ext));
            if (!is_free(written)) continue;
            taken_.insert(key(written));
            return written;
        }
    }

    // The first numbering n at which every "{head}{ (n)}{tail}" is free; all are then taken.
    std::vector<fs::path> claim_set(const std::vector<std::pair<std::string, std::string>>& names) {
        for (uint64_t n = 1;; ++n) {
            const std::string suffix = n == 1 ? std::string() : fmt::format(" ({})", n);
            std::vector<fs::path> set;
            for (const auto& [head, tail] : names) set.push_back(folder_.shown() / (head + suffix + tail));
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
            made_.own = {scratch_->name(), scratch_->held().identity()};
            if (auto r = record_(made_.text()); !r) return std::unexpected(r.error());
        }
        return scratch_->at(name);
    }

    // Where `final_path` is written until it is whole, keeping its extension, which is how ffmpeg
    // picks the container.
    std::expected<fs::path, std::string> partial(const fs::path& final_path) {
        return scratch(fmt::format("part{}{}", partials_++, final_path.extension().native()), final_path);
    }

    // The path by which an input is read stands for its own path in the texts the user reads.
    void read_as(const fs::path& reach, const fs::path& path) { read_as_.insert_or_assign(reach.native(), path); }

    // A text that names the export's own folder (a tool's or the system's words) names the export
    // folder instead, one that names a file of it names `shown`, and one that names the path an
    // input is read by names the input: the user knows only these.
    std::string shown_text(std::string text, const fs::path& shown, std::initializer_list<fs::path> files) const {
        std::vector<std::pair<std::string, std::string>> hidden;  // what the texts say, what they mean
        for (const fs::path& p : files)
            hidden.emplace_back(media::utf8_lossy(p.native()), media::utf8_lossy(shown.native()));
        if (scratch_)
            hidden.emplace_back(media::utf8_lossy(scratch_->reach().native()),
                                media::utf8_lossy(folder_.shown().native()));
        for (const auto& [reach, path] : read_as_) hidden.emplace_back(reach, media::utf8_lossy(path.native()));
        // The longest first: "/proc/self/fd/7" begins "/proc/self/fd/71" too.
        std::ranges::sort(hidden, std::greater<>(), [](const auto& h) { return h.first.size(); });
        for (const auto& [from, to] : hidden)
            for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                text.replace(at, from.size(), to);
        return text;
    }

    // Moves a whole partial file of the export's own folder into place: its bytes reach the disk
    // first, it is recorded as made, then it takes the name, never replacing what appeared there
    // meanwhile (another name is claimed then).
    template <class Rename>
    std::expected<fs::path, std::string> publish(const fs::path& partial_path, fs::path final_path,
                                                 const Rename& claim_again) {
        // Failures name the file the user asked for, not its partial name.
        if (const int err = file_io::sync_file(partial_path))
            return std::unexpected(file_io::io_error(final_path, err));
        const std::string from = partial_path.filename().native();
        const auto id = scratch_->held().identity_of(from);
        if (!id) return std::unexpected(file_io::io_error(final_path, errno));
        for (int tries = 0;; ++tries) {
            made_.files.push_back({final_path.filename().native(), *id});
            if (auto r = record_(made_.text()); !r) {
                made_.files.pop_back();
                return std::unexpected(r.error());
            }
            const int err = file_io::place_new(scratch_->held(), from, folder_, made_.files.back().name);
            if (err == 0) break;
            made_.files.pop_back();
            if (err != EEXIST || tries >= 100) return std::unexpected(file_io::io_error(final_path, err));
            final_path = claim_again();
        }
        // The new name reaches the disk too; a folder that cannot be synced is only a weaker promise.
        folder_.sync();
        return final_path;
    }

    // Removes every file this export named in the folder, each only while it is still the file it
    // made (a file put at its name since stays): a failed or cancelled export ships nothing.
    void unpublish() {
        for (const auto& f : made_.files) (void)folder_.remove_if_same(f.name, f.id);
    }

  private:
    bool is_free(const fs::path& p) const {
        if (taken_.contains(key(p)) || input_keys_.contains(key(p))) return false;
        return !folder_.stat_of(p.filename().native());
    }
    static std::string key(const fs::path& p) { return p.lexically_normal().native(); }
    file_io::HeldFolder folder_;
    std::string export_id_;
    Record record_;
    export_parts::MadeRecord made_;
    std::optional<export_parts::ScratchFolder> scratch_;  // goes before the folder it lies in
    uint64_t partials_ = 0;
    std::optional<std::vector<std::pair<dev_t, ino_t>>> inputs_;
    std::set<std::string> input_keys_;
    std::set<std::string> taken_;
    std::map<std::string, fs::path> read_as_;  // the path an input is read by -> its own
};

// What an export ships, removed unless it is kept: a failed or cancelled export ships nothing.
class Shipped {
  public:
    explicit Shipped(OutputNames& names) : names_(names) {}
    Shipped(const Shipped&) = delete;
    Shipped& operator=(const Shipped&) = delete;
    ~Shipped() {
        if (!kept_) names_.unpublish();
    }
    void keep() { kept_ = true; }

  private:
    OutputNames& names_;
    bool kept_ = false;
};

// The files an export reads, each as the sync read it: opened once, never through a link at its
// name and never waiting on what stands there, checked to be a regular file of the size and
// modification time recorded of it (a clip's file as the project last saw it, a corrected sound as
// the sync wrote it), and read from then on through that descriptor ("/proc/self/fd/{n}", which
// the programs given it get too), so that nothing put at its path meanwhile is read in its place.
// A file of no recorded size and time is checked to be a regular file alone.
class SyncedFiles {
  public:
    SyncedFiles(const std::vector<db::ClipFileStamp>& stamps, const std::vector<db::CorrectedFile>& corrected) {
        for (const auto& c : stamps) {
            const auto stamp =
                c.file_size && c.stamp ? FileStamp::parse(*c.file_size, *c.stamp) : std::optional<FileStamp>();
            if (stamp) recorded_.emplace(c.file_path, db::WrittenFile{stamp->size, stamp->mtime_ns});
        }
        for (const auto& f : corrected)
            if (f.written) recorded_.insert_or_assign(f.path, *f.written);
    }

    // The path `path` is read by for the rest of the export; the names' texts say `path` for it.
    std::expected<fs::path, std::string> open(const fs::path& path, OutputNames& names) {
        const auto known = opened_.find(path.native());
        if (known != opened_.end()) return reach_of(known->second);
        file_io::Fd fd = file_io::open_regular(path, false);
        if (!fd && !file_io::is_not_regular(errno)) return std::unexpected(file_io::io_error(path, errno));
        struct stat st {};
        const auto recorded = recorded_.find(path.native());
        const bool changed = !fd || ::fstat(fd.get(), &st) != 0 ||
                             (recorded != recorded_.end() &&
                              (st.st_size != recorded->second.size_bytes ||
                               static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec !=
                                   recorded->second.modified_ns));
        if (changed)
            return std::unexpected(fmt::format(
                "{} changed since it was synced; sync the project again before exporting", path_text(path)));
        const fs::path reach = reach_of(fd);
        names.read_as(reach, path);
        opened_.emplace(path.native(), std::move(fd));
        return reach;
    }

    // Closes the files opened so far, once the item that reads them is written: an export of a
    // thousand videos holds a thousand descriptors otherwise.
    void release() { opened_.clear(); }

  private:
    static fs::path reach_of(const file_io::Fd& fd) { return fmt::format("/proc/self/fd/{}", fd.get()); }
    std::map<std::string, db::WrittenFile> recorded_;  // by path
    std::map<std::string, file_io::Fd> opened_;        // by path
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

// What the timeline formats write besides their documents, and what they need for it.
struct CorrectedCopies {
    SyncedFiles& files;
    const std::set<std::string>& listed;  // names in the folder that the project's exports list
    Written referenced;                   // every copy a document refers to
    Written copies;                       // those this export wrote
};

// A copy of the corrected sound `corrected` in the export folder, named after the recorder's
// `stem`: an earlier export's copy that holds exactly its bytes serves again; otherwise it is
// copied there under a fresh name.
std::expected<fs::path, std::string> copy_corrected(OutputNames& names, CorrectedCopies& out, const fs::path& corrected,
                                                    const std::string& stem, const std::function<bool()>& stopped) {
    auto source = out.files.open(corrected, names);
    if (!source) return std::unexpected(source.error());
    const file_io::Fd read(file_io::open_regular(*source));
    if (!read) return std::unexpected(file_io::io_error(corrected, errno));
    if (auto same = export_parts::same_file_in(names.folder(), stem + "_drift", ".wav", read.get(), out.listed);
        same && !names.is_input(*same)) {
        out.referenced.push_back(names.folder().shown_at(*same));
        return out.referenced.back();
    }
    auto claim = [&] { return names.claim_set({{stem + "_drift", ".wav"}}).front(); };
    const fs::path target = claim();
    RemoveOnExit partial_file;
    const auto made = names.partial(target);
    if (!made) return std::unexpected(made.error());
    const fs::path& partial = *made;
    partial_file.add(partial);
    // An hour of corrected sound takes seconds to copy: a cancel stops it between megabytes.
    if (const int err = file_io::copy_new_file(*source, partial, stopped))
        return std::unexpected(file_io::io_error(target, err));
    auto placed = names.publish(partial, target, claim);
    if (!placed) return std::unexpected(placed.error());
    out.referenced.push_back(*placed);
    out.copies.push_back(*placed);
    return *placed;
}

// An exported timeline must not point into the application's temporary folder, which later
// syncs and clean-ups empty: each drift-corrected recorder is referenced beside the timeline (so
// is the hand-off copy, which holds the same text).
std::expected<void, std::string> place_corrected_audio(nle_xml::Timeline& timeline, const std::vector<ClipRow>& clips,
                                                       OutputNames& names, CorrectedCopies& out,
                                                       const std::function<bool()>& stopped) {
    std::map<std::string, const ClipRow*> by_id;
    for (const auto& c : clips) by_id.emplace(c.id, &c);
    std::map<std::string, fs::path> copied;  // corrected file -> its copy
    for (auto& track : timeline.tracks) {
        for (auto& clip : track.clips) {
            const auto row = by_id.find(clip.id);
            if (row == by_id.end() || !row->second->drift_audio_path || clip.path != *row->second->drift_audio_path)
                continue;
            if (!copied.contains(clip.path)) {
                const std::string stem = std::string(
                    cap_bytes(media::utf8_lossy(file_stem_of(fs::path(row->second->file_path)).value_or(clip.id))));
                auto copy = copy_corrected(names, out, clip.path, stem, stopped);
                out.files.release();
                if (!copy) return std::unexpected(copy.error());
                copied.emplace(clip.path, *copy);
            }
            clip.path = path_text(copied.at(clip.path));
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
    const std::string& base;
    OutputNames& names;
    Written& written;
    std::optional<HandOff>& hand_off;
};

// What a media writer needs besides its item.
struct MediaRun {
    const media::Tools& tools;
    OutputNames& names;
    SyncedFiles& files;
};

// One FCP7 XML document; Premiere's also goes to the hand-off folder and may hold the replaced
// sound.
std::expected<void, std::string> write_fcp7(const TimelineRun& run, bool premiere) {
    const nle_xml::fcp7::Options o{run.options.color_unsynced, run.options.unsynced_to_end,
                                   premiere && run.options.replaced_audio};
    const std::string xml = nle_xml::fcp7::write(run.timeline, o);
    const std::pair<std::string, std::string> name =
        premiere ? std::pair{run.base, std::string(".xml")} : std::pair{run.base + " (Resolve)", std::string(".xml")};
    auto claim = [&] { return run.names.claim_set({name}).front(); };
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
    const auto paths = run.names.claim_set(set);
    for (std::size_t k = 0; k < paths.size(); ++k) {
        auto claim = [&] { return run.names.claim_set({set[k]}).front(); };
        auto path =
            write_timeline(run.names, paths[k], nle_xml::fcpxml::write(run.timeline, {.multicam = k == 1}), claim);
        if (!path) return std::unexpected(path.error());
        run.written.push_back(*path);
    }
    return {};
}

// The synced sound of item `index` written to `wav`, a file of the export's own folder, with the
// recorder's trimmed stretch beside it, the recorder read as it was synced; an error names `out`,
// the file asked for.
std::expected<void, std::string> write_item_sound(const MediaRun& run, SyncedSound sound, const fs::path& wav,
                                                  const fs::path& out, std::size_t index) {
    auto source = run.files.open(sound.source, run.names);
    if (!source) return std::unexpected(source.error());
    sound.source = *source;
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
    auto claim = [&] { return run.names.claim(stem, "wav", [](const fs::path& p) { return p; }); };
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
        return run.names.claim(stem, video_extension(*item.video),
                               [](const fs::path& p) { return media::replaced_audio_path(p); });
    };
    const fs::path out = claim();
    const auto partial = run.names.partial(out);
    if (!partial) return std::unexpected(partial.error());
    scratch.add(*partial);
    // The picture and the sound are read as they were synced.
    const auto video = run.files.open(item.video->path, run.names);
    if (!video) return std::unexpected(video.error());
    media::Result<fs::path> made = *partial;
    if (sound.speed == 1.0) {
        const auto source = run.files.open(sound.source, run.names);
        if (!source) return std::unexpected(source.error());
        made = media::replace_audio(run.tools, *video, *source, sound.start_s, *partial);
    } else {
        // Drifting clocks: the recorder is first brought to the video's clock in a WAV of its own.
        const auto wav = run.names.scratch(fmt::format("{}.sound.wav", index), out);
        if (!wav) return std::unexpected(wav.error());
        scratch.add(*wav);
        if (auto r = write_item_sound(run, sound, *wav, out, index); !r) return std::unexpected(r.error());
        made = media::replace_audio(run.tools, *video, *wav, 0.0, *partial);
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

namespace {

// What one export carries from step to step.
struct ExportRun {
    ExportRun(JobContext& c, std::string id, const FormatRow& r, const ExportOptions& o)
        : ctx(c), export_id(std::move(id)), row(r), options(o) {}
    JobContext& ctx;
    std::string export_id;
    const FormatRow& row;
    const ExportOptions& options;
    media::Tools tools;
    ProjectRow project;
    std::vector<TrackRow> tracks;
    std::vector<ClipRow> all_clips;  // copies included: none of their files is written over either
    std::vector<ClipRow> clips;      // the clips exported
    fs::path folder;
    std::vector<Uncorrected> uncorrected;
    std::optional<OutputNames> names;
    std::optional<SyncedFiles> files;
    Written written;
    std::optional<HandOff> hand_off;
};

// The project as the export reads it: its clips without copies, each at the length of its sound
// (which the sync read whole), and the folder it goes to.
std::expected<void, std::string> read_project(ExportRun& run) {
    AppState& state = *run.ctx.state;
    auto project = db::project(state.db(), run.ctx.project_id);
    if (!project) return std::unexpected(project.error());
    run.project = std::move(*project);
    auto tracks = db::tracks(state.db(), run.ctx.project_id);
    if (!tracks) return std::unexpected(tracks.error());
    run.tracks = std::move(*tracks);
    auto all_clips = db::clips(state.db(), run.ctx.project_id);
    if (!all_clips) return std::unexpected(all_clips.error());
    run.all_clips = std::move(*all_clips);
    run.clips = without_duplicates(run.all_clips, duplicate_mask(run.all_clips));
    const auto analysed = db::analysis_records(state.db(), run.ctx.project_id);
    if (!analysed) return std::unexpected(analysed.error());
    export_parts::lengthen_to_sound(run.clips, *analysed);
    run.folder = state.exports_dir();
    if (run.options.output_dir && !run.options.output_dir->empty()) {
        run.folder = fs::path(*run.options.output_dir);
        // A relative folder would land in the process's working folder, and one starting with
        // "-" would reach ffmpeg as an option.
        if (!run.folder.is_absolute())
            return std::unexpected(
                fmt::format("The export folder must be an absolute path: {}", *run.options.output_dir));
        // A trailing "/" would have a link there followed when the folder is opened.
        while (!run.folder.has_filename() && run.folder.has_relative_path()) run.folder = run.folder.parent_path();
    }
    return {};
}

// The export folder made and held open (never through a link at its last part), the row
// recorded, and the files the export reads known as the sync left them.
std::expected<void, std::string> open_folder(ExportRun& run, std::string_view format) {
    AppState& state = *run.ctx.state;
    std::error_code ec;
    fs::create_directories(run.folder, ec);
    if (ec) return std::unexpected(file_io::io_error(run.folder, ec.value()));
    auto held = file_io::HeldFolder::open(run.folder);
    if (!held && file_io::is_link_refusal(run.folder, held.error()))
        return std::unexpected(fmt::format("{} is a link, not a folder", path_text(run.folder)));
    if (!held) return std::unexpected(file_io::io_error(run.folder, held.error()));
    const auto stamps = db::clip_file_stamps(state.db(), run.ctx.project_id);
    if (!stamps) return std::unexpected(stamps.error());
    const auto corrected = db::corrected_files(state.db(), run.ctx.project_id);
    if (!corrected) return std::unexpected(corrected.error());
    run.files.emplace(*stamps, *corrected);
    if (auto r = db::insert_export(state.db(), run.export_id, run.ctx.project_id, run.ctx.job_id, format, run.options,
                                   run.folder);
        !r)
        return std::unexpected(r.error());
    const auto record = [&state, id = run.export_id](const std::string& made) {
        return db::set_export_made(state.db(), id, made);
    };
    run.names.emplace(std::move(*held), run.all_clips, run.export_id, record);
    run.ctx.progress(phase_export, 0.1, "prog.buildTimeline");
    return {};
}

// One file per synced video; a cancel stops before the next item (or ends its tool).
BodyResult write_media(ExportRun& run, const BuiltTimeline& built) {
    const MediaRun media{run.tools, *run.names, *run.files};
    std::map<std::string, const ClipRow*> rows;
    for (const auto& c : run.clips) rows.emplace(c.id, &c);
    const auto items = media_items(built);
    const std::size_t total = std::max<std::size_t>(items.size(), 1);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (run.ctx.cancel_requested()) return Outcome::Stopped;
        run.ctx.progress(phase_export, static_cast<double>(i) / static_cast<double>(total), "prog.writeFile",
                         {{"i", i + 1}, {"name", items[i].video->name}, {"total", total}});
        auto out = std::get<MediaWriter>(run.row.writer)(media, items[i], synced_sound(items[i], rows), i);
        run.files->release();
        // A cancel that stopped the item's tool midway is a cancel, not a failure.
        if (!out && run.ctx.cancel_requested()) return Outcome::Stopped;
        if (!out) return std::unexpected(out.error());
        run.written.push_back(*out);
    }
    return Outcome::Completed;
}

// The editor documents, with the corrected recorders copied beside them.
BodyResult write_documents(ExportRun& run, const BuiltTimeline& built) {
    // A drifting clip whose media the timeline cannot replace lines up by its middle.
    nle_xml::Timeline timeline = middle_aligned(built, run.clips).timeline;
    auto exports = db::exports(run.ctx.state->db(), run.ctx.project_id);
    if (!exports) return std::unexpected(exports.error());
    std::set<std::string> listed;
    for (const auto& e : *exports)
        for (const auto& p : e.output_paths)
            if (fs::path(p).parent_path().lexically_normal() == run.folder.lexically_normal())
                listed.insert(fs::path(p).filename().native());
    CorrectedCopies copies{*run.files, listed, {}, {}};
    auto placed =
        place_corrected_audio(timeline, run.clips, *run.names, copies, [&] { return run.ctx.cancel_requested(); });
    if (run.ctx.cancel_requested()) return Outcome::Stopped;
    if (!placed) return std::unexpected(placed.error());
    const std::string base = export_base_name(run.project.name);
    const TimelineRun docs{run.options, timeline, base, *run.names, run.written, run.hand_off};
    if (auto r = std::get<TimelineWriter>(run.row.writer)(docs); !r) return std::unexpected(r.error());
    run.written.insert(run.written.end(), copies.referenced.begin(), copies.referenced.end());
    return Outcome::Completed;
}

// Past the last point of cancel, the row records the files, which stay; the page is told.
BodyResult finish(ExportRun& run, Shipped& shipped) {
    // Files named in a folder that is no longer at its path would be recorded where they are not.
    if (!run.names->folder().is_at(run.folder))
        return std::unexpected(
            fmt::format("The export folder {} was moved or replaced during the export", path_text(run.folder)));
    // One cancel that came during the last file still ships nothing, a later one is too late.
    if (!run.ctx.seal_against_cancel()) return Outcome::Stopped;
    std::vector<std::string> paths;
    for (const auto& p : run.written) paths.push_back(path_text(p));
    std::optional<std::string> note;
    if (!run.uncorrected.empty()) {
        const auto warning = uncorrected_warning(run.uncorrected);
        note = warning["message"].get<std::string>();
        run.ctx.events->emit(media_warning_event, warning);
    }
    if (auto r = db::export_done(run.ctx.state->db(), run.export_id, paths, note); !r)
        return std::unexpected(r.error());
    shipped.keep();
    if (run.hand_off) {
        const std::string base = export_base_name(run.project.name);
        auto pushed =
            outbox::push(run.ctx.state->outbox_dir(), run.project.name, base, run.hand_off->xml, run.hand_off->written);
        if (!pushed) spdlog::warn("premiere outbox: {}", pushed.error());
    }
    run.ctx.progress(phase_export, 1.0, "prog.exportDone", {{"n", paths.size()}});
    return Outcome::Completed;
}

}  // namespace

BodyResult run_export(JobContext& ctx, std::string_view export_id, std::string_view format,
                      const ExportOptions& options) {
    const FormatRow* row = format_row(format);
    if (row == nullptr) return std::unexpected(fmt::format("Unknown export format: {}", format));
    ExportRun run(ctx, std::string(export_id), *row, options);
    run.tools = ctx.state->tools();
    // The folder is refused before a corrected file is made again, which takes seconds.
    if (auto r = read_project(run); !r) return std::unexpected(r.error());
    // A killed export or sync left the file it was making again. Only the temporary folders that
    // are there are looked through: an export that needs nothing from them works without them.
    if (auto r = remove_killed_corrected_partials(*ctx.state, ctx.project_id); !r) return std::unexpected(r.error());
    const auto corrected = check_corrected_sound(ctx, run.tools, run.clips);
    if (!corrected) return std::unexpected(corrected.error());
    if (corrected->stopped) return Outcome::Stopped;
    run.uncorrected = corrected->uncorrected;
    const BuiltTimeline built = build_timeline(run.project, run.tracks, run.clips);
    if (auto r = open_folder(run, format); !r) return std::unexpected(r.error());

    // What this export wrote is removed unless it completes: a failed or cancelled export ships
    // nothing.
    Shipped shipped(*run.names);
    const bool media = std::holds_alternative<MediaWriter>(row->writer);
    auto written = media ? write_media(run, built) : write_documents(run, built);
    if (written && *written == Outcome::Completed) written = finish(run, shipped);
    if (written && *written == Outcome::Stopped) (void)db::export_failed(ctx.state->db(), export_id, "err.cancelled");
    return written;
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
