// Copies of one recording within a project (a card and its backup in another folder): a clip is
// a copy of an earlier clip of the list by the database's copy test (database/copies.hpp). The
// sync and export jobs leave copies out; the view counts them.
#pragma once

#include "quillet/database/rows.hpp"

#include <vector>

namespace quillet::jobs {

// One flag per clip, in list order; true marks a copy of an earlier clip.
std::vector<bool> duplicate_mask(const std::vector<ClipRow>& clips);

// The clips whose flag is false, in their order.
std::vector<ClipRow> without_duplicates(const std::vector<ClipRow>& clips, const std::vector<bool>& flags);

}  // namespace quillet::jobs
