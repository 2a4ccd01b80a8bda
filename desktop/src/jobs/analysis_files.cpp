#include "quillet/jobs/analysis_files.hpp"

#include "quillet/file_io.hpp"

#include <sys/stat.h>

namespace quillet::jobs {
namespace {

namespace fs = std::filesystem;

// The values of a file of exactly `bytes` bytes; none when it cannot be read or has another
// length. The length is checked before anything is allocated for the file.
std::optional<std::vector<float>> read_values(const fs::path& path, int64_t bytes) {
    if (bytes < 0 || bytes % 4 != 0) return std::nullopt;
    const file_io::Fd fd = file_io::open_regular(path);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_size != bytes) return std::nullopt;
    std::vector<float> out;
    if (file_io::read_f32_at(fd.get(), 0, static_cast<size_t>(bytes / 4), out) != 0) return std::nullopt;
    return out;
}

// The file's values written through a temporary name in the same folder and flushed before the
// rename.
std::expected<void, std::string> write_values(const fs::path& path, const std::vector<float>& values) {
    std::vector<unsigned char> bytes;
    file_io::append_f32(bytes, values);
    fs::path temp = path;
    temp += ".tmp" + file_io::unique_suffix();
    return file_io::write_replacing(path, temp, bytes, true);
}

const std::vector<float> none;

}  // namespace

std::expected<db::AnalysisRecord, std::string> write_analysis_files(const fs::path& folder, std::string_view clip_id,
                                                                    const ClipAnalysis& analysis) {
    const std::string id(clip_id);
    db::AnalysisRecord record;
    record.clip_id = id;
    record.features_path = folder / (id + ".feat");
    record.series_bytes = static_cast<int64_t>(analysis.features.size()) * 4;
    record.series_checksum = cache::payload_checksum(analysis.features, analysis.rms, none);
    record.peaks_path = folder / (id + ".peaks");
    record.peaks_bytes = static_cast<int64_t>(analysis.peaks.size()) * 4;
    record.peaks_checksum = cache::payload_checksum(none, none, analysis.peaks);
    auto w = write_values(record.features_path, analysis.features);
    if (w) w = write_values(record.peaks_path, analysis.peaks);
    if (w) w = write_values(folder / (id + ".rms"), analysis.rms);
    if (!w) return std::unexpected(std::move(w.error()));
    // The renames reach the disk before the rows that name the files.
    file_io::sync_folder(folder);
    return record;
}

std::optional<AnalysisSeries> read_analysis_series(const db::AnalysisRecord& record) {
    auto features = read_values(record.features_path, record.series_bytes);
    if (!features) return std::nullopt;
    auto rms = read_values(fs::path(record.features_path).replace_extension(".rms"), record.series_bytes);
    if (!rms) return std::nullopt;
    if (record.series_checksum && cache::payload_checksum(*features, *rms, none) != *record.series_checksum)
        return std::nullopt;
    return AnalysisSeries{std::move(*features), std::move(*rms)};
}

std::optional<std::vector<float>> read_analysis_peaks(const db::AnalysisRecord& record) {
    auto peaks = read_values(fs::path(record.features_path).replace_extension(".peaks"), record.peaks_bytes);
    if (!peaks) return std::nullopt;
    if (record.peaks_checksum && cache::payload_checksum(none, none, *peaks) != *record.peaks_checksum)
        return std::nullopt;
    return peaks;
}

bool analysis_files_whole(const db::AnalysisRecord& record) {
    return read_analysis_series(record).has_value() && read_analysis_peaks(record).has_value();
}

}  // namespace quillet::jobs
