// Splitting one dropped folder into one source group per device (camera folder, recorder
// folder, camera card), so that an import makes one track per device. A camera card, a folder
// with fewer than two media sub-folders and a folder of numbered continuations (CARD1, CARD2;
// A001, A002; Day 1, Day 2) are one source; such a source keeps what its numbered folders would
// be apart, for the import to take them apart once it knows that they recorded at the same time.
// A folder holding a single media folder holds what that one holds: its devices
// (Project/Footage/CamA, CamB), or, in the same way, the numbered folders found below it
// (footage/cards/Card 1, Card 2).
// Sub-folders are examined down to depth 3; nothing here fails: unreadable folders and entries
// count as one source or are skipped.
#pragma once

#include "quillet/path_text.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillet {

// One future track: its name, source kind ("card_avchd", ..., "folder" or "manual"), the folder
// it stands for, and its files in order. A group joined from numbered sub-folders holds, as
// parts, the groups those sub-folders make apart (loose files of the folder itself in none).
struct ImportGroup {
    std::string name;
    std::string source_kind;
    std::optional<std::string> source_path;
    std::vector<std::filesystem::path> files;
    std::vector<ImportGroup> parts = {};
};

// The deepest sub-folder level that may still be split (the dropped folder is depth 0).
inline constexpr unsigned max_split_depth = 3;

// A sub-folder name's stem and the number of ASCII digits in its trailing counter: the name
// trimmed of Unicode white space, lower-cased (full Unicode), and stripped of its trailing run of
// ASCII digits, blanks, '-', '.' and '_'. "CARD_01" gives ("card", 2), "Cam_A" ("cam_a", 0).
struct FolderStem {
    std::string stem;
    unsigned digits = 0;
    bool operator==(const FolderStem&) const = default;
};
FolderStem folder_stem(const std::string& name_utf8);

// What a folder holds: several devices, or one source. A source that is one only because its
// sub-folders are numbered alike, or whose single media sub-folder leads to such folders, keeps
// their groups apart, in the order a split gives them.
struct FolderSources {
    std::optional<std::vector<ImportGroup>> devices;  // at least two; none when one source
    std::vector<ImportGroup> numbered;                // the numbered sub-folders' groups, or empty
};
FolderSources folder_sources(const std::filesystem::path& folder, unsigned depth);

// The folder's device groups (at least two), or none when the folder is one source.
std::optional<std::vector<ImportGroup>> split_by_device(const std::filesystem::path& folder, unsigned depth);

// Groups, and the parts they keep, that share a name among the groups of one import (Card 1 in
// the folders of two days, camA in two shoots) or with a track the project has from its folder
// (camB added in two drops) are named as `names_told_apart` names their folders ("Day 1/Card 1",
// "Drop 2/camB"), so that the tracks they become can be told apart. Groups without a folder keep
// their names; the tracks keep theirs.
void name_alike_folders(std::vector<ImportGroup>& groups, const std::vector<NamedFolder>& tracks = {});

}  // namespace quillet
