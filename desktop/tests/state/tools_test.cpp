/*
 * Tests how ffmpeg and ffprobe are found: reading a version from a program's output, probing a
 * program under a time limit, choosing between a preferred path, a managed copy under the data
 * folder and system folders, and building download plans and the status sent to the interface.
 * Fake tools are small shell scripts written into a temporary folder by write_script, so each case
 * decides what the program prints, whether it exits nonzero and whether it may run. Searches are
 * built with search_in, so only the folders and the PATH text a case names are seen.
 */
#include "quillet/state/tools.hpp"

#include "db_test_util.hpp"
#include "tool_test_util.hpp"

#include <gtest/gtest.h>

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_script;

// Each case pairs raw program output with the expected version: a leading "ffmpeg version" or
// "ffprobe version" and the whitespace around it are dropped and the next word is taken, while a
// first line with no word gives nullopt.
TEST(parse_version, takes_the_first_word_after_the_prefix) {
    struct Case {
        const char* output;
        std::optional<std::string> version;
    } cases[] = {
        {"ffmpeg version 7.1 Copyright (c) 2000-2024\nbuilt with gcc\n", "7.1"},
        {"ffprobe version 6.0-abc Copyright\n", "6.0-abc"},
        {"  ffmpeg version   5.1.6-0+deb12u1  x\r\nnext", "5.1.6-0+deb12u1"},
        {"something else entirely\n", "something"},  // no prefix: the first word
        {"ffmpeg version 7.1\r\n", "7.1"},
        {"", std::nullopt},                                // empty output does not count as working
        {"\n", std::nullopt},                              // an empty first line neither
        {"   \t \r\nffmpeg version 7.1\n", std::nullopt},  // only the first line counts
        {"\xff version\n", "\xef\xbf\xbd"},                // invalid UTF-8 replaced
    };
    // The output goes into the failure message, so a failing case names itself.
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.output), c.version) << c.output;
}

// Programs that answer at once are probed with the program's own limit, which a busy machine
// still meets; only the one that never answers meets a short limit, which it misses however fast
// the machine is.
TEST(probe_version, counts_only_programs_that_print_a_version_in_time) {
    TempDir dir;
    using std::chrono::milliseconds;
    // Read from a default ToolSearch, so the quick cases run with the same limit a real search
    // would use.
    const milliseconds own_limit = ToolSearch{}.probe_limit;
    struct Case {
        const char* body;
        bool executable;
        milliseconds limit;
        std::optional<std::string> version;
    } cases[] = {
        {testing::prints_version_71, true, own_limit, "7.1"},
        {testing::prints_probe_version, true, own_limit, "7.1"},
        {testing::exits_1, true, own_limit, std::nullopt},
        {testing::prints_nothing, true, own_limit, std::nullopt},
        {testing::never_exits, true, milliseconds(300), std::nullopt},  // killed at the limit
        {testing::prints_version_71, false, own_limit, std::nullopt},   // not executable
    };
    // Each case gets its own numbered folder, so every script can be named ffmpeg without
    // overwriting another.
    int i = 0;
    for (const auto& c : cases) {
        const auto p = write_script(dir.path() / std::to_string(i++) / "ffmpeg", c.body, c.executable);
        EXPECT_EQ(probe_version(p, c.limit), c.version) << c.body;
    }
    // Nothing exists at this path, so the probe gives nullopt; this call uses probe_version's
    // default limit.
    EXPECT_EQ(probe_version(dir.path() / "missing"), std::nullopt);
}

// Each test gets its own temporary tree: folder names are relative to it, tool writes a script
// (named ffmpeg unless told otherwise) into a folder, and data is the data folder handed to
// locate_tools.
class locate_tools_test : public ::testing::Test {
  protected:
    fs::path folder(const std::string& name) { return dir.path() / name; }
    fs::path tool(const std::string& folder_name, const char* body, bool executable = true,
                  const char* name = "ffmpeg") {
        return write_script(folder(folder_name) / name, body, executable);
    }
    TempDir dir;
    fs::path data() { return dir.path() / "data"; }
};

TEST_F(locate_tools_test, earlier_folders_win_and_broken_tools_are_passed_over) {
    tool("homebrew", testing::prints_version_71);
    tool("local", testing::prints_version_71);
    tool("broken", testing::exits_1);
    tool("silent", testing::prints_nothing);
    tool("on_path", testing::prints_version_71);

    struct Case {
        std::vector<std::string> folders;
        std::optional<std::string> path_env;
        std::optional<std::string> chosen;  // folder name, absent for none
    } cases[] = {
        {{"homebrew", "local"}, std::nullopt, "homebrew"},
        {{"local", "homebrew"}, std::nullopt, "local"},
        {{"broken", "silent", "local"}, std::nullopt, "local"},
        {{"broken", "empty"}, folder("silent").string() + ":" + folder("on_path").string(), "on_path"},
        {{"broken"}, std::nullopt, std::nullopt},
        {{}, "", std::nullopt},
    };
    // Folder names become paths under the temporary tree; "empty" is never created, so its case
    // shows that a missing folder is skipped and the search goes on.
    for (const auto& c : cases) {
        std::vector<fs::path> folders;
        for (const auto& f : c.folders) folders.push_back(folder(f));
        // No preference is given, so only the listed folders and then the colon-separated PATH
        // text are tried; the fourth case shows PATH is used once the folders fail, and the silent
        // program there is passed over too.
        const Tools t = locate_tools(data(), std::nullopt, testing::search_in(folders, c.path_env));
        if (c.chosen) {
            EXPECT_EQ(t.source, ToolSource::System);
            EXPECT_EQ(t.ffmpeg, folder(*c.chosen) / "ffmpeg");
        } else {
            EXPECT_EQ(t.source, ToolSource::None);
            // When nothing is found, neither path is set.
            EXPECT_FALSE(t.ffmpeg);
            EXPECT_FALSE(t.ffprobe);
        }
    }
}

// An executable preferred path wins; a non-executable one is ignored in favour of the managed copy
// under data/components/ffmpeg; the system folder is used only once the managed ffmpeg stops
// answering.
TEST_F(locate_tools_test, preferred_then_managed_then_system) {
    const auto user = tool("user", testing::prints_version_71);
    const auto not_executable = tool("user_plain", testing::prints_version_71, false);
    const auto managed = tool("data/components/ffmpeg", testing::prints_version_71);
    // The managed folder also holds an ffprobe, which the managed result must report; the user
    // folder has none.
    tool("data/components/ffmpeg", testing::prints_probe_version, true, "ffprobe");
    tool("system", testing::prints_version_71);
    const auto search = testing::search_in({folder("system")});

    Tools t = locate_tools(data(), user.string(), search);
    EXPECT_EQ(t.source, ToolSource::User);
    EXPECT_EQ(t.ffmpeg, user);
    EXPECT_FALSE(t.ffprobe);  // nothing beside it

    t = locate_tools(data(), not_executable.string(), search);
    EXPECT_EQ(t.source, ToolSource::Managed);
    EXPECT_EQ(t.ffmpeg, managed);
    EXPECT_EQ(t.ffprobe, managed.parent_path() / "ffprobe");

    t = locate_tools(data(), std::string(), search);  // empty preference: automatic search
    EXPECT_EQ(t.source, ToolSource::Managed);

    // Overwriting the managed ffmpeg with a failing script makes its probe fail, so the search
    // falls through to the system folder.
    write_script(managed, testing::exits_1);
    t = locate_tools(data(), std::nullopt, search);
    EXPECT_EQ(t.source, ToolSource::System);
    EXPECT_EQ(t.ffmpeg, folder("system") / "ffmpeg");
}

// with_ffprobe pairs ffmpeg with a file named ffprobe in the same folder and keeps the source it
// is given.
TEST(with_ffprobe, sets_ffprobe_only_when_something_is_beside_ffmpeg) {
    TempDir dir;
    const auto ffmpeg = write_script(dir.path() / "a" / "ffmpeg", testing::prints_version_71);
    EXPECT_FALSE(with_ffprobe(ffmpeg, ToolSource::System).ffprobe);
    write_script(dir.path() / "a" / "ffprobe", testing::exits_1);  // not run: existing is enough
    const Tools t = with_ffprobe(ffmpeg, ToolSource::System);
    EXPECT_EQ(t.ffprobe, dir.path() / "a" / "ffprobe");
    EXPECT_EQ(t.source, ToolSource::System);
}

// download_plan builds two zip URLs from the host, the linux platform path and this machine's
// architecture; a custom base must be HTTPS with a host, and that host with its port becomes the
// plan's source.
TEST(download_plan, builds_https_urls_for_this_machine) {
    const auto arch = download_arch();
    // download_arch gives nullopt on other architectures, so the test stops here rather than
    // comparing URLs that cannot match.
    ASSERT_TRUE(arch) << "tests run on amd64 or arm64";
    auto plan = download_plan();
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->files.size(), 2u);
    EXPECT_EQ(plan->files[0].first, "ffmpeg");
    EXPECT_EQ(plan->files[0].second,
              fmt::format("https://{}/redirect/latest/linux/{}/release/ffmpeg.zip", default_download_host(), *arch));
    EXPECT_EQ(plan->files[1].first, "ffprobe");
    EXPECT_EQ(plan->source, default_download_host());
    EXPECT_EQ(plan->license, "GPL");
    EXPECT_EQ(plan->size, "≈ 60 MB");

    // With a custom base, its path (/case) is kept in front of the redirect path, while the source
    // shows only the host and port.
    plan = download_plan("https://127.0.0.1:4443/case");
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->files[1].second,
              fmt::format("https://127.0.0.1:4443/case/redirect/latest/linux/{}/release/ffprobe.zip", *arch));
    EXPECT_EQ(plan->source, "127.0.0.1:4443");
    EXPECT_FALSE(download_plan("http://127.0.0.1:4443"));  // never a plain-HTTP plan
    EXPECT_FALSE(download_plan("https://"));
}

// ffmpeg_status_of turns the found tools, their source and an optional plan into a status whose
// JSON keys must keep this exact order; the version comes from running the program when the status
// is made.
TEST(ffmpeg_status_of, reports_the_tool_and_the_plan_in_field_order) {
    TempDir dir;
    const auto ffmpeg = write_script(dir.path() / "ffmpeg", testing::prints_version_71);
    const auto status =
        ffmpeg_status_of(media::Tools{std::nullopt, ffmpeg}, ToolSource::System, download_plan("https://example.test"));
    EXPECT_EQ(to_json(status).dump(),
              fmt::format(R"({{"found":true,"path":"{}","version":"7.1","source":"system","has_ffprobe":false,)"
                          R"("can_install":true,"install_source":"example.test","install_license":"GPL",)"
                          R"("install_size":"≈ 60 MB"}})",
                          ffmpeg.string()));

    // Nothing found and no plan: every optional field is null and can_install is false.
    const auto none = ffmpeg_status_of(media::Tools{}, ToolSource::None, std::nullopt);
    EXPECT_EQ(to_json(none).dump(),
              R"({"found":false,"path":null,"version":null,"source":"none","has_ffprobe":false,)"
              R"("can_install":false,"install_source":null,"install_license":null,"install_size":null})");

    // A found path whose program no longer runs: found, but without a version.
    write_script(ffmpeg, testing::exits_1);
    // The same path is given for both members, so has_ffprobe is true even though the program no
    // longer runs.
    const auto broken = ffmpeg_status_of(media::Tools{ffmpeg, ffmpeg}, ToolSource::User, std::nullopt);
    EXPECT_TRUE(broken.found);
    EXPECT_TRUE(broken.has_ffprobe);
    EXPECT_FALSE(broken.version);
    EXPECT_EQ(json_text(broken.source), "user");
}

// Each source has two spellings: capitalised for the log and lowercase for the JSON status.
TEST(tool_source, names_for_log_and_interface) {
    struct Case {
        ToolSource s;
        const char* log;
        const char* json;
    } cases[] = {{ToolSource::User, "User", "user"},
                 {ToolSource::Managed, "Managed", "managed"},
                 {ToolSource::System, "System", "system"},
                 {ToolSource::None, "None", "none"}};
    for (const auto& c : cases) {
        EXPECT_EQ(log_name(c.s), c.log);
        EXPECT_EQ(json_text(c.s), c.json);
    }
}

}  // namespace
}  // namespace quillet
