#include "quillet/recording_time.hpp"
#include "db_test_util.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

namespace quillet {
namespace {

using testing::TempDir;

// Sets a file's modification time to `unix_s` seconds plus `nanos`.
void set_mtime(const std::filesystem::path& p, int64_t unix_s, long nanos = 0) {
    timespec times[2] = {{unix_s, nanos}, {unix_s, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

constexpr int64_t t_2024_05_01_10_01_00 = 1714557660;  // 2024-05-01T10:01:00Z

TEST(recorded_at_of, takes_the_files_own_time_then_the_name) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* path;
        std::optional<std::string> creation;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/x/a.mov", "2023-05-12T14:30:15.000000Z", "2023-05-12T14:30:15.000000Z"},    // unchanged
        {"/x/VID_20230512_143015.mp4", "0000-00-00T00:00:00", "2023-05-12T14:30:15"},  // empty container date
        {"/x/VID_20230512_143015.mp4", "1904-01-01T00:00:00Z", "2023-05-12T14:30:15"},
        {"/x/VID_20230512_143015.mp4", "2023-05-12 14:30", "2023-05-12T14:30:15"},  // shorter than 19 bytes
        {"/x/VID_20230512_143015.mp4", std::nullopt, "2023-05-12T14:30:15"},
        {"/x/20231399_999999.wav", std::nullopt, "2023-13-99T99:99:99"},  // digits taken as they stand
        {"/x/a_20240101_000000_b_20250101_000000.wav", std::nullopt, "2024-01-01T00:00:00"},  // first window
        {"/no/such/19991231_235959.wav", std::nullopt, std::nullopt},  // must begin with "20"; no file to guess from
        {"/no/such/2023051_143015.wav", std::nullopt, std::nullopt},
        {"/no/such/20230512-143015.wav", std::nullopt, std::nullopt},
        {"/no/such/..", std::nullopt, std::nullopt},  // no file name
        {"/", std::nullopt, std::nullopt},
    };
    for (const auto& tc : cases) EXPECT_EQ(recorded_at_of(tc.path, tc.creation, nan), tc.expected) << tc.path;
}

TEST(recorded_at_of, guesses_from_the_modification_time_minus_the_duration) {
    TempDir dir;
    const auto file = testing::write_file(dir.path() / "take.wav", 10);
    set_mtime(file, t_2024_05_01_10_01_00, 500'000'000);
    struct Case {
        double duration_s;
        const char* expected;
    };
    const Case cases[] = {
        {60.0, "~2024-05-01T10:00:00"},  // 10:01:00.5 - 60 s
        {0.6, "~2024-05-01T10:00:59"},   // the whole second at or below
        {-5.0, "~2024-05-01T10:01:00"},  // a negative duration subtracts nothing
        {std::numeric_limits<double>::quiet_NaN(), "~2024-05-01T10:01:00"},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(recorded_at_of(file, std::nullopt, tc.duration_s), std::optional<std::string>(tc.expected))
            << tc.duration_s;

    // A time before 1970 gives nothing.
    set_mtime(file, -10);
    EXPECT_EQ(recorded_at_of(file, std::nullopt, 0.0), std::nullopt);
}

// Only a time the file states gives a span; a guess from the modification time gives none.
TEST(stated_span, spans_stated_times_only) {
    TempDir dir;
    const auto plain = testing::write_file(dir.path() / "take.wav", 10);
    const auto named = testing::write_file(dir.path() / "ZOOM_20240611_100000.wav", 10);
    set_mtime(plain, t_2024_05_01_10_01_00);
    set_mtime(named, t_2024_05_01_10_01_00);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double t_2024_06_11_10_00_00 = 1718100000.0;
    struct Case {
        std::filesystem::path path;
        std::optional<std::string> creation;
        double duration_s;
        std::optional<double> start_s;  // the span then lasts duration_s
    };
    const Case cases[] = {
        {plain, "2024-06-11T10:00:00.500000Z", 4.0, t_2024_06_11_10_00_00 + 0.5},  // container or bext time
        {named, std::nullopt, 4.0, t_2024_06_11_10_00_00},                         // the date in the name
        {plain, std::nullopt, 4.0, std::nullopt},                                  // a guess
        {plain, "0000-00-00T00:00:00", 4.0, std::nullopt},                         // an empty date: a guess
        {named, std::nullopt, nan, std::nullopt},
        {named, std::nullopt, -1.0, std::nullopt},
        {plain, "2024-99-11T10:00:00", 4.0, std::nullopt},  // stated, but no time
        // One instant written in two zones is one start; a time without a zone stands as it is.
        {plain, "2024-06-11T12:00:00+02:00", 4.0, t_2024_06_11_10_00_00},
        {plain, "2024-06-11T05:00:00-0500", 4.0, t_2024_06_11_10_00_00},
        {plain, "2024-06-11T10:00:00", 4.0, t_2024_06_11_10_00_00},
    };
    for (const auto& tc : cases) {
        const auto span = stated_span(tc.path, tc.creation, tc.duration_s);
        ASSERT_EQ(span.has_value(), tc.start_s.has_value()) << tc.path << " " << tc.creation.value_or("-");
        if (!span) continue;
        EXPECT_DOUBLE_EQ(span->start_s, *tc.start_s) << tc.path;
        EXPECT_DOUBLE_EQ(span->end_s, *tc.start_s + tc.duration_s) << tc.path;
    }
}

TEST(is_proxy, recognises_proxy_folders_and_stems) {
    struct Case {
        const char* path;
        bool expected;
    };
    const Case cases[] = {
        {"/shoot/Proxy/clip.mov", true},
        {"/shoot/PROXIES/clip.mov", true},
        {"/shoot/Proxy Media/day1/clip.mov", true},  // any level above the file
        {"proxy/clip.mov", true},
        {"/shoot/proxy_files/clip.mov", false},
        {"/shoot/clip_Proxy.mov", true},
        {"/shoot/clip-proxy.mxf", true},
        {"/shoot/clip proxy.mov", true},
        {"/shoot/_proxy.mov", true},  // a stem of exactly 6 bytes
        {"/shoot/proxy.mov", false},  // 5 bytes
        {"/shoot/clip.proxy.mov", false},
        {"/shoot/proxy", false},  // the file itself, not a folder above it
        {"/shoot/clip.mov", false},
        {"/shoot/clip_proxy", true},  // no extension: the whole name is the stem
        {"/shoot/Pr\xffoxy/clip_PROXY.MOV", true},
        {"", false},
    };
    for (const auto& tc : cases) EXPECT_EQ(is_proxy(tc.path), tc.expected) << tc.path;
}

}  // namespace
}  // namespace quillet
