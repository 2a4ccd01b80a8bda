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

// Named rather than anonymous: the measurement's state outlives the call (DriftPlan::clocks).
namespace drift_plan_parts {

constexpr float min_overlap_s = 60.0f;        // the drift estimate needs this much
constexpr float min_align_overlap_s = 10.0f;  // placing a clip on a known clock needs this much
constexpr size_t max_partners = 3;            // clips a drifting clip is fitted against
constexpr size_t max_fitted_partners = 16;    // clips it is aligned with to place them
// A pair's own feature fit guides its alignment when it agrees with the device's clock this well.
constexpr double max_fit_disagreement_ppm = 50.0;
// Further overlaps of two devices measured when the longer ones give no figure to trust.
constexpr size_t max_overlaps_tried = 4;
// Partners whose alignments put a clip this close agree.
constexpr double max_partner_disagreement_s = 0.01;
// Beyond the drift's spread, how far from the engine's match of a whole clip its alignment may
// lie (a few frames of the match).
constexpr double engine_match_margin_s = 0.05;

struct Placed {
    size_t clip;
    float start_s;
    float length_s;
    uint32_t node;  // (group, track) number
};

float overlap_s(const Placed& a, const Placed& b) {
    return std::min(a.start_s + a.length_s, b.start_s + b.length_s) - std::max(a.start_s, b.start_s);
}

// Drift of b against a. The estimate searches each window of a in b with a margin, cut short at
// b's ends, so windows at b's first and last frames cannot see a lag on one side and pull the fit.
// Only the part of a that faces b with the full margin is given; the intercept is then moved back
// to a's own start.
// Only windows where both clips have sound are measured.
std::optional<synccore::drift::Estimate> fit(const synccore::ClipInput& ca, const synccore::ClipInput& cb,
                                             float offset_s) {
    const std::span<const float> a = ca.features, b = cb.features;
    const auto la = static_cast<int64_t>(a.size()), lb = static_cast<int64_t>(b.size());
    const auto q = synccore::num::round_to<int64_t>(offset_s * synccore::frames_per_second);
    const int64_t overlap = std::min(la, lb + q) - std::max<int64_t>(q, 0);
    const int64_t margin = synccore::drift::window_margin_frames(overlap);
    const int64_t from = std::max<int64_t>(q, 0) + margin, to = std::min(la, lb + q) - margin;
    if (!(to > from)) return std::nullopt;
    const float shift_s = static_cast<float>(from) / synccore::frames_per_second;
    const auto part = [&](std::span<const float> s) {
        return s.size() == a.size() ? s.subspan(static_cast<size_t>(from), static_cast<size_t>(to - from)) : s;
    };
    auto est = synccore::drift::estimate(part(a), b, offset_s - shift_s, part(ca.rms), cb.rms);
    if (est) est->intercept_s += shift_s;
    return est;
}

// A drift of b against a: parts per million, where b's first sample faces a (seconds), and how
// much the measurement weighs (points x span squared: the inverse of its slope's variance, up to
// a common factor).
struct Measured {
    double ppm = 0;
    double intercept_s = 0;
    double weight = 0;
    double error_ppm = 0;  // ppm's standard error, from the fit's windows
};

// Drift of b against a, when the fit can be trusted: a small drift is the same clock whatever
// its fit; a larger one needs a good fit. The feature fit is then refined on the audio, when
// both clips' samples can be read. A figure that its own windows leave too uncertain is none.
std::optional<Measured> measured(std::span<const synccore::ClipInput> inputs, const ClipSamples& samples,
                                 const Placed& a, const Placed& b) {
    auto est = fit(inputs[a.clip], inputs[b.clip], b.start_s - a.start_s);
    if (!est) return std::nullopt;
    if (std::fabs(est->ppm) >= same_clock_ppm && !(est->r_squared > synccore::drift::min_drift_r_squared))
        return std::nullopt;
    const double span_s = static_cast<double>(std::min(a.length_s, b.length_s));
    Measured m{est->ppm, est->intercept_s, static_cast<double>(est->windows) * span_s * span_s, est->ppm_error};
    const auto sa = samples ? samples(a.clip) : nullptr;
    const auto sb = sa ? samples(b.clip) : nullptr;
    if (sb)
        if (const auto r = synccore::drift::refine(*sa, *sb, samples_rate_hz, m.intercept_s, m.ppm)) {
            m.ppm = r->ppm;
            m.intercept_s = r->intercept_s;
            // The audio's windows are many times as precise as the feature fit's.
            m.weight = 1e6 * static_cast<double>(r->points) * r->span_s * r->span_s;
            m.error_ppm = r->ppm_error;
        }
    if (!(m.error_ppm < synccore::drift::max_drift_error_ppm)) return std::nullopt;
    return m;
}

// Clips placed by sound, each under its (group, track) node, and every node's matched duration.
// Clips come in the order of their keys, so nodes are numbered the same in any clip order.
struct Nodes {
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> node_of;  // (group, track) -> node
    std::vector<uint32_t> track;                                // per node
    std::vector<uint32_t> group;                                // per node
    std::vector<double> weight;                                 // per node: matched duration, seconds
    std::vector<Placed> placed;                                 // in key order
    uint32_t count() const { return static_cast<uint32_t>(track.size()); }
};

// The run's clips in the order of their keys (equal keys: clip order).
std::vector<size_t> key_order(std::span<const DriftClip> clips, size_t n) {
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return clips[x].key < clips[y].key; });
    return order;
}

Nodes placed_nodes(std::span<const synccore::ClipInput> inputs, std::span<const DriftClip> clips,
                   const synccore::SyncResult& result, const std::vector<size_t>& order) {
    Nodes nodes;
    for (const size_t i : order) {
        const auto& r = result.clips[i];
        if (r.status != synccore::ClipStatus::Synced || !r.offset_s || !r.group || !clips[i].has_audio) continue;
        const auto [it, fresh] =
            nodes.node_of.try_emplace({*r.group, inputs[i].track}, static_cast<uint32_t>(nodes.track.size()));
        if (fresh) {
            nodes.track.push_back(inputs[i].track);
            nodes.group.push_back(*r.group);
            nodes.weight.push_back(0.0);
        }
        nodes.placed.push_back(
            {i, *r.offset_s, static_cast<float>(inputs[i].features.size()) / synccore::frames_per_second, it->second});
        nodes.weight[it->second] += clips[i].duration_s;
    }
    return nodes;
}

// Two nodes of one group joined by their longest overlap of 60 s or more: placed[pb] measured
// against placed[pa], the clip of the node that recorded more (equal: the clip first in key order).
// Where that overlap gives no figure to trust, the next longest of the two nodes serve.
struct Link {
    uint32_t a, b;  // nodes
    size_t pa, pb;  // indices into the placed list: the overlap measured
    std::optional<Measured> drift;
    std::vector<std::pair<size_t, size_t>> further;  // (pa, pb) of the next longest overlaps, longest first
};

// The overlaps of every two nodes of one group, longest first; on a tie the pair met first in key
// order. Which clip a fit measures against is fixed by the nodes' matched durations, not by their
// names: the two ways round differ by a fraction of a ppm, enough to move a fit by a sample.
std::vector<Link> longest_overlaps(const Nodes& nodes) {
    const auto& placed = nodes.placed;
    std::map<std::pair<uint32_t, uint32_t>, std::vector<std::pair<Link, float>>> pairs;
    for (size_t i = 0; i < placed.size(); ++i)
        for (size_t j = i + 1; j < placed.size(); ++j) {
            const uint32_t na = placed[i].node, nb = placed[j].node;
            if (na == nb || nodes.group[na] != nodes.group[nb]) continue;
            const float ov = overlap_s(placed[i], placed[j]);
            if (!(ov >= min_overlap_s)) continue;
            const Link link =
                nodes.weight[nb] > nodes.weight[na] ? Link{nb, na, j, i, {}, {}} : Link{na, nb, i, j, {}, {}};
            pairs[{std::min(na, nb), std::max(na, nb)}].emplace_back(link, ov);
        }
    std::vector<Link> links;
    for (auto& [key, overlaps] : pairs) {
        std::stable_sort(overlaps.begin(), overlaps.end(),
                         [](const auto& x, const auto& y) { return synccore::num::total_less(y.second, x.second); });
        Link link = overlaps.front().first;
        // Each measured the same way round as the first.
        for (size_t k = 1; k < overlaps.size() && k < max_overlaps_tried; ++k) {
            const Link& o = overlaps[k].first;
            link.further.push_back(o.a == link.a ? std::pair{o.pa, o.pb} : std::pair{o.pb, o.pa});
        }
        links.push_back(std::move(link));
    }
    return links;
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

// x solving m x = r (n x n, row-major) by elimination with partial pivoting, in a fixed order.
std::vector<double> solve(std::vector<double> m, std::vector<double> r) {
    const size_t n = r.size();
    for (size_t col = 0; col < n; ++col) {
        size_t pivot = col;
        for (size_t row = col + 1; row < n; ++row)
            if (std::fabs(m[row * n + col]) > std::fabs(m[pivot * n + col])) pivot = row;
        if (pivot != col) {
            for (size_t k = 0; k < n; ++k) std::swap(m[col * n + k], m[pivot * n + k]);
            std::swap(r[col], r[pivot]);
        }
        const double p = m[col * n + col];
        if (p == 0) continue;
        for (size_t row = col + 1; row < n; ++row) {
            const double f = m[row * n + col] / p;
            if (f == 0) continue;
            for (size_t k = col; k < n; ++k) m[row * n + k] -= f * m[col * n + k];
            r[row] -= f * r[col];
        }
    }
    std::vector<double> x(n, 0.0);
    for (size_t i = n; i-- > 0;) {
        double v = r[i];
        for (size_t k = i + 1; k < n; ++k) v -= m[i * n + k] * x[k];
        x[i] = m[i * n + i] != 0 ? v / m[i * n + i] : 0.0;
    }
    return x;
}

// Each tree of measured links gets the clocks that fit all its measurements best (weighted least
// squares), its first node at 0: a device's clock leans on every overlap it has, not on one path
// that a small change of the placement could swap for another.
Clocks tree_clocks(uint32_t node_count, const std::vector<Link>& links) {
    Clocks c{std::vector<std::optional<double>>(node_count), std::vector<uint32_t>(node_count, 0),
             std::vector<double>(node_count, 0.0), std::vector<uint32_t>(node_count, 0)};
    std::vector<uint32_t> parent(node_count);
    std::iota(parent.begin(), parent.end(), 0u);
    auto root = [&](uint32_t t) {
        while (parent[t] != t) t = parent[t] = parent[parent[t]];
        return t;
    };
    for (const auto& l : links) {
        if (!l.drift) continue;
        const uint32_t ra = root(l.a), rb = root(l.b);
        if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
    }
    for (uint32_t first = 0; first < node_count; ++first) {
        if (root(first) != first) continue;
        std::vector<uint32_t> members;  // the tree's nodes; the first is held at 0
        for (uint32_t t = first; t < node_count; ++t)
            if (root(t) == first) members.push_back(t);
        if (members.size() < 2) continue;
        std::map<uint32_t, size_t> index;
        for (size_t k = 1; k < members.size(); ++k) index[members[k]] = k - 1;
        const size_t n = members.size() - 1;
        std::vector<double> m(n * n, 0.0), r(n, 0.0);
        for (const auto& l : links) {
            if (!l.drift || root(l.a) != first) continue;
            // clock[b] - clock[a] = ppm, with weight w.
            const double w = l.drift->weight, d = l.drift->ppm;
            const auto ia = index.find(l.a), ib = index.find(l.b);
            if (ia != index.end()) {
                m[ia->second * n + ia->second] += w;
                r[ia->second] -= w * d;
            }
            if (ib != index.end()) {
                m[ib->second * n + ib->second] += w;
                r[ib->second] += w * d;
            }
            if (ia != index.end() && ib != index.end()) {
                m[ia->second * n + ib->second] -= w;
                m[ib->second * n + ia->second] -= w;
            }
        }
        const auto x = solve(std::move(m), std::move(r));
        c.clock[first] = 0.0;
        c.tree[first] = first;
        for (size_t k = 1; k < members.size(); ++k) {
            c.clock[members[k]] = x[k - 1];
            c.tree[members[k]] = first;
        }
    }
    return c;
}

// Per tree, the reference: among the nodes on the clock that the most matched duration agrees
// with (ties: the first node), the one that recorded most. The target is the reference's own
// clock, the one the report names, and not that of whichever node on it sorts first: their
// clocks differ by the measurements' scatter, which would move every drifting clip.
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
                c.target[u] = *clock[ref];
                c.reference[u] = ref;
            }
    }
}

// Where self's first sample faces the partner when self runs local_ppm against it (the guess of
// an alignment, seconds of the partner's from its start), and how far the guess can be off.
struct Guess {
    double intercept_s = 0;
    double search_s = 0;
    bool fitted = false;  // the drift fit's windows gave it
};

// The engine lined the two up where their sound matches best as a whole: within the spread the
// drift causes over their overlap, anywhere. The drift fit's windows know where the two line up
// at each point of the overlap: their line at its middle, carried to self's first sample at the
// device's rate, is a guess the alignment's close search holds.
Guess alignment_guess(std::span<const synccore::ClipInput> inputs, const Placed& partner, const Placed& self,
                      double local_ppm) {
    const double from = std::max(partner.start_s, self.start_s);
    const double to = std::min(partner.start_s + partner.length_s, self.start_s + self.length_s);
    const double mid = (from + to) / 2.0 - partner.start_s;  // in the partner's seconds
    double offset_at_mid = static_cast<double>(self.start_s) - partner.start_s;
    double search_s = synccore::drift::guess_search_s + std::fabs(local_ppm) * 1e-6 * (to - from) / 2.0;
    bool fitted = false;
    if (to - from >= min_overlap_s && partner.clip < inputs.size() && self.clip < inputs.size())
        if (const auto est = fit(inputs[partner.clip], inputs[self.clip], self.start_s - partner.start_s);
            est && !(std::fabs(est->ppm - local_ppm) > max_fit_disagreement_ppm)) {
            // b's frame u faces the partner's time intercept + u / (1 + ppm): start of b minus start
            // of a there is intercept - (t - intercept) ppm.
            offset_at_mid = est->intercept_s - (mid - est->intercept_s) * static_cast<double>(est->ppm) * 1e-6;
            search_s = synccore::drift::guess_search_s;
            fitted = true;
        }
    const double slope = 1.0 / (1.0 + local_ppm * 1e-6);
    return {mid - (mid - offset_at_mid) * slope, search_s, fitted};
}

// The engine matched a drifting clip as a whole, about its middle: its first sample lies at
// `at_s` (the engine's offset moved by the drift over half the clip) within what the drift moves
// it over the clip, and a few frames of the match.
struct EngineMatch {
    double at_s = 0;
    double spread_s = 0;
    bool holds(double x) const { return std::fabs(x - at_s) <= spread_s + engine_match_margin_s; }
};

// Where the partners' alignments put a clip, and which partners to follow: those that agree with
// most of the others; between as many on each side, those that agree with the engine's match,
// and then those of the longest overlap (the first partner's). A partner beyond the engine's match
// is not followed even alone (a partner whose own placement is off, a wrong peak of a repeated
// sound), nor a majority beyond it.
std::vector<std::pair<size_t, float>> agreeing(const std::vector<std::pair<size_t, float>>& aligned,
                                               const EngineMatch& engine) {
    auto agree = [](double x, double y) { return std::fabs(x - y) <= max_partner_disagreement_s; };
    auto count_of = [&](size_t k) {
        return std::count_if(aligned.begin(), aligned.end(),
                             [&](const auto& a) { return agree(a.second, aligned[k].second); });
    };
    size_t best = 0;
    for (size_t k = 1; k < aligned.size(); ++k) {
        const auto ck = count_of(k), cb = count_of(best);
        if (ck > cb || (ck == cb && engine.holds(aligned[k].second) && !engine.holds(aligned[best].second))) best = k;
    }
    std::vector<std::pair<size_t, float>> out;
    if (aligned.empty() || !engine.holds(aligned[best].second)) return out;
    for (const auto& a : aligned)
        if (agree(a.second, aligned[best].second)) out.push_back(a);
    return out;
}

// The clip's sound, or only its piece when it is not one unbroken take.
std::shared_ptr<const synccore::drift::Series> own_sound(std::shared_ptr<const synccore::drift::Series> sound,
                                                         const std::optional<KeptPiece>& piece) {
    if (!sound || !piece) return sound;
    const auto first =
        std::clamp<int64_t>(synccore::num::round_to<int64_t>(piece->from_s * samples_rate_hz), 0, sound->size);
    const auto last =
        std::clamp<int64_t>(synccore::num::round_to<int64_t>(piece->to_s * samples_rate_hz), first, sound->size);
    return std::make_shared<const synccore::drift::Series>(synccore::drift::Series{
        last - first, [sound, first](int64_t at, size_t n, float* out) { return sound->read(first + at, n, out); }});
}

// Drifting clip p on its device's clock: aligned with the device's rate against the overlapping
// clips on the target clock, longest overlap first. A clip inside two others overlaps both by its
// whole length: the one of the device that recorded most (the reference) goes first, not the one
// whose file sorts first (then key order). The partners that agree decide; where none can be
// followed, the drift fit against the first partner places the clip, and without one the engine's
// match.
void place_on_clock(DriftCorrection& fix, double duration_s, std::span<const synccore::ClipInput> inputs,
                    const ClipSamples& samples, const Nodes& nodes, const Clocks& c, const Placed& self,
                    std::span<const std::optional<KeptPiece>> pieces) {
    const uint32_t t = self.node;
    const double ppm = c.relative(t);
    std::vector<const Placed*> partners;
    for (const auto& p : nodes.placed) {
        // A clip that is not one unbroken take places no other.
        if (p.node == t || c.tree[p.node] != c.tree[t] || !c.on_target(p.node) || pieces[p.clip]) continue;
        if (overlap_s(p, self) >= min_align_overlap_s) partners.push_back(&p);
    }
    std::stable_sort(partners.begin(), partners.end(), [&](const Placed* x, const Placed* y) {
        const float ox = overlap_s(*x, self), oy = overlap_s(*y, self);
        if (synccore::num::total_less(oy, ox) || synccore::num::total_less(ox, oy))
            return synccore::num::total_less(oy, ox);
        return nodes.weight[x->node] > nodes.weight[y->node];
    });
    // A few are enough to tie the clip to the clips around it; each fit reads their sound. The
    // clips beyond them are aligned too, to place themselves where the clip's sound puts them
    // (clips matched to it over a short stretch of common sound, where the middle of their overlap
    // is not where their sound lines up).
    if (partners.size() > max_fitted_partners) partners.resize(max_fitted_partners);
    // A clip that is not one unbroken take is aligned by its longest piece alone; the engine
    // matched it as a whole, at any of its pieces.
    const auto& piece = pieces[self.clip];
    const EngineMatch engine{self.start_s + duration_s / 2.0 * ppm * 1e-6,
                             std::fabs(ppm) * 1e-6 * duration_s / 2.0 + (piece ? piece->steps_s : 0.0)};
    const auto own = samples ? own_sound(samples(self.clip), piece) : nullptr;
    const double own_from_s = piece ? piece->from_s : 0.0;
    // Where the piece puts the clip's first sample on the engine's timeline, by the partner it
    // was checked against.
    std::optional<double> piece_at;
    if (piece)
        for (const auto& p : nodes.placed)
            if (p.clip == piece->partner) piece_at = p.start_s + piece->intercept_s;
    std::vector<std::pair<size_t, float>> aligned, beyond;
    std::optional<double> from_fit;
    for (size_t k = 0; k < partners.size(); ++k) {
        const Placed* partner = partners[k];
        // The clip's rate against the partner's own clock.
        const double local_ppm = *c.clock[t] - *c.clock[partner->node];
        const Guess guess = alignment_guess(inputs, *partner, self, local_ppm);
        // The piece's first sample faces the partner this much after the clip's first.
        const double piece_s = own_from_s / (1.0 + local_ppm * 1e-6);
        const double fit_s = piece_at ? *piece_at - partner->start_s : guess.intercept_s;
        const bool fitted_here = piece_at ? partner->clip == piece->partner : guess.fitted;
        if (fitted_here && !from_fit && engine.holds(partner->start_s + fit_s)) from_fit = partner->start_s + fit_s;
        const auto other = own ? samples(partner->clip) : nullptr;
        if (!other) continue;
        const auto fitted = synccore::drift::align(*other, *own, samples_rate_hz, fit_s + piece_s, local_ppm,
                                                   piece ? synccore::drift::guess_search_s : guess.search_s);
        if (!fitted) continue;
        (k < max_partners ? aligned : beyond)
            .emplace_back(partner->clip, static_cast<float>(partner->start_s + fitted->intercept_s - piece_s));
    }
    fix.partners = agreeing(aligned, engine);
    fix.followed = fix.partners.size();
    for (const auto& a : aligned)
        if (std::find(fix.partners.begin(), fix.partners.end(), a) == fix.partners.end()) fix.partners.push_back(a);
    fix.partners.insert(fix.partners.end(), beyond.begin(), beyond.end());
    if (fix.followed > 0) {
        fix.offset_s = fix.partners.front().second;
        fix.placed_by = DriftPlacedBy::alignment;
    } else if (from_fit) {
        fix.offset_s = static_cast<float>(*from_fit);
        fix.placed_by = DriftPlacedBy::drift_fit;
    } else {
        fix.offset_s = static_cast<float>(engine.at_s);
        fix.placed_by = DriftPlacedBy::engine;
    }
}

}  // namespace drift_plan_parts

using namespace drift_plan_parts;

// What placing the drifting clips needs of the measurement.
struct DriftClocks {
    std::span<const synccore::ClipInput> inputs;  // the run's, alive while its clips are placed
    Nodes nodes;
    Clocks clocks;
    std::vector<size_t> placed;                    // per correction: its clip in nodes.placed
    std::vector<size_t> kept;                      // per kept piece of the plan: its clip in nodes.placed
    std::vector<double> durations;                 // per run clip
    std::vector<std::optional<KeptPiece>> pieces;  // per run clip
};

// A clip that is not one unbroken take counts for no device's recorded duration: a device of such
// clips alone never becomes the reference the others are measured and placed against.
void leave_out_broken_takes(Nodes& nodes, std::span<const DriftClip> clips) {
    for (const auto& p : nodes.placed)
        if (clips[p.clip].kept) nodes.weight[p.node] -= clips[p.clip].duration_s;
}

// The synced clips whose device's drift is not measured while their group has other devices.
void mark_unmeasured(DriftPlan& plan, const DriftClocks& state) {
    const Nodes& nodes = state.nodes;
    for (const auto& p : nodes.placed) {
        if (state.clocks.clock[p.node] || p.clip >= plan.unmeasured.size()) continue;
        const bool others = std::any_of(nodes.placed.begin(), nodes.placed.end(), [&](const Placed& q) {
            return q.node != p.node && nodes.group[q.node] == nodes.group[p.node];
        });
        plan.unmeasured[p.clip] = others;
    }
}

// The clips that are not one unbroken take on the target clock, to be placed by their piece.
void add_kept_pieces(DriftPlan& plan, DriftClocks& state, std::span<const DriftClip> clips) {
    const Nodes& nodes = state.nodes;
    for (size_t k = 0; k < nodes.placed.size(); ++k)
        if (const Placed& p = nodes.placed[k]; clips[p.clip].kept && state.clocks.on_target(p.node))
            state.kept.push_back(k);
    std::sort(state.kept.begin(), state.kept.end(),
              [&](size_t x, size_t y) { return nodes.placed[x].clip < nodes.placed[y].clip; });
    for (const size_t k : state.kept)
        plan.kept.push_back(DriftCorrection{nodes.placed[k].clip, 0.0f, 0.0f, false, {}, DriftPlacedBy::engine});
}

DriftPlan measure_device_clocks(std::span<const synccore::ClipInput> inputs, std::span<const DriftClip> clips,
                                const synccore::SyncResult& result, const ClipSamples& samples,
                                const PartRunner& runner) {
    const size_t n = std::min({inputs.size(), clips.size(), result.clips.size()});
    DriftPlan plan;
    plan.anchored.assign(n, false);
    plan.unmeasured.assign(n, false);

    auto state = std::make_shared<DriftClocks>();
    state->inputs = inputs;
    state->nodes = placed_nodes(inputs, clips, result, key_order(clips, n));
    leave_out_broken_takes(state->nodes, clips);
    const Nodes& nodes = state->nodes;
    auto links = longest_overlaps(nodes);
    runner(links.size(), [&](size_t k) {
        Link& l = links[k];
        l.drift = measured(inputs, samples, nodes.placed[l.pa], nodes.placed[l.pb]);
        for (const auto& [pa, pb] : l.further) {
            if (l.drift) break;
            l.drift = measured(inputs, samples, nodes.placed[pa], nodes.placed[pb]);
            l.pa = pa;
            l.pb = pb;
        }
    });
    state->clocks = tree_clocks(nodes.count(), links);
    Clocks& c = state->clocks;
    choose_targets(c, nodes.weight);

    std::map<uint32_t, synccore::TrackDrift> drifts;
    for (uint32_t t = 0; t < nodes.count(); ++t)
        if (c.clock[t] && !c.on_target(t))
            drifts.try_emplace(nodes.track[t], synccore::TrackDrift{nodes.track[t], nodes.track[c.reference[t]],
                                                                    static_cast<float>(c.relative(t))});
    for (const auto& [track, d] : drifts) plan.drifts.push_back(d);
    for (const auto& p : nodes.placed)
        if (c.clock[p.node] && c.reference[p.node] == p.node && !clips[p.clip].kept) plan.anchored[p.clip] = true;

    for (size_t k = 0; k < nodes.placed.size(); ++k)
        if (const Placed& p = nodes.placed[k]; c.clock[p.node] && !c.on_target(p.node)) state->placed.push_back(k);
    std::sort(state->placed.begin(), state->placed.end(),
              [&](size_t x, size_t y) { return nodes.placed[x].clip < nodes.placed[y].clip; });
    for (const size_t k : state->placed) {
        const Placed& p = nodes.placed[k];
        const double ppm = c.relative(p.node);
        DriftCorrection fix{p.clip, static_cast<float>(ppm), 0.0f, false, {}, DriftPlacedBy::engine};
        fix.resample = std::fabs(clips[p.clip].duration_s * (ppm * 1e-6)) >= min_drift_over_clip_s;
        plan.corrections.push_back(std::move(fix));
    }
    add_kept_pieces(plan, *state, clips);
    mark_unmeasured(plan, *state);
    for (size_t i = 0; i < n; ++i) {
        state->durations.push_back(clips[i].duration_s);
        state->pieces.push_back(clips[i].kept);
    }
    plan.clocks = std::move(state);
    return plan;
}

void place_on_device_clock(DriftPlan& plan, size_t k, const ClipSamples& samples) {
    const DriftClocks& s = *plan.clocks;
    DriftCorrection& fix = plan.corrections[k];
    place_on_clock(fix, s.durations[fix.clip], s.inputs, samples, s.nodes, s.clocks, s.nodes.placed[s.placed[k]],
                   s.pieces);
}

void place_kept_piece(DriftPlan& plan, size_t k, const ClipSamples& samples) {
    const DriftClocks& s = *plan.clocks;
    DriftCorrection& fix = plan.kept[k];
    place_on_clock(fix, s.durations[fix.clip], s.inputs, samples, s.nodes, s.clocks, s.nodes.placed[s.kept[k]],
                   s.pieces);
    fix.ppm = 0.0f;  // on the target clock, as the clips around it
}

DriftPlan plan_drift_correction(std::span<const synccore::ClipInput> inputs, std::span<const DriftClip> clips,
                                const synccore::SyncResult& result, const ClipSamples& samples,
                                const PartRunner& runner) {
    DriftPlan plan = measure_device_clocks(inputs, clips, result, samples, runner);
    runner(plan.corrections.size(), [&](size_t k) { place_on_device_clock(plan, k, samples); });
    runner(plan.kept.size(), [&](size_t k) { place_kept_piece(plan, k, samples); });
    return plan;
}

}  // namespace quillet::jobs
