// The media file extensions the application takes: what each holds and the MIME type the player
// is served it with. One table for the folder walk, the import's split of sound from pictures,
// the system audio decoders and the shell's media server; the page's file chooser lists the same
// extensions in the same order (a page test reads this table).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace media {

enum class MediaKind : uint8_t {
    Video,  // pictures, usually with sound: read by the built-in movie reader or ffmpeg
    Audio,  // sound alone: read by the built-in readers or the system audio decoders
};

struct MediaExtension {
    std::string_view ext;  // lower case, without the dot
    MediaKind kind;
    std::string_view mime;  // empty: served as application/octet-stream
};

// clang-format off
inline constexpr std::array<MediaExtension, 25> media_extensions = {{
    {"mov", MediaKind::Video, "video/quicktime"},
    {"mp4", MediaKind::Video, "video/mp4"},
    {"m4v", MediaKind::Video, "video/x-m4v"},
    {"mpg", MediaKind::Video, "video/mpeg"},
    {"mpeg", MediaKind::Video, "video/mpeg"},
    {"m2t", MediaKind::Video, "video/mp2t"},
    {"mts", MediaKind::Video, "video/mp2t"},
    {"m2ts", MediaKind::Video, "video/mp2t"},
    {"mxf", MediaKind::Video, "application/mxf"},
    {"r3d", MediaKind::Video, ""},
    {"avi", MediaKind::Video, "video/x-msvideo"},
    {"wmv", MediaKind::Video, ""},
    {"3gp", MediaKind::Video, "video/3gpp"},
    {"3g2", MediaKind::Video, ""},
    {"mkv", MediaKind::Video, "video/x-matroska"},
    {"wav", MediaKind::Audio, "audio/wav"},
    {"aif", MediaKind::Audio, "audio/aiff"},
    {"aiff", MediaKind::Audio, "audio/aiff"},
    {"mp3", MediaKind::Audio, "audio/mpeg"},
    {"m4a", MediaKind::Audio, "audio/mp4"},
    {"aac", MediaKind::Audio, "audio/aac"},
    {"ac3", MediaKind::Audio, "audio/ac3"},
    {"wma", MediaKind::Audio, ""},
    {"caf", MediaKind::Audio, "audio/x-caf"},
    {"flac", MediaKind::Audio, "audio/flac"},
}};
// clang-format on

// The row of the file name's last extension, compared ASCII case-insensitively; null for other
// extensions, names without one and hidden names such as ".mov".
const MediaExtension* media_extension(const std::filesystem::path& path);

}  // namespace media
