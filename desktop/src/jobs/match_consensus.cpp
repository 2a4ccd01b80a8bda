#include "quillet/jobs/match_consensus.hpp"

#include <synccore/numeric.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>

namespace quillet::jobs {

namespace {

// Beyond this, a place is not the spread of a drift over a clip matched as a whole (half an
// hour at 1,100 ppm): before the drifts are known only such moves are made.
constexpr double beyond_drift_s = 2.5;
// A clip placed by matches moves to where most of them put it when that is this far off.
constexpr double min_final_move_s = 0.003;

// Rounds of moving clips at most: a clip moved can change where its partners' majority lies.
constexpr int max_consensus_rounds = 4;

struct Partner {
    size_t clip;
    double offset_s;  // the match's own: start of the partner minus start of the clip
    float confidence;
    size_t pair;  // in result.pairs
};

// Where one partner puts a clip.
struct Vote {
    size_t partner;
    double at_s;
    uint32_t group;
    float confidence;
};

class Consensus {
  public:
    Consensus(std::span<const synccore::ClipInput> inputs, synccore::SyncResult& result,
              std::span<const BrokenTake> broken, const ConsensusRules& rules)
        : inputs_(inputs),
          result_(result),
          rules_(rules),
          n_(std::min(inputs.size(), result.clips.size())),
          broken_(n_, nullptr),
          partners_(n_),
          moved_(n_, false) {
        for (const auto& b : broken)
            if (b.clip < n_) broken_[b.clip] = &b;
        std::map<std::string_view, size_t> index;
        for (size_t i = 0; i < n_; ++i) index.try_emplace(inputs_[i].id, i);
        for (size_t k = 0; k < result_.pairs.size(); ++k) {
            const auto& p = result_.pairs[k];
            const auto a = index.find(p.a_id), b = index.find(p.b_id);
            if (!p.passed || a == index.end() || b == index.end() || a->second == b->second) continue;
            partners_[a->second].push_back({b->second, p.offset_s, p.confidence, k});
            partners_[b->second].push_back({a->second, -static_cast<double>(p.offset_s), p.confidence, k});
        }
    }

    ConsensusOutcome run() {
        std::vector<size_t> order(n_);
        for (size_t i = 0; i < n_; ++i) order[i] = i;
        // Clips of many partners first: their majority is the surest.
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t x, size_t y) { return partners_[x].size() > partners_[y].size(); });
        for (int round = 0; round < max_consensus_rounds; ++round) {
            bool any = false;
            for (const size_t i : order) any = settle(i) || any;
            if (!any) break;
        }
        judge_matches();
        ConsensusOutcome out;
        out.split.assign(n_, false);
        for (size_t i = 0; i < n_; ++i) {
            if (moved_[i]) out.moved.push_back(i);
            out.split[i] = split(i);
        }
        return out;
    }

  private:
    bool placed(size_t i) const {
        const auto& r = result_.clips[i];
        return r.status == synccore::ClipStatus::Synced && r.offset_s && r.group;
    }
    bool fixed(size_t i) const { return broken_[i] != nullptr || (i < rules_.fixed.size() && rules_.fixed[i]); }
    double length_s(size_t i) const {
        return static_cast<double>(inputs_[i].features.size()) / synccore::frames_per_second;
    }
    // How far a placed clip must lie from where most of its partners put it to move.
    double min_move_s(size_t i) const {
        const bool fine = rules_.fine.empty() || (i < rules_.fine.size() && rules_.fine[i]);
        const bool beside_broken = std::any_of(partners_[i].begin(), partners_[i].end(),
                                               [&](const Partner& p) { return broken_[p.clip] != nullptr; });
        return fine && beside_broken ? rules_.min_move_s : std::max(rules_.min_move_s, consensus_agree_s);
    }
    double per_s(size_t i) const { return i < rules_.per_s.size() ? rules_.per_s[i] : 1.0; }

    // How far the sound at second u of clip i's file lies past where its placing piece puts it:
    // the jumps between that piece and u (none for an unbroken take).
    double jumped_s(size_t i, double u) const {
        const BrokenTake* b = broken_[i];
        if (b == nullptr) return 0.0;
        double s = 0.0;
        for (const auto& j : b->jumps) {
            if (j.at_s <= u) s += j.jump_s;
            if (j.at_s <= b->kept.from_s) s -= j.jump_s;
        }
        return s;
    }

    // Where clip j's file second u lies on the timeline.
    double timeline_at(size_t j, double u) const {
        return static_cast<double>(*result_.clips[j].offset_s) + u * per_s(j) + jumped_s(j, u);
    }

    // Where partner p puts clip i's first sample: their sounds meet as the match says at the
    // middle of their overlap.
    std::optional<double> expected(size_t i, const Partner& p) const {
        const double lo = std::max(0.0, p.offset_s), hi = std::min(length_s(i), p.offset_s + length_s(p.clip));
        if (!(hi > lo)) return std::nullopt;
        const double mid = (lo + hi) / 2.0;
        return timeline_at(p.clip, mid - p.offset_s) - mid * per_s(i) - jumped_s(i, mid);
    }

    std::vector<Vote> votes(size_t i) const {
        std::vector<Vote> out;
        for (const auto& p : partners_[i]) {
            if (!placed(p.clip)) continue;
            if (placed(i) && result_.clips[p.clip].group != result_.clips[i].group) continue;
            if (const auto x = expected(i, p)) out.push_back({p.clip, *x, *result_.clips[p.clip].group, p.confidence});
        }
        // A clip the placement left without its sound joins the group most of its partners are in.
        if (!placed(i) && !out.empty()) {
            std::map<uint32_t, size_t> count;
            for (const auto& v : out) ++count[v.group];
            const auto most = std::max_element(count.begin(), count.end(),
                                               [](const auto& x, const auto& y) { return x.second < y.second; });
            std::erase_if(out, [&](const Vote& v) { return v.group != most->first; });
        }
        return out;
    }

    static size_t agreeing(const std::vector<Vote>& votes, double at_s) {
        return static_cast<size_t>(std::count_if(
            votes.begin(), votes.end(), [&](const Vote& v) { return std::fabs(v.at_s - at_s) <= consensus_agree_s; }));
    }

    // The place most votes agree on (ties: the more confident), with those votes.
    static std::vector<Vote> majority(const std::vector<Vote>& votes) {
        std::vector<Vote> best;
        float best_confidence = 0.0f;
        for (const auto& v : votes) {
            std::vector<Vote> members;
            float confidence = 0.0f;
            for (const auto& w : votes)
                if (std::fabs(w.at_s - v.at_s) <= consensus_agree_s) {
                    members.push_back(w);
                    confidence += w.confidence;
                }
            if (members.size() > best.size() || (members.size() == best.size() && confidence > best_confidence)) {
                best = std::move(members);
                best_confidence = confidence;
            }
        }
        return best;
    }

    static double median_at(std::vector<Vote> members) {
        std::sort(members.begin(), members.end(),
                  [](const Vote& x, const Vote& y) { return synccore::num::total_less(x.at_s, y.at_s); });
        const size_t k = members.size();
        return k % 2 ? members[k / 2].at_s : (members[k / 2 - 1].at_s + members[k / 2].at_s) / 2.0;
    }

    // Moves clip i where most of its partners put it, when the rules allow; whether it moved.
    bool settle(size_t i) {
        if (fixed(i)) return false;
        const auto vs = votes(i);
        const auto members = majority(vs);
        // One partner decides alone only where it is a broken take placing the clip piecewise.
        const bool alone = vs.size() == 1 && broken_[vs.front().partner] != nullptr && placed(i);
        if (!(members.size() >= 2 || alone) || !(2 * members.size() > vs.size())) return false;
        const double at = median_at(members);
        auto& r = result_.clips[i];
        if (placed(i) && !(std::fabs(at - static_cast<double>(*r.offset_s)) > min_move_s(i))) return false;
        float confidence = 0.0f;
        for (const auto& m : members) confidence = std::max(confidence, m.confidence);
        r.offset_s = static_cast<float>(at);
        r.group = members.front().group;
        r.status = synccore::ClipStatus::Synced;
        r.confidence = confidence;
        moved_[i] = true;
        return true;
    }

    bool split(size_t i) const {
        if (!placed(i)) return false;
        const auto vs = votes(i);
        return vs.size() >= 2 && !(2 * agreeing(vs, static_cast<double>(*result_.clips[i].offset_s)) > vs.size());
    }

    // Each match between placed clips of one group holds where it agrees with their places.
    void judge_matches() {
        for (size_t i = 0; i < n_; ++i) {
            if (!placed(i)) continue;
            for (const auto& p : partners_[i]) {
                if (p.clip < i || !placed(p.clip) || result_.clips[p.clip].group != result_.clips[i].group) continue;
                if (rules_.cut_moved_only && !moved_[i] && !moved_[p.clip]) continue;
                const auto x = expected(i, p);
                if (x) result_.pairs[p.pair].accepted = std::fabs(*x - *result_.clips[i].offset_s) <= consensus_agree_s;
            }
        }
    }

    std::span<const synccore::ClipInput> inputs_;
    synccore::SyncResult& result_;
    const ConsensusRules& rules_;
    size_t n_;
    std::vector<const BrokenTake*> broken_;
    std::vector<std::vector<Partner>> partners_;
    std::vector<bool> moved_;
};

}  // namespace

ConsensusOutcome place_by_consensus(std::span<const synccore::ClipInput> inputs, synccore::SyncResult& result,
                                    std::span<const BrokenTake> broken, const ConsensusRules& rules) {
    return Consensus(inputs, result, broken, rules).run();
}

ConsensusOutcome agree_on_engine_places(std::span<const synccore::ClipInput> inputs, synccore::SyncResult& result,
                                        std::span<const BrokenTake> broken) {
    place_broken_takes(broken, result);
    ConsensusRules rules;
    rules.min_move_s = beyond_drift_s;
    return place_by_consensus(inputs, result, broken, rules);
}

ConsensusOutcome agree_on_final_places(std::span<const synccore::ClipInput> inputs, synccore::SyncResult& result,
                                       std::span<const BrokenTake> broken, const DriftPlan& plan,
                                       std::span<const db::ClipDrift> drifts,
                                       std::span<const std::optional<float>> engine) {
    const size_t n = result.clips.size();
    ConsensusRules rules;
    rules.fine.assign(n, false);
    for (size_t i = 0; i < n && i < engine.size(); ++i) rules.fine[i] = engine[i] == result.clips[i].offset_s;
    rules.min_move_s = min_final_move_s;
    rules.cut_moved_only = false;
    rules.fixed.assign(n, false);
    rules.per_s.assign(n, 1.0);
    for (size_t i = 0; i < n && i < plan.anchored.size(); ++i) rules.fixed[i] = plan.anchored[i];
    // Without a plan (drift correction off) the longest clip of each group holds it.
    if (std::none_of(rules.fixed.begin(), rules.fixed.end(), [](bool f) { return f; })) {
        std::map<uint32_t, size_t> longest;  // group -> its longest synced clip that is one take
        for (size_t i = 0; i < n && i < inputs.size(); ++i) {
            const auto& r = result.clips[i];
            const bool is_broken =
                std::any_of(broken.begin(), broken.end(), [&](const BrokenTake& b) { return b.clip == i; });
            if (r.status != synccore::ClipStatus::Synced || !r.group || is_broken) continue;
            const auto [it, fresh] = longest.try_emplace(*r.group, i);
            if (!fresh && inputs[i].features.size() > inputs[it->second].features.size()) it->second = i;
        }
        for (const auto& [group, i] : longest) rules.fixed[i] = true;
    }
    for (const auto* fixes : {&plan.corrections, &plan.kept})
        for (const auto& f : *fixes)
            if (f.clip < n && f.placed_by == DriftPlacedBy::alignment) rules.fixed[f.clip] = true;
    // A corrected clip's sound runs on the common clock from its first sample.
    for (size_t k = 0; k < plan.corrections.size() && k < drifts.size(); ++k)
        if (const auto& f = plan.corrections[k]; f.clip < n && drifts[k].audio_path)
            rules.per_s[f.clip] = 1.0 / (1.0 + static_cast<double>(f.ppm) * 1e-6);
    return place_by_consensus(inputs, result, broken, rules);
}

void place_broken_takes(std::span<const BrokenTake> broken, synccore::SyncResult& result) {
    for (const auto& b : broken) {
        if (b.clip >= result.clips.size() || b.partner >= result.clips.size()) continue;
        const auto& partner = result.clips[b.partner];
        auto& take = result.clips[b.clip];
        if (!partner.offset_s || !take.offset_s || partner.group != take.group) continue;
        take.offset_s = static_cast<float>(static_cast<double>(*partner.offset_s) + b.kept.intercept_s);
    }
}

}  // namespace quillet::jobs
