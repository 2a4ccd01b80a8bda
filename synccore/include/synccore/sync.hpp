// The synchronisation run: screens every clip, correlates every candidate pair on worker
// threads, accepts or refuses each match, places the clips on one timeline, repairs the
// placement with the clock veto, clock-guided re-matching, conflict cutting and the twin pass,
// places the rest by recording time, grades every clip and measures each track's drift.
// Offsets are seconds (32-bit floats), drift parts per million. The run reports no errors:
// every outcome is a value in the result. Diagnostic lines go to standard error only while the
// VDEBUG environment variable is set. A correlation worker that throws makes the call throw.
#pragma once

#include <optional>
#include <span>

#include "synccore/model.hpp"

namespace synccore {

// Synchronises the clips. Reads cancel once, after the pair correlation; when it is set the
// result has cancelled true and the clock, conflict, twin and drift stages are skipped.
// progress(done, total) is called from this thread during the pair correlation only; an empty
// progress function is allowed.
SyncResult sync(std::span<const ClipInput> clips, const SyncOptions& options, const CancelFlag& cancel,
                const ProgressFn& progress);

// The same with the processor count given (absent: unknown); it only sets how many
// correlation workers run, never the result.
SyncResult sync(std::span<const ClipInput> clips, const SyncOptions& options, const CancelFlag& cancel,
                const ProgressFn& progress, std::optional<unsigned> processors);

}  // namespace synccore
