#include "quillet/commands/device_split.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quillet {
namespace {

namespace fs = std::filesystem;

const fs::path split_root = fs::path(QUILLET_FIXTURE_DIR) / "import" / "split";

TEST(folder_stem, strips_the_trailing_counter) {
    struct Case {
        const char* name;
        const char* stem;
        unsigned digits;
    } cases[] = {
        {"CARD_01", "card", 2},
        {"A001", "a", 3},
        {"Day 1", "day", 1},
        {"Cam_A", "cam_a", 0},
        {"0042", "", 4},
        {"Roll-0.2_", "roll", 2},            // every separator belongs to the counter
        {" \u00a0Reel 7\u2003", "reel", 1},  // Unicode white space trimmed first
        {"ÄRZTE_001", "ärzte", 3},           // full Unicode lower-casing
        {"Take1b", "take1b", 0},             // a counter must end the name
        {"", "", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(folder_stem(c.name), (FolderStem{c.stem, c.digits})) << c.name;
    }
}

// The groups as "name|source_kind|source path below the fixture folder|file count", or
// "one source".
std::vector<std::string> describe(const fs::path& folder) {
    auto groups = split_by_device(folder, 0);
    if (!groups) return {"one source"};
    std::vector<std::string> out;
    for (const auto& g : *groups) {
        const std::string source =
            g.source_path ? fs::path(*g.source_path).lexically_relative(split_root).string() : "-";
        out.push_back(fmt::format("{}|{}|{}|{}", g.name, g.source_kind, source, g.files.size()));
    }
    return out;
}

TEST(split_by_device, one_source_folders) {
    for (const char* word : {"empty", "a", "b", "c", "sd", "day", "dir", "card", "take", "clip", "reel", "roll", "disk",
                             "disc", "part", "takes", "clips", "folder"}) {
        EXPECT_EQ(describe(split_root / fmt::format("cont_{}", word)), std::vector<std::string>{"one source"}) << word;
    }
    for (const char* folder : {
             "card_lower",   // a card (lower-case names) though it holds two media folders
             "one_sub",      // one media sub-folder beside loose files
             "wrapped",      // one media sub-folder leading to numbered card folders
             "spaced",       // " Roll 01 " and "Roll-02"
             "nbsp",         // "CARD1" with a trailing no-break space, and "CARD2"
             "three_digit",  // Shoot_001, Shoot_002: three-digit counters
             "unicode",      // ÄRZTE_001 and ärzte_002 share the stem
             "hidden_one",   // a hidden folder does not count
             "temp_one",     // nor does the temporary folder
             "does_not_exist",
         }) {
        EXPECT_EQ(describe(split_root / folder), std::vector<std::string>{"one source"}) << folder;
    }
}

TEST(split_by_device, device_groups) {
    struct Case {
        const char* folder;
        std::vector<std::string> groups;
    } cases[] = {
        {"one_digit", {"Cam1|folder|one_digit/Cam1|1", "Cam2|folder|one_digit/Cam2|1"}},
        // Two digits are not enough for a stem that is no continuation word.
        {"two_digit_word", {"Cam_01|folder|two_digit_word/Cam_01|1", "Cam_02|folder|two_digit_word/Cam_02|1"}},
        {"letters", {"Cam_A|folder|letters/Cam_A|1", "Cam_B|folder|letters/Cam_B|1"}},
        {"card_no_digit", {"Card|folder|card_no_digit/Card|1", "Card1|folder|card_no_digit/Card1|1"}},
        {"hidden", {"camX|folder|hidden/camX|1", "camY|folder|hidden/camY|1"}},
        // Loose files first, named after the folder; then byte order (B before a); no group for a
        // folder without media.
        {"loose", {"loose|folder|loose|1", "B-cam|folder|loose/B-cam|1", "a-cam|folder|loose/a-cam|1"}},
        {"cards", {"CardA|card_avchd|cards/CardA|1", "CardB|card_avchd|cards/CardB|1"}},
        // Drift-corrected copies in the temporary folder are no device.
        {"temp", {"camA|folder|temp/camA|1", "camB|folder|temp/camB|1"}},
        // Device folders below wrapper folders are found as if the innermost were dropped; the
        // wrapper's own loose files come first, as a split gives them.
        {"wrapped_devices",
         {"CamA|folder|wrapped_devices/Footage/CamA|1", "CamB|folder|wrapped_devices/Footage/CamB|1"}},
        {"wrapped_loose",
         {"wrapped_loose|folder|wrapped_loose|1", "CamA|folder|wrapped_loose/Footage/CamA|1",
          "CamB|folder|wrapped_loose/Footage/CamB|1"}},
        // Split down to depth 3; lvl4 (depth 4) stays whole although e1 and e2 would split.
        {"deep",
         {"lvl4|folder|deep/lvl1/lvl2/lvl3/lvl4|2", "side3|folder|deep/lvl1/lvl2/lvl3/side3|1",
          "side2|folder|deep/lvl1/lvl2/side2|1", "side1|folder|deep/lvl1/side1|1", "side0|folder|deep/side0|1"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(split_root / c.folder), c.groups) << c.folder;
    }
}

// A folder that is one source only because its sub-folders are numbered alike keeps their groups,
// for the import to take apart, and so does a folder whose single media folder leads to such
// folders (down to the depth examined); other folders keep none.
TEST(folder_sources, numbered_folders_keep_their_groups) {
    auto numbered = [](const char* folder) {
        std::vector<std::string> out;
        const FolderSources sources = folder_sources(split_root / folder, 0);
        EXPECT_FALSE(sources.devices && !sources.numbered.empty()) << folder;
        for (const auto& g : sources.numbered)
            out.push_back(fmt::format(
                "{}|{}|{}", g.name, fs::path(*g.source_path).lexically_relative(split_root).string(), g.files.size()));
        return out;
    };
    EXPECT_EQ(numbered("cont_card"),
              (std::vector<std::string>{"CARD01|cont_card/CARD01|1", "CARD02|cont_card/CARD02|1"}));
    EXPECT_EQ(numbered("spaced"),
              (std::vector<std::string>{" Roll 01 |spaced/ Roll 01 |1", "Roll-02|spaced/Roll-02|1"}));
    EXPECT_EQ(numbered("one_sub"), std::vector<std::string>{});
    EXPECT_EQ(numbered("wrapped"),
              (std::vector<std::string>{"Card1|wrapped/footage/cards/Card1|1", "Card2|wrapped/footage/cards/Card2|1"}));
    EXPECT_EQ(numbered("wrapped_deep"),
              (std::vector<std::string>{"Card1|wrapped_deep/l1/l2/l3/Card1|1", "Card2|wrapped_deep/l1/l2/l3/Card2|1"}));
    EXPECT_EQ(numbered("wrapped_too_deep"), std::vector<std::string>{});
    EXPECT_EQ(numbered("card_lower"), std::vector<std::string>{});
    EXPECT_EQ(numbered("one_digit"), std::vector<std::string>{});
}

// Folders of one import named alike are told apart by the nearest folder above them that
// differs, at whatever level of the groups and their parts they stand; others keep their names.
TEST(name_alike_folders, names_the_folder_that_tells_them_apart) {
    auto folder = [](const char* name, const char* path, std::vector<ImportGroup> parts = {}) {
        return ImportGroup{name, "folder", std::string(path), {}, std::move(parts)};
    };
    std::vector<ImportGroup> groups = {
        folder("Zoom", "/s/Zoom"),
        folder("cams", "/s/cams",
               {folder("Day 1", "/s/cams/Day 1",
                       {folder("Card 1", "/s/cams/Day 1/Card 1"), folder("Card 2", "/s/cams/Day 1/Card 2")}),
                folder("Day 2", "/s/cams/Day 2/", {folder("Card 1", "/s/cams/Day 2/Card 1/")})}),
        // A wrapper between the day and the device, and a folder with nothing above it.
        folder("CamA", "/s/Day 1/Footage/CamA"),
        folder("CamA", "/s/Day 2/Footage/CamA"),
        folder("Cam", "Cam"),
        folder("Cam", "B/Cam"),
        {"Video", "manual", std::nullopt, {}},
        {"Video", "manual", std::nullopt, {}},
    };
    name_alike_folders(groups);
    std::vector<std::string> names;
    auto collect = [&](auto&& self, const std::vector<ImportGroup>& gs) -> void {
        for (const auto& g : gs) {
            names.push_back(g.name);
            self(self, g.parts);
        }
    };
    collect(collect, groups);
    EXPECT_EQ(names,
              (std::vector<std::string>{"Zoom", "cams", "Day 1", "Day 1/Card 1", "Card 2", "Day 2", "Day 2/Card 1",
                                        "Day 1/CamA", "Day 2/CamA", "Cam", "B/Cam", "Video", "Video"}));
}

TEST(split_by_device, deeper_start_splits_less) {
    // The same folder examined as if it sat at depth 4 is never split.
    EXPECT_FALSE(split_by_device(split_root / "one_digit", max_split_depth + 1));
    EXPECT_TRUE(split_by_device(split_root / "one_digit", max_split_depth));
}

TEST(split_by_device, trailing_slash_keeps_loose_files) {
    auto groups = split_by_device(fs::path((split_root / "loose").string() + "/"), 0);
    ASSERT_TRUE(groups);
    ASSERT_EQ(groups->size(), 3u);
    EXPECT_EQ((*groups)[0].name, "loose");
    EXPECT_EQ((*groups)[0].files.size(), 1u);
}

}  // namespace
}  // namespace quillet
