// The sync job: turns a project's analysed clips into engine input, runs the engine, writes the
// report, corrects drift when asked and stores the result in one transaction.
#pragma once

#include "quillet/jobs/job.hpp"

namespace quillet::jobs {

// The job's body (kind "sync").
BodyResult run_sync(JobContext& ctx, bool drift_correction);

// Starts the body on a job thread under the runner rule.
void run_sync_job(JobThreads& threads, JobContext ctx, bool drift_correction);

}  // namespace quillet::jobs
