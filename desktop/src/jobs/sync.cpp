#include "quillet/jobs/sync.hpp"

namespace quillet::jobs {

BodyResult run_sync(JobContext&, bool) { return std::unexpected(std::string("sync job not built yet")); }

void run_sync_job(JobThreads& threads, JobContext ctx, bool drift_correction) {
    start_job(threads, std::move(ctx), [drift_correction](JobContext& c) { return run_sync(c, drift_correction); });
}

}  // namespace quillet::jobs
