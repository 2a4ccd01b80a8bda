#include "quillet/jobs/duplicates.hpp"

#include <cmath>
#include <string_view>

namespace quillet::jobs {

namespace {

// Equal byte length, ASCII letters folded, every other byte unchanged.
bool equal_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto fold = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; };
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

bool is_copy_of(const ClipRow& c, const ClipRow& earlier) {
    if (c.kind != earlier.kind) return false;
    if (c.file_path == earlier.file_path) return false;
    if (!equal_ascii_nocase(c.display_name, earlier.display_name)) return false;
    if (c.file_size && earlier.file_size && *c.file_size != *earlier.file_size) return false;
    return std::fabs(c.duration_s - earlier.duration_s) < 0.05;
}

}  // namespace

std::vector<bool> duplicate_mask(const std::vector<ClipRow>& clips) {
    std::vector<bool> flags(clips.size(), false);
    for (size_t i = 1; i < clips.size(); ++i) {
        for (size_t k = 0; k < i; ++k) {
            if (is_copy_of(clips[i], clips[k])) {
                flags[i] = true;
                break;
            }
        }
    }
    return flags;
}

std::vector<ClipRow> without_duplicates(const std::vector<ClipRow>& clips, const std::vector<bool>& flags) {
    std::vector<ClipRow> kept;
    kept.reserve(clips.size());
    for (size_t i = 0; i < clips.size(); ++i) {
        if (i >= flags.size() || !flags[i]) kept.push_back(clips[i]);
    }
    return kept;
}

}  // namespace quillet::jobs
