// The twin pass over long unplaced clips.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "run_state.hpp"
#include "sync_fixture.hpp"

using namespace synccore;
using shoot::slice;
using shoot::world;

namespace {

// Built once and shared by every test in this file; at 62.5 frames per second its 30000 frames
// give 480 s of sound.
const std::vector<float>& twin_world() {
    static const auto w = world(31, 30000);
    return w;
}

// Clip i (track 0) at world frame start_i, clip k (track 1) at start_k; nothing placed.
std::vector<ClipInput> two_long(std::size_t start_i, std::size_t frames_i, std::size_t start_k, std::size_t frames_k) {
    // Neither clip is placed. Clip i is on track 0 and clip k on track 1, so the two can be paired
    // across tracks.
    return {slice(twin_world(), start_i, frames_i, 0, "i", 1), slice(twin_world(), start_k, frames_k, 1, "k", 2)};
}

// Each call builds a fresh state, so one case's pair results and placement never leak into the
// next.
std::size_t twins_of(const std::vector<ClipInput>& clips) {
    auto st = shoot::state_of(clips);
    return run::twin_pass(st);
}

}  // namespace

TEST(twin_pass, two_clips_that_choose_each_other_give_one_edge) {
    // At 62.5 frames per second, i covers 0 to 100 s and k covers 20 to 120 s. The edge should
    // therefore put k 20 s after i.
    const auto clips = two_long(0, 6250, 1250, 6250);
    auto st = shoot::state_of(clips);
    // With VDEBUG set, the pass reports its edge count and elapsed time on stderr. It is unset
    // again before the other assertions run.
    setenv("VDEBUG", "1", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run::twin_pass(st), 1u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    unsetenv("VDEBUG");
    EXPECT_THAT(err, ::testing::MatchesRegex("TWIN 1 edges in [0-9]+\\.[0-9]s\n"));
    ASSERT_EQ(st.pair_results.size(), 1u);
    EXPECT_EQ(st.pair_results[0].a_id, "i");
    EXPECT_EQ(st.pair_results[0].b_id, "k");
    EXPECT_TRUE(st.pair_results[0].accepted);
    EXPECT_NEAR(st.pair_results[0].offset_s, 20.0f, shoot::frame_s);
    ASSERT_TRUE(st.placement.offsets[0] && st.placement.offsets[1]);
    EXPECT_NEAR(*st.placement.offsets[1] - *st.placement.offsets[0], 20.0f, shoot::frame_s);
    ASSERT_EQ(st.placement.edges.size(), 1u);
    EXPECT_EQ(st.placement.edges[0].pair, 0u);
}

// 1250 frames is 20 s and 6250 is 100 s. A partner of 3749 frames (59.984 s) gives no twin, but
// 3750 frames (60 s) does. Against a 100 s clip, a 200 s partner pairs but a 201.008 s one does
// not.
TEST(twin_pass, length_limits) {
    const struct {
        const char* what;
        std::size_t start_i, frames_i, start_k, frames_k, twins;
    } cases[] = {
        {"59.984 s partner", 0, 6250, 1250, 3749, 0},
        {"60.0 s partner", 0, 6250, 1250, 3750, 1},
        {"100 s against 201.008 s", 2000, 6250, 0, 12563, 0},
        {"100 s against 200 s", 2000, 6250, 0, 12500, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(twins_of(two_long(c.start_i, c.frames_i, c.start_k, c.frames_k)), c.twins) << c.what;
}

TEST(twin_pass, skips_placed_clips_other_phases_and_one_track) {
    auto clips = two_long(0, 6250, 1250, 6250);
    // With different phases set, the pair is skipped. Clearing clip 1's phase lets it pair, and
    // moving it to track 0 puts both clips on one track, which stops it again.
    clips[0].phase = 1;
    clips[1].phase = 2;
    EXPECT_EQ(twins_of(clips), 0u);
    clips[1].phase.reset();
    EXPECT_EQ(twins_of(clips), 1u);
    clips[1].track = 0;
    EXPECT_EQ(twins_of(clips), 0u);
}

TEST(twin_pass, earlier_measurement_vetoes_a_far_off_twin_only_when_as_confident) {
    const auto clips = two_long(0, 6250, 1250, 6250);
    // Stores an earlier match for pair (0, 1) before the pass runs, so the twin's 20 s offset is
    // compared against it.
    const auto with_earlier = [&](float offset_s, float confidence) {
        auto st = shoot::state_of(clips);
        correlate::Match m;
        m.offset_s = offset_s;
        m.confidence = confidence;
        st.pair_matches.emplace(ClipPair{0, 1}, m);
        return run::twin_pass(st);
    };
    EXPECT_EQ(with_earlier(22.5f, 1e6f), 0u);  // 2.5 s off and more confident: refused
    EXPECT_EQ(with_earlier(22.5f, 0.5f), 1u);  // less confident: the twin is taken
    // 21.5 s is only 1.5 s from the twin's 20 s, so even a far more confident measurement does not
    // refuse it.
    EXPECT_EQ(with_earlier(21.5f, 1e6f), 1u);  // within 2 s
}

TEST(twin_pass, earlier_measurement_is_read_in_the_candidates_direction) {
    // Clip 0 is placed (with a short clip of track 2), so only clip 1 searches; the stored
    // measurement is of (0, 1), so clip 1 compares against its negation.
    auto clips = two_long(0, 6250, 1250, 6250);
    clips.push_back(slice(twin_world(), 0, 1000, 2, "short", 3));
    const auto with_earlier = [&](float offset_s) {
        auto st = shoot::state_of(clips);
        // The edge to the short clip places clip 0, leaving clip 1 as the only searcher.
        st.place({shoot::edge(0, 2, 0, 30)});
        correlate::Match m;
        m.offset_s = offset_s;
        m.confidence = 1e6f;
        st.pair_matches.emplace(ClipPair{0, 1}, m);
        const auto n = run::twin_pass(st);
        // Counts only a twin recorded from k's side, so the result shows which clip searched.
        return n == 1 && st.pair_results[0].a_id == "k" ? 1 : 0;
    };
    // From k, clip i lies at −20 s. The stored 20.3 is negated to −20.3, which is close enough to
    // accept. A stored −20.0 negates to +20, which is 40 s off and refused.
    EXPECT_EQ(with_earlier(20.3f), 1);
    EXPECT_EQ(with_earlier(-20.0f), 0);
}
