// The sync job: turns a project's analysed clips into engine input, runs the engine, writes the
// report, corrects drift when asked and stores the result in one transaction. Recording times
// are seconds since the UNIX epoch (64-bit), offsets seconds, drift parts per million.
#pragma once

#include "quillet/database/rows.hpp"
#include "quillet/jobs/job.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::jobs {

// The job's body (kind "sync").
BodyResult run_sync(JobContext& ctx, bool drift_correction);

// Starts the body on a job thread under the runner rule.
void run_sync_job(JobThreads& threads, JobContext ctx, bool drift_correction);

// The correlation progress throttle: one report per 120 ms, plus the final one. The clock is
// injectable so that tests need no sleeps.
struct CompareProgress {
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Report = std::function<void(double fraction, nlohmann::json vars)>;
    Report report;
    Clock now = [] { return std::chrono::steady_clock::now(); };
    std::chrono::steady_clock::time_point last{};  // last report, or the start of the run
};
// The engine's progress callback: reports "prog.compare" {done, total} unless done < total and
// at most 120 whole milliseconds passed since the last report.
void compare_progress(CompareProgress& p, uint64_t done, uint64_t total);

}  // namespace quillet::jobs
