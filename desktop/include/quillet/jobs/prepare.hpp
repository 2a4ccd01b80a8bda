// The prepare job: analyses the audio of every clip of a project that has audio but no analysis
// yet (analysis cache or 8 kHz mono extraction, envelope features, waveform peaks), writes the
// per-clip files and records them.
#pragma once

#include "quillet/jobs/job.hpp"

namespace quillet::jobs {

// The job's body (kind "prepare").
BodyResult run_prepare(JobContext& ctx);

// Starts the body on a job thread under the runner rule.
void run_prepare_job(JobThreads& threads, JobContext ctx);

}  // namespace quillet::jobs
