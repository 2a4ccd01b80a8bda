#include "quillet/jobs/drift_plan.hpp"

#include <synccore/drift.hpp>
#include <synccore/numeric.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet::jobs {

namespace {

constexpr float min_overlap_s = 60.0f;  // the drift estimate needs this much
constexpr float min_r_squared = 0.5f;   // a fitted drift above same_clock_ppm needs this fit
constexpr size_t max_partners = 3;      // clips a corrected clip is fitted against

struct Placed {
    size_t clip;
    float start_s;
    float length_s;
    uint32_t node;  // (group, track) number
};

float overlap_s(const Placed& a, const Placed& b) {
    return std::min(a.start_s + a.length_s, b.start_s + b.length_s) - std::max(a.start_s, b.start_s);
}

// Drift of b against a. The estimate searches each window of a in b with up to 31 frames of
// margin, cut short at b's ends, so windows at b's first and last frames cannot see a lag on
// one side and pull the fit. Only the part of a that faces b with the full margin is given;
// the intercept is then moved back to a's own start.
std::optional<synccore::drift::Estimate> fit(std::span<const float> a, std::span<const float> b, float offset_s) {
    constexpr int64_t margin = 31;
    const auto la = static_cast<int64_t>(a.size()), lb = static_cast<int64_t>(b.size());
    const auto q = synccore::num::round_to<int64_t>(offset_s * synccore::frames_per_second);
    const int64_t from = std::max<int64_t>(q, 0) + margin, to = std::min(la, lb + q) - margin;
    if (!(to > from)) return std::nullopt;
    const float shift_s = static_cast<float>(from) / synccore::frames_per_second;
    auto est = synccore::drift::estimate(a.subspan(static_cast<size_t>(from), static_cast<size_t>(to - from)), b,
                                         offset_s - shift_s);
    if (est) est->intercept_s += shift_s;
    return est;
}

// A drift of b against a: parts per million and where b's first sample faces a (seconds).
struct Measured {
    double ppm = 0;
    double intercept_s = 0;
};

// Drift of b against a, when the fit can be trusted: a small drift is the same clock whatever
// its fit; a larger one needs a good fit. The feature fit is then refined on the audio, when
// both clips' samples can be read.
std::optional<Measured> measured(std::span<const synccore::ClipInput> inputs, const ClipSamples& samples,
                                 const Placed& a, const Placed& b) {
    auto est = fit(inputs[a.clip].features, inputs[b.clip].features, b.start_s - a.start_s);
    if (!est) return std::nullopt;
    if (std::fabs(est->ppm) >= same_clock_ppm && !(est->r_squared > min_r_squared)) return std::nullopt;
    Measured m{est->ppm, est->intercept_s};
    if (!samples) return m;
    const auto sa = samples(a.clip);
    const auto sb = sa ? samples(b.clip) : nullptr;
    if (!sb) return m;
    if (const auto r = synccore::drift::refine(*sa, *sb, samples_rate_hz, m.intercept_s, m.ppm)) {
        m.ppm = r->ppm;
        m.intercept_s = r->intercept_s;
    }
    return m;
}

struct NodeEdge {
    uint32_t a, b;  // nodes
    size_t pa, pb;  // indices into the placed list
    float overlap_s;
};

// Clips placed by sound, each under its (group, track) node, and every node's matched duration.
struct Nodes {
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> node_of;  // (group, track) -> node
    std::vector<uint32_t> track;                                // per node
    std::vector<uint32_t> group;                                // per node
    std::vector<double> weight;                                 // per node: matched duration, seconds
    std::vector<Placed> placed;
    uint32_t count() const { return static_cast<uint32_t>(track.size()); }
};

Nodes placed_nodes(std::span<const synccore::ClipInput> inputs, std::span<const DriftClip> clips,
                   const synccore::SyncResult& result, size_t n) {
    Nodes nodes;
    for (size_t i = 0; i < n; ++i) {
        const auto& r = result.clips[i];
        if (r.status != synccore::ClipStatus::Synced || !r.offset_s || !r.group || !clips[i].has_audio) continue;
        const auto [it, fresh] =
            nodes.node_of.try_emplace({*r.group, inputs[i].track}, static_cast<uint32_t>(nodes.track.size()));
        if (fresh) {
            nodes.track.push_back(inputs[i].track);
            nodes.weight.push_back(0.0);
        }
        nodes.placed.push_back(
            {i, *r.offset_s, static_cast<float>(inputs[i].features.size()) / synccore::frames_per_second, it->second});
        nodes.weight[it->second] += clips[i].duration_s;
    }
    nodes.group.resize(nodes.count());
    for (const auto& [key, node] : nodes.node_of) nodes.group[node] = key.first;
    return nodes;
}

// The longest overlap between every two nodes of one group, longest first.
std::vector<NodeEdge> longest_overlaps(const Nodes& nodes) {
    const auto& placed = nodes.placed;
    std::map<std::pair<uint32_t, uint32_t>, NodeEdge> best;
    for (size_t i = 0; i < placed.size(); ++i)
        for (size_t j = i + 1; j < placed.size(); ++j) {
            const uint32_t na = placed[i].node, nb = placed[j].node;
            if (na == nb || nodes.group[na] != nodes.group[nb]) continue;
            const float ov = overlap_s(placed[i], placed[j]);
            if (!(ov >= min_overlap_s)) continue;
            NodeEdge e{na, nb, i, j, ov};
            if (na > nb) e = NodeEdge{nb, na, j, i, ov};
            auto [it, fresh] = best.try_emplace({e.a, e.b}, e);
            if (!fresh && ov > it->second.overlap_s) it->second = e;
        }
    std::vector<NodeEdge> edges;
    for (const auto& [key, e] : best) edges.push_back(e);
    std::stable_sort(edges.begin(), edges.end(), [](const NodeEdge& x, const NodeEdge& y) {
        return synccore::num::total_less(y.overlap_s, x.overlap_s);
    });
    return edges;
}

// Per node, its neighbours in the forest and the drift between them (ppm, the neighbour's against
// the node's).
using Adjacency = std::vector<std::vector<std::pair<uint32_t, double>>>;

// A spanning forest over the nodes, longest overlaps first; each tree edge carries the
// measured drift of its second node against its first.
Adjacency spanning_forest(std::span<const synccore::ClipInput> inputs, const ClipSamples& samples, const Nodes& nodes,
                          const std::vector<NodeEdge>& edges) {
    std::vector<uint32_t> parent(nodes.count());
    std::iota(parent.begin(), parent.end(), 0u);
    auto root = [&](uint32_t t) {
        while (parent[t] != t) t = parent[t] = parent[parent[t]];
        return t;
    };
    Adjacency adjacent(nodes.count());
    for (const auto& e : edges) {
        const uint32_t ra = root(e.a), rb = root(e.b);
        if (ra == rb) continue;
        const auto est = measured(inputs, samples, nodes.placed[e.pa], nodes.placed[e.pb]);
        if (!est) continue;
        parent[rb] = ra;
        adjacent[e.a].push_back({e.b, est->ppm});
        adjacent[e.b].push_back({e.a, -est->ppm});
    }
    return adjacent;
}

// Every node's clock, its tree and the clock it is corrected to.
struct Clocks {
    std::vector<std::optional<double>> clock;  // ppm against the first node of its tree
    std::vector<uint32_t> tree;                // first node of the node's tree
    std::vector<double> target;                // the tree's target clock
    std::vector<uint32_t> reference;           // the tree's reference node

    double relative(uint32_t t) const { return clock[t] ? *clock[t] - target[t] : 0.0; }
    bool on_target(uint32_t t) const { return clock[t] && std::fabs(relative(t)) < same_clock_ppm; }
};

// Clock of every node relative to the first node of its tree.
Clocks tree_clocks(const Adjacency& adjacent) {
    const auto nodes = static_cast<uint32_t>(adjacent.size());
    Clocks c{std::vector<std::optional<double>>(nodes), std::vector<uint32_t>(nodes, 0),
             std::vector<double>(nodes, 0.0), std::vector<uint32_t>(nodes, 0)};
    for (uint32_t start = 0; start < nodes; ++start) {
        if (c.clock[start] || adjacent[start].empty()) continue;
        c.clock[start] = 0.0;
        c.tree[start] = start;
        std::vector<uint32_t> stack{start};
        while (!stack.empty()) {
            const uint32_t t = stack.back();
            stack.pop_back();
            for (const auto& [u, ppm] : adjacent[t]) {
                if (c.clock[u]) continue;
                c.clock[u] = *c.clock[t] + ppm;
                c.tree[u] = start;
                stack.push_back(u);
            }
        }
    }
    return c;
}

// Per tree, the target clock: the node clock that the most matched duration agrees with
// (ties: the first node); the reference is the node on it that recorded most.
void choose_targets(Clocks& c, const std::vector<double>& weight) {
    const auto nodes = static_cast<uint32_t>(c.clock.size());
    const auto& clock = c.clock;
    const auto& tree = c.tree;
    for (uint32_t t = 0; t < nodes; ++t) {
        if (!clock[t] || tree[t] != t) continue;
        double best_weight = -1.0;
        uint32_t best_node = t;
        for (uint32_t k = 0; k < nodes; ++k) {
            if (!clock[k] || tree[k] != t) continue;
            double w = 0.0;
            for (uint32_t u = 0; u < nodes; ++u)
                if (clock[u] && tree[u] == t && std::fabs(*clock[u] - *clock[k]) < same_clock_ppm) w += weight[u];
            if (w > best_weight) {
                best_weight = w;
                best_node = k;
            }
        }
        uint32_t ref = best_node;
        for (uint32_t u = 0; u < nodes; ++u)
            if (clock[u] && tree[u] == t && std::fabs(*clock[u] - *clock[best_node]) < same_clock_ppm &&
                weight[u] > weight[ref])
                ref = u;
        for (uint32_t u = 0; u < nodes; ++u)
            if (clock[u] && tree[u] == t) {
                c.target[u] = *clock[best_node];
                c.reference[u] = ref;
            }
    }
}

// The correction of clip i, placed under node t off its target clock; none when its drift over
// the clip stays below min_drift_over_clip_s.
std::optional<DriftCorrection> clip_correction(std::span<const synccore::ClipInput> inputs,
                                               std::span<const DriftClip> clips, const ClipSamples& samples,
                                               const Nodes& nodes, const Clocks& c, size_t i, uint32_t t,
                                               float engine_offset_s) {
    const Placed self{i, engine_offset_s, static_cast<float>(inputs[i].features.size()) / synccore::frames_per_second,
                      t};
    double ppm = c.relative(t);
    double offset_s = engine_offset_s;
    // The clip's own fits against the overlapping clips on the target clock, longest first:
    // the first gives both its drift and where its first sample belongs.
    std::vector<const Placed*> partners;
    for (const auto& p : nodes.placed) {
        if (p.node == t || c.tree[p.node] != c.tree[t] || !c.clock[p.node] || !c.on_target(p.node)) continue;
        if (overlap_s(p, self) >= min_overlap_s) partners.push_back(&p);
    }
    std::stable_sort(partners.begin(), partners.end(), [&](const Placed* x, const Placed* y) {
        return synccore::num::total_less(overlap_s(*y, self), overlap_s(*x, self));
    });
    // A few are enough to tie the clip to the clips around it; each fit reads their sound.
    if (partners.size() > max_partners) partners.resize(max_partners);
    std::vector<std::pair<size_t, float>> fitted;
    for (const Placed* partner : partners) {
        const auto est = measured(inputs, samples, *partner, self);
        if (!est || !(std::fabs(est->ppm - ppm) < same_clock_ppm)) continue;
        if (fitted.empty()) {
            ppm = est->ppm;
            offset_s = partner->start_s + est->intercept_s;
        }
        fitted.emplace_back(partner->clip, static_cast<float>(partner->start_s + est->intercept_s));
    }
    if (fitted.empty()) {
        // The engine's offset is where the clip fits best as a whole, about its middle: the
        // corrected start lies the drift over half the clip earlier or later.
        offset_s = engine_offset_s + clips[i].duration_s / 2.0 * ppm * 1e-6;
    }
    if (!(std::fabs(clips[i].duration_s * (ppm * 1e-6)) >= min_drift_over_clip_s)) return std::nullopt;
    return DriftCorrection{i, static_cast<float>(ppm), static_cast<float>(offset_s), std::move(fitted)};
}

}  // namespace

DriftPlan plan_drift_correction(std::span<const synccore::ClipInput> inputs, std::span<const DriftClip> clips,
                                const synccore::SyncResult& result, const ClipSamples& samples) {
    const size_t n = std::min({inputs.size(), clips.size(), result.clips.size()});
    DriftPlan plan;
    plan.anchored.assign(n, false);

    const Nodes nodes = placed_nodes(inputs, clips, result, n);
    Clocks c = tree_clocks(spanning_forest(inputs, samples, nodes, longest_overlaps(nodes)));
    choose_targets(c, nodes.weight);

    std::map<uint32_t, synccore::TrackDrift> drifts;
    for (uint32_t t = 0; t < nodes.count(); ++t)
        if (c.clock[t] && !c.on_target(t))
            drifts.try_emplace(nodes.track[t], synccore::TrackDrift{nodes.track[t], nodes.track[c.reference[t]],
                                                                    static_cast<float>(c.relative(t))});
    for (const auto& [track, d] : drifts) plan.drifts.push_back(d);
    for (const auto& p : nodes.placed)
        if (c.clock[p.node] && c.reference[p.node] == p.node) plan.anchored[p.clip] = true;

    for (size_t i = 0; i < n; ++i) {
        const auto& r = result.clips[i];
        if (!r.offset_s || !r.group || !clips[i].has_audio) continue;
        const auto node = nodes.node_of.find({*r.group, inputs[i].track});
        if (node == nodes.node_of.end()) continue;
        const uint32_t t = node->second;
        if (!c.clock[t] || c.on_target(t)) continue;
        if (auto fix = clip_correction(inputs, clips, samples, nodes, c, i, t, *r.offset_s))
            plan.corrections.push_back(std::move(*fix));
    }
    return plan;
}

std::vector<std::pair<size_t, float>> placed_through(std::span<const synccore::ClipInput> inputs,
                                                     const synccore::SyncResult& result,
                                                     const std::vector<bool>& anchored,
                                                     std::span<const DriftCorrection> applied) {
    const size_t n = std::min({inputs.size(), result.clips.size(), anchored.size()});
    auto synced = [&](size_t i) {
        return i < n && result.clips[i].status == synccore::ClipStatus::Synced && result.clips[i].offset_s;
    };
    auto engine_at = [&](size_t i) { return static_cast<double>(*result.clips[i].offset_s); };
    auto length = [&](size_t i) {
        return static_cast<double>(inputs[i].features.size()) / synccore::frames_per_second;
    };
    std::vector<const DriftCorrection*> fix(n, nullptr);
    for (const auto& c : applied)
        if (synced(c.clip)) fix[c.clip] = &c;

    // The accepted matches between synced clips, strongest first (ties: list order).
    std::map<std::string_view, size_t> index;
    for (size_t i = 0; i < n; ++i) index.try_emplace(inputs[i].id, i);
    struct Link {
        size_t a, b;
        float confidence;
    };
    std::vector<Link> links;
    for (const auto& p : result.pairs) {
        if (!p.accepted) continue;
        const auto a = index.find(p.a_id), b = index.find(p.b_id);
        if (a == index.end() || b == index.end() || !synced(a->second) || !synced(b->second)) continue;
        links.push_back({a->second, b->second, p.confidence});
    }
    std::stable_sort(links.begin(), links.end(), [](const Link& x, const Link& y) {
        return synccore::num::total_less(y.confidence, x.confidence);
    });

    // Where a reached clip's sound at engine time t now sits: start + (t - engine start) / factor.
    struct Moved {
        double start = 0, factor = 1;
    };
    std::vector<std::optional<Moved>> moved(n);
    auto shift_at = [&](size_t i, double t) { return moved[i]->start + (t - engine_at(i)) / moved[i]->factor - t; };
    // The offset a corrected clip's fit against `other` gives, when it has one.
    auto fitted = [&](size_t corrected, size_t other) -> std::optional<double> {
        if (fix[corrected] == nullptr) return std::nullopt;
        for (const auto& [p, offset_s] : fix[corrected]->partners)
            if (p == other) return offset_s;
        return std::nullopt;
    };
    auto reach = [&](size_t from, size_t to) {
        const double mid = (std::max(engine_at(from), engine_at(to)) +
                            std::min(engine_at(from) + length(from), engine_at(to) + length(to))) /
                           2.0;
        const double shift = shift_at(from, mid);
        const DriftCorrection* c = fix[to];
        if (c == nullptr) {
            // A partner of a corrected clip sits where their fit puts it.
            if (const auto f = fitted(from, to)) {
                moved[to] = Moved{engine_at(to) + (moved[from]->start - *f), 1.0};
                return;
            }
            moved[to] = Moved{engine_at(to) + shift, 1.0};
            return;
        }
        const double factor = 1.0 + static_cast<double>(c->ppm) * 1e-6;
        for (const auto& [p, offset_s] : c->partners)
            if (moved[p]) {
                moved[to] = Moved{offset_s + shift_at(p, engine_at(p)), factor};
                return;
            }
        // Its sound at the middle of the overlap where the clip it was reached from has it.
        moved[to] = Moved{mid + shift - (mid - engine_at(to)) / factor, factor};
    };
    // A corrected clip waits for one of its partners while anything else can still be reached.
    auto waits = [&](size_t to) {
        if (fix[to] == nullptr || fix[to]->partners.empty()) return false;
        return std::none_of(fix[to]->partners.begin(), fix[to]->partners.end(),
                            [&](const auto& p) { return moved[p.first].has_value(); });
    };
    auto grow = [&] {
        for (const bool patient : {true, false})
            for (const auto& l : links) {
                if (moved[l.a].has_value() == moved[l.b].has_value()) continue;
                const size_t from = moved[l.a] ? l.a : l.b, to = moved[l.a] ? l.b : l.a;
                if (patient && waits(to)) continue;
                reach(from, to);
                return true;
            }
        return false;
    };

    std::vector<size_t> roots;
    for (size_t i = 0; i < n; ++i)
        if (synced(i) && anchored[i]) roots.push_back(i);
    std::stable_sort(roots.begin(), roots.end(), [&](size_t x, size_t y) { return length(x) > length(y); });
    for (const size_t r : roots) {
        if (moved[r]) continue;
        moved[r] = Moved{engine_at(r), 1.0};
        while (grow()) {
        }
    }

    std::vector<std::pair<size_t, float>> out;
    for (size_t i = 0; i < n; ++i) {
        if (!moved[i]) continue;
        const auto at = static_cast<float>(moved[i]->start);
        if (fix[i] != nullptr || at != *result.clips[i].offset_s) out.emplace_back(i, at);
    }
    return out;
}

}  // namespace quillet::jobs
