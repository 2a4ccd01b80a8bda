/*
 * Table-driven test of jobs::duplicate_mask, which flags each clip repeating an earlier one, and
 * jobs::without_duplicates, which drops flagged clips. Each case checks the mask, then the kept
 * count and that the first clip leads what is kept.
 */
#include "quillet/jobs/duplicates.hpp"

#include <gtest/gtest.h>

namespace quillet {
namespace {

// The id is the path, so two clips of one path share an id; kind must be one parse_clip_kind
// accepts, or value() throws.
ClipRow clip(std::string path, std::string name, double duration, std::optional<int64_t> size = 100,
             std::string kind = "video") {
    ClipRow c;
    c.id = path;
    c.file_path = std::move(path);
    c.display_name = std::move(name);
    c.duration_s = duration;
    c.file_size = size;
    c.kind = parse_clip_kind(kind).value();
    return c;
}

TEST(duplicate_mask, cases) {
    struct Case {
        const char* name;
        std::vector<ClipRow> clips;
        std::vector<bool> mask;
    };
    // By these cases, names match ignoring ASCII case, a missing size matches any size, and clips
    // of one path or of different kinds never count.
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"one clip", {clip("/a/T.MOV", "T.MOV", 1)}, {false}},
        {"case folded, 0.04 s apart",
         {clip("/a/TAKE1.MOV", "TAKE1.MOV", 12.0), clip("/b/take1.mov", "take1.mov", 12.04)},
         {false, true}},
        {"0.05 s apart",
         {clip("/a/TAKE1.MOV", "TAKE1.MOV", 12.0), clip("/b/take1.mov", "take1.mov", 12.05)},
         {false, false}},
        {"same file in two tracks", {clip("/a/T.MOV", "T.MOV", 5), clip("/a/T.MOV", "T.MOV", 5)}, {false, false}},
        {"kinds differ",
         {clip("/a/T.WAV", "T", 5, 100, "video"), clip("/b/T.WAV", "T", 5, 100, "audio")},
         {false, false}},
        {"one size missing", {clip("/a/T", "T", 5, std::nullopt), clip("/b/T", "T", 5, 7)}, {false, true}},
        {"two sizes differ", {clip("/a/T", "T", 5, 8), clip("/b/T", "T", 5, 7)}, {false, false}},
        // Only ASCII letters fold: É and é are different bytes.
        {"non-ASCII not folded", {clip("/a/É", "É", 5), clip("/b/é", "é", 5)}, {false, false}},
        {"three copies", {clip("/a/T", "T", 5), clip("/b/T", "T", 5), clip("/c/T", "T", 5)}, {false, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto mask = jobs::duplicate_mask(c.clips);
        EXPECT_EQ(mask, c.mask);
        const auto kept = jobs::without_duplicates(c.clips, mask);
        size_t expected = 0;
        // One kept clip per false entry: {false, true, true} expects 1.
        for (bool f : c.mask) expected += f ? 0 : 1;
        EXPECT_EQ(kept.size(), expected);
        if (!kept.empty()) {
            EXPECT_EQ(kept.front().file_path, c.clips.front().file_path);
        }
    }
}

}  // namespace
}  // namespace quillet
