#include "quillet/database/copies.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace quillet {
namespace {

// A clip of the project and another recording as their rows record them; each case changes one
// fact of the other recording.
TEST(copy_test, compares_what_the_rows_record) {
    const db::CopyFacts stored{ClipKind::Video, "/cardA/CLIP0001.MOV", "CLIP0001.MOV", 100, 60.0};
    struct Case {
        const char* what;
        std::function<void(db::CopyFacts&)> change;
        bool expected;
    };
    const Case cases[] = {
        {"case-blind name, same size and duration", [](db::CopyFacts&) {}, true},
        {"0.04 s longer", [](db::CopyFacts& f) { f.duration_s = 60.04; }, true},
        {"0.04 s shorter", [](db::CopyFacts& f) { f.duration_s = 59.96; }, true},
        // Durations compare as doubles: 60.05 - 60.0 is just below 0.05.
        {"just over 0.05 s longer", [](db::CopyFacts& f) { f.duration_s = 60.0501; }, false},
        {"just over 0.05 s shorter", [](db::CopyFacts& f) { f.duration_s = 59.9499; }, false},
        {"the clip's own path", [](db::CopyFacts& f) { f.path = "/cardA/CLIP0001.MOV"; }, false},
        // Paths compare as the text the rows hold, as their uniqueness in a track does.
        {"its path spelt otherwise", [](db::CopyFacts& f) { f.path = "/cardA//CLIP0001.MOV"; }, true},
        {"both sizes known and different", [](db::CopyFacts& f) { f.size_bytes = 101; }, false},
        {"its size unknown", [](db::CopyFacts& f) { f.size_bytes.reset(); }, true},
        {"other kind", [](db::CopyFacts& f) { f.kind = ClipKind::Audio; }, false},
        {"other name", [](db::CopyFacts& f) { f.display_name = "clip0002.mov"; }, false},
    };
    for (const auto& tc : cases) {
        db::CopyFacts other{ClipKind::Video, "/cardB/clip0001.mov", "clip0001.mov", 100, 60.0};
        tc.change(other);
        EXPECT_EQ(db::is_copy(stored, other), tc.expected) << tc.what;
        EXPECT_EQ(db::is_copy(other, stored), tc.expected) << tc.what << ", the other way";
    }
}

// Durations compare as a row stores them, at least 1 ms and NaN as 1 ms, for a file about to be
// written as for a stored clip: what one file's copy test decides, writing it decides as well.
TEST(copy_test, compares_durations_as_stored) {
    struct Case {
        double first_s, second_s;
        bool expected;
    };
    const Case cases[] = {
        {0.0, 0.0505, true},  // 0.001 and 0.0505
        {std::nan(""), 0.03, true}, {-1.0, 0.02, true}, {0.0, 0.0511, false}, {std::nan(""), std::nan(""), true},
    };
    for (const auto& tc : cases) {
        db::NewClip a, b;
        a.path = "/card1/T0001.WAV";
        b.path = "/card2/T0001.WAV";
        a.kind = b.kind = ClipKind::Audio;
        a.file_size = b.file_size = 1502;
        a.duration_s = tc.first_s;
        b.duration_s = tc.second_s;
        ClipRow stored;
        stored.file_path = "/card1/T0001.WAV";
        stored.display_name = "T0001.WAV";
        stored.kind = ClipKind::Audio;
        stored.file_size = 1502;
        stored.duration_s = tc.first_s;
        EXPECT_EQ(db::is_copy(db::copy_facts(a), db::copy_facts(b)), tc.expected) << tc.first_s << " " << tc.second_s;
        EXPECT_EQ(db::is_copy(db::copy_facts(stored), db::copy_facts(b)), tc.expected)
            << tc.first_s << " " << tc.second_s;
    }
}

}  // namespace
}  // namespace quillet
