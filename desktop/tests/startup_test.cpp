#include "quillet/startup.hpp"

#include "db_test_util.hpp"
#include "odd_files.hpp"

#include "quillet/log_file.hpp"
#include "quillet/version.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The log path is set once per process, so what names it runs in a child process.
TEST(setup_app, opens_the_state_in_the_data_folder_and_names_the_log_file) {
    TempDir dir;
    const fs::path data = dir.path() / "share" / "dev.quillet.desktop";
    EXPECT_EXIT(
        {
            // Another test of this process may have named the log already; it is set only once.
            const bool log_unset = process_log().path() == nullptr;
            auto state = setup_app(UserDirs{data, dir.path() / "docs", dir.path() / "cache"});
            if (!state || (*state)->data_dir() != data) std::_Exit(1);
            if (log_unset && (!process_log().path() || *process_log().path() != data / "quillet.log")) std::_Exit(2);
            std::_Exit(fs::exists(data / "app.db") ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");

    EXPECT_EQ(setup_app(UserDirs{}).error(), "app data dir");
    const EnvLookup no_home = [](std::string_view) { return std::optional<std::string>(); };
    EXPECT_EQ(setup_app(no_home).error(), "app data dir");
}

TEST(setup_app, resolves_the_data_folder_from_the_environment) {
    TempDir dir;
    const std::string home = dir.path().string();
    EXPECT_EXIT(
        {
            const EnvLookup env = [&](std::string_view key) -> std::optional<std::string> {
                if (key == "HOME") return home;
                return std::nullopt;
            };
            auto state = setup_app(env);
            std::_Exit(state && fs::exists(fs::path(home) / ".local/share/dev.quillet.desktop/app.db") ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(setup_app, a_database_that_cannot_open_fails_with_its_text) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directories(data / "app.db");  // a folder where the file should be
    EXPECT_EXIT(
        {
            auto state = setup_app(UserDirs{data, std::nullopt, std::nullopt});
            std::_Exit(!state && !state.error().empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// In a death test's child: sets the app up on `data`, which must fail, and prints the dialog's
// text on one line ('|' for line breaks) for the parent to match.
[[noreturn]] void show_failure_and_exit(const fs::path& data) {
    auto state = setup_app(UserDirs{data, std::nullopt, std::nullopt});
    if (state) std::_Exit(1);
    std::string text = startup_failure_text(data, state.error());
    std::replace(text.begin(), text.end(), '\n', '|');
    std::fprintf(stderr, "%s\n", text.c_str());
    std::_Exit(0);
}

// What the start-up dialog says when the data folder cannot be used: the folder and the system's
// reason (here a file standing where the folder should be).
TEST(setup_app, an_unusable_data_folder_is_named_with_the_reason) {
    TempDir dir;
    const fs::path data = dir.path() / "blocked" / "dev.quillet.desktop";
    std::ofstream(dir.path() / "blocked") << "a file, not a folder";
    EXPECT_EXIT({ show_failure_and_exit(data); }, ::testing::ExitedWithCode(0),
                "cannot use its data folder .*blocked/dev.quillet.desktop:[|].*Not a directory");
    const std::string twice = startup_failure_text(data, "err.already_running");
    EXPECT_NE(twice.find("already running with the data folder " + data.string()), std::string::npos) << twice;
}

// Makes `dir` a fresh tmpfs (read-only, or with room for one more file or folder) in a mount
// namespace of this process's own, a user namespace too when not root, so that nothing outside the
// process ever sees it. The system's reason when that is not possible here.
std::optional<std::string> private_tmpfs(const fs::path& dir, bool read_only) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return std::string("unshare: ") + std::strerror(errno);
    if (uid != 0) {
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private mounts: ") + std::strerror(errno);
    const unsigned long flags = read_only ? MS_RDONLY : 0;
    if (::mount("tmpfs", dir.c_str(), "tmpfs", flags, "size=64k,nr_inodes=2") != 0)
        return std::string("mount tmpfs: ") + std::strerror(errno);
    return std::nullopt;
}

// Whether private_tmpfs works here (a container may forbid namespaces), tried in a child process.
std::optional<std::string> private_tmpfs_refused(const fs::path& dir) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return std::string("pipe: ") + std::strerror(errno);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        const auto why = private_tmpfs(dir, true);
        if (why) (void)!::write(pipe_fds[1], why->data(), why->size());
        ::_exit(why ? 1 : 0);
    }
    ::close(pipe_fds[1]);
    std::string why;
    char buf[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) why.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    return why.empty() ? std::string("the trial mount failed") : why;
}

// The same on a real read-only disk and a real full one (tmpfs mounts no one else sees; root
// writes through permissions, so a read-only folder would not do).
TEST(setup_app, a_read_only_or_full_disk_is_named_with_the_reason) {
    TempDir dir;
    const fs::path disk = dir.path() / "disk";
    fs::create_directories(disk);
    if (const auto why = private_tmpfs_refused(disk)) GTEST_SKIP() << "no private tmpfs mount here: " << *why;
    struct Case {
        bool read_only;
        const char* reason;
    };
    for (const Case c : {Case{true, "Read-only file system"}, Case{false, "No space left on device"}}) {
        const fs::path data = disk / "dev.quillet.desktop";
        EXPECT_EXIT(
            {
                if (const auto why = private_tmpfs(disk, c.read_only)) std::_Exit(2);
                // The full disk holds the data folder and takes nothing more.
                if (!c.read_only && !fs::create_directory(data)) std::_Exit(3);
                show_failure_and_exit(data);
            },
            ::testing::ExitedWithCode(0),
            std::string("cannot use its data folder .*disk/dev.quillet.desktop:[|].*") + c.reason)
            << c.reason;
    }
}

TEST(panic_hook, an_uncaught_exception_on_an_unnamed_thread_reaches_the_log_the_dialog_and_stderr) {
    TempDir dir;
    const fs::path shown = dir.path() / "dialog.txt";
    EXPECT_DEATH(
        {
            static LogFile log;
            log.init(dir.path());
            install_panic_hook(&log);
            set_fatal_dialog([&](const std::string& text) { std::ofstream(shown) << text; });
            std::thread([] { throw std::runtime_error("boom"); }).join();
        },
        "thread 'unnamed' failed: uncaught exception\nboom");
    const std::string log = testing::read_text(dir.path() / "quillet.log");
    EXPECT_NE(log.find(" v" + std::string(app_version) + " PANIC in thread 'unnamed': uncaught exception\nboom\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(testing::read_text(shown), "uncaught exception\nboom");
}

TEST(panic_hook, a_fatal_start_up_error_names_its_place_and_exits_with_101) {
    TempDir dir;
    EXPECT_EXIT(
        {
            static LogFile log;
            log.init(dir.path());
            install_panic_hook(&log);
            fatal_error("error while running Quillet");
        },
        ::testing::ExitedWithCode(101),
        "thread 'main' failed: .*startup_test.cpp:[0-9]+:[0-9]+\nerror while running Quillet");
    const std::string log = testing::read_text(dir.path() / "quillet.log");
    EXPECT_NE(log.find("PANIC in thread 'main': "), std::string::npos) << log;
    EXPECT_NE(log.find("startup_test.cpp:"), std::string::npos) << log;
}

TEST(panic_hook, without_a_log_path_only_stderr_hears_of_it) {
    TempDir dir;
    EXPECT_DEATH(
        {
            static LogFile unnamed_log;  // never given a folder, like the process's before setup
            install_panic_hook(&unnamed_log);
            std::thread([] { throw std::logic_error("early"); }).join();
        },
        "uncaught exception\nearly");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A failure report never waits on what stands at the log's name: a FIFO there held the failing
// thread until something read it.
TEST(log_file, odd_files_at_its_name_are_passed_by) {
    for (const auto kind : testing::odd_files) {
        SCOPED_TRACE(testing::odd_file_name(kind));
        testing::HangGuard guard("the log with " + testing::odd_file_name(kind) + " at its name");
        TempDir dir;
        testing::make_odd_file(kind, dir.path() / "quillet.log");
        LogFile log;
        log.init(dir.path());
        guard.step("line");
        log.line("job failed");
        EXPECT_TRUE(testing::something_at(dir.path() / "quillet.log"));
    }
    TempDir dir;
    LogFile log;
    log.init(dir.path());
    log.line("job failed");
    EXPECT_NE(testing::read_text(dir.path() / "quillet.log").find(" job failed\n"), std::string::npos);
}

// The log is never written or emptied through another name: a link at its name to a file elsewhere,
// or a second name of such a file, small or past the 1 MiB restart, leaves that file byte for byte
// (a link is passed by; a second name is replaced by a log of its own).
TEST(log_file, never_written_or_emptied_through_a_link) {
    for (const bool hard : {false, true})
        for (const uintmax_t size : {uintmax_t{10}, log_size_limit + 1}) {
            SCOPED_TRACE(std::string(hard ? "a hard link" : "a symbolic link") + " to " + std::to_string(size) +
                         " bytes");
            TempDir dir;
            const fs::path outside = dir.path() / "outside.txt", data = dir.path() / "data";
            const std::string bytes(size, 'k');
            std::ofstream(outside) << bytes;
            fs::create_directories(data);
            if (hard)
                fs::create_hard_link(outside, data / "quillet.log");
            else
                fs::create_symlink(outside, data / "quillet.log");
            LogFile log;
            log.init(data);
            log.line("job failed");
            EXPECT_TRUE(testing::read_text(outside) == bytes) << fs::file_size(outside);
            if (hard) {
                EXPECT_NE(testing::read_text(data / "quillet.log").find(" job failed\n"), std::string::npos);
            }
        }
}

TEST(thread_names, threaded_threads_are_main_their_own_name_or_unnamed) {
    EXPECT_EQ(current_thread_name(), "main");
    std::string unnamed, named;
    std::thread([&] { unnamed = current_thread_name(); }).join();
    std::thread([&] {
        pthread_setname_np(pthread_self(), "prepare-3");
        named = current_thread_name();
    }).join();
    EXPECT_EQ(unnamed, "unnamed");
    EXPECT_EQ(named, "prepare-3");
    EXPECT_EQ(panic_line("main", "a.cpp:1:2\nmsg"), "PANIC in thread 'main': a.cpp:1:2\nmsg");
}

TEST(install_logging, the_library_logs_at_info_whatever_the_environment_says_of_others) {
    const char* before = std::getenv("SPDLOG_LEVEL");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    for (const char* env : {static_cast<const char*>(nullptr), "warn", "quillet_desktop_lib=debug"}) {
        if (env)
            ::setenv("SPDLOG_LEVEL", env, 1);
        else
            ::unsetenv("SPDLOG_LEVEL");
        install_logging();
        EXPECT_EQ(spdlog::default_logger()->name(), "quillet_desktop_lib");
        EXPECT_EQ(spdlog::default_logger()->level(), env && std::string_view(env) == "quillet_desktop_lib=debug"
                                                         ? spdlog::level::debug
                                                         : spdlog::level::info)
            << (env ? env : "unset");
    }
    if (saved)
        ::setenv("SPDLOG_LEVEL", saved->c_str(), 1);
    else
        ::unsetenv("SPDLOG_LEVEL");
    spdlog::set_level(spdlog::level::info);
}

}  // namespace
}  // namespace quillet
