// What else than a regular file may stand at a name in the program's own folders (left there by
// a careless tool, a restore or a hostile user): a FIFO without a writer, whose blocking open or
// read waits for ever; a link to /dev/zero, whose read never ends; a folder.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace quillet::testing {

enum class OddFile { Fifo, DevZeroLink, Folder };
// The FIFO first: on a reader that waits, it hangs the test before /dev/zero is read.
inline constexpr OddFile odd_files[] = {OddFile::Fifo, OddFile::DevZeroLink, OddFile::Folder};

inline std::string odd_file_name(OddFile kind) {
    switch (kind) {
        case OddFile::Fifo:
            return "a FIFO";
        case OddFile::DevZeroLink:
            return "a link to /dev/zero";
        case OddFile::Folder:
            return "a folder";
    }
    return "?";
}

// Puts one at path, whatever was there removed first.
inline void make_odd_file(OddFile kind, const std::filesystem::path& path) {
    std::filesystem::remove_all(path);
    switch (kind) {
        case OddFile::Fifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
            break;
        case OddFile::DevZeroLink:
            std::filesystem::create_symlink("/dev/zero", path);
            break;
        case OddFile::Folder:
            std::filesystem::create_directory(path);
            break;
    }
}

// Whether anything at all stands at the name (a dangling link too).
inline bool something_at(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace quillet::testing
