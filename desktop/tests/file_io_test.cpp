// The core's file helpers: whole-file replacement and the float files.
#include "db_test_util.hpp"

#include "quillet/file_io.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>

namespace quillet {
namespace {

TEST(file_io_read_f32_file, whole_values_only) {
    testing::TempDir dir;
    const auto p = dir.path() / "x.feat";
    {
        std::ofstream f(p, std::ios::binary);
        const unsigned char bytes[] = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc1, 0x01, 0x02};  // 1, -10, 2 bytes
        f.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    EXPECT_EQ(file_io::read_f32_file(p), (std::vector<float>{1.0f, -10.0f}));
    EXPECT_EQ(file_io::read_f32_file(dir.path() / "missing.feat"), std::nullopt);
    EXPECT_EQ(file_io::read_f32_file(dir.path()), std::nullopt);  // a folder
}

TEST(file_io_read_f32_at, short_file_is_an_error) {
    testing::TempDir dir;
    const auto p = dir.path() / "x.f32";
    std::vector<unsigned char> bytes;
    file_io::append_f32(bytes, {0.5f, -2.0f, 3.25f});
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

}  // namespace
}  // namespace quillet
