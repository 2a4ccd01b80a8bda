// Adding media to a project: device split, proxy and copy skipping, probing, tracks and clips,
// warnings; and the proxy count the page asks for before an import.
#pragma once

#include "quillet/commands/view.hpp"
#include "quillet/events.hpp"
#include "quillet/jobs/job.hpp"
#include "quillet/state/state.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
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

// An import that a database error ended; the rows inserted before it stay.
struct AddFailure {
    std::string error;   // the database layer's text
    uint64_t added = 0;  // clip rows inserted before the error
};

// How far an import has come, for the page's busy line: the media files found so far while the
// dropped paths are walked, then, once their number is known, how many of them are probed.
struct ImportCount {
    uint64_t found = 0;
    uint64_t probed = 0;
    bool probing = false;  // found is the final number of files to probe
};
// Called on the importing thread while walking and from the probing threads after each probe
// (never two calls at once); must not throw.
using ImportProgress = std::function<void(const ImportCount&)>;

// The import itself, without the prepare job. one_source is true when oneSource is set or a
// target track is given. Paths that are missing, unreadable or neither file nor folder give a
// path_skipped warning each and are left out; what the folder walks passed over (FIFOs and other
// non-files, links back into folders already read, files below the depth limit, names that are
// not UTF-8, unreadable folders) is named in one warning per reason, the first 20 names and the
// count; files that hold much less than their header says are named too; probe failures are
// counted into warnings. Numbered folders joined as one source whose files (copies left out)
// state recordings that overlap become one track each, named in a cards_split warning (the
// folders that got clips); a
// database error ends the import with its text (no warnings) and the count of rows already
// inserted, which still need analysing. No lock is held across the steps. Files are probed in
// parallel with per-volume limits computed from `cores` (0: this machine's processor count).
// progress, when given, hears the counts as they grow. A target track that is no track of the
// project fails the import with "err.track_not_found". Once cancel (when given) is set, the
// walk and the probing stop (a running ffprobe is killed) and the import fails with
// "err.import_cancelled" without writing a row.
std::expected<AddOutcome, AddFailure> add_media_blocking(AppState& state, std::string_view project_id,
                                                         const std::vector<std::string>& paths, bool one_source,
                                                         const std::optional<std::string>& target_track,
                                                         const std::optional<std::string>& default_name,
                                                         bool include_proxies, unsigned cores = 0,
                                                         const ImportProgress& progress = {},
                                                         const std::atomic<bool>* cancel = nullptr);

// The `media_add` command's work: the import, then the view whose warnings are the view's own
// followed by the import's, and the prepare job started on `threads` whenever the import
// inserted at least one clip row (also when a later step failed; the error is then returned);
// the view names the job it started (`prepare_job_id`).
// While it works it sends "job:progress" of kind and phase "import" under an id of its own (no
// job row, no "job:done"): "prog.importFound" {n} as the walk finds files, "prog.importProbe"
// {done, total} as they are probed (at most every 100 ms, the first and last always), and at
// its end "prog.importDone" (vars null) with pct 1, whatever the outcome. The id is registered
// as a live job meanwhile: job_cancel with it cancels the import.
std::expected<ProjectView, std::string> media_add(const std::shared_ptr<AppState>& state,
                                                  const std::shared_ptr<EventSink>& events, jobs::JobThreads& threads,
                                                  std::string_view project_id, const std::vector<std::string>& paths,
                                                  bool one_source, const std::optional<std::string>& target_track,
                                                  const std::optional<std::string>& default_name, bool include_proxies);

// The number of proxy media files among the paths (folders walked).
uint64_t count_proxies(const std::vector<std::string>& paths);

}  // namespace quillet
