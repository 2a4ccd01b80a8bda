#include "media/tools.hpp"

#include "wav_test_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The file's own names, apart from the other test files built with it in one unit.
namespace tools_cases {

using media::MediaError;
using namespace media::tools;
using wavtest::TempDir;

namespace {

// Writes an executable shell script (the fake tool) and returns its path.
std::filesystem::path script(const TempDir& dir, const std::string& name, const std::string& body) {
    const auto p = dir / name;
    {
        std::ofstream f(p);
        f << "#!/bin/sh\n" << body << "\n";
    }
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
}

const std::vector<std::string> no_args;

// Runs body(0) .. body(n - 1) on n threads at once and gives their results (or exception texts).
std::vector<std::string> in_threads(int n, const std::function<std::string(int)>& body) {
    std::vector<std::string> results(static_cast<std::size_t>(n));
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) {
        threads.emplace_back([&, t] {
            try {
                results[static_cast<std::size_t>(t)] = body(t);
            } catch (const std::exception& e) {
                results[static_cast<std::size_t>(t)] = e.what();
            }
        });
    }
    for (auto& th : threads) th.join();
    return results;
}

}  // namespace

TEST(tool_runner, success_captures_both_streams) {
    TempDir dir;
    const auto p = script(dir, "ok", "printf 'out\\0bytes'; echo warn >&2; exit 0");
    auto r = run_tool(p, no_args);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->code, 0);
    EXPECT_EQ(r->stdout_bytes, std::string("out\0bytes", 9));
    EXPECT_EQ(r->stderr_bytes, "warn\n");
}

TEST(tool_runner, exit_codes_and_signals) {
    TempDir dir;
    struct Case {
        const char* body;
        int32_t code;
        int signal;
        std::string text;
    };
    const Case cases[] = {
        {"echo first >&2; printf 'bad input\\r\\n' >&2; exit 3", 3, 0, "tool exited with 3: bad input"},
        {"exit 1", 1, 0, "tool exited with 1: "},
        {"echo partial; exit 255", 255, 0, "tool exited with 255: "},
        {"echo dying >&2; kill -KILL $$", -1, SIGKILL, "tool exited with -1: dying"},
        {"kill -TERM $$", -1, SIGTERM, "tool exited with -1: "},
        {"printf '\\377oops' >&2; exit 2", 2, 0, "tool exited with 2: \xEF\xBF\xBDoops"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto p = script(dir, "t", c.body);
        auto raw = run_process(p, no_args);
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->code, c.code);
        EXPECT_EQ(raw->signal, c.signal);
        auto r = run_tool(p, no_args);
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().is<MediaError::ToolFailed>());
        EXPECT_EQ(std::get<MediaError::ToolFailed>(r.error().variant()).code, c.code);
        EXPECT_EQ(r.error().text(), c.text);
    }
}

TEST(tool_runner, start_failures) {
    TempDir dir;
    auto missing = run_tool(dir / "no-such-tool", no_args);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "could not run ffmpeg/ffprobe: No such file or directory");
    const auto p = script(dir, "noexec", "exit 0");
    std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto noexec = run_tool(p, no_args);
    ASSERT_FALSE(noexec);
    EXPECT_TRUE(noexec.error().is<MediaError::Spawn>());
    auto none = run_tool(std::optional<std::filesystem::path>{}, no_args);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "needs_ffmpeg");
}

// Arguments reach the program verbatim: no shell sees them.
TEST(tool_runner, arguments_are_passed_verbatim) {
    TempDir dir;
    const auto p = script(dir, "echoargs", "for a in \"$@\"; do printf '%s|' \"$a\"; done");
    const std::vector<std::string> args{"a b", "$(touch pwned)", "; rm -rf x", "'\"", "", "*"};
    auto r = run_tool(p, args);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_bytes, "a b|$(touch pwned)|; rm -rf x|'\"||*|");
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

// Standard input is empty: a program that reads it sees the end at once instead of hanging.
TEST(tool_runner, standard_input_is_empty) {
    TempDir dir;
    auto r = run_tool(script(dir, "cat", "cat; echo done"), no_args);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_bytes, "done\n");
}

// A program gets its three streams and no other descriptor of ours, even one a library opened
// without close-on-exec (ls lists its own listing of the folder as 3).
TEST(tool_runner, a_program_inherits_only_its_three_streams) {
    TempDir dir;
    const int leaked = ::open(dir.path().c_str(), O_RDONLY);  // no O_CLOEXEC, on purpose
    ASSERT_GE(leaked, 3);
    auto r = run_tool(std::filesystem::path("/bin/ls"), std::vector<std::string>{"/proc/self/fd"});
    ::close(leaked);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->stdout_bytes, "0\n1\n2\n3\n");
}

// An argument that names a folder held open as "/proc/self/fd/{n}/..." reaches that folder in
// the program too, even once the folder was moved and something else put at its name.
TEST(tool_runner, a_program_gets_the_descriptor_its_arguments_name) {
    TempDir dir;
    std::filesystem::create_directory(dir / "held");
    std::ofstream(dir / "held" / "note") << "ours\n";
    const int held = ::open((dir / "held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 3);
    std::filesystem::rename(dir / "held", dir / "moved");
    std::filesystem::create_directory(dir / "held");
    std::ofstream(dir / "held" / "note") << "planted\n";
    auto r = run_tool(std::filesystem::path("/bin/cat"),
                      std::vector<std::string>{fmt::format("/proc/self/fd/{}/note", held)});
    ::close(held);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->stdout_bytes, "ours\n");
}

// Many megabytes on both streams at once cannot deadlock the reader.
TEST(tool_runner, drains_large_output_on_both_streams) {
    TempDir dir;
    const auto p = script(dir, "chatty",
                          "head -c 20000000 /dev/zero >&2 & head -c 30000000 /dev/zero; wait; echo end >&2; exit 4");
    auto r = run_process(p, no_args);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 4);
    EXPECT_EQ(r->stdout_bytes.size(), 30000000u);
    EXPECT_EQ(r->stderr_bytes.size(), 20000004u);
}

TEST(tool_runner, parallel_runs_keep_their_own_output) {
    TempDir dir;
    const auto p = script(dir, "id", "head -c 300000 /dev/zero | tr '\\0' \"$1\"; echo \"$1\" >&2");
    const auto results = in_threads(8, [&](int t) {
        const std::vector<std::string> args{std::string(1, static_cast<char>('a' + t))};
        auto r = run_tool(p, args);
        return r ? r->stdout_bytes + "/" + r->stderr_bytes : r.error().text();
    });
    for (int t = 0; t < 8; ++t) {
        const char c = static_cast<char>('a' + t);
        std::string expected(300000, c);
        expected += '/';
        expected += c;
        expected += '\n';
        EXPECT_EQ(results[t], expected);
    }
}

namespace {

// Waits (at most ten seconds) for the process `pid` to end; true when it did.
bool ends_soon(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;  // already gone
    pollfd p{fd, POLLIN, 0};
    const bool ended = ::poll(&p, 1, 10'000) == 1;
    ::close(fd);
    if (!ended) ::kill(pid, SIGKILL);
    return ended;
}

}  // namespace

// At the limit the program is killed with everything it started, whether they still hold its
// outputs or not; a program that ends in time is reported as usual.
TEST(tool_runner, time_limit_kills_the_process_group) {
    TempDir dir;
    using std::chrono::milliseconds;
    struct Case {
        const char* body;
        milliseconds limit;
        bool timed_out;
        int32_t code;
        int signal;
        bool child;
    };
    const Case cases[] = {
        {"echo quick", milliseconds(60'000), false, 0, 0, false},
        {"exit 3", milliseconds(60'000), false, 3, 0, false},
        {"exec sleep 1000", milliseconds(200), true, -1, SIGKILL, false},
        {"exec sleep 1000", milliseconds(0), true, -1, SIGKILL, false},
        {"exec sleep 1000", milliseconds(-5), true, -1, SIGKILL, false},
        {"exec >&- 2>&-; exec sleep 1000", milliseconds(200), true, -1, SIGKILL, false},  // outputs closed
        // These must print before the limit, so they get a limit a loaded machine still meets.
        {"sleep 1000 & echo $!", milliseconds(1000), true, -1, 0, true},  // the child holds the pipes
        {"sleep 1000 >/dev/null 2>&1 & echo $!; exec sleep 1000", milliseconds(1000), true, -1, SIGKILL, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto p = script(dir, "t", c.body);
        auto r = run_process(p, no_args, {.time_limit = c.limit});
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->timed_out, c.timed_out);
        EXPECT_EQ(r->code, c.code);
        // On a loaded machine the limit can come before the shell printed its child's id: then the
        // whole group was killed before the child mattered, and only the limit can be checked.
        if (c.child && r->stdout_bytes.empty()) continue;
        EXPECT_EQ(r->signal, c.signal);
        if (c.child) {
            EXPECT_TRUE(ends_soon(static_cast<pid_t>(std::stol(r->stdout_bytes))));
        }
    }
    // The message written before the limit is the reason; none is written if the limit comes first.
    auto failed =
        run_tool(script(dir, "t", "echo waiting >&2; exec sleep 1000"), no_args, {.time_limit = milliseconds(2000)});
    ASSERT_FALSE(failed);
    const std::string reason = failed.error().text();
    EXPECT_TRUE(reason == "tool exited with -1: waiting" || reason == "tool exited with -1: ") << reason;
}

// A watched run ends when its watch says so, with or without its outputs open; a watch that
// never objects changes nothing.
TEST(tool_runner, watch_stops_a_program_that_writes_too_much) {
    TempDir dir;
    const auto out = dir / "grows";
    const auto writer =
        script(dir, "w", fmt::format("while true; do echo data >> '{}'; sleep 0.01; done", out.string()));
    const auto quiet =
        script(dir, "q", fmt::format("exec >&- 2>&-; while true; do echo x >> '{}'; sleep 0.01; done", out.string()));
    for (const auto& p : {writer, quiet}) {
        std::filesystem::remove(out);
        const auto small = [&] {
            std::error_code ec;
            return std::filesystem::file_size(out, ec) <= 10 || ec;
        };
        auto r = run_watched(p, no_args, {}, small);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_TRUE(r->stopped);
        EXPECT_FALSE(r->timed_out);
        EXPECT_EQ(r->code, -1);
    }
    auto fine = run_watched(script(dir, "e", "echo done"), no_args, {}, [] { return true; });
    ASSERT_TRUE(fine);
    EXPECT_FALSE(fine->stopped);
    EXPECT_EQ(fine->code, 0);
    EXPECT_EQ(fine->stdout_bytes, "done\n");
}

// Inside a cancel scope the flag ends the program's group (a cancelled job stops the tool it
// waits for), and a run asked for once the flag is up is refused at once; outside the scope the
// flag no longer applies.
TEST(tool_runner, a_cancel_scope_stops_its_runs_threaded) {
    TempDir dir;
    const auto fifo = dir / "started";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto p = script(dir, "s", fmt::format("echo up > '{}'; exec sleep 1000", fifo.string()));
    std::atomic<bool> cancel{false};
    std::thread raiser([&] {
        std::ifstream in(fifo);  // blocks until the program runs
        std::string line;
        std::getline(in, line);
        cancel.store(true);
    });
    {
        const CancelScope scope(&cancel);
        auto r = run_process(p, no_args);
        raiser.join();
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_TRUE(r->stopped);
        EXPECT_EQ(r->code, -1);
        EXPECT_EQ(r->signal, SIGKILL);
        EXPECT_FALSE(run_process(p, no_args));
    }
    auto free_run = run_process(script(dir, "e", "echo done"), no_args);
    ASSERT_TRUE(free_run) << free_run.error().text();
    EXPECT_EQ(free_run->stdout_bytes, "done\n");
}

// Several limited runs at once: each kill reaches only its own program.
TEST(tool_runner, parallel_time_limits_stay_apart) {
    TempDir dir;
    const auto slow = script(dir, "slow", "echo slow; exec sleep 1000");
    const auto quick = script(dir, "quick", "echo \"$1\"");
    const auto results = in_threads(8, [&](int t) {
        const std::vector<std::string> args{std::to_string(t)};
        const bool is_slow = t % 2 == 0;
        auto r = run_process(is_slow ? slow : quick, args,
                             {.time_limit = std::chrono::milliseconds(is_slow ? 1000 : 60'000)});
        if (!r) return r.error().text();
        // A slow run's shell may not reach its echo before the limit on a loaded machine; what it
        // printed, if anything, is its own.
        const std::string out = is_slow && r->stdout_bytes.empty() ? "slow\n" : r->stdout_bytes;
        return fmt::format("{} {} {}", out, r->timed_out, r->code);
    });
    for (int t = 0; t < 8; ++t) EXPECT_EQ(results[t], t % 2 == 0 ? "slow\n true -1" : fmt::format("{}\n false 0", t));
}

// Standard output keeps its beginning (or its end, when asked) and standard error its end, however
// much the program writes.
TEST(tool_runner, capture_cap_keeps_output_head_and_error_tail) {
    TempDir dir;
    const auto p = script(dir, "chatty",
                          "head -c 5000 /dev/zero | tr '\\0' a; echo tail;"
                          " printf START >&2; head -c 300000 /dev/zero | tr '\\0' b >&2; printf END >&2");
    std::string error_tail(997, 'b');
    error_tail += "END";
    for (const RunOptions& options : {RunOptions{.time_limit = std::nullopt, .capture_bytes = 1000},
                                      RunOptions{.time_limit = std::chrono::minutes(1), .capture_bytes = 1000}}) {
        auto r = run_process(p, no_args, options);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code, 0);
        EXPECT_EQ(r->stdout_bytes, std::string(1000, 'a'));
        EXPECT_EQ(r->stderr_bytes, error_tail);
    }
    // Asked for, standard output keeps its end instead (a listing whose last lines matter).
    auto tail = run_process(p, no_args, {.time_limit = std::nullopt, .capture_bytes = 1000, .stdout_tail = true});
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->stdout_bytes, std::string(995, 'a') + "tail\n");
    auto failed = run_tool(script(dir, "t", "head -c 100000 /dev/zero >&2; echo ' bad input' >&2; exit 2"), no_args,
                           {.time_limit = std::nullopt, .capture_bytes = 10});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "tool exited with 2: bad input");
}

TEST(tool_args, command_lines) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {pcm_args("/m/a b.mov", 8000),
         {"-v", "error", "-nostdin", "-i", "/m/a b.mov", "-vn", "-sn", "-dn", "-map", "0:a:0", "-ac", "1", "-ar",
          "8000", "-f", "f32le", "-"}},
        {probe_args("format=duration", "/m/a.mp4"),
         {"-v", "error", "-show_entries", "format=duration", "-of", "flat=s=_", "/m/a.mp4"}},
        {trim_args("/m/a.mp4", 1.5, 10, "/o/a.wav"),
         {"-v", "error", "-nostdin", "-y", "-ss", "1.500000", "-i", "/m/a.mp4", "-t", "10.000000", "-vn", "-c:a",
          "pcm_s24le", "/o/a.wav"}},
        {replace_audio_args("/m/v.mov", "/m/a.wav", 0.25, "/o/v.mov"),
         {"-v",   "error", "-nostdin", "-y",    "-i",   "/m/v.mov", "-ss",  "0.250000",  "-i",        "/m/a.wav",
          "-map", "0:v:0", "-map",     "1:a:0", "-c:v", "copy",     "-c:a", "pcm_s16le", "-shortest", "/o/v.mov"}},
        {replace_audio_args("/m/v.mov", "/m/a.wav", -0.25, "/o/v.mov"),
         {"-v",
          "error",
          "-nostdin",
          "-y",
          "-i",
          "/m/v.mov",
          "-i",
          "/m/a.wav",
          "-map",
          "0:v:0",
          "-filter_complex",
          "[1:a]adelay=250:all=1[a]",
          "-map",
          "[a]",
          "-c:v",
          "copy",
          "-c:a",
          "pcm_s16le",
          "-shortest",
          "/o/v.mov"}},
        {replace_audio_args("/m/v.mov", "/m/a.wav", std::nan(""), "/o/v.mov"),
         {"-v",
          "error",
          "-nostdin",
          "-y",
          "-i",
          "/m/v.mov",
          "-i",
          "/m/a.wav",
          "-map",
          "0:v:0",
          "-filter_complex",
          "[1:a]adelay=0:all=1[a]",
          "-map",
          "[a]",
          "-c:v",
          "copy",
          "-c:a",
          "pcm_s16le",
          "-shortest",
          "/o/v.mov"}},
        {version_args(), {"-version"}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.args, c.expected);
}

}  // namespace tools_cases
