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

// Every media file under the folder (down to max_walk_depth levels, hidden entries and the
// temporary folder skipped, symbolic links followed), sorted component by component as bytes.
std::vector<std::filesystem::path> collect_media(const std::filesystem::path& folder);

// Appends the media files under the folder to out, depth-first in listing order (unsorted).
void walk_media(const std::filesystem::path& folder, unsigned depth,
                std::vector<std::filesystem::path>& out);

// The camera-card layout of the folder, told by which marker sub-paths exist below it (a file or
// a folder, names compared ASCII case-insensitively); none when no marker exists.
std::optional<CardKind> detect_card(const std::filesystem::path& folder);

}  // namespace media
