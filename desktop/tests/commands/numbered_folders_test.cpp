#include "quillet/commands/numbered_folders.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillet {
namespace {

TEST(folders_overlap, only_recordings_of_two_folders_at_once) {
    struct Case {
        const char* what;
        std::vector<std::vector<StatedSpan>> spans;
        bool overlap;
    } cases[] = {
        {"two cameras rolling together", {{{0, 20}}, {{3, 25}}}, true},
        {"successive cards", {{{0, 60}, {60, 120}}, {{120, 180}}}, false},
        // A start cut to the whole second makes successive files seem to overlap by up to 2 s.
        {"successive, whole seconds", {{{0, 60.9}}, {{59, 120}}}, false},
        {"just over the margin", {{{0, 62.5}}, {{60, 120}}}, true},
        {"files of one folder overlap", {{{0, 60}, {10, 70}}, {{200, 260}}}, false},
        // The long first file still runs when the other folder's starts, after a shorter one.
        {"inside a long file", {{{0, 100}, {10, 20}}, {{50, 60}}}, true},
        {"a folder without stated times", {{{0, 60}}, {}, {{70, 80}}}, false},
        {"the third folder", {{{0, 10}}, {{20, 30}}, {{25, 40}}}, true},
        {"one folder", {{{0, 10}, {0, 10}}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(folders_overlap(c.spans), c.overlap) << c.what;
}

// Pieces as "name|source_kind|source_path|file indexes|taken apart".
std::vector<std::string> pieces_text(const std::vector<GroupPiece>& pieces) {
    std::vector<std::string> out;
    for (const auto& p : pieces) {
        std::string files;
        for (size_t i : p.files) files += fmt::format("{}", i);
        out.push_back(fmt::format("{}|{}|{}|{}|{}", p.group.name, p.group.source_kind,
                                  p.group.source_path.value_or("-"), files, p.taken_apart ? "apart" : "-"));
        EXPECT_EQ(p.group.files.size(), p.files.size()) << p.group.name;
    }
    return out;
}

TEST(take_apart, numbered_folders_that_overlap_become_pieces) {
    // cards/ with a loose file, Card 1 (itself joined from A001 and A002), Card 2 and an empty
    // Card 3; files as the probe gave them, in group order.
    const ImportGroup a001{"A001", "folder", "cards/Card 1/A001", {"cards/Card 1/A001/a.mov"}};
    const ImportGroup a002{"A002", "folder", "cards/Card 1/A002", {"cards/Card 1/A002/b.mov"}};
    const ImportGroup card1{
        "Card 1", "folder", "cards/Card 1", {"cards/Card 1/A001/a.mov", "cards/Card 1/A002/b.mov"}, {a001, a002}};
    const ImportGroup card2{"Card 2", "card_dcim", "cards/Card 2", {"cards/Card 2/c.mov"}};
    const ImportGroup card3{"Card 3", "folder", "cards/Card 3", {"cards/Card 3/proxy_only.mov"}};
    const ImportGroup cards{
        "cards",
        "folder",
        "cards",
        {"cards/top.wav", "cards/Card 1/A001/a.mov", "cards/Card 1/A002/b.mov", "cards/Card 2/c.mov"},
        {card1, card2, card3}};
    auto files = [](StatedSpan a, StatedSpan b, StatedSpan c) {
        return std::vector<SpannedFile>{{"cards/top.wav", StatedSpan{0, 500}},
                                        {"cards/Card 1/A001/a.mov", a},
                                        {"cards/Card 1/A002/b.mov", b},
                                        {"cards/Card 2/c.mov", c}};
    };

    // One camera's successive cards: whatever the loose file overlaps, the group stays whole.
    EXPECT_EQ(pieces_text(take_apart(cards, files({0, 60}, {60, 120}, {120, 180}))),
              std::vector<std::string>{"cards|folder|cards|0123|-"});
    // Card 2 rolled with Card 1: the loose file first, named after the folder; Card 1's own
    // numbered folders stay joined; no piece for Card 3.
    EXPECT_EQ(pieces_text(take_apart(cards, files({0, 60}, {60, 120}, {30, 90}))),
              (std::vector<std::string>{"cards|folder|cards|0|-", "Card 1|folder|cards/Card 1|12|apart",
                                        "Card 2|card_dcim|cards/Card 2|3|apart"}));
    // A001 and A002 rolled together too: Card 1 is taken apart the same way.
    EXPECT_EQ(
        pieces_text(take_apart(cards, files({0, 60}, {10, 70}, {30, 90}))),
        (std::vector<std::string>{"cards|folder|cards|0|-", "A001|folder|cards/Card 1/A001|1|apart",
                                  "A002|folder|cards/Card 1/A002|2|apart", "Card 2|card_dcim|cards/Card 2|3|apart"}));
    // Card 1 and Card 2 one after another, but A001 and A002 rolled together: the group is no one
    // device, Card 1 is taken apart as it would be alone, and Card 2 stays whole, not named as
    // taken apart (it overlaps nothing).
    EXPECT_EQ(pieces_text(take_apart(cards, files({0, 60}, {10, 70}, {120, 180}))),
              (std::vector<std::string>{"cards|folder|cards|0|-", "A001|folder|cards/Card 1/A001|1|apart",
                                        "A002|folder|cards/Card 1/A002|2|apart", "Card 2|card_dcim|cards/Card 2|3|-"}));
    // A group without parts is never taken apart.
    const ImportGroup plain{"cam", "folder", "cam", {"cam/a.mov", "cam/b.mov"}};
    EXPECT_EQ(pieces_text(take_apart(plain, {{"cam/a.mov", StatedSpan{0, 60}}, {"cam/b.mov", StatedSpan{0, 60}}})),
              std::vector<std::string>{"cam|folder|cam|01|-"});
}

}  // namespace
}  // namespace quillet
