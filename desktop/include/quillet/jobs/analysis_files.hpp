// A clip's kept analysis in the project's temporary folder: "{id}.feat", "{id}.rms" and
// "{id}.peaks", each the bare little-endian 32-bit floats of its series. What proves them whole
// and current, each file's length and the checksum of its values as written, is recorded on the
// clip's rows (db::AnalysisRecord) rather than in the files, so that the files of earlier
// versions stay readable; those, recorded without checksums, are held to their lengths alone.
// Every writer and reader of these files is here. Errors are display texts.
#pragma once

#include "quillet/database/db.hpp"
#include "quillet/held_folder.hpp"
#include "quillet/jobs/cache.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::jobs {

// A clip's features and rms as the engine takes them.
struct AnalysisSeries {
    std::vector<float> features;
    std::vector<float> rms;
};

// The three files of clip_id in folder, each flushed to its device before it takes its name (a
// power cut leaves the old file or the whole new one, never an empty one), and the folder flushed
// after the renames; the record that proves them (not stored: the caller records it). On an error
// the files written before it may stay, unrecorded.
// Written through the held folder and recorded by the path it was opened by; errors name that path.
std::expected<db::AnalysisRecord, std::string> write_analysis_files(const file_io::HeldFolder& folder,
                                                                    std::string_view clip_id,
                                                                    const ClipAnalysis& analysis);
// The same in the folder at that path (opened once, links and all).
std::expected<db::AnalysisRecord, std::string> write_analysis_files(const std::filesystem::path& folder,
                                                                    std::string_view clip_id,
                                                                    const ClipAnalysis& analysis);
// The features and rms the record proves; none when a file is missing, unreadable, not of its
// recorded length (nothing is read then, whatever its size) or not of its recorded checksum.
std::optional<AnalysisSeries> read_analysis_series(const db::AnalysisRecord& record);
// The peaks the record proves, read from beside its features; none as above.
std::optional<std::vector<float>> read_analysis_peaks(const db::AnalysisRecord& record);
// Whether all three files are as recorded (read_analysis_series and read_analysis_peaks).
bool analysis_files_whole(const db::AnalysisRecord& record);

}  // namespace quillet::jobs
