// The core's file helpers: whole-file replacement, float reads, and names held by what is not a
// regular file.
#include "db_test_util.hpp"
#include "odd_files.hpp"

#include "quillet/file_io.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>

namespace quillet {
namespace {

// A copy asked to stop stops before its next megabyte and says so; one never asked copies all.
TEST(file_io_copy_new_file, stops_between_its_megabytes_when_asked) {
    testing::TempDir dir;
    const auto from = testing::write_file(dir.path() / "big.wav", (3u << 20) + 5);
    int asked = 0;
    EXPECT_EQ(file_io::copy_new_file(from, dir.path() / "stopped", [&] { return ++asked == 2; }), ECANCELED);
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "stopped"), 1u << 20);
    EXPECT_EQ(file_io::copy_new_file(from, dir.path() / "whole", [] { return false; }), 0);
    EXPECT_EQ(testing::read_text(dir.path() / "whole"), testing::read_text(from));
}

TEST(file_io_read_f32_at, short_file_is_an_error) {
    testing::TempDir dir;
    const auto p = dir.path() / "x.f32";
    std::vector<unsigned char> bytes;
    file_io::append_f32(bytes, std::vector<float>{0.5f, -2.0f, 3.25f});
    ASSERT_EQ(bytes.size(), 12u);
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 8),
              (std::vector<unsigned char>{0x00, 0x00, 0x00, 0x3f, 0x00, 0x00, 0x00, 0xc0}));  // little-endian
    ASSERT_TRUE(file_io::write_replacing(p, dir.path() / "x.tmp", bytes, false));
    const file_io::Fd fd = file_io::open_file(p, O_RDONLY);
    ASSERT_TRUE(fd);
    std::vector<float> out;
    EXPECT_EQ(file_io::read_f32_at(fd.get(), 4, 2, out), 0);
    EXPECT_EQ(out, (std::vector<float>{-2.0f, 3.25f}));
    EXPECT_EQ(file_io::read_f32_at(fd.get(), 8, 2, out), EIO);  // one value short
}

TEST(file_io_write_replacing, replaces_whole_or_leaves_the_target) {
    testing::TempDir dir;
    const auto target = dir.path() / "entry";
    ASSERT_TRUE(write_text_file(target, "old"));
    const std::vector<unsigned char> bytes{'n', 'e', 'w'};
    ASSERT_TRUE(file_io::write_replacing(target, dir.path() / "entry.tmp", bytes, true));
    EXPECT_EQ(testing::read_text(target), "new");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "entry.tmp"));
    // The rename fails (the target is a non-empty folder): the temporary file goes, the folder stays.
    const auto folder = dir.path() / "folder";
    std::filesystem::create_directories(folder / "inside");
    const auto r = file_io::write_replacing(folder, dir.path() / "folder.tmp", bytes, false);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("folder"), std::string::npos) << r.error();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "folder.tmp"));
    EXPECT_TRUE(std::filesystem::is_directory(folder / "inside"));
}

// A whole-file write never reaches a file elsewhere through its name: a link there, or a second
// name of that file (a hard link), is replaced by a file of its own, the file elsewhere kept byte
// for byte, for a text file, a copy and a write through a temporary name (the analysis, the kept
// sound, the cache).
TEST(file_io_links, a_write_replaces_the_name_and_keeps_the_file_it_named) {
    testing::TempDir dir;
    const auto outside = dir.path() / "outside.txt", source = dir.path() / "source.txt";
    ASSERT_TRUE(write_text_file(outside, "keep"));
    ASSERT_TRUE(write_text_file(source, "copied"));
    const std::vector<unsigned char> bytes{'n', 'e', 'w'};
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "a hard link" : "a symbolic link");
        const auto text = dir.path() / "report.txt", temp = dir.path() / "x.feat.tmp1-1", copy = dir.path() / "copy";
        for (const auto& p : {text, temp, copy})
            if (hard)
                std::filesystem::create_hard_link(outside, p);
            else
                std::filesystem::create_symlink(outside, p);
        EXPECT_TRUE(write_text_file(text, "text"));
        EXPECT_TRUE(file_io::write_replacing(dir.path() / "x.feat", temp, bytes, false));
        EXPECT_NE(file_io::copy_new_file(source, copy), 0);  // the name is taken
        EXPECT_EQ(testing::read_text(outside), "keep");
        EXPECT_EQ(testing::read_text(text), "text");
        EXPECT_EQ(testing::read_text(dir.path() / "x.feat"), "new");
        for (const auto& p : {text, temp, copy, dir.path() / "x.feat"}) std::filesystem::remove(p);
    }
    EXPECT_EQ(std::filesystem::hard_link_count(outside), 1u);
}

// What is not a regular file is never waited on: read as missing, and a write (of a whole file, or
// through a temporary name) puts a regular file in its place; a folder is left, the write failing.
TEST(file_io_odd_files, are_read_as_missing_and_written_over) {
    testing::TempDir dir;
    const auto p = dir.path() / "x.peaks";
    const auto temp = dir.path() / "y.tmp1-1";
    const std::vector<unsigned char> bytes{'n', 'e', 'w'};
    for (const auto kind : testing::odd_files) {
        SCOPED_TRACE(testing::odd_file_name(kind));
        testing::HangGuard guard("file_io with " + testing::odd_file_name(kind) + " at the name");
        const bool folder = kind == testing::OddFile::Folder;
        testing::make_odd_file(kind, p);
        guard.step("read_text_file");
        EXPECT_EQ(file_io::read_text_file(p), std::nullopt);
        guard.step("copy_new_file");
        EXPECT_NE(file_io::copy_new_file(p, dir.path() / "copy"), 0);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "copy"));
        guard.step("write_text_file");
        EXPECT_EQ(write_text_file(p, "text").has_value(), !folder);
        EXPECT_EQ(testing::read_text(p), folder ? "" : "text");

        testing::make_odd_file(kind, temp);
        const auto target = dir.path() / "y";
        guard.step("write_replacing");
        EXPECT_EQ(file_io::write_replacing(target, temp, bytes, false).has_value(), !folder);
        EXPECT_EQ(testing::read_text(target), folder ? "" : "new");
        EXPECT_EQ(testing::something_at(temp), folder);
        std::filesystem::remove(target);
    }
}

}  // namespace
}  // namespace quillet
