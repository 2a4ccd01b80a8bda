#include "quillet/jobs/export.hpp"

#include <fmt/format.h>

namespace quillet::jobs {

bool is_export_format(std::string_view format) {
    return format == "premiere" || format == "resolve" || format == "fcpx" || format == "audio_files" ||
           format == "video_files";
}

void run_export_job(JobThreads& threads, JobContext ctx, std::string format, ExportOptions) {
    start_job(threads, std::move(ctx), [format](JobContext&) -> BodyResult {
        return std::unexpected(fmt::format("Unknown export format: {}", format));
    });
}

}  // namespace quillet::jobs
