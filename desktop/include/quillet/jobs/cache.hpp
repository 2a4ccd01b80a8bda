// The analysis cache: one "{key}.qca" file per source file, keyed by a fingerprint of the file's
// content and shared by all projects, holding the features, RMS and peaks of one clip with the
// analysis settings and the source duration (seconds). Sizes are bytes. Errors are display
// texts; a load that fails for any reason is a miss, and a file it rejects is deleted. No lock
// is taken: every store writes a temporary file of its own and renames it into place, so a
// reader sees the old entry or a whole new one.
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

inline constexpr uint64_t header_bytes = 52;               // fixed header before the arrays
inline constexpr uint64_t prune_limit_bytes = 1ull << 30;  // entries kept by prune, in total
inline constexpr int64_t temp_max_age_s = 3600;            // older temporary files are pruned

// "{h1:016x}{h2:016x}-{size}" from the file's size and its content: the whole file up to 2 MiB,
// else 2.25 MiB of it (head, middle and tail). Fails with the I/O error text when the file
// cannot be opened or read, or is not a regular file (never waited on).
std::expected<std::string, std::string> source_fingerprint(const std::filesystem::path& path);
// The entry key of a source file: its fingerprint, then "-" and its modification time in
// nanoseconds since the epoch, so that a large file edited between the sampled chunks (which
// changes its time) never meets its old entry.
std::expected<std::string, std::string> source_key(const std::filesystem::path& path);
// FNV-1a 64 over the little-endian bytes of the features, then rms, then peaks.
uint64_t payload_checksum(const std::vector<float>& features, const std::vector<float>& rms,
                          const std::vector<float>& peaks);
// The entry of key made with params for a clip of clip_duration_s (0: not checked); none on a
// miss (also when what stands at its name is not a regular file: never waited on). A rejected
// entry is deleted; a hit has its modification time refreshed.
std::optional<ClipAnalysis> load(const std::filesystem::path& folder, std::string_view key,
                                 const AnalysisParams& params, double clip_duration_s);
// Writes the entry through a temporary file of its own and renames it into place (creating the
// folder). Fails with the I/O error text; a temporary file left behind is pruned later.
std::expected<void, std::string> store(const std::filesystem::path& folder, std::string_view key,
                                       const AnalysisParams& params, const ClipAnalysis& analysis, double duration_s);
// The name a store writes before its rename: "{key}.qca.tmp{pid}-{n}", n counting the process's
// stores, so two stores of one key never share a file.
std::string temp_name(std::string_view key);
// Deletes temporary files older than temp_max_age_s, then the oldest entries while the entries
// exceed prune_limit_bytes. Reports nothing. The second form takes the current time.
void prune(const std::filesystem::path& folder);
void prune(const std::filesystem::path& folder, std::filesystem::file_time_type now);
// Deletes every entry and temporary file; a missing folder is fine. Fails with the first error.
std::expected<void, std::string> clear(const std::filesystem::path& folder);
// (number of entries, total bytes); (0, 0) when the folder cannot be listed.
std::pair<uint64_t, uint64_t> stats(const std::filesystem::path& folder);
// Whether the name contains ".qca.tmp".
bool is_temp_name(std::string_view file_name);

}  // namespace quillet::cache
