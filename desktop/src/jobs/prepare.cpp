#include "quillet/jobs/prepare.hpp"

#include "quillet/clip_facts.hpp"
#include "quillet/database/db.hpp"
#include "quillet/file_io.hpp"
#include "quillet/jobs/analysis_files.hpp"
#include "quillet/jobs/corrected_audio.hpp"
#include "quillet/jobs/leftovers.hpp"
#include "quillet/path_text.hpp"

#include "media/buffers.hpp"
#include "media/extensions.hpp"
#include "media/extract.hpp"
#include "media/peaks.hpp"
#include "media/probe.hpp"
#include "media/tools.hpp"
#include "synccore/features.hpp"
#include "synccore/numeric.hpp"
#include "synccore/pairs.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <system_error>

namespace quillet::jobs {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view phase = "prepare";

// Why the file cannot be read right now (missing, volume gone, no permission), or none.
std::optional<std::string> unreadable(const fs::path& path) {
    // O_NONBLOCK: a FIFO put in place of the file must not hold the worker.
    if (!file_io::open_file(path, O_RDONLY | O_NONBLOCK))
        return fmt::format("cannot read {}: {}", path_text(path),
                           std::error_code(errno, std::generic_category()).message());
    return std::nullopt;
}

// ["a", "b"]: the failures as one bracketed list of quoted texts.
std::string quoted_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"';
        for (char c : texts[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

}  // namespace

namespace {

// Part i of `parts` near-equal parts of [0, total).
uint64_t part_start(uint64_t total, size_t parts, size_t i) {
    return total / parts * i + std::min<uint64_t>(i, total % parts);
}

// Number of parts of at most part_len each; one when total is below two parts.
size_t part_count(uint64_t total, uint64_t part_len) {
    if (part_len == 0 || total < 2 * part_len) return 1;
    return static_cast<size_t>((total + part_len - 1) / part_len);
}

// A stored-PCM file of at least two parts extracted in parts; none when it is another kind of
// file or a part fails (the one-piece route then gives the answer, error included).
std::optional<std::vector<float>> extract_in_parts(const fs::path& path, uint32_t rate_hz, const PartRunner& runner,
                                                   uint64_t part_samples) {
    const auto source = media::PcmParts::open(path, rate_hz);
    if (!source) return std::nullopt;
    const uint64_t total = source->samples();
    const size_t parts = part_count(total, part_samples);
    if (parts < 2) return std::nullopt;
    std::vector<float> samples;
    media::reserve_samples(samples, static_cast<size_t>(total));
    samples.resize(static_cast<size_t>(total));
    std::vector<char> ok(parts, 0);
    runner(parts, [&](size_t i) {
        const uint64_t first = part_start(total, parts, i);
        const uint64_t count = part_start(total, parts, i + 1) - first;
        ok[i] = source->read(first, count, samples.data() + first).has_value();
    });
    if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return std::nullopt;
    return source->finish(std::move(samples));
}

// A stored-PCM file whose samples need no placing, long enough for two parts, analysed part by
// part: each part's samples are read, analysed and dropped, so memory follows the part length
// rather than the file's (an 8-hour recorder would hold 900 MB of samples). Parts start at
// multiples of both the frame hop and the peak chunk: every frame and every peak chunk that
// starts in a part comes from that part's read alone (a frame also reads the frame before it),
// so the result is the one-piece result bit for bit. None for other files or when a read fails
// (the other routes then give the answer, error included).
std::optional<ClipAnalysis> analyse_in_parts(const fs::path& path, const PartRunner& runner, uint64_t part_samples) {
    namespace features = synccore::features;
    const AnalysisParams params;
    const auto source = media::PcmParts::open(path, params.sample_rate);
    if (!source || !source->finish_keeps_samples()) return std::nullopt;
    const uint64_t total = source->samples();
    const uint64_t hop = features::hop_samples;
    const uint64_t chunk = std::max<uint64_t>(params.sample_rate / std::max<uint32_t>(params.peaks_per_sec, 1), 1);
    const uint64_t grain = std::lcm(hop, chunk);
    const uint64_t part_len = std::max(grain, part_samples / grain * grain);
    const size_t parts = part_count(total, part_len);
    if (parts < 2) return std::nullopt;
    const uint64_t frames = features::frame_count(static_cast<size_t>(total));
    ClipAnalysis a;
    a.features.resize(static_cast<size_t>(frames));
    a.rms.resize(static_cast<size_t>(frames));
    std::vector<std::pair<float, float>> chunk_peaks(static_cast<size_t>((total + chunk - 1) / chunk));
    std::vector<char> ok(parts, 0);
    runner(parts, [&](size_t i) {
        const uint64_t begin = i * part_len, end = std::min(total, (i + 1) * part_len);
        const uint64_t f0 = std::min(begin / hop, frames), f1 = std::min((end + hop - 1) / hop, frames);
        const uint64_t from = f0 > 0 ? (f0 - 1) * hop : begin;  // the frame before the first
        const uint64_t to = std::min(total, std::max(end, f1 > 0 ? (f1 - 1) * hop + features::frame_samples : 0));
        // The part's own series, not copied into a zeroed buffer: with many workers, every
        // fresh buffer of this size costs page faults.
        auto read = source->read(from, to - from);
        if (!read) return;
        const std::vector<float>& samples = *read;
        if (f1 > f0)
            features::frame_stage(samples, static_cast<size_t>(f0 - from / hop),
                                  std::span(a.features).subspan(static_cast<size_t>(f0), static_cast<size_t>(f1 - f0)),
                                  std::span(a.rms).subspan(static_cast<size_t>(f0), static_cast<size_t>(f1 - f0)));
        const auto pairs = media::peaks(std::span<const float>(samples).subspan(static_cast<size_t>(begin - from),
                                                                                static_cast<size_t>(end - begin)),
                                        params.sample_rate, params.peaks_per_sec);
        std::copy(pairs.begin(), pairs.end(), chunk_peaks.begin() + static_cast<std::ptrdiff_t>(begin / chunk));
        ok[i] = 1;
    });
    if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return std::nullopt;
    features::finish_envelope(a.features);
    a.peaks.reserve(2 * chunk_peaks.size());
    for (const auto& [lo, hi] : chunk_peaks) {
        a.peaks.push_back(lo);
        a.peaks.push_back(hi);
    }
    return a;
}

// A compressed file analysed as it is decoded, without its samples ever being held whole (an
// 8-hour recorder would hold 900 MB); none when the built-in decoders do not stream it (the
// whole route then gives the answer, error included).
std::optional<ClipAnalysis> analyse_streamed(const fs::path& path, SampleKeeper* keep) {
    StreamedAnalysis analysis;
    const media::SampleSink take = [&](std::span<const float> block) {
        analysis.push(block);
        if (keep) keep->append(block);
    };
    if (!media::stream_compressed_native(path, AnalysisParams{}.sample_rate, take)) {
        if (keep) keep->restart();
        return std::nullopt;
    }
    return analysis.finish();
}

}  // namespace

StreamedAnalysis::StreamedAnalysis()
    : chunk_(std::max<size_t>(params_.sample_rate / std::max<uint32_t>(params_.peaks_per_sec, 1), 1)) {}

void StreamedAnalysis::push(std::span<const float> block) {
    held_.insert(held_.end(), block.begin(), block.end());
    if (held_.size() >= flush_samples_) analyse(false);
}

ClipAnalysis StreamedAnalysis::finish() {
    analyse(true);
    synccore::features::finish_envelope(a_.features);
    return std::move(a_);
}

void StreamedAnalysis::analyse(bool last) {
    namespace features = synccore::features;
    constexpr size_t hop = features::hop_samples;
    // The batch before writes into the series: it ends before they grow.
    if (running_.valid()) running_.get();
    const uint64_t end = first_ + held_.size();
    const uint64_t frames = end >= features::frame_samples ? (end - features::frame_samples) / hop + 1 : 0;
    const uint64_t chunk_end = last ? end : end / chunk_ * chunk_;
    const uint64_t f0 = next_frame_, f1 = std::max(frames, f0), c0 = next_chunk_, c1 = std::max(chunk_end, c0);
    a_.features.resize(static_cast<size_t>(f1));
    a_.rms.resize(static_cast<size_t>(f1));
    next_frame_ = f1;
    next_chunk_ = c1;
    // The batch goes to the analysis; the samples a later frame or chunk still needs stay (a
    // frame also reads the frame before it; the held samples start at a frame start).
    const uint64_t batch_first = first_;
    batch_ = std::move(held_);
    const uint64_t frame_from = next_frame_ > 0 ? (next_frame_ - 1) * hop : 0;
    first_ = std::min(frame_from, next_chunk_) / hop * hop;
    held_.assign(batch_.begin() + static_cast<std::ptrdiff_t>(first_ - batch_first), batch_.end());
    // The batch stays a member, so that a thread start that fails after taking the task cannot
    // take the samples with it.
    const auto work = [this, batch_first, f0, f1, c0, c1] {
        if (f1 > f0)
            features::frame_stage(batch_, static_cast<size_t>(f0 - batch_first / hop),
                                  std::span(a_.features).subspan(static_cast<size_t>(f0), static_cast<size_t>(f1 - f0)),
                                  std::span(a_.rms).subspan(static_cast<size_t>(f0), static_cast<size_t>(f1 - f0)));
        if (c1 > c0) {
            const auto pairs = media::peaks(std::span<const float>(batch_).subspan(
                                                static_cast<size_t>(c0 - batch_first), static_cast<size_t>(c1 - c0)),
                                            params_.sample_rate, params_.peaks_per_sec);
            for (const auto& [lo, hi] : pairs) {
                a_.peaks.push_back(lo);
                a_.peaks.push_back(hi);
            }
        }
    };
    // Beside the decoder, which meanwhile makes the next batch; here when no thread can start.
    if (!last) {
        try {
            running_ = std::async(std::launch::async, work);
            return;
        } catch (const std::system_error&) {
        }
    }
    work();
}

uint64_t longest_piece_samples(const fs::path& path, uint64_t expected_samples, uint64_t part_samples) {
    const media::MediaExtension* ext = media::media_extension(path);
    if (ext == nullptr || ext->kind != media::MediaKind::Audio) return expected_samples;
    const auto source = media::PcmParts::open(path, AnalysisParams{}.sample_rate);
    if (!source) return expected_samples;
    const uint64_t total = source->samples();
    const size_t parts = part_count(total, part_samples);
    return parts < 2 ? expected_samples : (total + parts - 1) / parts;
}

ClipAnalysis analyse_samples(const std::vector<float>& samples, const PartRunner& runner, uint64_t part_samples) {
    // The envelope's per-frame stage in parts of the same length; the rest is one short pass.
    namespace features = synccore::features;
    const AnalysisParams params;
    const size_t frames = features::frame_count(samples.size());
    ClipAnalysis a;
    a.features.resize(frames);
    a.rms.resize(frames);
    const size_t frame_parts = part_count(frames, part_samples / features::hop_samples);
    runner(frame_parts, [&](size_t i) {
        const uint64_t first = part_start(frames, frame_parts, i);
        const size_t count = static_cast<size_t>(part_start(frames, frame_parts, i + 1) - first);
        features::frame_stage(samples, static_cast<size_t>(first), std::span(a.features).subspan(first, count),
                              std::span(a.rms).subspan(first, count));
    });
    features::finish_envelope(a.features);

    const auto pairs = media::peaks(samples, params.sample_rate, params.peaks_per_sec);
    a.peaks.reserve(2 * pairs.size());
    for (const auto& [lo, hi] : pairs) {
        a.peaks.push_back(lo);
        a.peaks.push_back(hi);
    }
    return a;
}

media::Result<ClipAnalysis> analyse_file(const media::Tools& tools, const fs::path& path, const PartRunner& runner,
                                         uint64_t part_samples, SampleKeeper* keep) {
    // A route that a cancel cut short must not hand the file to the next one, which would read it
    // all again.
    const auto stopped = [] { return media::tools::CancelScope::cancelled(); };
    const auto cancelled = [] { return std::unexpected(media::MediaError::cancelled()); };
    if (auto analysed = analyse_in_parts(path, runner, part_samples)) return std::move(*analysed);
    if (stopped()) return cancelled();
    if (auto streamed = analyse_streamed(path, keep)) return std::move(*streamed);
    if (stopped()) return cancelled();
    const AnalysisParams params;
    auto parted = extract_in_parts(path, params.sample_rate, runner, part_samples);
    if (!parted && stopped()) return cancelled();
    media::Result<std::vector<float>> samples =
        parted ? std::move(*parted) : media::extract_pcm(tools, path, params.sample_rate);
    if (!samples) return std::unexpected(std::move(samples.error()));
    if (keep) keep->append(*samples);
    return analyse_samples(*samples, runner, part_samples);
}

std::string FileStamp::text() const {
    return fmt::format("{}/{}/{}/{}", mtime_ns, inode, ctime_ns.value_or(0), fingerprint);
}

std::optional<FileStamp> FileStamp::parse(int64_t size, std::string_view text) {
    std::vector<std::string_view> parts;
    for (size_t at = 0;;) {
        const size_t slash = text.find('/', at);
        parts.push_back(text.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    if (parts.size() != 2 && parts.size() != 4) return std::nullopt;
    auto number = [](std::string_view t, auto& out) {
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
        return ec == std::errc() && end == t.data() + t.size();
    };
    FileStamp s;
    s.size = size;
    if (!number(parts[0], s.mtime_ns) || !number(parts[1], s.inode)) return std::nullopt;
    if (parts.size() == 4) {
        int64_t ctime = 0;
        if (!number(parts[2], ctime)) return std::nullopt;
        s.ctime_ns = ctime;
        s.fingerprint = parts[3];
    }
    return s;
}

bool FileStamp::same_file_as(const FileStamp& other) const {
    return size == other.size && mtime_ns == other.mtime_ns && inode == other.inode &&
           (!ctime_ns || !other.ctime_ns || *ctime_ns == *other.ctime_ns);
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    FileStamp s;
    s.size = static_cast<int64_t>(st.st_size);
    s.mtime_ns = ns(st.st_mtim);
    s.inode = static_cast<uint64_t>(st.st_ino);
    // An edit that puts the modification time back still moves the status-change time.
    s.ctime_ns = ns(st.st_ctim);
    return s;
}

namespace {

// What the file is now against what was recorded of it: nothing to do, a new record, or a
// changed file (probed again, its analysis forgotten).
std::optional<db::ClipFileNow> file_now(const db::ClipFileStamp& clip, const media::Tools& tools) {
    const fs::path path = clip.file_path;
    auto now = file_stamp(path);
    if (!now) return std::nullopt;  // cannot be read now: everything stays
    const auto known =
        clip.stamp && clip.file_size ? FileStamp::parse(*clip.file_size, *clip.stamp) : std::optional<FileStamp>();
    if (!known) return db::ClipFileNow{clip.id, now->size, now->text(), false, std::nullopt};
    if (known->same_file_as(*now)) {
        // A stamp of an earlier version gains the status-change time.
        if (known->ctime_ns) return std::nullopt;
        now->fingerprint = known->fingerprint;
        return db::ClipFileNow{clip.id, now->size, now->text(), false, std::nullopt};
    }
    // Touched, copied back or edited: the content decides.
    auto fingerprint = cache::source_key(path);
    if (!fingerprint) return std::nullopt;
    now->fingerprint = std::move(*fingerprint);
    if (!known->fingerprint.empty() && known->fingerprint == now->fingerprint)
        return db::ClipFileNow{clip.id, now->size, now->text(), false, std::nullopt};
    spdlog::info("file changed since it was added: {}", clip.file_path);
    db::ClipFileNow changed{clip.id, now->size, now->text(), true, std::nullopt};
    if (auto probed = media::probe(tools, path))
        changed.probed = probed_clip({}, path, *probed, 0);
    else
        spdlog::warn("probe failed {}: {}", clip.file_path, probed.error().text());
    return changed;
}

// An analysis recorded before checksums were (carried over from an earlier version) is held to
// its lengths alone, so noise or zeros of the same length would pass for it for good. Proven
// against the cache entry of the clip's content, it is recorded again with its checksums; none
// when the entry is missing or holds other values.
std::optional<db::AnalysisRecord> proven_by_cache(const db::AnalysisRecord& record, const fs::path& file,
                                                  const fs::path& cache_dir) {
    if (record.peaks_path.empty()) return std::nullopt;
    const auto key = cache::source_key(file);
    if (!key) return std::nullopt;
    const auto entry = cache::load(cache_dir, *key, AnalysisParams{}, record.clip_duration_s);
    if (!entry) return std::nullopt;
    const auto series = read_analysis_series(record);
    const auto peaks = read_analysis_peaks(record);
    if (!series || !peaks) return std::nullopt;
    const std::vector<float> none;
    db::AnalysisRecord proven = record;
    proven.series_checksum = cache::payload_checksum(series->features, series->rms, none);
    proven.peaks_checksum = cache::payload_checksum(none, none, *peaks);
    if (proven.series_checksum != cache::payload_checksum(entry->features, entry->rms, none) ||
        proven.peaks_checksum != cache::payload_checksum(none, none, entry->peaks))
        return std::nullopt;
    return proven;
}

}  // namespace

std::expected<size_t, std::string> forget_lost_analyses(AppState& state, std::string_view project_id) {
    size_t forgotten = 0;
    // A file replaced or edited since it was recorded (another recording under the same name and
    // size included) is probed and analysed again. A file that cannot be read now keeps its
    // analysis.
    auto stamps = db::clip_file_stamps(state.db(), project_id);
    if (!stamps) return std::unexpected(stamps.error());
    const media::Tools tools = state.tools();
    std::vector<db::ClipFileNow> changed;
    for (const auto& clip : *stamps)
        if (auto now = file_now(clip, tools)) changed.push_back(std::move(*now));
    if (auto r = db::set_clip_file_stamps(state.db(), changed); !r) return std::unexpected(r.error());
    forgotten += static_cast<size_t>(
        std::count_if(changed.begin(), changed.end(), [](const db::ClipFileNow& f) { return f.forget_analysis; }));
    auto recorded = db::analysis_records(state.db(), project_id);
    if (!recorded) return std::unexpected(recorded.error());
    std::map<std::string, fs::path, std::less<>> file_of;
    for (const auto& clip : *stamps) file_of.emplace(clip.id, clip.file_path);
    const fs::path cache_dir = state.analysis_cache_dir();
    for (const auto& record : *recorded) {
        if (!record.series_checksum || !record.peaks_checksum) {
            // Without checksums: proven by the cache, or made again once while the clip's file can
            // be read (an offline clip keeps it, held to its lengths, until then).
            const auto file = file_of.find(record.clip_id);
            const fs::path source = file != file_of.end() ? file->second : fs::path();
            if (auto proven = proven_by_cache(record, source, cache_dir)) {
                if (auto r = db::record_analysis_files(state.db(), *proven); !r) return std::unexpected(r.error());
                continue;
            }
            if (unreadable(source) && analysis_files_whole(record)) continue;
            spdlog::info("analysis recorded without checksums made again for clip {}: {}", record.clip_id,
                         path_text(record.features_path));
            if (auto r = db::delete_analysis_files(state.db(), record.clip_id); !r) return std::unexpected(r.error());
            ++forgotten;
            continue;
        }
        // Gone, cut short, overwritten or of another analysis: made again like a missing one.
        if (analysis_files_whole(record)) continue;
        spdlog::warn("analysis files missing or damaged for clip {}: {}", record.clip_id,
                     path_text(record.features_path));
        if (auto r = db::delete_analysis_files(state.db(), record.clip_id); !r) return std::unexpected(r.error());
        ++forgotten;
    }
    return forgotten;
}

std::expected<bool, std::string> analysis_pending(AppState& state, std::string_view project_id) {
    if (auto r = forget_lost_analyses(state, project_id); !r) return std::unexpected(r.error());
    auto pending = db::clips_needing_features(state.db(), project_id);
    if (!pending) return std::unexpected(pending.error());
    return !pending->empty();
}

BodyResult run_prepare(JobContext& ctx) {
    return run_prepare(ctx, PrepareOptions{});
}

namespace {

// Progress follows the audio analysed: a long recorder advances as its parts finish, not only
// at its end. The fraction shown never goes back, whichever worker reports first.
class AnalysedProgress {
  public:
    AnalysedProgress(JobContext& ctx, const std::vector<uint64_t>& clip_samples) : ctx_(ctx) {
        for (const uint64_t s : clip_samples) all_samples_ += static_cast<double>(s);
    }

    void advance(uint64_t samples, std::string_view message, nlohmann::json vars) {
        std::lock_guard lock(mutex_);
        analysed_ += samples;
        shown_ =
            std::max(shown_, all_samples_ > 0 ? std::min(1.0, static_cast<double>(analysed_) / all_samples_) : 0.0);
        ctx_.progress(phase, shown_, message, std::move(vars));
    }

  private:
    JobContext& ctx_;
    double all_samples_ = 0;
    std::mutex mutex_;
    uint64_t analysed_ = 0;  // guarded by mutex_
    double shown_ = 0;       // guarded by mutex_
};

// What the workers found, clip by clip.
struct PrepareTally {
    std::atomic<size_t> done{0}, cached{0}, needs_ffmpeg{0};
    std::atomic<size_t> stopped{0};  // clips whose analysis a cancel cut short
    std::mutex mutex;
    std::vector<std::string> failures;          // guarded by mutex
    std::vector<std::string> unreadable_names;  // guarded by mutex
    std::vector<std::string> unwritten;         // why each clip's analysis was not saved; guarded by mutex

    void fail(std::string text) {
        std::lock_guard lock(mutex);
        failures.push_back(std::move(text));
    }
    // A clip analysed whose files or rows could not be saved (a full disk, a folder gone).
    void not_written(std::string text) {
        std::lock_guard lock(mutex);
        unwritten.push_back(text);
        failures.push_back(std::move(text));
    }
};

// The parts of one clip share its volume's limit: a disk that takes one reader at a time reads
// one part at a time.
std::vector<unsigned> part_widths(const PreparePlan& plan) {
    std::vector<unsigned> widths;
    for (const std::string& key : plan.keys) {
        const auto l = plan.limits.find(key);
        widths.push_back(l == plan.limits.end() ? default_volume_limit : l->second);
    }
    return widths;
}

// One clip's work on a worker: its analysis from the cache or the file, then its files written
// and recorded.
struct ClipWork {
    JobContext& ctx;
    const PrepareOptions& options;
    const std::vector<PendingClip>& clips;
    const std::vector<uint64_t>& clip_samples;
    const std::vector<unsigned>& part_width;
    const file_io::HeldFolder& temp;  // written through, whatever is renamed at its path
    const fs::path cache_dir;
    const media::Tools tools;
    const AnalysisParams params;
    PartPool& pool;
    AnalysedProgress& progress;
    PrepareTally& tally;

    void operator()(size_t position) const {
        const media::tools::CancelScope scope(ctx.cancel.get());
        const PendingClip& clip = clips[position];
        const fs::path file = clip.file_path;
        const auto before = file_stamp(file);
        std::optional<std::string> key;
        if (auto k = cache::source_key(file)) key = std::move(*k);
        std::optional<ClipAnalysis> analysis;
        if (key) analysis = cache::load(cache_dir, *key, params, clip.duration_s);
        const bool hit = analysis.has_value();
        const auto name = file_name_of(file);
        const std::string shown_name = name ? path_text(fs::path(*name)) : std::string();
        std::atomic<uint64_t> credited{0};  // samples of this clip already counted
        if (hit) drop_kept_samples_unless(kept_samples_path(temp.at(clip.id + ".feat")), key);
        if (!analysis) analysis = analyse(position, key, shown_name, credited);
        if (analysis && record(clip, *analysis) && before && key) remember_content(clip, *before, *key);
        if (hit) ++tally.cached;
        const size_t d = ++tally.done;
        const uint64_t rest = clip_samples[position] - std::min(clip_samples[position], credited.load());
        progress.advance(rest, hit ? "prog.analyzeCached" : "prog.analyzeFile",
                         {{"done", d}, {"name", shown_name}, {"total", std::max<size_t>(clips.size(), 1)}});
    }

    // The clip analysed from its file and stored in the cache; none when it cannot be, the
    // reason kept in the tally or on the clip.
    std::optional<ClipAnalysis> analyse(size_t position, const std::optional<std::string>& key,
                                        const std::string& shown_name, std::atomic<uint64_t>& credited) const {
        const PendingClip& clip = clips[position];
        const fs::path file = clip.file_path;
        const size_t total = std::max<size_t>(clips.size(), 1);
        const PartRunner runner = [&](size_t parts, const std::function<void(size_t)>& run_part) {
            pool.run(parts, part_width[position], [&](size_t part) {
                // A part left undone fails its route, which then stops (analyse_file).
                if (ctx.cancel_requested()) return;
                run_part(part);
                const uint64_t share = clip_samples[position] / std::max<size_t>(parts, 1);
                credited += share;
                progress.advance(share, "prog.analyzeFile",
                                 {{"done", tally.done.load()}, {"name", shown_name}, {"total", total}});
            });
        };
        // Sound that is costly to decode again is kept for the drift step, named by the content
        // it was decoded from; a file analysed where it lies needs none, and an older copy of
        // another analysis must not stay. Content of no known key keeps nothing.
        const fs::path kept = kept_samples_path(temp.at(clip.id + ".feat"));
        std::optional<KeptSamplesWriter> keep;
        if (key) keep.emplace(kept, *key);
        auto computed = options.analyse(tools, file, runner, keep ? &*keep : nullptr);
        if (computed) {
            if (key) {
                if (auto s = cache::store(cache_dir, *key, params, *computed, clip.duration_s); !s)
                    spdlog::warn("analysis cache write failed for {}: {}", path_text(file), s.error());
            }
            std::error_code ec;
            if (!keep || !keep->holds_samples())
                fs::remove(kept, ec);
            else if (auto k = keep->commit(); !k)
                spdlog::warn("kept samples not written for {}: {}", path_text(file), temp.shown_text(k.error()));
            return std::move(*computed);
        }
        if (auto why = unreadable(file)) {
            // Missing, unmounted or forbidden now: not a file without sound. The clip stays
            // pending for the next prepare.
            tally.fail(std::move(*why));
            std::lock_guard lock(tally.mutex);
            tally.unreadable_names.push_back(path_text(file));
        } else if (computed.error().is<media::MediaError::NeedsFfmpeg>()) {
            ++tally.needs_ffmpeg;
        } else if (ctx.cancel_requested()) {
            // The cancel ended the decoder: the clip stays pending.
            ++tally.stopped;
        } else {
            spdlog::warn("extract failed for {}: {}", path_text(file), computed.error().text());
            if (auto m = db::mark_no_audio(ctx.state->db(), clip.id); !m) tally.fail(std::move(m.error()));
        }
        return std::nullopt;
    }

    // The analysis files written to the temporary folder and recorded on the clip; false when
    // they could not be.
    bool record(const PendingClip& clip, const ClipAnalysis& analysis) const {
        auto written = write_analysis_files(temp, clip.id, analysis);
        if (!written) {
            // The user mends the folder, not a file of the program's.
            const auto why = temp_folder_failure(temp.shown(), written.error());
            tally.not_written(why ? why->text : std::move(written.error()));
            return false;
        }
        if (auto r = db::record_analysis_files(ctx.state->db(), *written); !r) {
            tally.not_written(std::move(r.error()));
            return false;
        }
        return true;
    }

    // The content's fingerprint joins the clip's stamp, so that a later touch of the file (a
    // copy back, a changed time) is told from an edit without analysing it again; only while
    // the stamp is still the one the file had before the analysis.
    void remember_content(const PendingClip& clip, const FileStamp& before, const std::string& key) const {
        FileStamp known = before;
        known.fingerprint = key;
        if (auto r = db::add_clip_fingerprint(ctx.state->db(), clip.id, before.text(), known.text()); !r)
            spdlog::warn("clip {}: stamp not recorded: {}", clip.id, r.error());
    }
};

// The job's end: failures logged, the user told which files to reconnect and which need
// FFmpeg, the last progress.
void report_prepared(JobContext& ctx, PrepareTally& tally, size_t n) {
    if (!tally.failures.empty())
        spdlog::warn("prepare: {} clip(s) failed: {}", tally.failures.size(), quoted_list(tally.failures));
    std::vector<std::string>& unreadable_names = tally.unreadable_names;
    if (!unreadable_names.empty()) {
        // The clips stay pending meanwhile.
        std::sort(unreadable_names.begin(), unreadable_names.end());
        std::string names;
        for (const auto& name : unreadable_names) names += (names.empty() ? "" : ", ") + name;
        nlohmann::ordered_json warning;
        warning["code"] = "unreadable_files";
        warning["message"] = fmt::format("Files that could not be read: {}", names);
        warning["vars"] = {{"n", unreadable_names.size()}, {"names", names}};
        ctx.events->emit(media_warning_event, warning);
    }
    if (const size_t k = tally.needs_ffmpeg.load(); k > 0) {
        nlohmann::ordered_json warning;
        warning["code"] = "needs_ffmpeg_audio";
        warning["message"] = fmt::format("needs FFmpeg: {}", k);
        warning["vars"] = {{"n", k}};
        ctx.events->emit(media_warning_event, warning);
    }
    if (!tally.unwritten.empty()) {
        // Analysed but not saved: the clips stay pending, and the end must not read as prepared.
        const size_t k = tally.unwritten.size();
        const std::string& reason = tally.unwritten.front();
        nlohmann::ordered_json warning;
        warning["code"] = "analysis_not_written";
        warning["message"] = fmt::format("The analysis of {} clip(s) could not be saved: {}", k, reason);
        warning["vars"] = {{"n", k}, {"reason", reason}};
        ctx.events->emit(media_warning_event, warning);
        ctx.progress(phase, 1, "prog.analysisNotWritten", {{"n", k}, {"reason", reason}, {"total", n}});
        return;
    }
    if (const size_t c = tally.cached.load(); c > 0)
        ctx.progress(phase, 1, "prog.preparedCache", {{"cached", c}, {"total", n}});
    else
        ctx.progress(phase, 1, "prog.prepared", nullptr);
}

}  // namespace

BodyResult run_prepare(JobContext& ctx, const PrepareOptions& options, std::optional<std::string>* not_written) {
    AppState& state = *ctx.state;
    auto temp = state.hold_temp_dir(ctx.project_id);
    if (!temp) return std::unexpected(temp.error());
    // A killed analysis left its partial files; the kept sound is large.
    if (auto r = remove_killed_analysis_partials(state, ctx.project_id); !r) return std::unexpected(r.error());
    // Analyses whose files were deleted are made again like missing ones.
    if (auto f = forget_lost_analyses(state, ctx.project_id); !f) return std::unexpected(f.error());
    auto listed = db::clips_needing_features(state.db(), ctx.project_id);
    if (!listed) return std::unexpected(listed.error());
    const std::vector<PendingClip> clips = std::move(*listed);
    const size_t n = clips.size();

    const unsigned cores = options.cores != 0 ? options.cores : synccore::processor_count().value_or(0);
    PreparePlan plan = plan_prepare(clips, cores, options.disk_kind, options.storage_key);
    if (options.max_workers != 0) plan.workers = std::min(plan.workers, options.max_workers);
    const AnalysisParams params;
    std::vector<uint64_t> expected_samples;
    for (const PendingClip& clip : clips)
        expected_samples.push_back(synccore::num::saturate<uint64_t>(std::ceil(clip.duration_s * params.sample_rate)));
    // The longest pieces start first; a cancel meanwhile leaves the rest in list order.
    std::vector<uint64_t> pieces;
    for (size_t i = 0; i < n && n > 1 && !ctx.cancel_requested(); ++i)
        pieces.push_back(options.longest_piece(clips[i].file_path, expected_samples[i]));
    const std::vector<unsigned> part_width = part_widths(plan);
    const std::vector<uint64_t> clip_samples = expected_samples;
    AnalysedProgress progress(ctx, clip_samples);
    PrepareScheduler scheduler(std::move(plan.keys), std::move(plan.limits), std::move(expected_samples),
                               options.memory_budget_samples, pieces);
    PartPool pool;

    ctx.progress(phase, 0, "prog.analyze", {{"done", 0}, {"total", std::max<size_t>(n, 1)}});
    PrepareTally tally;
    const ClipWork work{.ctx = ctx,
                        .options = options,
                        .clips = clips,
                        .clip_samples = clip_samples,
                        .part_width = part_width,
                        .temp = *temp,
                        .cache_dir = state.analysis_cache_dir(),
                        .tools = state.tools(),
                        .params = params,
                        .pool = pool,
                        .progress = progress,
                        .tally = tally};
    run_prepare_workers(scheduler, plan.workers, ctx.cancel, work, &pool);

    // The prepare job's own end: a cancel that came before it ends the job cancelled (what was
    // analysed stays, as after any cancel), a later one is answered as too late. Within a sync,
    // which goes on, a cancel that stopped nothing here leaves the rest to the sync.
    if (ctx.kind == kind_prepare ? !ctx.seal_against_cancel()
                                 : ctx.cancel_requested() && (tally.done.load() < n || tally.stopped.load() > 0))
        return Outcome::Stopped;
    report_prepared(ctx, tally, n);
    if (not_written && !tally.unwritten.empty()) *not_written = tally.unwritten.front();
    cache::prune(state.analysis_cache_dir());
    return Outcome::Completed;
}

BodyResult analyse_before_sync(JobContext& ctx) {
    // A killed analysis left its partial files; the kept sound is large.
    if (auto r = remove_killed_analysis_partials(*ctx.state, ctx.project_id); !r) return std::unexpected(r.error());
    auto pending = analysis_pending(*ctx.state, ctx.project_id);
    if (!pending) return std::unexpected(pending.error());
    if (!*pending) return Outcome::Completed;
    std::optional<std::string> not_written;
    auto prepared = run_prepare(ctx, PrepareOptions{}, &not_written);
    if (!prepared || *prepared == Outcome::Stopped) return prepared;
    auto left = db::clips_needing_features(ctx.state->db(), ctx.project_id);
    if (!left) return std::unexpected(left.error());
    if (!left->empty()) {
        std::vector<std::string> paths;
        for (const auto& c : *left) paths.push_back(c.file_path);
        spdlog::warn("sync refused: {} clip(s) without analysis: {}", left->size(), quoted_list(paths));
        // A full disk is not an unreadable file: the user is told what to free.
        if (not_written) return std::unexpected(*not_written);
        return std::unexpected(std::string(err_not_analyzed));
    }
    return Outcome::Completed;
}

void run_prepare_job(JobThreads& threads, JobContext ctx) {
    start_job(threads, std::move(ctx), [](JobContext& c) { return run_prepare(c); });
}

}  // namespace quillet::jobs
