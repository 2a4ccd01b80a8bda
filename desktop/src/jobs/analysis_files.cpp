#include "quillet/jobs/analysis_files.hpp"

#include "quillet/file_io.hpp"
#include "quillet/path_text.hpp"

#include <synccore/numeric.hpp>

#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

namespace quillet::jobs {
namespace {

namespace fs = std::filesystem;

// A clip's stated length can fall short of its sound (a header that states less than the file
// holds, a recording cut off by a power loss): its series may run this much longer.
constexpr double stated_length_slack_s = 24 * 3600;

// The most values a series of `per_second` values can hold for a clip stated to last duration_s
// seconds (0 when unknown): what a record says beyond that is damage, never read.
uint64_t most_values(double duration_s, double per_second) {
    const double seconds = (std::isfinite(duration_s) ? std::max(duration_s, 0.0) : 0.0) + stated_length_slack_s;
    return synccore::num::saturate<uint64_t>(std::ceil(seconds * per_second * 1.1)) + 8;
}

// The values of a file of exactly `bytes` bytes, at most `most` values; none when it cannot be
// read or has another length. The length is checked before anything is allocated for the file.
std::optional<std::vector<float>> read_values(const fs::path& path, int64_t bytes, uint64_t most) {
    if (bytes < 0 || bytes % 4 != 0 || static_cast<uint64_t>(bytes) / 4 > most) return std::nullopt;
    const file_io::Fd fd = file_io::open_regular(path);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_size != bytes) return std::nullopt;
    std::vector<float> out;
    if (file_io::read_f32_at(fd.get(), 0, static_cast<size_t>(bytes / 4), out) != 0) return std::nullopt;
    return out;
}

// The file's values written through a temporary name in the same folder and flushed before the
// rename. A folder at the name (a rename cannot replace one) is moved aside first, with a log line:
// it is someone's, not a file of the analysis.
std::expected<void, std::string> write_values(const fs::path& path, const std::vector<float>& values) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        auto aside = file_io::move_aside(path, new_id());
        if (!aside) return std::unexpected(file_io::io_error(path, aside.error()));
        spdlog::warn("a folder stood at the analysis file {}; moved aside to {}", path_text(path), path_text(*aside));
    }
    std::vector<unsigned char> bytes;
    file_io::append_f32(bytes, values);
    fs::path temp = path;
    temp += ".tmp" + file_io::unique_suffix();
    return file_io::write_replacing(path, temp, bytes, true);
}

const std::vector<float> none;

}  // namespace

std::expected<db::AnalysisRecord, std::string> write_analysis_files(const file_io::HeldFolder& folder,
                                                                    std::string_view clip_id,
                                                                    const ClipAnalysis& analysis) {
    const std::string id(clip_id);
    db::AnalysisRecord record;
    record.clip_id = id;
    record.features_path = folder.shown_at(id + ".feat");
    record.series_bytes = static_cast<int64_t>(analysis.features.size()) * 4;
    record.series_checksum = cache::payload_checksum(analysis.features, analysis.rms, none);
    record.peaks_path = folder.shown_at(id + ".peaks");
    record.peaks_bytes = static_cast<int64_t>(analysis.peaks.size()) * 4;
    record.peaks_checksum = cache::payload_checksum(none, none, analysis.peaks);
    auto w = write_values(folder.at(id + ".feat"), analysis.features);
    if (w) w = write_values(folder.at(id + ".peaks"), analysis.peaks);
    if (w) w = write_values(folder.at(id + ".rms"), analysis.rms);
    if (!w) return std::unexpected(folder.shown_text(std::move(w.error())));
    // The renames reach the disk before the rows that name the files.
    folder.sync();
    return record;
}

std::expected<db::AnalysisRecord, std::string> write_analysis_files(const fs::path& folder, std::string_view clip_id,
                                                                    const ClipAnalysis& analysis) {
    auto held = file_io::HeldFolder::open(folder, true);
    if (!held) return std::unexpected(file_io::io_error(folder, held.error()));
    return write_analysis_files(*held, clip_id, analysis);
}

std::optional<AnalysisSeries> read_analysis_series(const db::AnalysisRecord& record) {
    const AnalysisParams params;
    const uint64_t most = most_values(record.clip_duration_s, params.feature_rate);
    auto features = read_values(record.features_path, record.series_bytes, most);
    if (!features) return std::nullopt;
    auto rms = read_values(fs::path(record.features_path).replace_extension(".rms"), record.series_bytes, most);
    if (!rms) return std::nullopt;
    if (record.series_checksum && cache::payload_checksum(*features, *rms, none) != *record.series_checksum)
        return std::nullopt;
    return AnalysisSeries{std::move(*features), std::move(*rms)};
}

std::optional<std::vector<float>> read_analysis_peaks(const db::AnalysisRecord& record) {
    const AnalysisParams params;
    auto peaks = read_values(fs::path(record.features_path).replace_extension(".peaks"), record.peaks_bytes,
                             most_values(record.clip_duration_s, 2.0 * params.peaks_per_sec));
    if (!peaks) return std::nullopt;
    if (record.peaks_checksum && cache::payload_checksum(none, none, *peaks) != *record.peaks_checksum)
        return std::nullopt;
    return peaks;
}

bool analysis_files_whole(const db::AnalysisRecord& record) {
    return read_analysis_series(record).has_value() && read_analysis_peaks(record).has_value();
}

}  // namespace quillet::jobs
