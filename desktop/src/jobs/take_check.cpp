#include "quillet/jobs/take_check.hpp"

#include <synccore/numeric.hpp>

#include <algorithm>
#include <cmath>
#include <optional>

namespace quillet::jobs {

namespace {

constexpr float min_check_overlap_s = 60.0f;  // the drift fit a check starts from needs this much
constexpr size_t max_check_partners = 3;      // the longest overlaps a clip is checked against
// A check sees a jump of another within this of it, by as much within same_jump_s.
constexpr float jump_reach_s = 30.0f;
constexpr float same_jump_s = 0.05f;

struct SyncedSpan {
    size_t clip;
    float start_s, length_s;
};

float overlap_s(const SyncedSpan& a, const SyncedSpan& b) {
    return std::min(a.start_s + a.length_s, b.start_s + b.length_s) - std::max(a.start_s, b.start_s);
}

// The clips k is checked against: synced clips of other tracks in its group, longest overlap
// first (ties: clip order), at least min_check_overlap_s each.
std::vector<SyncedSpan> partners_of(const std::vector<SyncedSpan>& synced, const SyncedSpan& k,
                                    std::span<const synccore::ClipInput> inputs, const synccore::SyncResult& result) {
    std::vector<SyncedSpan> out;
    for (const auto& s : synced)
        if (inputs[s.clip].track != inputs[k.clip].track && result.clips[s.clip].group == result.clips[k.clip].group &&
            overlap_s(s, k) >= min_check_overlap_s)
            out.push_back(s);
    std::stable_sort(out.begin(), out.end(), [&](const SyncedSpan& x, const SyncedSpan& y) {
        return synccore::num::total_less(overlap_s(y, k), overlap_s(x, k));
    });
    if (out.size() > max_check_partners) out.resize(max_check_partners);
    return out;
}

// Whether the other checks that face the take on both sides of a jump mostly see it too: a
// partner placed by another piece of its own sound (where a step of its own put it) can make the
// take seem to jump against it alone.
bool confirmed(const synccore::takes::Jump& jump,
               const std::vector<std::pair<size_t, synccore::takes::Check>>& checks) {
    size_t seen = 0, not_seen = 0;
    for (const auto& [partner, c] : checks) {
        if (!(c.from_s + jump_reach_s <= jump.at_s && jump.at_s + jump_reach_s <= c.to_s)) continue;
        const bool sees = std::any_of(c.jumps.begin(), c.jumps.end(), [&](const synccore::takes::Jump& j) {
            return std::fabs(j.at_s - jump.at_s) <= jump_reach_s && std::fabs(j.jump_s - jump.jump_s) <= same_jump_s;
        });
        (sees ? seen : not_seen) += 1;
    }
    return seen > not_seen;
}

}  // namespace

std::vector<BrokenTake> broken_takes(std::span<const synccore::ClipInput> inputs, const synccore::SyncResult& result,
                                     const PartRunner& runner) {
    const size_t n = std::min(inputs.size(), result.clips.size());
    std::vector<SyncedSpan> synced;
    for (size_t i = 0; i < n; ++i)
        if (const auto& r = result.clips[i]; r.status == synccore::ClipStatus::Synced && r.offset_s && r.group)
            synced.push_back(
                {i, *r.offset_s, static_cast<float>(inputs[i].features.size()) / synccore::frames_per_second});
    std::vector<std::optional<BrokenTake>> found(synced.size());
    runner(synced.size(), [&](size_t k) {
        const SyncedSpan& self = synced[k];
        const auto& take = inputs[self.clip];
        std::vector<std::pair<size_t, synccore::takes::Check>> checks;  // (partner, its check)
        for (const SyncedSpan& p : partners_of(synced, self, inputs, result)) {
            const auto& partner = inputs[p.clip];
            if (auto c = synccore::takes::check(take.features, take.rms, partner.features, partner.rms,
                                                self.start_s - p.start_s))
                checks.emplace_back(p.clip, std::move(*c));
        }
        for (const auto& [partner, c] : checks) {
            BrokenTake b{self.clip, {}, synccore::takes::longest(c), partner, c.ppm};
            for (const auto& j : c.jumps)
                if (j.jump_s >= synccore::takes::min_jump_s && confirmed(j, checks)) b.jumps.push_back(j);
            if (b.jumps.empty()) continue;
            found[k] = std::move(b);
            break;
        }
    });
    std::vector<BrokenTake> out;
    for (auto& f : found)
        if (f) out.push_back(std::move(*f));
    return out;
}

KeptPiece kept_piece(const BrokenTake& b) {
    double steps = 0;
    for (const auto& j : b.jumps) steps += std::fabs(static_cast<double>(j.jump_s));
    return KeptPiece{b.kept.from_s, b.kept.to_s, b.partner, b.kept.intercept_s, steps};
}

}  // namespace quillet::jobs
