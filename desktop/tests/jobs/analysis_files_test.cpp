// A clip's kept analysis files: written whole and read back only as recorded, whatever stands at
// their names since (a damaged, foreign or hand-made file, or what is not a regular file).
#include "db_test_util.hpp"
#include "odd_files.hpp"

#include "quillet/jobs/analysis_files.hpp"

#include <sysio/sysio.hpp>

#include <gtest/gtest.h>

#include <cerrno>

#include <fstream>
#include <functional>

namespace quillet {
namespace {

namespace fs = std::filesystem;

const ClipAnalysis analysis{{0.5f, -1.0f, 2.0f}, {0.25f, 0.125f, 4.0f}, {-0.5f, 0.5f}};

TEST(analysis_files, written_whole_and_read_back_as_recorded) {
    testing::TempDir dir;
    auto record = jobs::write_analysis_files(dir.path(), "c1", analysis);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->features_path, dir.path() / "c1.feat");
    EXPECT_EQ(record->peaks_path, dir.path() / "c1.peaks");
    EXPECT_EQ(record->series_bytes, 12);
    EXPECT_EQ(record->peaks_bytes, 8);
    // The files stay bare little-endian floats.
    EXPECT_EQ(fs::file_size(dir.path() / "c1.rms"), 12u);
    EXPECT_EQ(testing::read_text(dir.path() / "c1.peaks"), std::string("\x00\x00\x00\xbf\x00\x00\x00\x3f", 8));
    const auto series = jobs::read_analysis_series(*record);
    ASSERT_TRUE(series);
    EXPECT_EQ(series->features, analysis.features);
    EXPECT_EQ(series->rms, analysis.rms);
    EXPECT_EQ(jobs::read_analysis_peaks(*record), analysis.peaks);
    EXPECT_TRUE(jobs::analysis_files_whole(*record));
    // Nothing but the three files: every temporary name was renamed into place.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

// Every file is flushed to its device before it takes its name: a flush that fails fails the
// write, the file at the name stays as it was and no temporary file is left.
TEST(analysis_files, a_failed_flush_leaves_the_files_before) {
    testing::TempDir dir;
    auto before = jobs::write_analysis_files(dir.path(), "c1", analysis);
    ASSERT_TRUE(before) << before.error();
    const ClipAnalysis other{{1.0f}, {1.0f}, {0.0f, 1.0f}};
    for (uint64_t nth = 1; nth <= 3; ++nth) {
        SCOPED_TRACE(nth);
        const sysio::FailFrom failing(sysio::Call::Sync, nth, EIO);
        const auto r = jobs::write_analysis_files(dir.path(), "c1", other);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("Input/output error"), std::string::npos) << r.error();
        // Files replaced before the failure are told from the recorded analysis, which is made again.
        EXPECT_EQ(jobs::analysis_files_whole(*before), nth == 1);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
    }
    ASSERT_TRUE(jobs::write_analysis_files(dir.path(), "c1", analysis));
    EXPECT_TRUE(jobs::analysis_files_whole(*before));
}

// Each damage makes its series unreadable, and the analysis not whole; a record of an earlier
// version (no checksums) holds its files to their lengths alone.
TEST(analysis_files, damaged_files_are_not_read) {
    testing::TempDir dir;
    const fs::path feat = dir.path() / "c1.feat", rms = dir.path() / "c1.rms", peaks = dir.path() / "c1.peaks";
    const auto overwrite = [](const fs::path& p, const std::string& bytes) {
        fs::remove_all(p);
        std::ofstream(p, std::ios::binary) << bytes;
    };
    struct Case {
        const char* name;
        std::function<void()> damage;
        bool series, peaks;
        bool whole_without_checksums;  // the damage keeps the length
    };
    const std::string twelve = "ABCDEFGHIJKL";
    const Case cases[] = {
        {"features emptied", [&] { overwrite(feat, ""); }, false, true, false},
        {"features of other values", [&] { overwrite(feat, twelve); }, false, true, true},
        {"features written twice", [&] { overwrite(feat, testing::read_text(feat) + testing::read_text(feat)); }, false,
         true, false},
        {"features with two stray bytes", [&] { overwrite(feat, testing::read_text(feat) + "xy"); }, false, true,
         false},
        {"rms one value short", [&] { overwrite(rms, testing::read_text(rms).substr(4)); }, false, true, false},
        {"rms of another clip", [&] { overwrite(rms, testing::read_text(feat)); }, false, true, true},
        {"features gone", [&] { fs::remove(feat); }, false, true, false},
        {"peaks of other values", [&] { overwrite(peaks, twelve.substr(0, 8)); }, true, false, true},
        {"peaks emptied", [&] { overwrite(peaks, ""); }, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = jobs::write_analysis_files(dir.path(), "c1", analysis);
        ASSERT_TRUE(record) << record.error();
        c.damage();
        EXPECT_EQ(jobs::read_analysis_series(*record).has_value(), c.series);
        EXPECT_EQ(jobs::read_analysis_peaks(*record).has_value(), c.peaks);
        EXPECT_FALSE(jobs::analysis_files_whole(*record));
        db::AnalysisRecord before = *record;
        before.series_checksum.reset();
        before.peaks_checksum.reset();
        EXPECT_EQ(jobs::analysis_files_whole(before), c.whole_without_checksums);
    }
}

// What is not a regular file is never waited on, and a file far larger than recorded (a sparse
// 64 GiB file) is refused before anything is allocated for it.
TEST(analysis_files, odd_and_huge_files_are_refused_unread) {
    testing::TempDir dir;
    auto record = jobs::write_analysis_files(dir.path(), "c1", analysis);
    ASSERT_TRUE(record) << record.error();
    for (const auto kind : testing::odd_files) {
        SCOPED_TRACE(testing::odd_file_name(kind));
        testing::make_odd_file(kind, dir.path() / "c1.peaks");
        EXPECT_EQ(jobs::read_analysis_peaks(*record), std::nullopt);
    }
    fs::remove_all(dir.path() / "c1.peaks");
    { std::ofstream f(dir.path() / "c1.peaks", std::ios::binary); }
    fs::resize_file(dir.path() / "c1.peaks", uint64_t{64} << 30);
    EXPECT_EQ(jobs::read_analysis_peaks(*record), std::nullopt);
}

// A record's lengths are bounded by the clip's: 1 TiB recorded for a minute's clip, at sparse
// files of that length, is refused before anything is allocated. A clip whose stated length
// falls far short of its sound (a 20-minute take whose header says 60 s) is still read whole.
TEST(analysis_files, recorded_lengths_are_bounded_by_the_clips) {
    testing::TempDir dir;
    auto record = jobs::write_analysis_files(dir.path(), "c1", analysis);
    ASSERT_TRUE(record) << record.error();
    auto sized = [&](int64_t bytes) {
        db::AnalysisRecord r = *record;
        r.series_bytes = r.peaks_bytes = bytes;
        r.series_checksum.reset();
        r.peaks_checksum.reset();
        r.clip_duration_s = 60;
        for (const char* ext : {".feat", ".rms", ".peaks"}) {
            fs::remove(dir.path() / ("c1" + std::string(ext)));
            { std::ofstream f(dir.path() / ("c1" + std::string(ext)), std::ios::binary); }
            fs::resize_file(dir.path() / ("c1" + std::string(ext)), static_cast<uint64_t>(bytes));
        }
        return r;
    };
    const auto huge = sized(int64_t{1} << 40);
    EXPECT_EQ(jobs::read_analysis_series(huge), std::nullopt);
    EXPECT_EQ(jobs::read_analysis_peaks(huge), std::nullopt);
    const auto take = sized(4 * 75000);  // 20 minutes of features
    const auto series = jobs::read_analysis_series(take);
    ASSERT_TRUE(series);
    EXPECT_EQ(series->features.size(), 75000u);
    EXPECT_TRUE(jobs::read_analysis_peaks(take));
}

}  // namespace
}  // namespace quillet
