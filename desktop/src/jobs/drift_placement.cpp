#include "quillet/jobs/drift_placement.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <synccore/graph.hpp>
#include <synccore/numeric.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>

namespace quillet::jobs {

namespace {

// The clips the plan places: the drifting ones, then those that are not one unbroken take.
std::vector<DriftCorrection> plan_placed(const DriftPlan& plan) {
    std::vector<DriftCorrection> placed = plan.corrections;
    placed.insert(placed.end(), plan.kept.begin(), plan.kept.end());
    return placed;
}

// The walk over the accepted matches, from each anchored clip outwards.
class ChainWalk {
  public:
    ChainWalk(std::span<const synccore::ClipInput> inputs, const synccore::SyncResult& result,
              const std::vector<bool>& anchored, std::span<const DriftCorrection> placed,
              const std::vector<bool>& broken)
        : inputs_(inputs),
          result_(result),
          anchored_(anchored),
          broken_(broken),
          n_(std::min({inputs.size(), result.clips.size(), anchored.size()})),
          fix_(n_, nullptr),
          moved_(n_) {
        for (const auto& c : placed)
            if (synced(c.clip)) fix_[c.clip] = &c;
        link_accepted_matches();
    }

    std::vector<std::pair<size_t, float>> walk() {
        for (const size_t r : roots()) {
            if (moved_[r]) continue;
            moved_[r] = Moved{engine_at(r), 1.0};
            while (grow()) {
            }
        }
        return moves();
    }

  private:
    // Where a reached clip's sound at engine time t now sits: start + (t - engine start) / factor.
    struct Moved {
        double start = 0, factor = 1;
    };
    struct Link {
        size_t a, b;
        float confidence;
        float offset_s;  // the match's own: start of b minus start of a
    };

    bool synced(size_t i) const {
        return i < n_ && result_.clips[i].status == synccore::ClipStatus::Synced && result_.clips[i].offset_s;
    }
    double engine_at(size_t i) const { return static_cast<double>(*result_.clips[i].offset_s); }
    double length(size_t i) const {
        return static_cast<double>(inputs_[i].features.size()) / synccore::frames_per_second;
    }
    double shift_at(size_t i, double t) const { return moved_[i]->start + (t - engine_at(i)) / moved_[i]->factor - t; }

    // The accepted matches between synced clips that the engine's placement follows, strongest
    // first (ties: list order). A match the tests accepted but the placement left (a partial
    // repeat, cut as a conflict) says nothing of where either clip's sound lies.
    void link_accepted_matches() {
        std::map<std::string_view, size_t> index;
        for (size_t i = 0; i < n_; ++i) index.try_emplace(inputs_[i].id, i);
        for (const auto& p : result_.pairs) {
            if (!p.accepted) continue;
            const auto a = index.find(p.a_id), b = index.find(p.b_id);
            if (a == index.end() || b == index.end() || !synced(a->second) || !synced(b->second)) continue;
            const double placed = engine_at(b->second) - engine_at(a->second);
            if (!(std::fabs(placed - static_cast<double>(p.offset_s)) <= synccore::graph::honour_tolerance_s)) continue;
            links_.push_back({a->second, b->second, p.confidence, p.offset_s});
        }
        std::stable_sort(links_.begin(), links_.end(), [](const Link& x, const Link& y) {
            return synccore::num::total_less(y.confidence, x.confidence);
        });
    }

    // The anchored synced clips, longest first: each starts the walk of its set of matched clips.
    std::vector<size_t> roots() const {
        std::vector<size_t> out;
        for (size_t i = 0; i < n_; ++i)
            if (synced(i) && anchored_[i]) out.push_back(i);
        std::stable_sort(out.begin(), out.end(), [&](size_t x, size_t y) { return length(x) > length(y); });
        return out;
    }

    // The offset a corrected clip's fit against `other` gives, when it has one.
    std::optional<double> fitted(size_t corrected, size_t other) const {
        if (fix_[corrected] == nullptr) return std::nullopt;
        for (const auto& [p, offset_s] : fix_[corrected]->partners)
            if (p == other) return offset_s;
        return std::nullopt;
    }

    // Whether a clip that is not one unbroken take places `to`: its longest piece was aligned on its
    // sound and `to` (no drifting clip) among the partners it was aligned with.
    bool reaches_from_piece(size_t from, size_t to) const {
        return fix_[from] != nullptr && fix_[from]->placed_by == DriftPlacedBy::alignment && fix_[to] == nullptr &&
               fitted(from, to).has_value();
    }

    // The partners whose fits place a corrected clip.
    std::span<const std::pair<size_t, float>> followed(const DriftCorrection& c) const {
        return std::span(c.partners).first(std::min(c.followed, c.partners.size()));
    }

    // A corrected clip waits for one of its partners while anything else can still be reached.
    bool waits(size_t to) const {
        if (fix_[to] == nullptr || followed(*fix_[to]).empty()) return false;
        const auto ps = followed(*fix_[to]);
        return std::none_of(ps.begin(), ps.end(), [&](const auto& p) { return moved_[p.first].has_value(); });
    }

    // Reaches one more clip through the strongest link from a reached one, if any.
    bool grow() {
        for (const bool patient : {true, false})
            for (const auto& l : links_) {
                if (moved_[l.a].has_value() == moved_[l.b].has_value()) continue;
                const size_t from = moved_[l.a] ? l.a : l.b, to = moved_[l.a] ? l.b : l.a;
                // A clip whose sound jumps places only the clips its longest piece was aligned with:
                // their sound met that piece's, where no jump lies between.
                if (from < broken_.size() && broken_[from] && !reaches_from_piece(from, to)) continue;
                if (patient && waits(to)) continue;
                reach(from, to, static_cast<double>(l.a == from ? l.offset_s : -l.offset_s));
                return true;
            }
        return false;
    }

    // `matched`: the match's own offset of the two, start of `to` minus start of `from`. Where
    // the engine placed `to` through another clip, its placement against `from` is off by that
    // clip's drift there; the match is not.
    void reach(size_t from, size_t to, double matched) {
        const double mid = (std::max(engine_at(from), engine_at(to)) +
                            std::min(engine_at(from) + length(from), engine_at(to) + length(to))) /
                           2.0;
        const double shift = shift_at(from, mid) - (engine_at(to) - engine_at(from) - matched);
        const DriftCorrection* c = fix_[to];
        if (c == nullptr) {
            // A partner of a corrected clip sits where their fit puts it.
            const auto f = fitted(from, to);
            moved_[to] = Moved{f ? engine_at(to) + (moved_[from]->start - *f) : engine_at(to) + shift, 1.0};
            return;
        }
        const double factor = 1.0 + static_cast<double>(c->ppm) * 1e-6;
        for (const auto& [p, offset_s] : followed(*c))
            if (moved_[p]) {
                moved_[to] = Moved{offset_s + shift_at(p, engine_at(p)), factor};
                return;
            }
        // Its sound at the middle of the overlap where the clip it was reached from has it.
        moved_[to] = Moved{mid + shift - (mid - engine_at(to)) / factor, factor};
    }

    std::vector<std::pair<size_t, float>> moves() const {
        std::vector<std::pair<size_t, float>> out;
        for (size_t i = 0; i < n_; ++i) {
            if (!moved_[i]) continue;
            const auto at = static_cast<float>(moved_[i]->start);
            if (fix_[i] != nullptr || at != *result_.clips[i].offset_s) out.emplace_back(i, at);
        }
        return out;
    }

    std::span<const synccore::ClipInput> inputs_;
    const synccore::SyncResult& result_;
    const std::vector<bool>& anchored_;
    const std::vector<bool>& broken_;
    size_t n_;
    std::vector<const DriftCorrection*> fix_;
    std::vector<Link> links_;
    std::vector<std::optional<Moved>> moved_;
};

}  // namespace

std::vector<std::pair<size_t, float>> placed_through(std::span<const synccore::ClipInput> inputs,
                                                     const synccore::SyncResult& result,
                                                     const std::vector<bool>& anchored,
                                                     std::span<const DriftCorrection> placed,
                                                     const std::vector<bool>& broken) {
    return ChainWalk(inputs, result, anchored, placed, broken).walk();
}

double middle_placement(double first_sample_s, double duration_s, double ppm) {
    return first_sample_s + duration_s / 2.0 * (1.0 / (1.0 + ppm * 1e-6) - 1.0);
}

void place_drifting_clips(synccore::SyncResult& result, const DriftPlan& plan,
                          const std::vector<synccore::ClipInput>& inputs, const std::vector<db::ClipDrift>& drifts,
                          const std::vector<ClipRow>& clips, const std::vector<bool>& broken) {
    // The clips that are not one unbroken take are placed by their piece as the drifting ones are.
    const auto placed = plan_placed(plan);
    const auto moved = placed_through(inputs, result, plan.anchored, placed, broken);
    for (const auto& fix : placed) result.clips[fix.clip].offset_s = fix.offset_s;
    for (const auto& [k, offset_s] : moved) result.clips[k].offset_s = offset_s;
    for (size_t i = 0; i < plan.corrections.size(); ++i) {
        const auto& fix = plan.corrections[i];
        auto& offset = result.clips[fix.clip].offset_s;
        if (!drifts[i].audio_path && offset)
            offset = static_cast<float>(middle_placement(*offset, clips[fix.clip].duration_s, fix.ppm));
    }
}

std::vector<DriftPlacementNote> placement_notes(const DriftPlan& plan, const std::vector<std::optional<float>>& engine,
                                                const synccore::SyncResult& result,
                                                const std::vector<synccore::ClipInput>& inputs) {
    std::vector<DriftPlacementNote> notes;
    for (const auto& fix : plan_placed(plan)) {
        const auto& placed = result.clips[fix.clip].offset_s;
        if (!engine[fix.clip] || !placed) continue;
        DriftPlacementNote note{inputs[fix.clip].id,
                                *engine[fix.clip],
                                *placed,
                                fix.ppm,
                                std::nullopt,
                                fix.placed_by == DriftPlacedBy::drift_fit};
        if (fix.followed > 0) note.aligned_with = inputs[fix.partners.front().first].id;
        std::string fits;
        for (const auto& [k, at] : fix.partners) fits += fmt::format(" {}@{:.4f}", inputs[k].id, at);
        if (note.aligned_with)
            spdlog::info("drift: clip {} at {:+.2f} ppm placed at {:.4f} s (engine {:.4f} s), aligned:{}", note.clip_id,
                         note.ppm, note.placed_s, note.engine_s, fits);
        else
            spdlog::warn(
                "drift: clip {} at {:+.2f} ppm: no alignment found; placed at {:.4f} s from the {} (engine {:.4f} s)",
                note.clip_id, note.ppm, note.placed_s, note.from_drift_fit ? "drift fit" : "engine's match",
                note.engine_s);
        notes.push_back(std::move(note));
    }
    return notes;
}

}  // namespace quillet::jobs
