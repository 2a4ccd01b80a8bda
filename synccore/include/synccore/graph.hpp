// Match graph placement: turns pairwise clip offsets (edges) into timeline positions.
// Takes a maximum spanning forest of the edges by confidence, places every connected set of
// clips (a group) by walking it, marks the edges the result agrees with (within 0.04 s),
// orders the groups by their smallest order key and lays them out one after another with
// 2.0 s between them. Positions and durations are seconds as 32-bit floats; nothing fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "synccore/model.hpp"

namespace synccore::graph {

// Largest disagreement, in seconds, between a placement and an edge that still honours it.
inline constexpr float honour_tolerance_s = 0.04f;
// Empty time between two laid-out groups, seconds.
inline constexpr float group_gap_s = 2.0f;

// (clip number, order key): the smallest key of a group decides its place in the group order.
using OrderKey = std::pair<uint32_t, uint32_t>;

// Result of place(): where every clip sits, and the edges with their verdicts.
struct Placement {
    std::vector<std::optional<float>> offsets;    // per clip: start on the timeline, seconds; absent when unplaced
    std::vector<std::optional<uint32_t>> groups;  // per clip: group 0..group_count-1; absent exactly where offsets is
    std::vector<Edge> edges;                      // input edges sorted by confidence, highest first, honoured set
    std::vector<uint32_t> tree;                   // positions in edges of the forest edges, ascending
    uint32_t group_count = 0;                     // number of groups
};

// Places n clips from the edges (taken over; only a, b, m.offset_s, m.confidence are read and
// honoured written), the durations in seconds by clip number (missing clips count as 0 s) and
// the order keys. A clip number not below n is a programming error (std::logic_error).
Placement place(std::size_t n, std::vector<Edge> edges, std::span<const float> durations_s,
                std::span<const OrderKey> order_keys);

}  // namespace synccore::graph
