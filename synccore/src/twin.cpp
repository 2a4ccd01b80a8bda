// The twin pass: one last search for a partner of every long clip still unplaced.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "diag.hpp"
#include "run_state.hpp"
#include "synccore/correlate.hpp"

namespace synccore::run {

namespace {

// Fixed tests of the twin pass, tuned for long overlaps.
constexpr MatchTests twin_tests{4.5f, 625.0f, 1.0f, 1.3f};
// Shorter / longer duration below which two clips are not compared.
constexpr float twin_min_length_ratio = 0.5f;
// The overlap at the peak must cover this share of the shorter clip.
constexpr float twin_min_overlap_share = 0.4f;
// A twin offset this far from an earlier, at least as confident measurement is refused.
constexpr float twin_max_disagreement_s = 2.0f;

}  // namespace

std::size_t twin_pass(RunState& run) {
    const auto started = std::chrono::steady_clock::now();
    const auto& clips = run.clips;
    // A clip takes part, as searcher or partner, only if it is usable and lasts at least
    // twin_min_clip_s seconds.
    const auto long_usable = [&](std::size_t k) { return run.usable[k] && run.durations_s[k] >= twin_min_clip_s; };
    std::vector<graph::Edge> twins;
    for (std::size_t ii = 0; ii < clips.size(); ++ii) {
        // Only clips that the current placement left without an offset search. Their partners may
        // already be placed or not.
        if (!long_usable(ii) || run.placement.offsets[ii]) continue;
        const auto i = static_cast<uint32_t>(ii);
        std::optional<uint32_t> best;
        correlate::Match best_m;
        for (std::size_t kk = 0; kk < clips.size(); ++kk) {
            if (kk == ii || !long_usable(kk) || clips[kk].track == clips[i].track) continue;
            const auto k = static_cast<uint32_t>(kk);
            // Phases are compared only when both clips have one, so a clip without a phase can
            // pair with any phase.
            if (clips[i].phase && clips[k].phase && *clips[i].phase != *clips[k].phase) continue;
            const float shorter = std::min(run.durations_s[i], run.durations_s[k]);
            const float longer = std::max(run.durations_s[i], run.durations_s[k]);
            // Example: a 30 s clip against a 100 s clip gives 0.3, which is under 0.5, so the pair
            // is never correlated.
            if (shorter / longer < twin_min_length_ratio) continue;
            // Lags run from half - frames_k to frames_i - half, with at least half the shorter
            // clip overlapping. Example: frames_i = frames_k = 1000 and half = 500 search lags
            // -500 to 500.
            const auto half = static_cast<int64_t>(frames_per_second * (0.5f * shorter));
            const auto frames_i = static_cast<int64_t>(clips[i].features.size());
            const auto frames_k = static_cast<int64_t>(clips[k].features.size());
            const auto m = correlate::best_match_in(clips[i].features, clips[k].features,
                                                    static_cast<uint64_t>(std::max<int64_t>(half, 1)), half - frames_k,
                                                    frames_i - half);
            // The negated >= also refuses a NaN overlap. The overlap is in seconds, like shorter.
            if (!m || !passes(*m, twin_tests) || !(m->overlap_s >= twin_min_overlap_share * shorter)) continue;
            // Earlier matches are keyed lower index first, and their offset is stored in that
            // orientation. It is negated when i is the higher index so it compares with m.
            const auto earlier = run.pair_matches.find(i < k ? ClipPair{i, k} : ClipPair{k, i});
            if (earlier != run.pair_matches.end()) {
                const float o0 = i < k ? earlier->second.offset_s : -earlier->second.offset_s;
                // Refused only when both conditions hold: the offsets differ by more than 2 s, and
                // the earlier match is at least as confident. A more confident twin overrides the
                // earlier offset.
                if (std::fabs(o0 - m->offset_s) > twin_max_disagreement_s &&
                    earlier->second.confidence >= m->confidence)
                    continue;
            }
            // The strict comparison keeps the lowest k among partners of equal confidence.
            if (!best || m->confidence > best_m.confidence) {
                best = k;
                best_m = *m;
            }
        }
        if (!best) continue;
        // The placement does not change inside the loop. If the partner was also unplaced and
        // chose i earlier, the same edge already sits in twins the other way round.
        const bool known = std::any_of(twins.begin(), twins.end(), [&](const graph::Edge& e) {
            return (e.a == i && e.b == *best) || (e.a == *best && e.b == i);
        });
        if (!known) twins.push_back(audio_edge(i, *best, best_m));
    }
    if (diag::vdebug_set()) {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        diag::write_line(fmt::format("TWIN {} edges in {:.1f}s\n", twins.size(), took.count()));
    }
    // With no twins the placement is left untouched.
    if (twins.empty()) return 0;
    // The next placement is every edge the current one honoured plus each twin, each twin recorded
    // as accepted. The function returns how many twins were added.
    auto next = honoured_edges(run.placement);
    for (auto& e : twins) {
        run.record_accepted(e);
        next.push_back(e);
    }
    run.place(std::move(next));
    return twins.size();
}

}  // namespace synccore::run
