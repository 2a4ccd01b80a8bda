#include "jobs/drift_writer.hpp"

#include "quillet/file_io.hpp"
#include "quillet/jobs/corrected_audio.hpp"
#include "quillet/jobs/prepare.hpp"
#include "quillet/path_text.hpp"
#include "quillet/state/state.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <synccore/numeric.hpp>

#include <algorithm>
#include <bit>
#include <map>
#include <system_error>

#include <sys/stat.h>

namespace quillet::jobs {

namespace fs = std::filesystem;

namespace {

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

// An earlier run's corrected file at target (reached through the held folder, recorded as
// `shown`), kept when it is the clip's recorded one, whole and as written; anything else there
// (cut short by a crash, overwritten) is written again.
std::optional<db::WrittenFile> still_written(const ClipRow& clip, const fs::path& target, const fs::path& shown,
                                             const std::vector<db::CorrectedFile>& recorded) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(target, ec))) return std::nullopt;
    const auto it = std::find_if(recorded.begin(), recorded.end(),
                                 [&](const db::CorrectedFile& f) { return f.clip_id == clip.id; });
    const bool ours =
        it != recorded.end() && fs::path(it->path).lexically_normal() == fs::path(shown).lexically_normal();
    const auto fault = ours ? corrected_file_fault(target, it->written) : std::optional<std::string>("not recorded");
    if (!fault) return it->written ? it->written : written_now(target);
    spdlog::warn("drift: corrected file written again ({}): {}", *fault, path_text(shown));
    fs::remove(target, ec);
    return std::nullopt;
}

}  // namespace

std::string signed_whole_ppm(float ppm) {
    const auto whole = synccore::num::round_to<int64_t>(ppm);
    return fmt::format("{:+}", whole);
}

DriftWriter::DriftWriter(JobContext& ctx, const std::vector<ClipRow>& clips, const std::vector<TrackRow>& tracks,
                         const VirtualTracks& vt, const std::vector<synccore::ClipInput>& inputs,
                         const std::vector<DriftCorrection>& corrections, const file_io::HeldFolder& temp,
                         media::Tools tools, const std::vector<db::CorrectedFile>& recorded)
    : ctx_(ctx),
      temp_(temp),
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
        const std::string name = path_text(corrected_file_name(clips[fix.clip], factor(fix), rate(fix)));
        target_[i] = temp.at(name);
        if (auto kept = still_written(clips[fix.clip], target_[i], temp.shown_at(name), recorded)) {
            file_[i] = temp.shown_at(name);
            written_[i] = kept;
        } else {
            partial_[i] = corrected_partial_path(target_[i]);
            to_write_.push_back(i);
        }
    }
}

void DriftWriter::schedule(TaskPool& pool) {
    for (const size_t i : to_write_)
        pool.add([this, i, &pool] {
            if (ctx_.cancel_requested()) return;
            open(i);
            if (!job_[i]) return;
            for (size_t p = 0; p < job_[i]->parts(); ++p) pool.add([this, i, p] { write_part(i, p); }, true);
        });
}

DriftFiles DriftWriter::finish() {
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
            failure_[i] = media::MediaError::write_failed(std::error_code(err, std::generic_category()), target_[i]);
            std::error_code ec;
            fs::remove(partial_[i], ec);
            continue;
        }
        file_[i] = temp_.shown_at(path_text(target_[i].filename()));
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
            const auto why = correction_failure(clip.file_path, temp_, *failure_[i]);
            spdlog::warn("drift resample failed for {} ({}): {}", clip.file_path, why.text,
                         temp_.shown_text(failure_[i]->text()));
            d.error = why.text;
            std::map<std::string, std::string> vars = why.vars;
            vars["name"] = clip.display_name;
            vars["reason"] = why.key;
            nlohmann::ordered_json warning;
            warning["code"] = "drift_not_written";
            warning["message"] = fmt::format("drift correction not written for {}: {}", clip.display_name, why.text);
            warning["vars"] = vars;
            ctx_.events->emit(media_warning_event, warning);
        }
        files.drifts.push_back(std::move(d));
    }
    return files;
}

void DriftWriter::open(size_t i) {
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
void DriftWriter::write_part(size_t i, size_t p) {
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

// The share of the parts to write that are written, each clip counting alike, with the clip last
// started; caller holds progress_mutex_.
void DriftWriter::report_locked() {
    double share = 0;
    for (const size_t i : to_write_)
        if (parts_[i] > 0) share += static_cast<double>(parts_written_[i]) / static_cast<double>(parts_[i]);
    ctx_.progress("drift", share / static_cast<double>(to_write_.size()), "prog.drift", shown_vars_);
    last_report_ = std::chrono::steady_clock::now();
}

void remove_files(const std::vector<fs::path>& made) {
    for (const auto& p : made) {
        std::error_code ec;
        fs::remove(p, ec);
    }
}

void remove_superseded_drift_files(const std::vector<ClipRow>& clips, const std::vector<db::ClipDrift>& drifts,
                                   const file_io::HeldFolder& temp) {
    for (const auto& clip : clips) {
        if (!clip.drift_audio_path) continue;
        const fs::path old = *clip.drift_audio_path;
        const bool kept = std::any_of(drifts.begin(), drifts.end(), [&](const auto& d) { return d.audio_path == old; });
        if (kept || old.parent_path().filename() != temp.shown().filename()) continue;
        // Removed in the folder as it is held now, only while a file of its own stands at the name.
        const auto held = hold_temp_folder(old.parent_path());
        const std::string name = path_text(old.filename());
        if (!held) continue;
        const auto st = held->stat_of(name);
        const auto id = held->identity_of(name);
        if (st && id && S_ISREG(st->st_mode)) (void)held->remove_if_same(name, *id);
    }
}

}  // namespace quillet::jobs
