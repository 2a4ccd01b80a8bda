#include "quillet/commands/import.hpp"

// Placeholder until the import is built.
namespace quillet {

std::expected<AddOutcome, std::string> add_media_blocking(AppState&, std::string_view, const std::vector<std::string>&,
                                                          bool, const std::optional<std::string>&,
                                                          const std::optional<std::string>&, bool) {
    return std::unexpected(std::string("import not built yet"));
}

std::expected<ProjectView, std::string> media_add(const std::shared_ptr<AppState>&, const std::shared_ptr<EventSink>&,
                                                  jobs::JobThreads&, std::string_view, const std::vector<std::string>&,
                                                  bool, const std::optional<std::string>&,
                                                  const std::optional<std::string>&, bool) {
    return std::unexpected(std::string("import not built yet"));
}

uint64_t count_proxies(const std::vector<std::string>&) { return 0; }

}  // namespace quillet
