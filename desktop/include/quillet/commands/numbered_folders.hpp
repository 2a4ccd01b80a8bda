// Numbered sub-folders joined as one recording (CARD1, CARD2) are one device's successive cards,
// or several devices whose folders happen to be numbered alike. One device cannot record two
// files at once: when files of two of the folders state recordings that overlap, the folders are
// devices of their own. Only stated times decide (creation time, broadcast-wave time, a date in
// the file name); a time guessed from the modification time decides nothing. Times are seconds.
#pragma once

#include "quillet/commands/device_split.hpp"
#include "quillet/recording_time.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

namespace quillet {

// Overlaps up to this long are successive files whose stated starts are cut to whole seconds
// (each end may be up to a second early).
inline constexpr double overlap_margin_s = 2.0;

// Whether a file of one folder and a file of another overlap by more than the margin; spans[i]
// holds folder i's stated recordings.
bool folders_overlap(const std::vector<std::vector<StatedSpan>>& spans);

// A file of a group as probed: its path and the recording it states, if it states one.
struct SpannedFile {
    std::filesystem::path path;
    std::optional<StatedSpan> span;
};

// One group to write: the group (without parts, its files those of the piece) and its files as
// indexes into the files given, in their order.
struct GroupPiece {
    ImportGroup group;
    std::vector<size_t> files;
    bool taken_apart = false;  // a numbered folder taken out of the group that joined it for an overlap
};

// The group as it is written: whole, unless files of two of its parts overlap or a part of it is
// itself taken apart; then the files in none of its parts (loose at its top) as a group named
// after it, followed by each part, itself judged the same way. Parts without files make no piece.
std::vector<GroupPiece> take_apart(const ImportGroup& g, const std::vector<SpannedFile>& files);

}  // namespace quillet
