#include "quillet/jobs/prepare.hpp"

namespace quillet::jobs {

BodyResult run_prepare(JobContext&) { return std::unexpected(std::string("prepare job not built yet")); }

void run_prepare_job(JobThreads& threads, JobContext ctx) { start_job(threads, std::move(ctx), run_prepare); }

}  // namespace quillet::jobs
