/*
 * Decides whether two clips are copies of one file, comparing facts built the same way from stored
 * and new clips.
 */
#include "quillet/database/copies.hpp"

#include "db_ops.hpp"
#include "quillet/path_text.hpp"

#include <synccore/numeric.hpp>

#include <cmath>

namespace quillet::db {

double stored_duration(double duration_s) {
    return synccore::num::fmax(duration_s, 0.001);
}

CopyFacts copy_facts(const ClipRow& clip) {
    return {clip.kind, clip.file_path, clip.display_name, clip.file_size, stored_duration(clip.duration_s)};
}

CopyFacts copy_facts(const NewClip& clip) {
    // A new clip without a size takes the file's size on disk now.
    return {clip.kind, path_text(clip.path), path_text(file_name_of(clip.path).value_or("")),
            clip.file_size ? clip.file_size : detail::file_size_now(clip.path), stored_duration(clip.duration_s)};
}

bool is_copy(const CopyFacts& a, const CopyFacts& b) {
    if (a.kind != b.kind || a.path == b.path) return false;
    if (!equals_ascii_nocase(a.display_name, b.display_name)) return false;
    // Sizes rule a match out only when both are known.
    if (a.size_bytes && b.size_bytes && *a.size_bytes != *b.size_bytes) return false;
    return std::fabs(a.duration_s - b.duration_s) < 0.05;
}

}  // namespace quillet::db
