/*
 * Tests place(), which takes a clip count, measured edges between clips, clip durations and order
 * keys, and returns a Placement. The Placement holds the edges sorted by confidence with an
 * honoured flag each, the indices of the sorted edges that form the tree, an optional offset and
 * group per clip, and the group count. Two helpers build minimal edges and one key per clip. Each
 * test traces one rule with small worked numbers: tree choice, tie breaking, group order and
 * spacing, unplaced clips, NaN confidences and range checks.
 */
#include "synccore/graph.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace synccore::graph {
namespace {

// Only the clip numbers, offset and confidence are set; every other Edge field keeps its default.
Edge edge(uint32_t a, uint32_t b, float offset_s, float confidence) {
    Edge e;
    e.a = a;
    e.b = b;
    e.m.offset_s = offset_s;
    e.m.confidence = confidence;
    return e;
}

// Clip c gets order key c, so groups come out in clip-number order.
std::vector<OrderKey> keys_in_clip_order(std::size_t n) {
    std::vector<OrderKey> keys;
    for (uint32_t c = 0; c < n; ++c) keys.emplace_back(c, c);
    return keys;
}

TEST(graph_place, worked_triangle_honours_within_forty_milliseconds) {
    struct Case {
        float third_offset_s;
        bool honoured;
    };
    // 0->1 = 10 (conf 9) and 1->2 = 5 (conf 8) place clip 2 at 15; 0->2 (conf 7) stays out.
    for (const Case& c : {Case{15.03f, true}, Case{15.1f, false}, Case{14.97f, true}}) {
        const std::vector<float> durations(3, 30.0f);
        // The weakest edge is listed first, so the confidence sort, not the input order, decides
        // which edges build the tree.
        const Placement p = place(3, {edge(0, 2, c.third_offset_s, 7), edge(0, 1, 10, 9), edge(1, 2, 5, 8)}, durations,
                                  keys_in_clip_order(3));
        SCOPED_TRACE(c.third_offset_s);
        ASSERT_EQ(p.edges.size(), 3u);
        EXPECT_EQ(p.edges[0].m.confidence, 9.0f);  // sorted by confidence, highest first
        EXPECT_EQ(p.edges[2].m.confidence, 7.0f);
        // Indices into the sorted edges: the two strongest edges already join all three clips.
        EXPECT_EQ(p.tree, (std::vector<uint32_t>{0, 1}));
        EXPECT_EQ(p.offsets[0], 0.0f);
        EXPECT_EQ(p.offsets[1], 10.0f);
        EXPECT_EQ(p.offsets[2], 15.0f);
        EXPECT_TRUE(p.edges[0].honoured);
        EXPECT_TRUE(p.edges[1].honoured);
        // The placed offset is 15. At 15.03 or 14.97 the third edge is 0.03 s off and honoured; at
        // 15.1 it is 0.1 s off and not.
        EXPECT_EQ(p.edges[2].honoured, c.honoured);
        EXPECT_EQ(p.group_count, 1u);
    }
}

TEST(graph_place, equal_confidence_keeps_the_edge_given_first) {
    const std::vector<float> durations(2, 10.0f);
    // Both edges have confidence 5, so the one given first keeps first place and places clip 1 at
    // 4; the -7 edge disagrees and is not honoured.
    const Placement p = place(2, {edge(0, 1, 4, 5), edge(0, 1, -7, 5)}, durations, keys_in_clip_order(2));
    EXPECT_EQ(p.edges[0].m.offset_s, 4.0f);
    EXPECT_EQ(p.offsets[0], 0.0f);
    EXPECT_EQ(p.offsets[1], 4.0f);
    EXPECT_TRUE(p.edges[0].honoured);
    EXPECT_FALSE(p.edges[1].honoured);
    EXPECT_EQ(p.tree, (std::vector<uint32_t>{0}));
}

TEST(graph_place, groups_follow_order_keys_two_seconds_apart) {
    // Pairs {0, 1} and {2, 3}; the second holds the smaller order key and comes first.
    const std::vector<float> durations(4, 20.0f);
    // Pairs of clip and key. Clip 2 holds key 3, the smallest, so group {2, 3} is group 0.
    const std::vector<OrderKey> keys = {{0, 7}, {1, 5}, {2, 3}, {3, 9}};
    const Placement p = place(4, {edge(0, 1, 3, 10), edge(2, 3, 3, 10)}, durations, keys);
    EXPECT_EQ(p.group_count, 2u);
    EXPECT_EQ(p.groups, (std::vector<std::optional<uint32_t>>{1, 1, 0, 0}));
    EXPECT_EQ(p.offsets[2], 0.0f);
    EXPECT_EQ(p.offsets[3], 3.0f);  // group 0 ends at 23 s
    // Clip 3 ends at 3 + 20 = 23, and the next group starts 2 s later at 25; clip 1 follows at 25
    // + 3 = 28.
    EXPECT_EQ(p.offsets[0], 25.0f);
    EXPECT_EQ(p.offsets[1], 28.0f);
}

TEST(graph_place, group_without_order_key_goes_last) {
    const std::vector<float> durations(4, 1.0f);
    // Only clip 2 has a key, so its group is 0 and the keyless group {0, 1} becomes group 1.
    const std::vector<OrderKey> keys = {{2, 100}};
    const Placement p = place(4, {edge(0, 1, 1, 10), edge(2, 3, 1, 10)}, durations, keys);
    EXPECT_EQ(p.groups, (std::vector<std::optional<uint32_t>>{1, 1, 0, 0}));
}

TEST(graph_place, negative_offset_puts_clip_b_at_the_group_start) {
    const std::vector<float> durations = {10.0f, 30.0f, 5.0f};
    // Clip 1 starts 12.5 s before clip 0 and opens the group at 0, so clip 0 lands at 12.5 and
    // clip 2 at 12.5 + 4 = 16.5.
    const Placement p = place(3, {edge(0, 1, -12.5f, 10), edge(0, 2, 4, 8)}, durations, keys_in_clip_order(3));
    EXPECT_EQ(p.offsets[1], 0.0f);
    EXPECT_EQ(p.offsets[0], 12.5f);
    EXPECT_EQ(p.offsets[2], 16.5f);
}

TEST(graph_place, clip_in_no_edge_stays_unplaced) {
    const std::vector<float> durations(5, 10.0f);
    // Clips 0 and 2 appear in no edge, so their offset and group stay empty.
    const Placement p = place(5, {edge(3, 1, 2, 6), edge(1, 4, 1, 6)}, durations, keys_in_clip_order(5));
    for (uint32_t c : {1u, 3u, 4u}) {
        EXPECT_TRUE(p.offsets[c].has_value()) << c;
        EXPECT_TRUE(p.groups[c].has_value()) << c;
    }
    for (uint32_t c : {0u, 2u}) {
        EXPECT_FALSE(p.offsets[c].has_value()) << c;
        EXPECT_FALSE(p.groups[c].has_value()) << c;
    }
}

TEST(graph_place, missing_durations_count_as_zero_for_the_next_group) {
    // Clip 1 has no duration entry: group {0, 1} ends at max(0 + 4, 6 + 0) = 6.
    const std::vector<float> durations = {4.0f};
    // The next group starts 2 s after 6, at 8.
    const Placement p = place(4, {edge(0, 1, 6, 10), edge(2, 3, 0, 9)}, durations, keys_in_clip_order(4));
    EXPECT_EQ(p.offsets[2], 8.0f);
}

TEST(graph_place, empty_edge_list_places_nothing) {
    // Durations and keys may be empty; offsets and groups are still sized to the clip count, with
    // every entry empty.
    const Placement p = place(3, {}, {}, {});
    EXPECT_EQ(p.group_count, 0u);
    EXPECT_TRUE(p.tree.empty());
    EXPECT_EQ(p.offsets, (std::vector<std::optional<float>>(3)));
    EXPECT_EQ(p.groups, (std::vector<std::optional<uint32_t>>(3)));
}

TEST(graph_place, clock_edges_sort_after_audio_and_keep_their_flag) {
    // The clock edge carries no pair number, while the audio edge's pair 4 moves with it through
    // the sort. Clip 2 is reached only through the clock edge, at 50.
    Edge clock = edge(0, 2, 50, 0);
    clock.by_clock = true;
    clock.pair.reset();
    Edge audio = edge(0, 1, 1, 6);
    audio.pair = 4;
    const std::vector<float> durations(3, 1.0f);
    const Placement p = place(3, {clock, audio}, durations, keys_in_clip_order(3));
    EXPECT_FALSE(p.edges[0].by_clock);
    EXPECT_EQ(p.edges[0].pair, 4u);
    EXPECT_TRUE(p.edges[1].by_clock);
    EXPECT_EQ(p.offsets[2], 50.0f);
}

TEST(graph_place, nan_confidence_sorts_by_total_order) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> durations(2, 1.0f);
    // Under the total order the +NaN edge ranks first and builds the tree, so clip 1 lands at its
    // offset of 2.
    const Placement p =
        place(2, {edge(0, 1, 1, 5), edge(0, 1, 2, nan), edge(0, 1, 3, -nan)}, durations, keys_in_clip_order(2));
    EXPECT_EQ(p.edges[0].m.offset_s, 2.0f);  // +NaN above every number
    EXPECT_EQ(p.edges[2].m.offset_s, 3.0f);  // -NaN below every number
    EXPECT_EQ(p.offsets[1], 2.0f);
}

TEST(graph_place, rejects_out_of_range_clip_numbers) {
    // With two clips, an edge naming clip 2 throws, and so does an order key for clip 5.
    EXPECT_THROW(place(2, {edge(0, 2, 1, 1)}, {}, {}), std::logic_error);
    const std::vector<OrderKey> keys = {{5, 0}};
    EXPECT_THROW(place(2, {}, {}, keys), std::logic_error);
}

}  // namespace
}  // namespace synccore::graph
