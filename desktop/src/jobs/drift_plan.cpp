#include "quillet/jobs/drift_plan.hpp"

#include <synccore/drift.hpp>
#include <synccore/numeric.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <optional>
#include <set>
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

// A clip that is not one unbroken take is heard by its longest piece alone: as a whole its sound
// lines up with no partner by one line (a fit across its steps leans, and its drift with it).
class Heard {
  public:
    Heard(const synccore::ClipInput& input, const Placed& placed, const std::optional<KeptPiece>& piece)
        : whole_(input), placed_(placed), piece_(piece) {
        if (!piece) return;
        const auto size = static_cast<int64_t>(input.features.size());
        const auto first =
            std::clamp<int64_t>(synccore::num::round_to<int64_t>(piece->from_s * synccore::frames_per_second), 0, size);
        const auto last = std::clamp<int64_t>(
            synccore::num::round_to<int64_t>(piece->to_s * synccore::frames_per_second), first, size);
        auto& own = piece_input_.emplace();
        own.features.assign(input.features.begin() + first, input.features.begin() + last);
        if (input.rms.size() == input.features.size())
            own.rms.assign(input.rms.begin() + first, input.rms.begin() + last);
        placed_.start_s += static_cast<float>(piece->from_s);
        placed_.length_s = static_cast<float>(last - first) / synccore::frames_per_second;
    }
    const synccore::ClipInput& input() const { return piece_input_ ? *piece_input_ : whole_; }
    const Placed& placed() const { return placed_; }
    std::shared_ptr<const synccore::drift::Series> sound(const ClipSamples& samples) const {
        return samples ? own_sound(samples(placed_.clip), piece_) : nullptr;
    }

  private:
    const synccore::ClipInput& whole_;
    Placed placed_;
    std::optional<KeptPiece> piece_;
    std::optional<synccore::ClipInput> piece_input_;
};

// A drift of b against a: parts per million, where b's first sample faces a (seconds), and how
// much the measurement weighs (points x span squared: the inverse of its slope's variance, up to
// a common factor).
struct Measured {
    double ppm = 0;
    double intercept_s = 0;
    double weight = 0;
    double error_ppm = 0;  // ppm's standard error, from the fit's windows
    double span_s = 0;     // seconds between the first and the last window the fit kept
};

// Where a drift's windows lie, each stretch of them is timed to no better than this: the
// uncertainty of a drift measured over `span_s` seconds is at least that of two such stretches
// that far apart (a single stretch of sound, however clean its windows, leaves the slope open).
constexpr double min_stretch_timing_s = 0.00025;
double timing_error_ppm(double span_s) {
    return span_s > 0 ? std::sqrt(2.0) * min_stretch_timing_s / span_s * 1e6 : synccore::drift::max_drift_error_ppm;
}

// Drift of b against a, when the fit can be trusted: a small drift is the same clock whatever
// its fit; a larger one needs a good fit. The feature fit is then refined on the audio, when
// both clips' samples can be read. A figure that its own windows leave too uncertain is none.
// sb: b's sound, as hb gives it (or read through a cache of it).
std::optional<Measured> measured(const ClipSamples& samples, const Heard& ha, const Heard& hb,
                                 const std::shared_ptr<const synccore::drift::Series>& sb_heard) {
    const Placed &a = ha.placed(), &b = hb.placed();
    auto est = fit(ha.input(), hb.input(), b.start_s - a.start_s);
    if (!est) return std::nullopt;
    if (std::fabs(est->ppm) >= same_clock_ppm && !(est->r_squared > synccore::drift::min_drift_r_squared))
        return std::nullopt;
    const double span_s = static_cast<double>(std::min(a.length_s, b.length_s));
    Measured m{est->ppm, est->intercept_s, static_cast<double>(est->windows) * span_s * span_s, est->ppm_error,
               est->span_s};
    const auto sa = ha.sound(samples);
    const auto sb = sa ? sb_heard : nullptr;
    if (sb)
        if (const auto r = synccore::drift::refine(*sa, *sb, samples_rate_hz, m.intercept_s, m.ppm)) {
            m.ppm = r->ppm;
            m.intercept_s = r->intercept_s;
            // The audio's windows are many times as precise as the feature fit's.
            m.weight = 1e6 * static_cast<double>(r->points) * r->span_s * r->span_s;
            m.error_ppm = r->ppm_error;
            m.span_s = r->span_s;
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
    // The engine's own accepted match of two placed clips (i, j): start of j minus start of i.
    // Where the engine placed a clip through a long drifting one, its placement against another
    // clip is off by that clip's drift there; their own match is not.
    std::map<std::pair<size_t, size_t>, float> matched;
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
    std::map<std::string_view, size_t> index;
    for (const auto& p : nodes.placed) index.emplace(inputs[p.clip].id, p.clip);
    for (const auto& pair : result.pairs) {
        const auto a = index.find(pair.a_id), b = index.find(pair.b_id);
        if (!pair.accepted || a == index.end() || b == index.end()) continue;
        nodes.matched.try_emplace({a->second, b->second}, pair.offset_s);
        nodes.matched.try_emplace({b->second, a->second}, -pair.offset_s);
    }
    return nodes;
}

// Overlaps shorter than the feature fit's 60 s are measured on the audio down to this.
constexpr float min_pooled_overlap_s = 20.0f;
// Overlaps of two nodes measured, longest first: a device's clock leans on many of them.
constexpr size_t max_overlaps_measured = 8;
// A measurement's standard error is taken as at least this: a fit of clean sound whose windows
// happen to lie on their line must not outweigh every other.
constexpr double min_error_ppm = 0.01;
// A device's drift is applied only when its standard error is under this.
constexpr double max_applied_error_ppm = 5.0;
// The parts of one device agree within this, or three standard errors: two devices of one model
// whose drift differs by less are corrected alike, within a fraction of a millisecond.
constexpr double same_device_ppm = 5.0;

// Drift of b against a over an overlap too short for the feature fit, on their audio alone: the
// stretch of b's sound that faces a (so that the windows fill it) against a, from where the
// engine lines the two up at the overlap's middle, b running guess_ppm against a.
std::optional<Measured> measured_on_audio(const ClipSamples& samples, const Heard& ha, const Heard& hb,
                                          double guess_ppm) {
    const Placed &a = ha.placed(), &b = hb.placed();
    const auto sa = ha.sound(samples);
    const auto sb = sa ? hb.sound(samples) : nullptr;
    if (!sb) return std::nullopt;
    const double from = std::max(a.start_s, b.start_s);
    const double to = std::min(a.start_s + a.length_s, b.start_s + b.length_s);
    const auto first = std::max<int64_t>(0, synccore::num::round_to<int64_t>((from - b.start_s) * samples_rate_hz));
    const int64_t count = std::min(sb->size - first, static_cast<int64_t>((to - from) * samples_rate_hz));
    if (count <= 0) return std::nullopt;
    const synccore::drift::Series part{
        count, [sb, first](int64_t at, size_t n, float* out) { return sb->read(first + at, n, out); }};
    // a's time = c + u / (1 + ppm) at b's part's second u; the line passes through the engine's
    // alignment at the middle.
    const double part_s = static_cast<double>(first) / samples_rate_hz;
    const double mid_u = (to - from) / 2.0;
    const double a_mid = b.start_s + part_s + mid_u - a.start_s;
    const double c = a_mid - mid_u / (1.0 + guess_ppm * 1e-6);
    const auto r = synccore::drift::refine(*sa, part, samples_rate_hz, c, guess_ppm);
    if (!r || !(r->ppm_error < synccore::drift::max_drift_error_ppm)) return std::nullopt;
    return Measured{r->ppm, r->intercept_s - part_s / (1.0 + r->ppm * 1e-6), 0.0, r->ppm_error, r->span_s};
}

// One overlap of 20 s or more of clips of two nodes of one group: placed[pb] measured against
// placed[pa], the clip of the node that recorded more (equal: the node met first in key order).
struct Overlap {
    uint32_t a, b;  // nodes
    size_t pa, pb;  // indices into the placed list
    float seconds;
    std::optional<Measured> drift;
};

// The overlaps of every two nodes of one group, up to max_overlaps_measured of each two, longest
// first (on a tie the pair met first in key order). Which clip a fit measures against is fixed by
// the nodes' matched durations, not by their names: the two ways round differ by a fraction of a
// ppm, enough to move a fit by a sample.
std::vector<Overlap> node_overlaps(const Nodes& nodes) {
    const auto& placed = nodes.placed;
    std::map<std::pair<uint32_t, uint32_t>, std::vector<Overlap>> pairs;
    for (size_t i = 0; i < placed.size(); ++i)
        for (size_t j = i + 1; j < placed.size(); ++j) {
            const uint32_t na = placed[i].node, nb = placed[j].node;
            if (na == nb || nodes.group[na] != nodes.group[nb]) continue;
            const float ov = overlap_s(placed[i], placed[j]);
            if (!(ov >= min_pooled_overlap_s)) continue;
            const Overlap o =
                nodes.weight[nb] > nodes.weight[na] ? Overlap{nb, na, j, i, ov, {}} : Overlap{na, nb, i, j, ov, {}};
            pairs[{std::min(na, nb), std::max(na, nb)}].push_back(o);
        }
    std::vector<Overlap> out;
    for (auto& [key, overlaps] : pairs) {
        std::stable_sort(overlaps.begin(), overlaps.end(), [](const Overlap& x, const Overlap& y) {
            return synccore::num::total_less(y.seconds, x.seconds);
        });
        // The longest, and each clip's longest with the other node, so that every clip tells its
        // own clock.
        std::vector<size_t> covered;
        std::vector<Overlap> kept;
        for (size_t k = 0; k < overlaps.size(); ++k) {
            const auto& o = overlaps[k];
            const bool fresh = std::find(covered.begin(), covered.end(), o.pa) == covered.end() ||
                               std::find(covered.begin(), covered.end(), o.pb) == covered.end();
            if (k >= max_overlaps_measured && !fresh) continue;
            covered.push_back(o.pa);
            covered.push_back(o.pb);
            kept.push_back(o);
        }
        // Each measured the same way round as the longest.
        for (auto o : kept) {
            if (o.a != kept.front().a) o = Overlap{o.b, o.a, o.pb, o.pa, o.seconds, {}};
            out.push_back(o);
        }
    }
    return out;
}

// Every node's clock, its tree and the clock it is corrected to.
struct Clocks {
    std::vector<std::optional<double>> clock;  // ppm against the first device of its tree
    std::vector<uint32_t> tree;                // first node of the node's tree
    std::vector<double> target;                // the tree's target clock
    std::vector<uint32_t> reference;           // the reference node of the node's group in its tree, or none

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

// A measurement's weight: the inverse of its variance.
double weight_of(const Measured& m) {
    const double e = std::max(m.error_ppm, min_error_ppm);
    return 1.0 / (e * e);
}

// Clocks of the nodes when `device` joins them into devices (device[node]: the device's first
// node): each set of devices joined by measured overlaps gets the clocks that fit all its
// measurements best (weighted least squares), its first device at 0, with each clock's standard
// error; a node of a device that nothing measures has none.
struct Solved {
    std::vector<std::optional<double>> clock;  // per node: its device's clock
    std::vector<double> error;                 // per node: that clock's standard error
    std::vector<uint32_t> tree;                // per node: the first node of its set
};
Solved solve_devices(const std::vector<uint32_t>& device, const std::vector<Overlap>& overlaps) {
    const auto node_count = static_cast<uint32_t>(device.size());
    Solved s{std::vector<std::optional<double>>(node_count), std::vector<double>(node_count, 0.0),
             std::vector<uint32_t>(node_count, 0)};
    std::vector<uint32_t> parent(node_count);
    std::iota(parent.begin(), parent.end(), 0u);
    auto root = [&](uint32_t t) {
        while (parent[t] != t) t = parent[t] = parent[parent[t]];
        return t;
    };
    auto join = [&](uint32_t x, uint32_t y) {
        const uint32_t rx = root(x), ry = root(y);
        if (rx != ry) parent[std::max(rx, ry)] = std::min(rx, ry);
    };
    for (uint32_t t = 0; t < node_count; ++t) join(t, device[t]);
    auto measures = [&](const Overlap& o) { return o.drift && device[o.a] != device[o.b]; };
    std::vector<bool> measured(node_count, false);
    for (const auto& o : overlaps)
        if (measures(o)) {
            join(o.a, o.b);
            measured[device[o.a]] = measured[device[o.b]] = true;
        }
    for (uint32_t first = 0; first < node_count; ++first) {
        if (root(first) != first) continue;
        std::vector<uint32_t> devices;  // the set's devices; the first is held at 0
        for (uint32_t t = first; t < node_count; ++t)
            if (root(t) == first && device[t] == t && measured[t]) devices.push_back(t);
        if (devices.size() < 2) continue;
        std::map<uint32_t, size_t> index;
        for (size_t k = 1; k < devices.size(); ++k) index[devices[k]] = k - 1;
        const size_t n = devices.size() - 1;
        std::vector<double> m(n * n, 0.0), r(n, 0.0);
        for (const auto& o : overlaps) {
            if (!measures(o) || root(o.a) != first) continue;
            // clock[b] - clock[a] = ppm, with weight w.
            const double w = weight_of(*o.drift), d = o.drift->ppm;
            const auto ia = index.find(device[o.a]), ib = index.find(device[o.b]);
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
        const auto x = solve(m, r);
        // Each clock's variance: the diagonal of the normal matrix's inverse.
        std::vector<double> variance(n, 0.0);
        for (size_t k = 0; k < n; ++k) {
            std::vector<double> unit(n, 0.0);
            unit[k] = 1.0;
            variance[k] = solve(m, std::move(unit))[k];
        }
        for (uint32_t t = first; t < node_count; ++t) {
            if (root(t) != first || !measured[device[t]]) continue;
            const auto it = index.find(device[t]);
            s.clock[t] = it == index.end() ? 0.0 : x[it->second];
            s.error[t] = it == index.end() ? 0.0 : std::sqrt(std::max(variance[it->second], 0.0));
        }
    }
    for (uint32_t t = 0; t < node_count; ++t) s.tree[t] = s.clock[t] ? root(t) : t;
    return s;
}

// Each clip's own clock, from its measured overlaps with the other nodes' clocks: the weighted
// mean and its standard error, per index into the placed list.
std::map<size_t, std::pair<double, double>> clip_clocks(const Solved& s, const std::vector<Overlap>& overlaps) {
    std::map<size_t, std::pair<double, double>> sums;  // clip -> (sum of w x, sum of w)
    for (const auto& o : overlaps) {
        if (!o.drift || !s.clock[o.a] || !s.clock[o.b] || s.tree[o.a] != s.tree[o.b]) continue;
        const double w = weight_of(*o.drift);
        auto& b = sums[o.pb];
        b.first += w * (*s.clock[o.a] + o.drift->ppm);
        b.second += w;
        auto& a = sums[o.pa];
        a.first += w * (*s.clock[o.b] - o.drift->ppm);
        a.second += w;
    }
    std::map<size_t, std::pair<double, double>> out;
    for (const auto& [k, sw] : sums) out.emplace(k, std::pair{sw.first / sw.second, 1.0 / std::sqrt(sw.second)});
    return out;
}

// Whether two clocks with their standard errors can be one device's.
bool same_device(double x, double ex, double y, double ey) {
    return std::fabs(x - y) <= std::max(same_device_ppm, 3.0 * std::hypot(ex, ey));
}

// A node whose clips the sound puts on two clocks, its earlier clips on one and its later ones on
// another (a card moved from one camera into another of the same model, their clocks set alike,
// so that neither the names nor the recording times part them), is two devices: its later clips
// become a node of their own. Each clip's clock comes from its own overlaps against the clocks of
// the other nodes; the node is parted where its earlier and its later clips disagree most, when
// they disagree by more than one device's parts may, two clips or more on each side (one clip's
// figure is more likely a fit gone wrong).
void part_nodes_by_drift(Nodes& nodes, std::vector<Overlap>& overlaps) {
    std::vector<uint32_t> own(nodes.count());
    std::iota(own.begin(), own.end(), 0u);
    const Solved s = solve_devices(own, overlaps);
    const auto clock_of = clip_clocks(s, overlaps);
    const uint32_t count = nodes.count();
    for (uint32_t t = 0; t < count; ++t) {
        std::vector<size_t> members;  // measured clips of the node, by start
        for (size_t k = 0; k < nodes.placed.size(); ++k)
            if (nodes.placed[k].node == t && clock_of.contains(k)) members.push_back(k);
        if (members.size() < 4) continue;
        std::stable_sort(members.begin(), members.end(), [&](size_t x, size_t y) {
            return synccore::num::total_less(nodes.placed[x].start_s, nodes.placed[y].start_s);
        });
        auto pooled = [&](size_t from, size_t to) {
            double sw = 0, swx = 0;
            for (size_t i = from; i < to; ++i) {
                const auto [x, e] = clock_of.at(members[i]);
                sw += 1.0 / (e * e);
                swx += x / (e * e);
            }
            return std::pair{swx / sw, 1.0 / std::sqrt(sw)};
        };
        std::optional<size_t> cut;
        double widest = 0;
        for (size_t i = 2; i + 2 <= members.size(); ++i) {
            const auto [x, ex] = pooled(0, i);
            const auto [y, ey] = pooled(i, members.size());
            if (same_device(x, ex, y, ey)) continue;
            if (const double apart = std::fabs(x - y) / std::hypot(ex, ey); apart > widest) {
                widest = apart;
                cut = i;
            }
        }
        if (!cut) continue;
        const float first_start = nodes.placed[members[*cut]].start_s;
        const auto fresh = static_cast<uint32_t>(nodes.track.size());
        nodes.track.push_back(nodes.track[t]);
        nodes.group.push_back(nodes.group[t]);
        nodes.weight.push_back(0.0);
        for (size_t k = 0; k < nodes.placed.size(); ++k) {
            auto& p = nodes.placed[k];
            if (p.node != t || synccore::num::total_less(p.start_s, first_start)) continue;
            p.node = fresh;
            nodes.weight[fresh] += p.length_s;
            nodes.weight[t] -= p.length_s;
        }
        for (auto& o : overlaps) {
            o.a = nodes.placed[o.pa].node;
            o.b = nodes.placed[o.pb].node;
        }
    }
}

// The clips whose own clock disagrees with every other clip of their node while two or more of
// those agree (one clip of another device on a camera's card, its clock set alike, which one clip
// never parts): each is left out of its node's measurement, so that it pulls no clock, and is not
// corrected with it. Indices into the placed list.
std::set<size_t> odd_clips(const Nodes& nodes, std::vector<Overlap>& overlaps) {
    std::vector<uint32_t> own(nodes.count());
    std::iota(own.begin(), own.end(), 0u);
    const auto clock_of = clip_clocks(solve_devices(own, overlaps), overlaps);
    auto agree = [&](size_t x, size_t y) {
        const auto [cx, ex] = clock_of.at(x);
        const auto [cy, ey] = clock_of.at(y);
        return same_device(cx, ex, cy, ey);
    };
    std::set<size_t> odd;
    for (const auto& [k, clock] : clock_of) {
        std::vector<size_t> others;
        for (const auto& [j, other] : clock_of)
            if (j != k && nodes.placed[j].node == nodes.placed[k].node) others.push_back(j);
        const bool alone = std::none_of(others.begin(), others.end(), [&](size_t j) { return agree(k, j); });
        const bool rest_agree = std::any_of(others.begin(), others.end(), [&](size_t i) {
            return std::any_of(others.begin(), others.end(), [&](size_t j) { return i != j && agree(i, j); });
        });
        if (alone && rest_agree) odd.insert(k);
    }
    for (auto& o : overlaps)
        if (odd.contains(o.pa) || odd.contains(o.pb)) o.drift.reset();
    return odd;
}

// Whether two nodes measured in one set can be parts of one device.
bool one_clock(const Solved& s, uint32_t x, uint32_t y) {
    return same_device(*s.clock[x], s.error[x], *s.clock[y], s.error[y]);
}

// The nodes joined into devices. A device is one sample clock: a track in several groups (its
// separate shoots), and tracks the caller links (the parts of one camera its clock or its cards
// took apart), are one device where their measured clocks agree, or where only one of them is
// measured; parts whose clocks disagree are devices of their own (a card moved from one camera
// into another). Links between two measured sets are taken at the clock difference most of them
// agree on. `refused` receives the caller's links whose parts' clocks disagree.
std::vector<uint32_t> join_devices(const Nodes& nodes, const std::vector<Overlap>& overlaps,
                                   std::span<const DeviceLink> links, std::vector<DeviceLink>& refused) {
    const uint32_t n = nodes.count();
    std::vector<uint32_t> device(n);
    std::iota(device.begin(), device.end(), 0u);
    // Candidates: (x, y, the caller's link or none), a track's own nodes first.
    struct Candidate {
        uint32_t x, y;
        std::optional<DeviceLink> link;
    };
    std::vector<Candidate> candidates;
    for (uint32_t x = 0; x < n; ++x)
        for (uint32_t y = x + 1; y < n; ++y)
            if (nodes.track[x] == nodes.track[y]) candidates.push_back({x, y, std::nullopt});
    for (const auto& l : links)
        for (uint32_t x = 0; x < n; ++x)
            for (uint32_t y = 0; y < n; ++y)
                if (nodes.track[x] == l.a && nodes.track[y] == l.b) candidates.push_back({x, y, l});
    auto unite = [&](uint32_t x, uint32_t y) {
        const uint32_t from = std::max(device[x], device[y]), to = std::min(device[x], device[y]);
        for (auto& d : device)
            if (d == from) d = to;
    };
    auto refuse = [&](const Candidate& c) {
        if (c.link && std::find(refused.begin(), refused.end(), *c.link) == refused.end()) refused.push_back(*c.link);
    };
    while (!candidates.empty()) {
        const Solved s = solve_devices(device, overlaps);
        // Within one measured set: the parts that agree are joined, the others are refused.
        bool joined = false;
        std::vector<Candidate> left;
        for (const auto& c : candidates) {
            if (device[c.x] == device[c.y]) continue;
            if (!s.clock[c.x] || !s.clock[c.y] || s.tree[c.x] != s.tree[c.y]) {
                left.push_back(c);
            } else if (one_clock(s, c.x, c.y)) {
                unite(c.x, c.y);
                joined = true;
            } else {
                refuse(c);
            }
        }
        candidates = std::move(left);
        if (joined || candidates.empty()) continue;
        // Across two sets: the difference of their clocks that the candidates of most matched
        // duration agree on (each counts the lesser duration of its two nodes); a track's own
        // nodes first, the caller's links once no two sets share a track.
        const bool own_only =
            std::any_of(candidates.begin(), candidates.end(), [](const Candidate& c) { return !c.link; });
        const auto front = std::find_if(candidates.begin(), candidates.end(),
                                        [&](const Candidate& c) { return own_only != c.link.has_value(); });
        const uint32_t tx = s.tree[front->x], ty = s.tree[front->y];
        auto between = [&](const Candidate& c) {
            return own_only != c.link.has_value() && s.tree[c.x] == tx && s.tree[c.y] == ty;
        };
        auto apart = [&](const Candidate& c) { return s.clock[c.x].value_or(0.0) - s.clock[c.y].value_or(0.0); };
        std::optional<double> best;
        double best_weight = -1.0;
        for (const auto& c : candidates) {
            if (!between(c)) continue;
            double w = 0.0;
            for (const auto& d : candidates)
                if (between(d) && std::fabs(apart(d) - apart(c)) <= same_device_ppm)
                    w += std::min(nodes.weight[d.x], nodes.weight[d.y]);
            if (w > best_weight) {
                best = apart(c);
                best_weight = w;
            }
        }
        left.clear();
        for (const auto& c : candidates) {
            if (!between(c))
                left.push_back(c);
            else if (std::fabs(apart(c) - *best) <= same_device_ppm)
                unite(c.x, c.y);
            else
                refuse(c);
        }
        candidates = std::move(left);
    }
    return device;
}

// The reference device of the set whose first node is `first`: the device at the middle of the
// set's clocks weighed by matched duration, or of the devices on its clock the one that recorded
// most. Devices off the common clock on either side do not move it, so two recorders that recorded
// most, far off the clock of the others, do not carry onto their clock every clip too short to be
// resampled (a short clip shown with its own sound is off at its ends by its drift against the
// target).
uint32_t reference_device(const Nodes& nodes, const Clocks& c, const std::vector<uint32_t>& device, uint32_t first,
                          const std::vector<double>& weight) {
    std::vector<uint32_t> devices;  // by clock (total order), then node
    for (uint32_t t = 0; t < nodes.count(); ++t)
        if (c.clock[t] && c.tree[t] == first && device[t] == t) devices.push_back(t);
    std::stable_sort(devices.begin(), devices.end(),
                     [&](uint32_t x, uint32_t y) { return synccore::num::total_less(*c.clock[x], *c.clock[y]); });
    double total = 0.0;
    for (const uint32_t d : devices) total += weight[d];
    uint32_t middle = devices.front();
    for (double below = 0.0; const uint32_t d : devices) {
        middle = d;
        below += weight[d];
        if (below >= total / 2.0) break;
    }
    uint32_t ref = middle;
    for (const uint32_t d : devices)
        if (std::fabs(*c.clock[d] - *c.clock[middle]) < same_clock_ppm && weight[d] > weight[ref]) ref = d;
    return ref;
}

// Per device: the least uncertainty its measured overlaps can give its drift, however clean their
// windows, from how far apart their windows lie: each clip of the device by its overlap whose
// windows lie furthest apart (its overlaps with several partners hear the same stretches), its
// clips pooled as independent measurements.
std::vector<double> timing_floors(const std::vector<uint32_t>& device, const std::vector<Overlap>& overlaps,
                                  uint32_t n) {
    std::map<std::pair<uint32_t, size_t>, double> widest;  // (device, its clip in the placed list) -> span
    for (const auto& o : overlaps) {
        if (!o.drift || device[o.a] == device[o.b]) continue;
        for (const auto& key : {std::pair{device[o.a], o.pa}, std::pair{device[o.b], o.pb}}) {
            double& w = widest[key];
            w = std::max(w, o.drift->span_s);
        }
    }
    std::vector<double> sum(n, 0.0);
    for (const auto& [key, span] : widest) {
        const double e = timing_error_ppm(span);
        sum[key.first] += 1.0 / (e * e);
    }
    std::vector<double> out(n);
    for (uint32_t d = 0; d < n; ++d) out[d] = sum[d] > 0 ? 1.0 / std::sqrt(sum[d]) : max_applied_error_ppm * 2;
    return out;
}

// The clocks of the nodes with their devices joined, each set's target the clock of its
// reference device. In each group, the reference node is the reference device's there, else the
// node on the target clock that recorded most.
Clocks device_clocks(const Nodes& nodes, const std::vector<uint32_t>& device, const std::vector<Overlap>& overlaps) {
    const uint32_t n = nodes.count();
    const Solved s = solve_devices(device, overlaps);
    Clocks c{s.clock, s.tree, std::vector<double>(n, 0.0), std::vector<uint32_t>(n, n)};
    std::vector<double> weight(n, 0.0);  // per device
    for (uint32_t t = 0; t < n; ++t) weight[device[t]] += nodes.weight[t];
    for (uint32_t first = 0; first < n; ++first) {
        if (!c.clock[first] || c.tree[first] != first) continue;
        const uint32_t ref = reference_device(nodes, c, device, first, weight);
        std::map<uint32_t, uint32_t> anchor;  // group -> its reference node
        for (uint32_t t = 0; t < n; ++t) {
            if (!c.clock[t] || c.tree[t] != first) continue;
            c.target[t] = *c.clock[ref];
            if (std::fabs(*c.clock[t] - *c.clock[ref]) >= same_clock_ppm) continue;
            const auto [it, fresh] = anchor.try_emplace(nodes.group[t], t);
            const uint32_t a = it->second;
            const bool a_ref = device[a] == ref, t_ref = device[t] == ref;
            if (!fresh && (t_ref != a_ref ? t_ref : nodes.weight[t] > nodes.weight[a])) it->second = t;
        }
        for (uint32_t t = 0; t < n; ++t)
            if (c.clock[t] && c.tree[t] == first)
                if (const auto it = anchor.find(nodes.group[t]); it != anchor.end()) c.reference[t] = it->second;
        // A drift is applied only where it was measured: a device off the target clock whose
        // windows lie too close together for its figure to be sure of is not measured.
        const auto floor = timing_floors(device, overlaps, n);
        for (uint32_t t = 0; t < n; ++t)
            if (c.clock[t] && c.tree[t] == first && !c.on_target(t) && floor[device[t]] > max_applied_error_ppm) {
                c.clock[t] = std::nullopt;
                c.tree[t] = t;
            }
    }
    return c;
}

// Where self's first sample faces the partner when self runs local_ppm against it (the guess of
// an alignment, seconds of the partner's from its start), and how far the guess can be off.
struct Guess {
    double intercept_s = 0;
    double search_s = 0;
    bool fitted = false;  // the drift fit's windows gave it
};

// The engine lined the two up where their sound matches best as a whole: within the spread the
// drift causes over their overlap, anywhere; where no match of the two placed self, the engine's
// placement of self as a whole (`as_whole`) lines its sound up about its middle, off at the
// overlap by the drift over the seconds between them. The drift fit's windows know where the two
// line up at each point of the overlap: their line at its middle, carried to self's first sample
// at the device's rate, is a guess the alignment's close search holds.
Guess alignment_guess(std::span<const synccore::ClipInput> inputs, const Placed& partner, const Placed& self,
                      double local_ppm, bool as_whole) {
    const double from = std::max(partner.start_s, self.start_s);
    const double to = std::min(partner.start_s + partner.length_s, self.start_s + self.length_s);
    const double mid = (from + to) / 2.0 - partner.start_s;  // in the partner's seconds
    double offset_at_mid = static_cast<double>(self.start_s) - partner.start_s;
    const double apart_s =
        as_whole ? std::fabs((from + to) / 2.0 - (static_cast<double>(self.start_s) + self.length_s / 2.0)) : 0.0;
    double search_s = synccore::drift::guess_search_s + std::fabs(local_ppm) * 1e-6 * ((to - from) / 2.0 + apart_s);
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
    // The engine's own match with the first partner, where it has one: where it placed the clip
    // through a drifting one, its placement is off by that clip's drift.
    double engine_start = self.start_s;
    if (!partners.empty())
        if (const auto m = nodes.matched.find({partners.front()->clip, self.clip}); m != nodes.matched.end())
            engine_start = partners.front()->start_s + m->second;
    const EngineMatch engine{engine_start + duration_s / 2.0 * ppm * 1e-6,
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
        // The guess starts from the engine's own match of the two, not its placement of the clip.
        Placed at = self;
        const auto m = nodes.matched.find({partner->clip, self.clip});
        if (m != nodes.matched.end()) at.start_s = partner->start_s + m->second;
        const Guess guess = alignment_guess(inputs, *partner, at, local_ppm, m == nodes.matched.end());
        // The piece's first sample faces the partner this much after the clip's first.
        const double piece_s = own_from_s / (1.0 + local_ppm * 1e-6);
        const double fit_s = piece_at ? *piece_at - partner->start_s : guess.intercept_s;
        // The fits put the clip on the partner's own clock, which may run a little off the target
        // (within same_clock_ppm); the two agree at the middle of their overlap, not at the clip's
        // first sample, which may lie half an hour before it.
        const double mid_s = (std::max(self.start_s, partner->start_s) +
                              std::min(self.start_s + self.length_s, partner->start_s + partner->length_s)) /
                                 2.0 -
                             self.start_s;
        const double to_target_s = mid_s / (1.0 + local_ppm * 1e-6) - mid_s / (1.0 + ppm * 1e-6);
        const bool fitted_here = piece_at ? partner->clip == piece->partner : guess.fitted;
        if (fitted_here && !from_fit && engine.holds(partner->start_s + fit_s + to_target_s))
            from_fit = partner->start_s + fit_s + to_target_s;
        const auto other = own ? samples(partner->clip) : nullptr;
        if (!other) continue;
        const auto fitted = synccore::drift::align(*other, *own, samples_rate_hz, fit_s + piece_s, local_ppm,
                                                   piece ? synccore::drift::guess_search_s : guess.search_s);
        if (!fitted) continue;
        (k < max_partners ? aligned : beyond)
            .emplace_back(partner->clip,
                          static_cast<float>(partner->start_s + fitted->intercept_s - piece_s + to_target_s));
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
    std::set<size_t> odd;                          // clips in nodes.placed off their node's clock
};

// A series whose reads are kept and given again when asked for the same samples: the fits against
// one b read its grid windows for their levels, the same windows from one fit to the next (b's
// grid is its own), and a sample's value depends on its place alone. For one thread's fits in
// turn; dropped with the last of them.
std::shared_ptr<const synccore::drift::Series> reads_kept(std::shared_ptr<const synccore::drift::Series> series) {
    if (!series) return series;
    using Reads = std::map<std::pair<int64_t, size_t>, std::vector<float>>;
    auto reads = std::make_shared<Reads>();
    return std::make_shared<const synccore::drift::Series>(
        synccore::drift::Series{series->size, [series, reads](int64_t at, size_t n, float* out) {
                                    const auto kept = reads->find({at, n});
                                    if (kept != reads->end()) {
                                        std::copy(kept->second.begin(), kept->second.end(), out);
                                        return true;
                                    }
                                    if (!series->read(at, n, out)) return false;
                                    reads->emplace(std::pair{at, n}, std::vector<float>(out, out + n));
                                    return true;
                                }});
}

// Each overlap measured: those the feature fit can take first, then the shorter ones on the
// audio, from the rate the longer ones give each two nodes where they give one.
void measure_overlaps(std::span<const synccore::ClipInput> inputs, std::span<const DriftClip> clips,
                      const ClipSamples& samples, const Nodes& nodes, std::vector<Overlap>& overlaps,
                      const PartRunner& runner) {
    const auto heard = [&](size_t k) {
        const Placed& p = nodes.placed[k];
        return Heard(inputs[p.clip], p, clips[p.clip].kept);
    };
    std::vector<size_t> longer, shorter;
    for (size_t k = 0; k < overlaps.size(); ++k) (overlaps[k].seconds >= min_overlap_s ? longer : shorter).push_back(k);
    // The fits against one b run in turn on one thread, reading b's windows once.
    std::map<size_t, std::vector<size_t>> by_b;
    for (const size_t k : longer) by_b[overlaps[k].pb].push_back(k);
    std::vector<const std::vector<size_t>*> fits;
    for (const auto& [pb, ks] : by_b) fits.push_back(&ks);
    // The largest first, so that no thread is left with a long run at the end.
    std::stable_sort(fits.begin(), fits.end(), [](const auto* x, const auto* y) { return x->size() > y->size(); });
    runner(fits.size(), [&](size_t i) {
        const Heard hb = heard(overlaps[fits[i]->front()].pb);
        const auto sb = reads_kept(hb.sound(samples));
        for (const size_t k : *fits[i]) {
            Overlap& o = overlaps[k];
            o.drift = measured(samples, heard(o.pa), hb, sb);
        }
    });
    std::vector<uint32_t> own(nodes.count());
    std::iota(own.begin(), own.end(), 0u);
    const Solved first = solve_devices(own, overlaps);
    runner(shorter.size(), [&](size_t i) {
        Overlap& o = overlaps[shorter[i]];
        const bool known = first.clock[o.a] && first.clock[o.b] && first.tree[o.a] == first.tree[o.b];
        const double guess = known ? *first.clock[o.b] - *first.clock[o.a] : 0.0;
        o.drift = measured_on_audio(samples, heard(o.pa), heard(o.pb), guess);
    });
}

// A clip that is not one unbroken take counts for no device's recorded duration: a device of such
// clips alone never becomes the reference the others are measured and placed against.
void leave_out_broken_takes(Nodes& nodes, std::span<const DriftClip> clips) {
    for (const auto& p : nodes.placed)
        if (clips[p.clip].kept) nodes.weight[p.node] -= clips[p.clip].duration_s;
}

// The synced clips whose device's drift is not measured while their group has other devices, and
// those off their device's clock.
void mark_unmeasured(DriftPlan& plan, const DriftClocks& state) {
    const Nodes& nodes = state.nodes;
    for (const auto& p : nodes.placed) {
        if (state.clocks.clock[p.node] || p.clip >= plan.unmeasured.size()) continue;
        const bool others = std::any_of(nodes.placed.begin(), nodes.placed.end(), [&](const Placed& q) {
            return q.node != p.node && nodes.group[q.node] == nodes.group[p.node];
        });
        plan.unmeasured[p.clip] = others;
    }
    for (const size_t k : state.odd) plan.unmeasured[nodes.placed[k].clip] = true;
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
                                const PartRunner& runner, std::span<const DeviceLink> links) {
    const size_t n = std::min({inputs.size(), clips.size(), result.clips.size()});
    DriftPlan plan;
    plan.anchored.assign(n, false);
    plan.unmeasured.assign(n, false);

    auto state = std::make_shared<DriftClocks>();
    state->inputs = inputs;
    state->nodes = placed_nodes(inputs, clips, result, key_order(clips, n));
    leave_out_broken_takes(state->nodes, clips);
    auto overlaps = node_overlaps(state->nodes);
    measure_overlaps(inputs, clips, samples, state->nodes, overlaps, runner);
    state->odd = odd_clips(state->nodes, overlaps);
    part_nodes_by_drift(state->nodes, overlaps);
    const Nodes& nodes = state->nodes;
    const auto device = join_devices(nodes, overlaps, links, plan.refused_links);
    plan.device.assign(n, std::nullopt);
    for (const auto& p : nodes.placed) plan.device[p.clip] = device[p.node];
    state->clocks = device_clocks(nodes, device, overlaps);
    Clocks& c = state->clocks;

    // A node whose group holds nothing on the target clock names the tree's first node's track.
    std::map<uint32_t, synccore::TrackDrift> drifts;
    for (uint32_t t = 0; t < nodes.count(); ++t)
        if (c.clock[t] && !c.on_target(t)) {
            const uint32_t ref = c.reference[t] < nodes.count() ? c.reference[t] : c.tree[t];
            drifts.try_emplace(nodes.track[t], synccore::TrackDrift{nodes.track[t], nodes.track[ref],
                                                                    static_cast<float>(c.relative(t))});
        }
    for (const auto& [track, d] : drifts) plan.drifts.push_back(d);
    for (const auto& p : nodes.placed)
        if (c.clock[p.node] && c.reference[p.node] == p.node && !clips[p.clip].kept) plan.anchored[p.clip] = true;

    for (size_t k = 0; k < nodes.placed.size(); ++k)
        if (const Placed& p = nodes.placed[k]; c.clock[p.node] && !c.on_target(p.node) && !state->odd.contains(k))
            state->placed.push_back(k);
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
                                const PartRunner& runner, std::span<const DeviceLink> links) {
    DriftPlan plan = measure_device_clocks(inputs, clips, result, samples, runner, links);
    runner(plan.corrections.size(), [&](size_t k) { place_on_device_clock(plan, k, samples); });
    runner(plan.kept.size(), [&](size_t k) { place_kept_piece(plan, k, samples); });
    return plan;
}

}  // namespace quillet::jobs
