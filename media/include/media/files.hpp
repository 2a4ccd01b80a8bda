// Finds media files by extension under a dropped folder and recognises camera-card folder
// layouts. Paths are std::filesystem paths; nothing here reads file contents and nothing fails:
// unreadable folders and entries are skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace media {

// Camera-card folder layouts; "no card" is std::nullopt (stored as 5 in the one-byte form).
enum class CardKind : uint8_t { Avchd = 0, P2 = 1, Xdcam = 2, Dcim = 3, CanonXf = 4 };

// The one-byte stored form of an optional card kind (5 for none).
inline constexpr uint8_t card_kind_none_byte = 5;

// Folders deeper than this many levels below the starting folder are not read.
inline constexpr unsigned max_walk_depth = 8;

// The application's temporary folder name, skipped by the walk (compared ASCII case-insensitively).
inline constexpr std::string_view temp_folder_name = "synctemp";

// The track source kind shown for a card: "card_avchd", ..., or "folder" for none.
std::string_view source_kind(std::optional<CardKind> card);

// True when the file name's last extension, lower-cased in ASCII, is one of the 25 media
// extensions; names without an extension, hidden names like ".mov" and non-UTF-8 extensions are not.
bool is_media_ext(const std::filesystem::path& path);

// Why the walk left out an entry that it would otherwise have taken.
enum class SkipReason : uint8_t {
    NotRegular,  // a media name on a FIFO, socket, device or a link to nothing
    Revisited,   // a folder link into a folder the walk has already read
    TooDeep,     // a media file more than max_walk_depth levels below the starting folder
    NotUtf8,     // a media file whose path is not valid UTF-8
    Unreadable,  // a folder that cannot be listed
};

struct SkippedEntry {
    std::filesystem::path path;
    SkipReason reason;
};

struct MediaListing {
    std::vector<std::filesystem::path> files;  // sorted component by component as bytes
    std::vector<SkippedEntry> skipped;         // sorted by path
};

// Walks the folder: each folder is read once (by device and inode), real sub-folders before folder
// links, and a link into a folder already read is not followed. Only regular files (links to them
// included) with a media extension and a UTF-8 path down to max_walk_depth levels are taken; the
// folders below the limit are still walked, once each, to name the media files left there. Hidden
// entries and the temporary folder are passed over silently.
MediaListing list_media(const std::filesystem::path& folder);

// The files of list_media.
std::vector<std::filesystem::path> collect_media(const std::filesystem::path& folder);

// The camera-card layout of the folder, told by which marker sub-paths exist below it (a file or
// a folder, names compared ASCII case-insensitively); none when no marker exists.
std::optional<CardKind> detect_card(const std::filesystem::path& folder);

}  // namespace media
