#include "quillet/jobs/cache.hpp"

// Placeholder until the cache is built: every lookup misses and nothing is stored.
namespace quillet::cache {

std::expected<std::string, std::string> source_fingerprint(const std::filesystem::path&) {
    return std::unexpected(std::string("analysis cache not built yet"));
}
uint64_t payload_checksum(const std::vector<float>&, const std::vector<float>&, const std::vector<float>&) { return 0; }
std::optional<ClipAnalysis> load(const std::filesystem::path&, std::string_view, const AnalysisParams&, double) {
    return std::nullopt;
}
std::expected<void, std::string> store(const std::filesystem::path&, std::string_view, const AnalysisParams&,
                                       const ClipAnalysis&, double) {
    return {};
}
void prune(const std::filesystem::path&) {}
std::expected<void, std::string> clear(const std::filesystem::path&) { return {}; }
std::pair<uint64_t, uint64_t> stats(const std::filesystem::path&) { return {0, 0}; }
bool is_temp_name(std::string_view name) { return name.find(".qca.tmp") != std::string_view::npos; }

}  // namespace quillet::cache
