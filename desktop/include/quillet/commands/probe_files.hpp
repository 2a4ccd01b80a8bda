// Probing many files at once with a separate limit per storage volume (a rotating disk is read
// two files at a time, a solid-state drive up to eight), the same rule the prepare job follows.
// Results keep the order of the input; a probe that throws becomes a parse error.
#pragma once

#include <media/tool_set.hpp>
#include <media/types.hpp>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quillet {

// The processor count the limits are computed from: at least 2, and 4 when it is unknown.
unsigned processor_count();

// Runs work(i) once for every i below keys.size() on at most `workers` threads (the calling
// thread is one of them), never more than limits[keys[i]] items of one key at once (2 for a key
// without a limit). Items are started in index order as far as their key's limit allows. work
// must not throw; anything it throws is dropped.
void for_each_per_volume(const std::vector<std::string>& keys,
                         const std::map<std::string, unsigned, std::less<>>& limits, unsigned workers,
                         const std::function<void(size_t)>& work);

// media::probe of every file, on min(cores, sum of the volume limits, 12) threads with each
// volume's limit from its storage kind (requested min(cores, 8)). probed, when given, is called
// after each probe from the thread that ran it (so it must be thread-safe) and must not throw.
// Once cancel (when given) is set, the ffprobe runs under way are stopped and no other file is
// probed: their results are errors.
std::vector<media::Result<media::Probe>> probe_files(const media::Tools& tools,
                                                     const std::vector<std::filesystem::path>& files, unsigned cores,
                                                     const std::function<void()>& probed = {},
                                                     const std::atomic<bool>* cancel = nullptr);

}  // namespace quillet
