// Adding media to a project: device split, proxy and copy skipping, probing, tracks and clips,
// warnings; and the proxy count the page asks for before an import.
#pragma once

#include "quillet/commands/view.hpp"
#include "quillet/events.hpp"
#include "quillet/jobs/job.hpp"
#include "quillet/state/state.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

struct AddOutcome {
    std::vector<Warning> warnings;
    uint64_t added = 0;  // clip rows inserted by this import
};

// The import itself, without the prepare job (the command starts it when added > 0 or when rows
// were inserted before an error). one_source is true when oneSource is set or a target track is
// given.
std::expected<AddOutcome, std::string> add_media_blocking(AppState& state, std::string_view project_id,
                                                          const std::vector<std::string>& paths, bool one_source,
                                                          const std::optional<std::string>& target_track,
                                                          const std::optional<std::string>& default_name,
                                                          bool include_proxies);

// The `media_add` command's work: the import, then the view whose warnings are the view's own
// followed by the import's, and the prepare job started on `threads` whenever the import
// inserted at least one clip row (also when a later step failed; the error is then returned).
std::expected<ProjectView, std::string> media_add(const std::shared_ptr<AppState>& state,
                                                  const std::shared_ptr<EventSink>& events,
                                                  jobs::JobThreads& threads, std::string_view project_id,
                                                  const std::vector<std::string>& paths, bool one_source,
                                                  const std::optional<std::string>& target_track,
                                                  const std::optional<std::string>& default_name,
                                                  bool include_proxies);

// The number of proxy media files among the paths (folders walked).
uint64_t count_proxies(const std::vector<std::string>& paths);

}  // namespace quillet
