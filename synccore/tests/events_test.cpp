#include "synccore/events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace synccore::events {
namespace {

struct Case {
    std::string_view text;
    uint16_t phase;
};

TEST(events_from_name, keyword_table_cases) {
    const Case cases[] = {
        {"02_Ceremony", 3},    // "_" becomes a space
        {"Party & Cake", 10},  // "party" (5 bytes) beats "cake" (4 bytes)
        {"Cake cutting", 9},   // the longer "cake cutting"
        {"Hairstyle", 0},      // "hair" followed by a letter
        {"hair & makeup", 1},
        {"hairy hair", 1},  // a rejected occurrence does not stop the search
        {"Exit", 12},
        {"Grand exit", 12},
        {"Exiting", 0},
        {"exit2", 0},  // digits count as word characters
        {"exité", 0},  // so do non-ASCII letters
        {"éexit", 0},
        {"exit-1", 12},        // a hyphen does not
        {"Exit.", 12},         // "." becomes a space
        {"Dinner sortie", 6},  // equal lengths: the lower phase
        {"Фотосессия", 4},     // Cyrillic lower-casing, the stem "фотосесс"
        {"ПЕРВЫЙ ТАНЕЦ", 8},
        {"ÉGLISE", 3},
        {"ERÖFFNUNGSTANZ", 8},  // "eröffnungstanz" beats the whole word "tanz"
        {"Tanz", 10},
        {"Redeemer", 0},
        {"Rede des Vaters", 7},
        {"Slubice", 0},  // "slub" is a short ASCII keyword too
        {"ślub", 3},
        {"仪式", 3},
        {"피로연", 6},
        {"First-Look", 2},
        {"Make-Up", 1},
        {"", 0},
        {"random folder", 0},
        {"\xff\xfe exit \xc3", 12},  // invalid UTF-8 is replaced, never matched
    };
    for (const Case& c : cases) EXPECT_EQ(from_name(c.text), c.phase) << c.text;
}

TEST(events_from_path, innermost_folder_with_a_phase) {
    const Case cases[] = {
        {"/Volumes/Card/Wedding/02_Ceremony/C0001.MP4", 3},
        {"/shoot/Ceremony/Reception/a.mov", 6},    // innermost folder first
        {"/shoot/Ceremony/cam1/a.mov", 3},         // cam1 has no phase
        {"C:\\Shoots\\Ceremony\\cam1\\a.mov", 3},  // backslashes split too
        {"ceremony.mov", 0},                       // a bare file name
        {"/shoot/cam1/ceremony.mov", 0},           // the file name is never examined
        {"/shoot/Ceremony/", 0},                   // the last folder counts as the file name
        {"/shoot/Ceremony//Reception///", 3},      // empty pieces dropped
        {"Ceremony/a.mov", 3},
        {"", 0},
        {"///", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(from_path(c.text), c.phase) << c.text;
}

}  // namespace
}  // namespace synccore::events
