#include "nle_xml/timeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace nle_xml {
namespace {

TEST(escape, replaces_markup_and_drops_forbidden_characters) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases{
        {"a<b & 'c'\r\n", "a&lt;b &amp; &apos;c&apos;\n"},
        {"\"x\" > y", "&quot;x&quot; &gt; y"},
        {"tab\there", "tab\there"},
        {std::string("nul\0bell\x07vt\x0b", 13), "nulbellvt"},
        {"Día Ærø №", "Día Ærø №"},
        {"emoji \xF0\x9F\x8E\xAC", "emoji \xF0\x9F\x8E\xAC"},
        // U+FFFE and U+FFFF are not XML characters.
        {"a\xEF\xBF\xBE"
         "b\xEF\xBF\xBF"
         "c",
         "abc"},
        // Invalid UTF-8 would make the document ill-formed: each bad byte becomes U+FFFD.
        {"bad\xFF", "bad\xEF\xBF\xBD"},
        {"cut\xC3", "cut\xEF\xBF\xBD"},
        {"surrogate\xED\xA0\x80", "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong\xC0\xAF", "overlong\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(escape(c.in), c.out) << c.in;
}

TEST(escape_attribute, writes_tab_and_line_breaks_as_references) {
    EXPECT_EQ(escape_attribute("a\tb\nc\rd <&>"), "a&#9;b&#10;c&#13;d &lt;&amp;&gt;");
    EXPECT_EQ(escape_attribute(std::string("nul\0x", 5)), "nulx");
}

TEST(sanitize, keeps_letters_digits_and_one_mark_per_character) {
    EXPECT_EQ(sanitize_id("clip 1.mov"), "clip_1_mov");
    EXPECT_EQ(sanitize_id("0a1b2c3d-0000-4000-8000-000000000001"), "0a1b2c3d-0000-4000-8000-000000000001");
    EXPECT_EQ(sanitize_id("Día"), "D_a");
    EXPECT_EQ(sanitize_alnum("Cam-A ·2"), "Cam_A__2");
    EXPECT_EQ(sanitize_alnum("DCIM"), "DCIM");
    EXPECT_EQ(sanitize_alnum("\xFF"
                             "x"),
              "_x");
    EXPECT_EQ(sanitize_alnum(""), "");
}

TEST(file_url_keeping, encodes_bytes_outside_the_kept_sets) {
    constexpr std::string_view fcp7_keep = "!$&'()*+,;=@";
    struct Case {
        std::string path;
        std::string_view keep;
        std::string url;
    };
    const std::vector<Case> cases{
        {"/Volumes/Card A/Día 1.mov", fcp7_keep, "file://localhost/Volumes/Card%20A/D%C3%ADa%201.mov"},
        {"", fcp7_keep, "file://localhost"},
        {"C:\\Media\\a b.wav", {}, "file://localhost/C:/Media/a%20b.wav"},
        {"/a/Tom & Jerry's (1)+[2]@x;y=z,!$*.mov", fcp7_keep,
         "file://localhost/a/Tom%20&%20Jerry's%20(1)+%5B2%5D@x;y=z,!$*.mov"},
        {"/a/Tom & Jerry's (1)+[2]@x;y=z,!$*.mov",
         {},
         "file://localhost/a/Tom%20%26%20Jerry%27s%20%281%29%2B%5B2%5D%40x%3By%3Dz%2C%21%24%2A.mov"},
        {"/x/~user_1-2.3:4%#?", {}, "file://localhost/x/~user_1-2.3:4%25%23%3F"},
    };
    for (const Case& c : cases) EXPECT_EQ(file_url_keeping(c.path, c.keep), c.url) << c.path;
}

TEST(source_tc, displays_drop_and_non_drop_counts) {
    struct Case {
        SourceTc tc;
        std::string text;
    };
    const std::vector<Case> cases{
        {{1800, 30, true}, "00:01:00;02"},
        {{1799, 30, true}, "00:00:59;29"},
        {{17982, 30, true}, "00:10:00;00"},
        {{107892, 30, true}, "01:00:00;00"},
        {{3600, 60, true}, "00:01:00;04"},
        {{90000, 25, false}, "01:00:00:00"},
        {{1800, 30, false}, "00:01:00:00"},
        // A zero rate counts as one frame per second.
        {{5, 0, false}, "00:00:05:00"},
        // The drop-frame flag on a rate that is not a multiple of 30: plain count, ';' mark.
        {{25, 25, true}, "00:00:01;00"},
        // Hours wrap at a day.
        {{25 * 3600 * 25, 25, false}, "01:00:00:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.tc.display(), c.text) << c.tc.frames << "@" << c.tc.fps;
}

std::vector<std::pair<std::size_t, std::size_t>> pack(const std::vector<LaneInterval>& intervals, LaneSet& lanes) {
    std::vector<std::size_t> items(intervals.size());
    for (std::size_t i = 0; i < items.size(); ++i) items[i] = i;
    return pack_lanes(
        items, [&](std::size_t i) { return intervals[i]; }, lanes);
}

using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

TEST(pack_lanes, places_longest_first_in_the_first_free_lane) {
    LaneSet lanes;
    // Equal lengths: earlier start first; an interval that touches another end to start shares its lane.
    EXPECT_EQ(pack({{150, 200}, {50, 150}, {0, 100}}, lanes), (Pairs{{2, 0}, {1, 1}, {0, 0}}));
    EXPECT_EQ(lanes.size(), 2u);
}

TEST(pack_lanes, checks_every_interval_of_a_lane) {
    LaneSet lanes;
    // Lane 0 receives (100, 200) then (0, 10); (150, 155) overlaps the first, not the last.
    EXPECT_EQ(pack({{0, 10}, {150, 155}, {100, 200}}, lanes), (Pairs{{2, 0}, {0, 0}, {1, 1}}));
}

TEST(pack_lanes, shares_the_lane_set_between_calls) {
    LaneSet lanes;
    EXPECT_EQ(pack({{0, 100}}, lanes), (Pairs{{0, 0}}));
    EXPECT_EQ(pack({{100, 120}, {-20, 1}}, lanes), (Pairs{{1, 1}, {0, 0}}));
    EXPECT_EQ(lanes.size(), 2u);
    EXPECT_TRUE(pack({}, lanes).empty());
}

TEST(plain_interval, rounds_and_keeps_at_least_one_frame) {
    const auto iv = [](double start_s, double duration_s, double fps) {
        Clip c;
        c.start_s = start_s;
        c.duration_s = duration_s;
        const LaneInterval i = plain_interval(c, fps);
        return std::pair{i.start, i.end};
    };
    // 299.7 to 449.55 rounds to 300 to 450, but 5 s hold only 149.85 frames: the clip ends at 449.
    EXPECT_EQ(iv(10.0, 5.0, 30000.0 / 1001.0), (std::pair<std::int64_t, std::int64_t>{300, 449}));
    // Back-to-back: the first ends on the frame where the second begins (not at 1 + 51).
    EXPECT_EQ(iv(0.02, 2.02, 25.0), (std::pair<std::int64_t, std::int64_t>{1, 51}));
    EXPECT_EQ(iv(2.04, 2.0, 25.0), (std::pair<std::int64_t, std::int64_t>{51, 101}));
    EXPECT_EQ(iv(1.0, 0.0, 25.0), (std::pair<std::int64_t, std::int64_t>{25, 26}));
    // 0.5 frame rounds away from zero on both sides.
    EXPECT_EQ(iv(0.02, 0.02, 25.0), (std::pair<std::int64_t, std::int64_t>{1, 2}));
    EXPECT_EQ(iv(-0.02, 1.0, 25.0), (std::pair<std::int64_t, std::int64_t>{-1, 24}));
    // Nothing overflows on absurd input.
    EXPECT_EQ(iv(1e300, 1e300, 25.0).second, INT64_MAX);
    EXPECT_EQ(iv(std::nan(""), 1.0, 25.0).first, 0);
}

}  // namespace
}  // namespace nle_xml
