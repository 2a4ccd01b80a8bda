// The analysis cache: one "{key}.qca" file per source file, keyed by a fingerprint of the file's
// content and shared by all projects, holding the features, RMS and peaks of one clip with the
// analysis settings and the source duration (seconds). Errors are display texts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet {

// The fixed analysis settings, written into and checked against every cache file.
struct AnalysisParams {
    uint32_t sample_rate = 8000;  // Hz
    float feature_rate = 62.5f;   // envelope frames per second
    uint32_t peaks_per_sec = 50;  // (min, max) pairs per second
};

// The analysis of one source file.
struct ClipAnalysis {
    std::vector<float> features;  // 62.5 per second
    std::vector<float> rms;       // same length as features
    std::vector<float> peaks;     // (min, max) pairs flattened, 50 pairs per second
};

}  // namespace quillet

namespace quillet::cache {

std::expected<std::string, std::string> source_fingerprint(const std::filesystem::path& path);
uint64_t payload_checksum(const std::vector<float>& features, const std::vector<float>& rms,
                          const std::vector<float>& peaks);
std::optional<ClipAnalysis> load(const std::filesystem::path& folder, std::string_view key,
                                 const AnalysisParams& params, double clip_duration_s);
std::expected<void, std::string> store(const std::filesystem::path& folder, std::string_view key,
                                       const AnalysisParams& params, const ClipAnalysis& analysis,
                                       double duration_s);
void prune(const std::filesystem::path& folder);
std::expected<void, std::string> clear(const std::filesystem::path& folder);
// (number of entries, total bytes)
std::pair<uint64_t, uint64_t> stats(const std::filesystem::path& folder);
bool is_temp_name(std::string_view file_name);

}  // namespace quillet::cache
