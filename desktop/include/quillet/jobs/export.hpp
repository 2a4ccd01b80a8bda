// The export job: writes the synced project as an editor timeline (FCP7 XML, FCPXML) or as media
// files (trimmed 24-bit WAV, videos carrying the recorder's sound) and records the export.
#pragma once

#include "quillet/jobs/job.hpp"
#include "quillet/records.hpp"

#include <string_view>

namespace quillet::jobs {

// True for the formats the job writes: "premiere", "resolve", "fcpx", "audio_files",
// "video_files".
bool is_export_format(std::string_view format);

// Starts the export on a job thread under the runner rule; the runner makes the export row and
// records every error on it.
void run_export_job(JobThreads& threads, JobContext ctx, std::string format, ExportOptions options);

}  // namespace quillet::jobs
