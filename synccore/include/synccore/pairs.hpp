// Correlation of every candidate clip pair on worker threads that live only inside one call,
// with progress reported from the calling thread and cooperative cancellation. Overlaps are
// whole feature frames. A worker that throws, or a thread that cannot be started, makes the
// call throw once every started worker has been joined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "synccore/model.hpp"

namespace synccore {

// (i, j) clip numbers, i < j: clip i is correlated as series a, clip j as series b.
using ClipPair = std::pair<uint32_t, uint32_t>;

// Processors this process may use: its CPU affinity (else the hardware count), lowered to the
// control group's CPU quota where one is set; absent when the system does not say. Every
// worker count of the application starts from this.
std::optional<unsigned> processor_count();

// Where the system's /proc and /sys live; tests point them at small fake trees.
struct CpuRoots {
    std::filesystem::path proc = "/proc";
    std::filesystem::path sys = "/sys";
};

// Whole CPUs the control group quotas of this process allow (cgroup v2 cpu.max or v1
// cpu.cfs_quota_us, on its group and the groups above it; rounded up); absent without a quota.
std::optional<unsigned> cgroup_cpu_limit(const CpuRoots& roots = {});

// min(max(pairs, 1), cap) with cap = min(processors, 16), or 4 when processors is unknown.
std::size_t correlation_workers(std::size_t pair_count, std::optional<unsigned> processors);

// One optional match per pair, in pair order (absent: no match, or not taken before a cancel).
// Calls progress(done, total) from the calling thread: once at the start, then every 40 ms
// until all pairs are done (a last call with done == total) or cancel is seen.
// Each clip's padded transform is made once per transform length and shared by its pairs,
// keeping at most spectrum_cache_bytes of them (least recently used leave first).
std::vector<std::optional<correlate::Match>> correlate_pairs(std::span<const ClipInput> clips,
                                                             std::span<const ClipPair> pairs,
                                                             uint64_t min_overlap_frames, std::size_t workers,
                                                             const CancelFlag& cancel, const ProgressFn& progress);

inline constexpr std::size_t spectrum_cache_bytes = std::size_t{128} << 20;

// The same with another bound on the kept transforms; 0 keeps none and transforms both series
// of every pair (the results are the same bit for bit either way).
std::vector<std::optional<correlate::Match>> correlate_pairs(std::span<const ClipInput> clips,
                                                             std::span<const ClipPair> pairs,
                                                             uint64_t min_overlap_frames, std::size_t workers,
                                                             const CancelFlag& cancel, const ProgressFn& progress,
                                                             std::size_t cache_bytes);

}  // namespace synccore
