/*
 * Flags each clip that is a copy of an earlier one and keeps only the unflagged clips, in their
 * original order; duplicate_mask produces the flags and without_duplicates filters by them.
 */
#include "quillet/jobs/duplicates.hpp"

#include "quillet/database/copies.hpp"

#include <algorithm>

namespace quillet::jobs {

std::vector<bool> duplicate_mask(const std::vector<ClipRow>& clips) {
    std::vector<db::CopyFacts> facts;
    facts.reserve(clips.size());
    // Each clip's facts are computed once, rather than again for every pairwise comparison.
    for (const ClipRow& clip : clips) facts.push_back(db::copy_facts(clip));
    // Clip 0 stays false, so the first of any group of copies is always kept: for A, B, A' the
    // flags are false, false, true.
    std::vector<bool> flags(clips.size(), false);
    // Every earlier clip counts, flagged or not.
    for (size_t i = 1; i < clips.size(); ++i)
        flags[i] = std::any_of(facts.begin(), facts.begin() + static_cast<std::ptrdiff_t>(i),
                               [&](const db::CopyFacts& earlier) { return db::is_copy(earlier, facts[i]); });
    return flags;
}

std::vector<ClipRow> without_duplicates(const std::vector<ClipRow>& clips, const std::vector<bool>& flags) {
    std::vector<ClipRow> kept;
    kept.reserve(clips.size());
    for (size_t i = 0; i < clips.size(); ++i) {
        // A clip beyond the end of flags is kept, so an empty mask keeps every clip.
        if (i >= flags.size() || !flags[i]) kept.push_back(clips[i]);
    }
    return kept;
}

}  // namespace quillet::jobs
