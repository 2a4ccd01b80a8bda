/*
 * Supplies each clip's sound to the drift step as a Series of samples at samples_rate_hz, building
 * it at most once per clip for each ClipSounds. The constructor maps each clip to a kept-samples
 * file beside its analysis features and holds each such folder once. operator() then builds a
 * clip's Series on first request through clip_series. clip_series reads a part-wise PCM source
 * directly when it can; otherwise it serves samples kept under the file's source key, or decodes
 * the file and keeps the samples.
 */
#include "quillet/jobs/clip_sounds.hpp"

#include "quillet/jobs/cache.hpp"
#include "quillet/jobs/drift_plan.hpp"
#include "quillet/jobs/kept_samples.hpp"
#include "quillet/path_text.hpp"
#include "quillet/state/state.hpp"

#include <spdlog/spdlog.h>
#include <media/edit.hpp>
#include <media/extract.hpp>
#include <media/tools.hpp>

#include <span>

namespace quillet::jobs {

namespace fs = std::filesystem;

// Every route except the direct PCM one ends by reading back what was kept, so the Series is
// served from the kept file.
std::shared_ptr<const synccore::drift::Series> clip_series(const media::Tools& tools, const fs::path& path,
                                                           const fs::path& kept, size_t feature_frames) {
    using synccore::drift::Series;
    const auto rate = static_cast<uint32_t>(samples_rate_hz);
    // The reader lambda holds the source through a shared pointer, so the source lives as long as
    // the Series does.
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
        // Native streaming runs first. The extractor is tried only when streaming fails without a
        // cancel, and the writer restarts to drop what the failed stream appended.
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

// kept_ gets one entry per clip, in clip order. An entry stays empty when the clip has no analysis
// record or its folder cannot be held; folders_ holds each parent folder once.
ClipSounds::ClipSounds(media::Tools tools, const std::vector<ClipRow>& clips,
                       const std::vector<synccore::ClipInput>& inputs, const FeaturesAt& features_at)
    : tools_(std::move(tools)), clips_(clips), inputs_(inputs), once_(clips.size()), made_(clips.size()) {
    for (const auto& c : clips) {
        const auto at = features_at.find(c.id);
        kept_.emplace_back();
        if (at == features_at.end()) continue;
        const fs::path kept = kept_samples_path(at->second.features_path);
        auto folder = folders_.find(kept.parent_path());
        if (folder == folders_.end()) {
            auto held = hold_temp_folder(kept.parent_path());
            if (!held) {
                spdlog::warn("drift: no sound kept in {}: {}", path_text(kept.parent_path()), held.error());
                continue;
            }
            folder = folders_.emplace(kept.parent_path(), std::move(*held)).first;
        }
        kept_.back() = folder->second.at(path_text(kept.filename()));
    }
}

std::shared_ptr<const synccore::drift::Series> ClipSounds::operator()(size_t k) {
    // inputs_ must have an entry at every index of clips_.
    if (k >= clips_.size() || kept_[k].empty()) return nullptr;
    // call_once makes concurrent callers for one clip wait on a single decode. A null result is
    // stored too, since the lambda returns normally, so a clip that failed is not retried.
    std::call_once(once_[k],
                   [&] { made_[k] = clip_series(tools_, clips_[k].file_path, kept_[k], inputs_[k].features.size()); });
    return made_[k];
}

}  // namespace quillet::jobs
