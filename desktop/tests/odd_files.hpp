// What else than a regular file may stand at a name in the program's own folders (left there by
// a careless tool, a restore or a hostile user): a FIFO without a writer, whose blocking open or
// read waits for ever; a link to /dev/zero, whose read never ends; a folder.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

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

// Ends the test program within seconds when what it guards hangs, naming it: a call that waits on
// a FIFO would otherwise hold the test until ctest's limit without saying where. The guard arms an
// alarm; when it rings, the handler writes "hung: {what}: {step}" to the standard error and ends
// the process (a hung call cannot be left behind). One guard at a time.
class HangGuard {
  public:
    static constexpr unsigned limit_s = 20;

    explicit HangGuard(std::string what) : what_(std::move(what)) {
        step("start");
        struct sigaction sa {};
        sa.sa_handler = &HangGuard::ring;
        ::sigemptyset(&sa.sa_mask);
        ::sigaction(SIGALRM, &sa, nullptr);
        ::alarm(limit_s);
    }
    ~HangGuard() {
        ::alarm(0);
        label().store(nullptr);
    }
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;

    // Names the step about to run: the text the alarm writes.
    void step(std::string_view name) {
        std::string& next = labels_[++at_ % 2];
        next = "hung for over " + std::to_string(limit_s) + " s: " + what_ + ": " + std::string(name) + "\n";
        label().store(next.c_str());
    }

  private:
    static std::atomic<const char*>& label() {
        static std::atomic<const char*> text{nullptr};
        return text;
    }
    static void ring(int) {
        const char* text = label().load();
        if (text == nullptr) text = "hung\n";
        (void)!::write(STDERR_FILENO, text, std::strlen(text));
        ::_exit(124);
    }

    std::string what_;
    std::string labels_[2];
    unsigned at_ = 0;
};

}  // namespace quillet::testing
