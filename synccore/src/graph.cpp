// Match graph placement: spanning forest by confidence, breadth-first positions, honoured
// flags, group order by order key and the group layout. Single precision throughout.
#include "synccore/graph.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "synccore/numeric.hpp"

namespace synccore::graph {
namespace {

// Union-find over clip numbers with path compression.
class DisjointSets {
  public:
    explicit DisjointSets(std::size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), 0u); }

    uint32_t find(uint32_t x) {
        uint32_t root = x;
        while (parent_[root] != root) root = parent_[root];
        while (parent_[x] != root) x = std::exchange(parent_[x], root);
        return root;
    }

    // Joins the sets of a and b; false when they were one set already.
    bool join(uint32_t a, uint32_t b) {
        const uint32_t ra = find(a);
        const uint32_t rb = find(b);
        if (ra == rb) return false;
        parent_[rb] = ra;
        return true;
    }

  private:
    std::vector<uint32_t> parent_;
};

struct Neighbour {
    uint32_t clip;
    float offset_s;  // start of clip minus start of the list's owner
};

float duration_of(std::span<const float> durations_s, uint32_t clip) {
    return clip < durations_s.size() ? durations_s[clip] : 0.0f;
}

}  // namespace

Placement place(std::size_t n, std::vector<Edge> edges, std::span<const float> durations_s,
                std::span<const OrderKey> order_keys) {
    for (const Edge& e : edges) {
        if (e.a >= n || e.b >= n) throw std::logic_error("graph::place: edge clip number out of range");
    }
    for (const auto& [clip, key] : order_keys) {
        if (clip >= n) throw std::logic_error("graph::place: order key clip number out of range");
    }

    Placement p;
    std::stable_sort(edges.begin(), edges.end(),
                     [](const Edge& x, const Edge& y) { return num::total_less(y.m.confidence, x.m.confidence); });

    // Maximum spanning forest: the most confident edge that joins two sets wins.
    DisjointSets sets(n);
    std::vector<std::vector<Neighbour>> neighbours(n);
    for (std::size_t k = 0; k < edges.size(); ++k) {
        const Edge& e = edges[k];
        if (!sets.join(e.a, e.b)) continue;
        neighbours[e.a].push_back({e.b, e.m.offset_s});
        neighbours[e.b].push_back({e.a, -e.m.offset_s});
        p.tree.push_back(static_cast<uint32_t>(k));
    }

    // Groups and positions by breadth-first walks of the forest.
    p.offsets.assign(n, std::nullopt);
    p.groups.assign(n, std::nullopt);
    uint32_t g = 0;
    std::deque<uint32_t> queue;
    for (uint32_t start = 0; start < n; ++start) {
        if (p.offsets[start] || neighbours[start].empty()) continue;
        p.offsets[start] = 0.0f;
        p.groups[start] = g;
        queue.push_back(start);
        while (!queue.empty()) {
            const uint32_t u = queue.front();
            queue.pop_front();
            for (const Neighbour& nb : neighbours[u]) {
                if (p.offsets[nb.clip]) continue;
                p.offsets[nb.clip] = *p.offsets[u] + nb.offset_s;
                p.groups[nb.clip] = g;
                queue.push_back(nb.clip);
            }
        }
        ++g;
    }

    for (Edge& e : edges) {
        const auto& oa = p.offsets[e.a];
        const auto& ob = p.offsets[e.b];
        e.honoured = oa && ob && std::fabs((*ob - *oa) - e.m.offset_s) <= honour_tolerance_s;
    }

    // Group order: by the smallest order key among a group's clips; keyless groups last.
    constexpr uint64_t no_key = std::numeric_limits<uint64_t>::max();
    std::vector<uint64_t> group_key(g, no_key);
    for (const auto& [clip, key] : order_keys) {
        if (const auto& grp = p.groups[clip]) group_key[*grp] = std::min<uint64_t>(group_key[*grp], key);
    }
    std::vector<uint32_t> by_key(g);
    std::iota(by_key.begin(), by_key.end(), 0u);
    std::stable_sort(by_key.begin(), by_key.end(), [&](uint32_t x, uint32_t y) { return group_key[x] < group_key[y]; });
    std::vector<uint32_t> renumber(g);
    for (uint32_t pos = 0; pos < g; ++pos) renumber[by_key[pos]] = pos;
    std::vector<std::vector<uint32_t>> members(g);
    for (uint32_t c = 0; c < n; ++c) {
        if (auto& grp = p.groups[c]) {
            grp = renumber[*grp];
            members[*grp].push_back(c);
        }
    }

    // Layout: each group starts group_gap_s after the latest end of the one before.
    float cursor = 0.0f;
    for (const auto& clips : members) {
        float m = std::numeric_limits<float>::max();
        for (uint32_t c : clips) m = std::fmin(m, *p.offsets[c]);
        float end = 0.0f;
        for (uint32_t c : clips) {
            const float start = cursor + (*p.offsets[c] - m);
            p.offsets[c] = start;
            end = std::fmax(end, start + duration_of(durations_s, c));
        }
        cursor = end + group_gap_s;
    }

    p.group_count = g;
    p.edges = std::move(edges);
    return p;
}

}  // namespace synccore::graph
