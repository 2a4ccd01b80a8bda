// The external programs the media operations may run: the located ffprobe and ffmpeg paths
// (either may be missing). The application keeps the full tool set with its source; the media
// layer reads only these two paths.
#pragma once

#include <filesystem>
#include <optional>

namespace media {

struct Tools {
    std::optional<std::filesystem::path> ffprobe;  // none when ffprobe is not available
    std::optional<std::filesystem::path> ffmpeg;   // none when ffmpeg is not available
};

}  // namespace media
