#include "quillet/jobs/export.hpp"

#include "quillet/jobs/duplicates.hpp"
#include "quillet/jobs/outbox.hpp"
#include "quillet/path_text.hpp"
#include "quillet/file_io.hpp"

#include <media/edit.hpp>
#include <media/mp4.hpp>
#include <media/pcm.hpp>
#include <media/pcm_source.hpp>
#include <media/resample.hpp>
#include <media/utf8.hpp>
#include <media/wav.hpp>
#include <nle_xml/fcp7.hpp>
#include <nle_xml/fcpxml.hpp>
#include <synccore/numeric.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <tuple>

namespace quillet::jobs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view phase_export = "export";
constexpr double lane_tolerance_s = 0.0005;
constexpr double kept_gap_s = 5.0;
// Each channel's drift resampler holds a table of about 2 MB: a crafted file with hundreds of
// channels must not ask for gigabytes.
constexpr std::size_t max_resampled_channels = 64;

uint32_t narrow_u32(int64_t v) {
    return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<uint32_t>::max()));
}

// The White_Space property.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The start of the UTF-8 sequence that ends at byte end - 1.
std::size_t last_sequence_start(std::string_view text, std::size_t end) {
    std::size_t i = end - 1;
    while (i > 0 && end - i < 4 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    return i;
}

std::string_view trim_spaces(std::string_view s) {
    while (!s.empty()) {
        const auto [cp, len, ok] = media::utf8::decode_at(s, 0);
        if (!is_unicode_space(cp)) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        const std::size_t start = last_sequence_start(s, s.size());
        const auto [cp, len, ok] = media::utf8::decode_at(s, start);
        if (start + len != s.size() || !is_unicode_space(cp)) break;
        s.remove_suffix(len);
    }
    return s;
}

std::string_view trim_dots(std::string_view s) {
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

// At most max_name_bytes, never cutting a UTF-8 sequence apart.
std::string_view cap_bytes(std::string_view s) {
    if (s.size() <= max_name_bytes) return s;
    std::size_t cut = max_name_bytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return s.substr(0, cut);
}

// 1 + ppm x 1e-6: how much faster than the common clock the clip's own clock runs; 1 when no
// drift was measured for it.
double clock_factor(const ClipRow& row) {
    if (!row.drift_corrected || !row.drift_ppm || !std::isfinite(*row.drift_ppm)) return 1.0;
    const double f = 1.0 + *row.drift_ppm * 1e-6;
    return f > 0 ? f : 1.0;
}

bool corrected_file_usable(const ClipRow& row) {
    if (row.kind == "video" || !row.drift_corrected || !row.drift_audio_path) return false;
    std::error_code ec;
    return fs::is_regular_file(fs::path(*row.drift_audio_path), ec);
}

media::MediaError io_error(const std::error_code& ec) {
    return media::MediaError::parse(ec.message());
}

// Silence, then the trimmed recorder copied or resampled into `writer`, which is finished.
media::Result<void> fill_synced(const media::PcmSource& src, const fs::path& trimmed, uint64_t lead_frames,
                                double speed, media::pcm::WavWriter writer) {
    const uint32_t rate = writer.rate();
    const std::size_t channels = writer.channels();
    constexpr uint64_t block_frames = 4096;
    const std::vector<float> zeros(block_frames * channels, 0.0f);
    for (uint64_t left = lead_frames; left > 0;) {
        const uint64_t n = std::min(left, block_frames);
        if (auto w = writer.write(std::span(zeros).first(n * channels)); !w)
            return std::unexpected(io_error(w.error()));
        left -= n;
    }
    const uint64_t frames = src.data_len / media::pcm::frame_bytes(src.layout);
    if (speed == 1.0) {
        if (auto r = media::pcm::copy_frames(trimmed, src.data_offset, src.data_len, src.layout, 0, frames, writer); !r)
            return std::unexpected(io_error(r.error()));
        if (auto r = writer.finish(); !r) return std::unexpected(io_error(r.error()));
        return {};
    }
    if (channels > max_resampled_channels)
        return std::unexpected(media::MediaError::parse(fmt::format("too many channels to resample: {}", channels)));
    std::vector<media::pcm::ChannelResampler> resamplers;
    for (std::size_t c = 0; c < channels; ++c) {
        auto r = media::resample::Resampler::create(1, rate * speed, rate);
        if (!r)
            return std::unexpected(media::MediaError::parse(fmt::format("cannot resample by a speed of {}", speed)));
        resamplers.push_back(media::pcm::ChannelResampler{{}, std::move(*r), {}});
    }
    media::pcm::ResampleState state{std::move(resamplers), {}, std::move(writer)};
    if (auto r = media::pcm::resample_frames(trimmed, src.data_offset, src.data_len, src.layout, 0, frames, state); !r)
        return std::unexpected(io_error(r.error()));
    if (auto r = media::pcm::finish_resample(state); !r) return std::unexpected(io_error(r.error()));
    return {};
}

// The names already taken in one export and the inputs no output may replace. A name that exists
// on disk is never taken either: a re-export writes beside an earlier one, never over it, so the
// files an earlier export row lists stay whole.
class OutputNames {
  public:
    OutputNames(const std::vector<ClipRow>& clips, std::string export_id) : export_id_(std::move(export_id)) {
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

    // Where `final_path` is written until it is whole: a hidden name of this export in the same
    // folder (a rename there cannot cross devices), keeping the extension, which is how ffmpeg
    // picks the container. Left by a killed run, it is removed at the next start.
    fs::path partial(const fs::path& final_path) {
        return final_path.parent_path() /
               fmt::format("{}{}-part{}{}", partial_prefix, export_id_, partials_++, final_path.extension().native());
    }

    // Moves a whole partial file into place: its bytes reach the disk first, then it takes the
    // name, never replacing a file that appeared meanwhile (another name is claimed then).
    template <class Rename>
    std::expected<fs::path, std::string> publish(const fs::path& partial_path, fs::path final_path,
                                                 const Rename& claim_again) {
        if (auto s = sync_file(partial_path); !s) return std::unexpected(s.error());
        for (int tries = 0;; ++tries) {
            const int r = ::renameat2(AT_FDCWD, partial_path.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE);
            if (r == 0) break;
            const int err = errno;
            // File systems without the no-replace rename: the name was checked free just now.
            if (err == EINVAL || err == ENOSYS) {
                if (::rename(partial_path.c_str(), final_path.c_str()) == 0) break;
                return std::unexpected(
                    fmt::format("{}: {}", path_text(final_path), std::system_category().message(errno)));
            }
            if (err != EEXIST || tries >= 100)
                return std::unexpected(
                    fmt::format("{}: {}", path_text(final_path), std::system_category().message(err)));
            final_path = claim_again();
        }
        sync_folder(final_path.parent_path());
        return final_path;
    }

  private:
    bool is_free(const fs::path& p) const {
        if (taken_.contains(key(p)) || is_input(p)) return false;
        std::error_code ec;
        return !fs::exists(fs::symlink_status(p, ec));
    }
    static std::expected<void, std::string> sync_file(const fs::path& p) {
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(fmt::format("{}: {}", path_text(p), std::system_category().message(errno)));
        const int r = ::fsync(fd);
        const int err = errno;
        ::close(fd);
        if (r != 0) return std::unexpected(fmt::format("{}: {}", path_text(p), std::system_category().message(err)));
        return {};
    }
    // The new name reaches the disk too; a folder that cannot be synced is only a weaker promise.
    static void sync_folder(const fs::path& folder) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        (void)::fsync(fd);
        ::close(fd);
    }
    static std::string key(const fs::path& p) { return p.lexically_normal().native(); }
    std::string export_id_;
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
    if (auto it = rows.find(item.recorder->id); it != rows.end()) {
        const ClipRow& r = *it->second;
        // The corrected file already runs on the common clock.
        const bool corrected = r.drift_audio_path && item.recorder->path == *r.drift_audio_path;
        if (!corrected) source_factor = clock_factor(r);
    }
    if (auto it = rows.find(item.video->id); it != rows.end()) video_factor = clock_factor(*it->second);
    SyncedSound s;
    s.source = item.recorder->path;
    s.start_s = (item.video->start_s - item.recorder->start_s) * source_factor;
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
    const fs::path partial = names.partial(path);
    partial_file.add(partial);
    if (auto w = write_text_file(partial, text); !w) return std::unexpected(w.error());
    return names.publish(partial, path, claim_again);
}

// An exported timeline must not point into the application's temporary folder, which later
// syncs and clean-ups empty: each drift-corrected recorder is copied beside the timeline and
// referenced there (so is the hand-off copy, which holds the same text).
std::expected<void, std::string> place_corrected_audio(nle_xml::Timeline& timeline, const std::vector<ClipRow>& clips,
                                                       const fs::path& folder, OutputNames& names, Written& copies) {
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
            auto claim = [&] { return names.claim_set(folder, {{stem + "_drift", ".wav"}}).front(); };
            const fs::path target = claim();
            RemoveOnExit partial_file;
            const fs::path partial = names.partial(target);
            partial_file.add(partial);
            std::error_code ec;
            fs::copy_file(fs::path(clip.path), partial, ec);
            if (ec) return std::unexpected(fmt::format("{}: {}", path_text(target), ec.message()));
            auto placed = names.publish(partial, target, claim);
            if (!placed) return std::unexpected(placed.error());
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

std::expected<void, std::string> export_timeline(JobContext& ctx, std::string_view format, const ExportOptions& options,
                                                 const nle_xml::Timeline& timeline, const ProjectRow& project,
                                                 const fs::path& folder, const std::string& base, OutputNames& names,
                                                 Written& written) {
    if (format == "premiere" || format == "resolve") {
        const bool premiere = format == "premiere";
        const nle_xml::fcp7::Options o{options.color_unsynced, options.unsynced_to_end,
                                       premiere && options.replaced_audio};
        const std::string xml = nle_xml::fcp7::write(timeline, o);
        const std::pair<std::string, std::string> name =
            premiere ? std::pair{base, std::string(".xml")} : std::pair{base + " (Resolve)", std::string(".xml")};
        auto claim = [&] { return names.claim_set(folder, {name}).front(); };
        auto path = write_timeline(names, claim(), xml, claim);
        if (!path) return std::unexpected(path.error());
        written.push_back(*path);
        if (premiere) {
            auto pushed = outbox::push(ctx.state->outbox_dir(), project.name, base, xml, *path);
            if (!pushed) spdlog::warn("premiere outbox: {}", pushed.error());
        }
        return {};
    }
    // fcpx: the single and multicam documents share their numbering.
    std::vector<std::pair<std::string, std::string>> set{{base, ".fcpxml"}};
    if (options.multicam) set.emplace_back(base, "_multicam.fcpxml");
    const auto paths = names.claim_set(folder, set);
    for (std::size_t k = 0; k < paths.size(); ++k) {
        auto claim = [&] { return names.claim_set(folder, {set[k]}).front(); };
        auto path = write_timeline(names, paths[k], nle_xml::fcpxml::write(timeline, k == 1), claim);
        if (!path) return std::unexpected(path.error());
        written.push_back(*path);
    }
    return {};
}

// Writes one media item under a partial name and moves it into place when whole; gives the path
// written.
std::expected<fs::path, std::string> export_item(const media::Tools& tools, std::string_view format,
                                                 const MediaItem& item, const SyncedSound& sound,
                                                 const fs::path& folder, const fs::path& scratch_base,
                                                 OutputNames& names) {
    const std::string stem = file_stem_text(*item.video);
    RemoveOnExit scratch;
    if (format == "audio_files") {
        auto claim = [&] { return names.claim(folder, stem, "wav", [](const fs::path& p) { return p; }); };
        const fs::path out = claim();
        const fs::path partial = names.partial(out);
        scratch.add(partial);
        if (auto r = write_synced_wav(tools, sound, partial, scratch_base.string() + ".trim.wav"); !r)
            return std::unexpected(r.error().text());
        return names.publish(partial, out, claim);
    }
    auto claim = [&] {
        return names.claim(folder, stem, video_extension(*item.video),
                           [](const fs::path& p) { return media::replaced_audio_path(p); });
    };
    const fs::path out = claim();
    const fs::path partial = names.partial(out);
    scratch.add(partial);
    media::Result<fs::path> made = partial;
    if (sound.speed == 1.0) {
        made = media::replace_audio(tools, item.video->path, sound.source, sound.start_s, partial);
    } else {
        // Drifting clocks: the recorder is first brought to the video's clock in a WAV of its own.
        const fs::path wav = scratch_base.string() + ".sound.wav";
        scratch.add(wav);
        if (auto r = write_synced_wav(tools, sound, wav, scratch_base.string() + ".trim.wav"); !r)
            return std::unexpected(r.error().text());
        made = media::replace_audio(tools, item.video->path, wav, 0.0, partial);
    }
    if (!made) return std::unexpected(made.error().text());
    return names.publish(*made, out, claim);
}

}  // namespace

bool is_export_format(std::string_view format) {
    return format == "premiere" || format == "resolve" || format == "fcpx" || format == "audio_files" ||
           format == "video_files";
}

std::string export_base_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto [cp, len, ok] = media::utf8::decode_at(name, i);
        const bool reserved = cp == '"' || cp == '*' || cp == '/' || cp == ':' || cp == '<' || cp == '>' || cp == '?' ||
                              cp == '\\' || cp == '|';
        const bool control = cp < 32 || (cp >= 127 && cp <= 159);
        if (reserved || control)
            out += '_';
        else
            out.append(name.substr(i, len));
        i += len;
    }
    std::string_view s = trim_dots(trim_spaces(out));
    // A cut can leave white space or a dot at the end again.
    s = trim_dots(trim_spaces(cap_bytes(s)));
    if (s.empty()) return "project";
    return std::string(s);
}

std::pair<uint32_t, uint32_t> timeline_rate(const std::vector<ClipRow>& clips) {
    std::map<std::pair<uint32_t, uint32_t>, std::size_t> counts;
    std::pair<uint32_t, uint32_t> best{30000, 1001};
    std::size_t best_count = 0;
    for (const auto& c : clips) {
        if (c.kind != "video" || !c.fps_num || !c.fps_den) continue;
        const std::pair<uint32_t, uint32_t> rate{narrow_u32(*c.fps_num), narrow_u32(*c.fps_den)};
        // A zero rate would divide by zero in the writers.
        if (rate.first == 0 || rate.second == 0) continue;
        const std::size_t n = ++counts[rate];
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
        if (c.kind != "video" || c.width <= 0 || c.height <= 0) continue;
        any = true;
        all_fit = all_fit && std::max(c.width, c.height) <= 1920 && std::min(c.width, c.height) <= 1080;
    }
    if (any && all_fit) return {1920, 1080};
    return {3840, 2160};
}

double unplaced_start_s(const std::vector<ClipRow>& clips) {
    double end = 0.0;
    for (const auto& c : clips)
        if (c.sync_offset_s) end = synccore::num::fmax(end, *c.sync_offset_s + c.duration_s);
    return end + 2.0;
}

nle_xml::Clip timeline_clip(const ClipRow& row, double start_s) {
    nle_xml::Clip c;
    c.id = row.id;
    c.name = row.display_name;
    c.path = row.file_path;
    c.start_s = start_s;
    c.duration_s = row.duration_s;
    c.is_video = row.kind == "video";
    c.has_audio = row.has_audio;
    c.channels = row.channels ? narrow_u32(*row.channels) : 2;
    c.sample_rate = row.sample_rate ? narrow_u32(*row.sample_rate) : 48000;
    c.width = narrow_u32(row.width);
    c.height = narrow_u32(row.height);
    if (row.fps_num && row.fps_den) c.fps = std::pair{narrow_u32(*row.fps_num), narrow_u32(*row.fps_den)};
    if (c.is_video) {
        if (auto tc = media::mp4::start_timecode(fs::path(row.file_path)); tc && *tc)
            c.source_tc = nle_xml::SourceTc{(*tc)->frame, (*tc)->fps, (*tc)->drop_frame};
    } else if (auto h = media::wav::header(fs::path(row.file_path)); h && *h && (*h)->time_reference) {
        c.time_reference = (*h)->time_reference;
        c.time_reference_rate = (*h)->sample_rate;
    }
    c.unsynced = row.sync_status != "synced" && row.sync_status != "by_clock";
    c.by_clock = row.sync_status == "by_clock";
    // The corrected file starts with the original (its time reference still holds) and plays
    // clock_factor times faster, so it is that much shorter.
    if (corrected_file_usable(row)) {
        c.path = *row.drift_audio_path;
        c.duration_s = row.duration_s / clock_factor(row);
    } else if (row.drift_corrected && row.kind != "video") {
        spdlog::warn("export: drift-corrected audio of {} is missing; the original sound is used", row.file_path);
    }
    return c;
}

std::vector<std::vector<nle_xml::Clip>> lanes(std::vector<nle_xml::Clip> clips) {
    std::stable_sort(clips.begin(), clips.end(), [](const nle_xml::Clip& a, const nle_xml::Clip& b) {
        return synccore::num::total_less(a.start_s, b.start_s);
    });
    std::vector<std::vector<nle_xml::Clip>> out;
    for (auto& clip : clips) {
        auto lane = std::find_if(out.begin(), out.end(), [&](const std::vector<nle_xml::Clip>& l) {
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
        if (start > end + kept_gap_s) gaps.push_back({end, start - end - kept_gap_s});
        end = synccore::num::fmax(end, stop);
    }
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
                if (lt >= built.audio_lane.size() || !built.audio_lane[lt]) continue;
                const auto& cands = tracks[lt].clips;
                for (std::size_t k = 0; k < cands.size(); ++k) {
                    const auto& r = cands[k];
                    if (r.start_s < end && r.start_s + r.duration_s > clip.start_s) {
                        found = ClipAt{lt, k};
                        break;
                    }
                }
            }
            if (!found) continue;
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
            if (!clip.is_video || it == rows.end()) continue;
            // The corrected sound of second t of the video sits t / factor after the stored start.
            const double factor = clock_factor(*it->second);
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
            t.name = k == 0 ? track.name : fmt::format("{} \u00b7{}", track.name, k + 1);
            t.clips = std::move(packed[k]);
            tl.tracks.push_back(std::move(t));
            built.audio_lane.push_back(track.kind == "audio");
        }
    }
    compact_gaps(tl.tracks);
    choose_recorders(built);
    return built;
}

media::Result<void> write_synced_wav(const media::Tools& tools, const SyncedSound& sound, const fs::path& output,
                                     const fs::path& scratch) {
    if (!(sound.speed > 0) || !std::isfinite(sound.speed) || !std::isfinite(sound.start_s))
        return std::unexpected(media::MediaError::parse("invalid sound alignment"));
    if (sound.speed == 1.0 && sound.start_s >= 0)
        return media::trim_audio(tools, sound.source, sound.start_s, sound.duration_s, output);

    // Output seconds before the recorder's first sample.
    const double lead_s = std::clamp(-sound.start_s / sound.speed, 0.0, std::max(sound.duration_s, 0.0));
    RemoveOnExit scratch_files;
    scratch_files.add(scratch);
    const double body_s = std::max(sound.duration_s - lead_s, 0.0) * sound.speed;
    if (auto r = media::trim_audio(tools, sound.source, std::max(sound.start_s, 0.0), body_s, scratch); !r) return r;
    const auto src = media::pcm_layout(scratch);
    if (!src) return std::unexpected(media::MediaError::parse("cannot read the trimmed recorder sound"));
    const auto rate = static_cast<uint32_t>(std::lround(src->sample_rate));
    const auto lead_frames = synccore::num::round_to<uint64_t>(lead_s * rate);

    RemoveOnExit failed_output;
    failed_output.add(output);
    auto writer = media::pcm::WavWriter::create(output, rate, static_cast<uint16_t>(src->layout.channels));
    if (!writer) return std::unexpected(io_error(writer.error()));
    if (auto r = fill_synced(*src, scratch, lead_frames, sound.speed, std::move(*writer)); !r) return r;
    failed_output.keep();
    return {};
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
    for (const auto& p : found) fs::remove(p, ec);
}

BodyResult run_export(JobContext& ctx, std::string_view export_id, std::string_view format,
                      const ExportOptions& options) {
    if (!is_export_format(format)) return std::unexpected(fmt::format("Unknown export format: {}", format));
    AppState& state = *ctx.state;
    const media::Tools tools = state.tools();
    auto project = db::project(state.db(), ctx.project_id);
    if (!project) return std::unexpected(project.error());
    auto tracks = db::tracks(state.db(), ctx.project_id);
    if (!tracks) return std::unexpected(tracks.error());
    auto all_clips = db::clips(state.db(), ctx.project_id);
    if (!all_clips) return std::unexpected(all_clips.error());
    const std::vector<ClipRow> clips = without_duplicates(*all_clips, duplicate_mask(*all_clips));
    const BuiltTimeline built = build_timeline(*project, *tracks, clips);

    fs::path folder = state.exports_dir();
    if (options.output_dir && !options.output_dir->empty()) {
        folder = fs::path(*options.output_dir);
        // A relative folder would land in the process's working folder, and one starting with
        // "-" would reach ffmpeg as an option.
        if (!folder.is_absolute())
            return std::unexpected(fmt::format("The export folder must be an absolute path: {}", *options.output_dir));
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    const std::string base = export_base_name(project->name);
    if (auto r = db::insert_export(state.db(), export_id, ctx.project_id, ctx.job_id, format, options, folder); !r)
        return std::unexpected(r.error());
    ctx.progress(phase_export, 0.1, "prog.buildTimeline");

    OutputNames names(*all_clips, std::string(export_id));
    Written written;
    if (format == "audio_files" || format == "video_files") {
        std::map<std::string, const ClipRow*> rows;
        for (const auto& c : clips) rows.emplace(c.id, &c);
        const auto items = media_items(built);
        const std::size_t total = std::max<std::size_t>(items.size(), 1);
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (ctx.cancel_requested()) {
                (void)db::export_failed(state.db(), export_id, "err.cancelled");
                return Outcome::stopped;
            }
            ctx.progress(phase_export, static_cast<double>(i) / static_cast<double>(total), "prog.writeFile",
                         {{"i", i + 1}, {"name", items[i].video->name}, {"total", total}});
            const fs::path scratch = folder / fmt::format("{}{}-{}", partial_prefix, export_id, i);
            auto out = export_item(tools, format, items[i], synced_sound(items[i], rows), folder, scratch, names);
            // A cancel that stopped the item's tool midway is a cancel, not a failure.
            if (!out && ctx.cancel_requested()) {
                (void)db::export_failed(state.db(), export_id, "err.cancelled");
                return Outcome::stopped;
            }
            if (!out) return std::unexpected(out.error());
            written.push_back(*out);
        }
    } else {
        // A drifting clip whose media the timeline cannot replace lines up by its middle.
        nle_xml::Timeline timeline = middle_aligned(built, clips).timeline;
        Written copies;
        RemoveOnExit unused_copies;  // a timeline that failed references none of them
        auto placed = place_corrected_audio(timeline, clips, folder, names, copies);
        for (const auto& c : copies) unused_copies.add(c);
        if (!placed) return std::unexpected(placed.error());
        if (auto r = export_timeline(ctx, format, options, timeline, *project, folder, base, names, written); !r)
            return std::unexpected(r.error());
        unused_copies.keep();
        written.insert(written.end(), copies.begin(), copies.end());
    }

    std::vector<std::string> paths;
    for (const auto& p : written) paths.push_back(path_text(p));
    if (auto r = db::export_done(state.db(), export_id, paths); !r) return std::unexpected(r.error());
    ctx.progress(phase_export, 1.0, "prog.exportDone", {{"n", paths.size()}});
    return Outcome::completed;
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
