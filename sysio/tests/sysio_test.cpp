#include <sysio/sysio.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A file in a fresh temporary folder, removed with it.
struct TempFile {
    std::string dir = [] {
        std::string t = ::testing::TempDir() + "sysio-XXXXXX";
        return std::string(::mkdtemp(t.data()));
    }();
    std::string path = dir + "/f";
    ~TempFile() {
        ::unlink(path.c_str());
        ::unlink((path + ".new").c_str());
        ::rmdir(dir.c_str());
    }
};

// A call cut short by a signal is made again; any other failure, and success, are returned as
// they came.
TEST(sysio_retry, repeats_only_interrupted_calls) {
    int calls = 0;
    EXPECT_EQ(sysio::retry_on_eintr([&] {
                  ++calls;
                  errno = calls < 3 ? EINTR : 0;
                  return calls < 3 ? -1 : 7;
              }),
              7);
    EXPECT_EQ(calls, 3);
    calls = 0;
    EXPECT_EQ(sysio::retry_on_eintr([&] {
                  ++calls;
                  errno = EIO;
                  return -1;
              }),
              -1);
    EXPECT_EQ(calls, 1);
}

TEST(sysio_open, descriptors_are_close_on_exec) {
    TempFile f;
    const int fd = sysio::open(f.path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(sysio::close(fd), 0);
}

// The seam fails the calls of one kind from the nth on, with the error asked for, without
// reaching the system; other kinds go on; once it ends the calls reach the system again.
TEST(sysio_fail_from, fails_the_nth_call_of_a_kind_and_later_ones_until_it_ends) {
    TempFile f;
    const int fd = sysio::open(f.path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    {
        const sysio::FailFrom full(sysio::Call::Write, 2, ENOSPC);
        EXPECT_EQ(sysio::write(fd, "ab", 2), 2);
        errno = 0;
        EXPECT_EQ(sysio::write(fd, "cd", 2), -1);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(sysio::pwrite(fd, "ef", 2, 0), -1);
        char got[2] = {};
        EXPECT_EQ(sysio::pread(fd, got, 2, 0), 2);  // reads are not touched
        EXPECT_EQ(std::string(got, 2), "ab");
    }
    EXPECT_EQ(sysio::write(fd, "cd", 2), 2);
    EXPECT_EQ(::lseek(fd, 0, SEEK_END), 4);
    {
        const sysio::FailFrom sync(sysio::Call::Sync, 1, EIO);
        EXPECT_EQ(sysio::fsync(fd), -1);
        EXPECT_EQ(sysio::fdatasync(fd), -1);
    }
    // A close made to fail still releases the descriptor, as Linux does.
    {
        const sysio::FailFrom closing(sysio::Call::Close, 1, EIO);
        errno = 0;
        EXPECT_EQ(sysio::close(fd), -1);
        EXPECT_EQ(errno, EIO);
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    {
        const sysio::FailFrom renaming(sysio::Call::Rename, 1, EXDEV);
        EXPECT_EQ(sysio::rename(f.path.c_str(), (f.path + ".new").c_str()), -1);
        EXPECT_EQ(errno, EXDEV);
    }
    EXPECT_EQ(sysio::rename_noreplace(f.path.c_str(), (f.path + ".new").c_str()), 0);
    EXPECT_EQ(::access(f.path.c_str(), F_OK), -1);
}

TEST(sysio_calls_made, counts_each_kind) {
    TempFile f;
    const uint64_t opens = sysio::calls_made(sysio::Call::Open);
    const uint64_t closes = sysio::calls_made(sysio::Call::Close);
    ::close(sysio::open(f.path.c_str(), O_WRONLY | O_CREAT, 0600));
    EXPECT_EQ(sysio::calls_made(sysio::Call::Open), opens + 1);
    EXPECT_EQ(sysio::calls_made(sysio::Call::Close), closes);
}

}  // namespace
