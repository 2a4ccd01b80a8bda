// The sound of a sync's clips for the drift plan and the take check: 8 kHz mono samples, bit for
// bit the analysis's, read piece by piece. Positions are samples at 8 kHz; a clip whose sound
// cannot be read has none (null), the reason logged.
#pragma once

#include "quillet/database/db.hpp"
#include "quillet/database/rows.hpp"
#include "quillet/held_folder.hpp"

#include <media/tool_set.hpp>
#include <synccore/drift.hpp>
#include <synccore/model.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillet::jobs {

using FeaturesAt = std::map<std::string, db::AnalysisRecord, std::less<>>;  // clip id -> its recorded analysis

// The 8 kHz mono samples of a clip for the drift plan, bit for bit the analysis's, read piece by
// piece: stored PCM where it lies, else the samples the analysis kept (`kept`, when they were
// decoded from the file's current content and are those of feature_frames frames), else the
// file decoded once into `kept` for later syncs. Null when the sound cannot be read.
std::shared_ptr<const synccore::drift::Series> clip_series(const media::Tools& tools, const std::filesystem::path& path,
                                                           const std::filesystem::path& kept, size_t feature_frames);

// The run's clips' sounds, each opened once whatever thread asks first. `clips` and `inputs`
// outlive it. The samples are kept beside each clip's analysis, in its folder held open: a folder
// that cannot be held (a link took its place) keeps none, and its clips have no sound here.
class ClipSounds {
  public:
    ClipSounds(media::Tools tools, const std::vector<ClipRow>& clips, const std::vector<synccore::ClipInput>& inputs,
               const FeaturesAt& features_at);

    // The sound of run clip k; null when it has no analysis or cannot be read.
    std::shared_ptr<const synccore::drift::Series> operator()(size_t k);

  private:
    media::Tools tools_;
    const std::vector<ClipRow>& clips_;
    const std::vector<synccore::ClipInput>& inputs_;
    std::map<std::filesystem::path, file_io::HeldFolder> folders_;  // where the analyses lie, held
    std::vector<std::filesystem::path> kept_;                       // reached through folders_
    std::vector<std::once_flag> once_;
    std::vector<std::shared_ptr<const synccore::drift::Series>> made_;  // each written once, under its flag
};

}  // namespace quillet::jobs
