/*
 * Tests the project view command: how a frame rate is written as text, which warnings `view()`
 * builds from a project's clips, and the JSON the result writes. A fixture makes a project with
 * two video tracks and inserts clips through SQL, with or without a stored rate. `warning_texts()`
 * flattens each warning into "code: message vars" text, so a test can compare the exact wording,
 * the order and the vars together.
 */
#include "state_test_util.hpp"

#include "quillet/commands/view.hpp"

#include <fmt/format.h>

namespace quillet {
namespace {

// Each case runs num/den through `format_fps`. 24000/1001 is 23.976023…, kept to three decimals as
// "23.976". 30000/1001 is 29.970029…, which loses its trailing zero and prints as "29.97". 50/2
// prints as "25", like 25/1, because only the value is written.
TEST(format_fps, three_decimals_without_trailing_zeros) {
    struct Case {
        int64_t num, den;
        const char* text;
    } cases[] = {
        {30000, 1001, "29.97"}, {24000, 1001, "23.976"},
        {25, 1, "25"},          {60, 1, "60"},
        {60000, 1001, "59.94"}, {50, 2, "25"},
        {100, 1, "100"},  // zeros before the point stay
        {1, 3, "0.333"},        {0, 1, "0"},
        {2997, 1000, "2.997"},
    };
    // The streamed num/den names the case that failed.
    for (const auto& c : cases) EXPECT_EQ(format_fps(c.num, c.den), c.text) << c.num << "/" << c.den;
}

// Each test starts with a fresh project holding track t0 ('A', order 0) and track t1 ('B', order
// 1), which `clip()` fills.
class project_view : public testing::StateFixture {
  protected:
    void SetUp() override {
        StateFixture::SetUp();
        project = add_project();
        exec(
            "INSERT INTO track(id,project_id,name,kind,sort_order) VALUES ('t0',?1,'A',"
            "'video',0),('t1',?1,'B','video',1)",
            project);
    }
    // A video clip of 12 s; fps_num 0 stores no rate.
    void clip(const std::string& id, const std::string& track, const std::string& path, int64_t fps_num,
              int64_t fps_den, int64_t sort_order = 0) {
        // `NULLIF` turns a 0 into SQL NULL, so passing 0 for both rate halves stores no rate. The
        // display name is the path's file name. Every clip gets the same 12 s duration and size
        // 100, so clips with matching names can count as copies of each other.
        exec(
            "INSERT INTO clip(id,track_id,file_path,display_name,kind,duration_s,fps_num,fps_den,sort_order,"
            "file_size) VALUES (?1,?2,?3,?4,'video',12.0,NULLIF(?5,0),NULLIF(?6,0),?7,100)",
            id, track, path, std::filesystem::path(path).filename().string(), fps_num, fps_den, sort_order);
    }
    // A failed view records a test failure and yields an empty list. Otherwise each warning
    // becomes "code: message" followed by its vars dumped as JSON.
    std::vector<std::string> warning_texts() {
        auto v = view(*state, project);
        EXPECT_TRUE(v) << (v ? "" : v.error());
        std::vector<std::string> out;
        if (v) {
            for (const auto& w : v->warnings) out.push_back(fmt::format("{}: {} {}", w.code, w.message, w.vars.dump()));
        }
        return out;
    }
    std::string project;
};

// c3 stores no rate, so 25/1 is the only rate counted and no mismatch warning appears. An empty
// project gives no warning either.
TEST_F(project_view, no_warnings_for_one_rate_or_audio_only) {
    EXPECT_TRUE(warning_texts().empty());  // no clips
    clip("c1", "t0", "/m/a.mov", 25, 1);
    clip("c2", "t1", "/m/b.mov", 25, 1);
    clip("c3", "t1", "/m/c.wav", 0, 0, 1);
    EXPECT_TRUE(warning_texts().empty());
}

// Each stored pair is listed once, ordered by numerator: 25 (25/1, seen twice), then 24000/1001,
// then 30000/1001. The vars "list" repeats the text shown in the message.
TEST_F(project_view, frame_rates_listed_by_numerator) {
    clip("c1", "t0", "/m/a.mov", 30000, 1001);
    clip("c2", "t0", "/m/b.mov", 25, 1, 1);
    clip("c4", "t1", "/m/d.mov", 24000, 1001);
    clip("c5", "t1", "/m/e.mov", 25, 1, 1);
    EXPECT_EQ(warning_texts(),
              std::vector<std::string>{
                  R"(fps_mismatch: Different frame rates: 25, 23.976, 29.97 {"list":"25, 23.976, 29.97"})"});
}

// 30/1 and 60/2 are the same rate but different stored pairs, so they still raise a mismatch, and
// both print as "30".
TEST_F(project_view, pairs_compared_as_stored) {
    clip("c1", "t0", "/m/a.mov", 30, 1);
    clip("c2", "t0", "/m/b.mov", 60, 2, 1);
    EXPECT_EQ(warning_texts(),
              std::vector<std::string>{R"(fps_mismatch: Different frame rates: 30, 30 {"list":"30, 30"})"});
}

// The three takes have the same name apart from case, the same size and the same duration, but sit
// in different folders. With three such files the copies warning reports n = 2. It comes after the
// frame-rate warning.
TEST_F(project_view, copies_counted_after_the_rates) {
    clip("c1", "t0", "/card/TAKE1.MOV", 25, 1);
    clip("c2", "t1", "/backup/take1.mov", 30000, 1001);
    clip("c3", "t1", "/backup2/Take1.mov", 30000, 1001, 1);
    const auto texts = warning_texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], R"(fps_mismatch: Different frame rates: 25, 29.97 {"list":"25, 29.97"})");
    EXPECT_EQ(
        texts[1],
        R"(duplicate_copies: Copies of the same files in another folder: 2. Left out of sync and export. {"n":2})");
}

// The view JSON keeps its keys in the order project, tracks, clips, warnings. A Warning with null
// vars writes "vars":null. An unknown project id makes `view` fail with the database's no-rows
// message rather than return an empty view.
TEST_F(project_view, json_members_in_order_and_unknown_project_fails) {
    clip("c1", "t0", "/m/a.mov", 25, 1);
    auto v = view(*state, project);
    ASSERT_TRUE(v);
    const auto j = to_json(*v);
    std::vector<std::string> keys;
    for (const auto& [k, _] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"project", "tracks", "clips", "warnings"}));
    EXPECT_EQ(j["tracks"].size(), 2u);
    EXPECT_EQ(to_json(Warning{"nothing_added", "No media files found", nullptr}).dump(),
              R"({"code":"nothing_added","message":"No media files found","vars":null})");

    auto missing = view(*state, "no-such-project");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Query returned no rows");
}

}  // namespace
}  // namespace quillet
