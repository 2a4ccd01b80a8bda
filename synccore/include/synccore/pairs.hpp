// Correlation of every candidate clip pair on worker threads that live only inside one call,
// with progress reported from the calling thread and cooperative cancellation. Overlaps are
// whole feature frames. A worker that throws, or a thread that cannot be started, makes the
// call throw once every started worker has been joined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "synccore/model.hpp"

namespace synccore {

// (i, j) clip numbers, i < j: clip i is correlated as series a, clip j as series b.
using ClipPair = std::pair<uint32_t, uint32_t>;

// Processors this process may run on (CPU affinity, else the hardware count); absent when
// the system does not say.
std::optional<unsigned> processor_count();

// min(max(pairs, 1), cap) with cap = min(processors, 16), or 4 when processors is unknown.
std::size_t correlation_workers(std::size_t pair_count, std::optional<unsigned> processors);

// One optional match per pair, in pair order (absent: no match, or not taken before a cancel).
// Calls progress(done, total) from the calling thread: once at the start, then every 40 ms
// until all pairs are done (a last call with done == total) or cancel is seen.
std::vector<std::optional<correlate::Match>> correlate_pairs(
    std::span<const ClipInput> clips, std::span<const ClipPair> pairs,
    uint64_t min_overlap_frames, std::size_t workers, const CancelFlag& cancel,
    const ProgressFn& progress);

}  // namespace synccore
