// What a clip row records of its file's probe: kind, duration, picture and sound facts, frame
// rate (assumed for a video without one) and whether the page can show it. Shared by the import,
// which makes clips, and by the look at changed files, which brings a clip up to date.
#pragma once

#include "quillet/database/db.hpp"

#include <media/types.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

namespace quillet {

// A new clip of the track at sort_order from the file's probe: a video when the file has video,
// else audio; 30000/1001 with fps_assumed for a video without a frame rate.
db::NewClip probed_clip(std::string track_id, const std::filesystem::path& path, const media::Probe& probe,
                        int64_t sort_order);

}  // namespace quillet
