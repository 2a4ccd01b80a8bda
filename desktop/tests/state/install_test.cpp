/*
 * Tests the managed FFmpeg install: an ffmpeg and an ffprobe zip are downloaded over HTTPS,
 * unpacked, tried and put in data/components/ffmpeg, and its helpers are tested too. Once per
 * suite, the fixture makes a self-signed certificate, a tree of archives for each server case and
 * a local Python HTTPS server, whose port it reads from the server's first output line. Each test
 * then points AppState or install_ffmpeg at one case's base URL. Results are judged from the
 * events a RecordingSink collected, the error of the last job:done and what is left in the data
 * folder.
 */
#include "quillet/state/install.hpp"

#include "quillet/state/state.hpp"

#include "db_test_util.hpp"
#include "recording_sink.hpp"
#include "tool_test_util.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// environ is handed to posix_spawnp so the server inherits this process's environment.
extern char** environ;

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::quoted;
using testing::shell;
using testing::TempDir;
using testing::write_script;

// A loopback HTTPS server (tests/state/https_test_server.py) with a self-signed certificate that curl
// trusts through CURL_CA_BUNDLE, set in this test process only. Each case serves its own
// archives under /<case>/redirect/latest/linux/<arch>/release/.
class install_test : public ::testing::Test {
  protected:
    // The order matters. Archives exist before the server serves them, and the redirect file needs
    // the port, which is known only once the server runs. CURL_CA_BUNDLE is set last, so every
    // curl the installs start trusts the certificate made here.
    static void SetUpTestSuite() {
        // root_ outlives every test of the suite and is deleted only in TearDownTestSuite.
        root_ = new TempDir();
        const fs::path cert = root() / "cert.pem";
        const fs::path key = root() / "key.pem";
        shell(
            fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                        "-keyout {} -out {} -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                        ">/dev/null 2>&1",
                        quoted(key), quoted(cert)));
        make_archives();
        start_server(cert, key);
        ::setenv("CURL_CA_BUNDLE", cert.c_str(), 1);
    }

    // The server is told to end by closing its input, then killed anyway and reaped, so no process
    // outlives the suite. The fields are reset afterwards.
    static void TearDownTestSuite() {
        ::unsetenv("CURL_CA_BUNDLE");
        if (server_in_ >= 0) ::close(server_in_);  // the server ends when its input closes
        if (server_pid_ > 0) {
            ::kill(server_pid_, SIGKILL);
            ::waitpid(server_pid_, nullptr, 0);
        }
        server_in_ = -1;
        server_pid_ = -1;
        delete root_;
        root_ = nullptr;
    }

    static fs::path root() { return root_->path(); }
    // This folder mirrors the URL layout the install requests. A machine without a download_arch
    // gets a "none" folder.
    static fs::path release_dir(const std::string& case_name) {
        return root() / "www" / case_name / "redirect/latest/linux" / std::string(download_arch().value_or("none")) /
               "release";
    }
    // The case name is the first path segment, so each case's plan reaches only its own archives.
    static std::string base_url(const std::string& case_name) {
        return fmt::format("https://127.0.0.1:{}/{}", port_, case_name);
    }

    // Zips the folder `content` (its entries at the top of the archive) into the case's archive.
    static void zip_folder(const fs::path& content, const std::string& case_name, const std::string& program,
                           bool keep_links = false) {
        fs::create_directories(release_dir(case_name));
        // -y stores symbolic links as links instead of the files they point to; the link case
        // depends on it.
        shell(fmt::format("cd {} && zip -q -r {} {} .", quoted(content), keep_links ? "-y" : "",
                          quoted(release_dir(case_name) / (program + ".zip"))));
    }

    static void make_archives() {
        const fs::path src = root() / "src";
        // ok: ffmpeg nested in folders, ffprobe at the top.
        write_script(src / "ok-ffmpeg" / "ffmpeg-7.1" / "bin" / "ffmpeg", testing::prints_version_71);
        write_script(src / "ok-ffprobe" / "ffprobe", testing::prints_probe_version);
        zip_folder(src / "ok-ffmpeg", "ok", "ffmpeg");
        zip_folder(src / "ok-ffprobe", "ok", "ffprobe");
        // noprobe: the second archive lacks ffprobe.
        write_script(src / "other" / "readme", "true");
        zip_folder(src / "ok-ffmpeg", "noprobe", "ffmpeg");
        // This ffprobe archive holds only a readme, so the install finds no ffprobe in it.
        zip_folder(src / "other", "noprobe", "ffprobe");
        // broken: the new ffmpeg exits with a failure.
        write_script(src / "broken" / "ffmpeg", testing::exits_1);
        zip_folder(src / "broken", "broken", "ffmpeg");
        zip_folder(src / "ok-ffprobe", "broken", "ffprobe");
        // link: ffmpeg is a link to a working program outside the archive.
        write_script(root() / "outside" / "ffmpeg", testing::prints_version_71);
        fs::create_directories(src / "link");
        fs::create_symlink(root() / "outside" / "ffmpeg", src / "link" / "ffmpeg");
        // keep_links keeps the symlink inside the zip, so the install meets an entry pointing at a
        // program outside the archive and must refuse it.
        zip_folder(src / "link", "link", "ffmpeg", true);
        zip_folder(src / "ok-ffprobe", "link", "ffprobe");
        // missing: nothing served, every request answers 404.
        fs::create_directories(root() / "www" / "missing");
        // chunked: 4 MiB without a stated length; trickle: a body that never ends.
        fs::create_directories(release_dir("chunked"));
        // 4 << 20 is 4194304 bytes, four times the 1 << 20 cap the limits test sets for this case.
        std::ofstream(release_dir("chunked") / "ffmpeg.zip.chunked") << (4 << 20);
        fs::create_directories(release_dir("trickle"));
        // An empty file; its .trickle name marks the case whose body never ends.
        std::ofstream(release_dir("trickle") / "ffmpeg.zip.trickle");
    }

    // The server's stdin and stdout go to pipes. The write end of its input is kept open for as
    // long as the server should live, and the first line on its stdout is its port.
    static void start_server(const fs::path& cert, const fs::path& key) {
        int in[2], out[2];
        // O_CLOEXEC keeps every pipe end out of the server except the two copied onto its stdin
        // and stdout. The parent's in[1] is then the only writer, so closing it ends the server's
        // input.
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string script = std::string(QUILLET_SOURCE_DIR) + "/desktop/tests/state/https_test_server.py";
        const std::string www = (root() / "www").string();
        // Debian's interpreter when present: wrappers on PATH can take seconds to start.
        const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
        std::vector<std::string> args = {python, script, www, cert.string(), key.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawnp(&server_pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // The parent keeps only this write end; its close in TearDownTestSuite is what ends the
        // server.
        server_in_ = in[1];
        ASSERT_EQ(rc, 0) << "python3 could not be started";
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        ASSERT_FALSE(line.empty()) << "the test server did not start";
        // stoi throws on a line that is not a number, which fails the suite setup.
        port_ = std::stoi(line);
        // The redirect case sends the first archive to plain HTTP on the same server.
        fs::create_directories(release_dir("redirect"));
        // The file's content is the target URL. It needs the port just read, so it can only be
        // written here.
        std::ofstream(release_dir("redirect") / "ffmpeg.zip.redirect")
            << fmt::format("http://127.0.0.1:{}/ok/redirect/latest/linux/{}/release/ffmpeg.zip", port_,
                           download_arch().value_or("none"));
    }

    // A failed suite setup leaves port_ at 0, and then every test stops here instead of timing out
    // on requests.
    void SetUp() override { ASSERT_GT(port_, 0) << "no test server"; }

    // The state opens on this test's data folder, searches only system_folders for tools and takes
    // downloads from the case. It returns null after a failed create, so the caller's ASSERT_TRUE
    // ends the test.
    std::shared_ptr<AppState> open_state(const std::string& case_name, std::vector<fs::path> system_folders = {}) {
        StateOptions options;
        options.tool_search = testing::search_in(std::move(system_folders));
        options.download_base_url = base_url(case_name);
        auto s = AppState::create(data(), std::move(options));
        EXPECT_TRUE(s) << s.error();
        return s ? *s : nullptr;
    }
    fs::path data() const { return dir.path() / "data"; }
    fs::path managed() const { return data() / "components" / "ffmpeg"; }

    // Runs the install task and gives the error of its "job:done" (null when it succeeded).
    nlohmann::ordered_json install(AppState& state, RecordingSink& sink, const std::string& id = "inst-1") {
        // The task runs to its end on this thread, so the recorded events are complete when read
        // just below.
        install_ffmpeg_task(state, sink, id);
        const auto events = sink.events();
        EXPECT_FALSE(events.empty());
        // Returning a string makes the caller's comparison with nullptr fail visibly.
        if (events.empty()) return "no events";
        EXPECT_EQ(events.back().name, "job:done");
        // On success this field is JSON null, which compares equal to nullptr.
        return events.back().payload["error"];
    }

    // A fresh folder per test: data() and managed() never carry over between tests, while root_
    // and the server are shared.
    TempDir dir;

    static inline TempDir* root_ = nullptr;
    static inline pid_t server_pid_ = -1;
    static inline int server_in_ = -1;
    static inline int port_ = 0;
};

TEST_F(install_test, installs_the_pair_with_progress_and_done_events) {
    // The outside folder holds a working ffmpeg, so before the install the system copy is found
    // and used.
    auto state = open_state("ok", {root() / "outside"});
    ASSERT_TRUE(state);
    ASSERT_EQ(state->tools_source(), ToolSource::System);
    RecordingSink sink;
    EXPECT_EQ(install(*state, sink), nullptr);

    struct Expected {
        const char* message;
        double pct;
    } progress[] = {{"prog.ffmpegDownload", 0},
                    {"prog.ffmpegExtract", 0.32},
                    {"prog.ffmpegDownload", 0.4},
                    {"prog.ffmpegExtract", 0.72},
                    {"prog.ffmpegExtract", 0.9}};
    const auto events = sink.events();
    // Exactly one event follows the progress reports: the job:done.
    ASSERT_EQ(events.size(), std::size(progress) + 1);
    for (size_t i = 0; i < std::size(progress); ++i) {
        const auto& p = events[i].payload;
        EXPECT_EQ(events[i].name, "job:progress");
        EXPECT_EQ(p["message"], progress[i].message) << i;
        EXPECT_NEAR(p["pct"].get<double>(), progress[i].pct, 1e-12) << i;
        // Apart from message and pct, every progress payload is the same fixed object.
        auto rest = p;
        rest.erase("pct");
        rest.erase("message");
        EXPECT_EQ(rest.dump(), R"({"job_id":"inst-1","kind":"ffmpeg","phase":"ffmpeg","vars":null})");
    }
    EXPECT_EQ(events.back().payload.dump(),
              R"({"job_id":"inst-1","kind":"ffmpeg","ok":true,"error":null,"cancelled":false})");

    // The tools were refreshed: the managed copy is in use.
    const auto status = ffmpeg_status_of(state->tools(), state->tools_source(), state->download_plan());
    EXPECT_EQ(json_text(status.source), "managed");
    EXPECT_EQ(status.path, (managed() / "ffmpeg").string());
    EXPECT_EQ(status.version, "7.1");
    EXPECT_TRUE(status.has_ffprobe);
    // Both programs end up with mode 0755, and the temporary download folder is gone.
    for (const char* name : {"ffmpeg", "ffprobe"})
        EXPECT_EQ(fs::status(managed() / name).permissions(), fs::perms(0755)) << name;
    EXPECT_FALSE(fs::exists(data() / "components" / "ffmpeg-download"));

    // Removing twice succeeds; afterwards the system search runs again.
    EXPECT_TRUE(remove_managed_ffmpeg(data()));
    EXPECT_FALSE(fs::exists(managed()));
    EXPECT_TRUE(remove_managed_ffmpeg(data()));
    // The tools are looked for again only on refresh_tools; after it, the copy in outside is found
    // once more.
    state->refresh_tools();
    EXPECT_EQ(state->tools_source(), ToolSource::System);
    EXPECT_EQ(state->tools().ffmpeg, root() / "outside" / "ffmpeg");
}

TEST_F(install_test, failures_name_their_cause_and_install_nothing) {
    struct Case {
        const char* server_case;
        // An error ending in "*" is compared as a prefix, because curl's message for the refused
        // redirect may go on past the shown text.
        std::string error;  // exact, or a prefix when ending in "*"
    } cases[] = {
        {"missing", "download: curl: (22) The requested URL returned error: 404"},
        {"noprobe", "ffprobe not found in the download"},
        {"redirect", "download: curl: (1) Protocol \"http\" not supported or disabled in libcurl*"},
        {"link", "unzip: the archive holds an entry that is not a regular file: ffmpeg"},
        {"broken", "the downloaded FFmpeg does not run"},
    };
    // Each case gets its own data folder and an empty system search, so the source starts as None
    // and must stay None.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server_case);
        TempDir data_dir;
        StateOptions options;
        options.tool_search = testing::search_in({});
        options.download_base_url = base_url(c.server_case);
        auto state = AppState::create(data_dir.path(), std::move(options));
        ASSERT_TRUE(state);
        RecordingSink sink;
        install_ffmpeg_task(**state, sink, "inst-2");
        const auto events = sink.events();
        ASSERT_FALSE(events.empty());
        const auto& done = events.back().payload;
        EXPECT_EQ(events.back().name, "job:done");
        EXPECT_EQ(done["ok"], false);
        EXPECT_EQ(done["cancelled"], false);
        // A non-string error becomes empty, so the comparison fails with the real payload shown.
        const std::string error = done["error"].is_string() ? done["error"].get<std::string>() : "";
        if (c.error.ends_with('*'))
            EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 1))) << error;
        else
            EXPECT_EQ(error, c.error);
        EXPECT_FALSE(fs::exists(data_dir.path() / "components" / "ffmpeg" / "ffmpeg"));
        EXPECT_EQ((*state)->tools_source(), ToolSource::None);  // refreshed, unchanged
    }
}

TEST_F(install_test, failed_install_keeps_the_working_copy) {
    // A managed copy reporting 6.0 is in place first, so the source starts as Managed.
    write_script(managed() / "ffmpeg", testing::prints_version_60);
    write_script(managed() / "ffprobe", testing::prints_probe_version);
    auto state = open_state("broken");
    ASSERT_TRUE(state);
    ASSERT_EQ(state->tools_source(), ToolSource::Managed);
    RecordingSink sink;
    // The broken archive's ffmpeg exits with a failure, so the install stops there and the 6.0
    // copy still answers.
    EXPECT_EQ(install(*state, sink), "the downloaded FFmpeg does not run");
    EXPECT_EQ(probe_version(managed() / "ffmpeg"), "6.0");
    EXPECT_EQ(state->tools_source(), ToolSource::Managed);

    // A good archive then replaces the old copy.
    auto good = open_state("ok");
    ASSERT_TRUE(good);
    RecordingSink sink2;
    EXPECT_EQ(install(*good, sink2), nullptr);
    EXPECT_EQ(probe_version(managed() / "ffmpeg"), "7.1");
    EXPECT_FALSE(fs::exists(data() / "components" / "ffmpeg-old"));
}

// A body without a length passes curl's own cap; the watch on the partial file stops it. A server
// that trickles is stopped by the time limit. Neither leaves a partial file or touches the copy in use.
TEST_F(install_test, download_limits_hold_without_a_length_and_in_time) {
    // The copy in use, which neither stopped download may touch.
    write_script(managed() / "ffmpeg", testing::prints_version_60);
    struct Case {
        const char* server_case;
        DownloadLimits limits;
        std::string error;
    } cases[] = {
        {"chunked", {1 << 20, std::chrono::minutes(1)}, "download: the archive is larger than 1048576 bytes"},
        {"trickle", {1 << 20, std::chrono::milliseconds(700)}, "download: not finished within 0.7 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server_case);
        RecordingSink sink;
        // install_ffmpeg is called directly to pass DownloadLimits. The chunked case passes 1 MiB
        // with a minute to spare, and the trickle case runs into the 700 ms limit.
        const auto r = install_ffmpeg(data(), sink, "inst-4", download_plan(base_url(c.server_case)),
                                      std::chrono::seconds(10), c.limits);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // Neither stop leaves a partial archive in the download folder.
        EXPECT_FALSE(fs::exists(data() / "components" / "ffmpeg-download" / "ffmpeg.zip"));
        EXPECT_EQ(probe_version(managed() / "ffmpeg"), "6.0");
    }
}

// Starts a second install from inside the first one's first progress report.
class ReentrantSink final : public EventSink {
  public:
    // The folder and plan are kept so the inner install uses the same ones as the outer.
    ReentrantSink(fs::path data_dir, std::optional<DownloadPlan> plan)
        : data_dir_(std::move(data_dir)), plan_(std::move(plan)) {}
    void emit(std::string_view name, const nlohmann::ordered_json&) noexcept override {
        // second_ is set on the first progress report, so the inner install runs once even though
        // later reports arrive.
        if (name != "job:progress" || second_) return;
        RecordingSink ignored;
        // This runs inside the outer install's progress report, so the outer install still holds
        // the slot.
        second_ = install_ffmpeg(data_dir_, ignored, "inst-inner", plan_);
    }
    // Empty until the inner install has run; then its result.
    std::optional<std::expected<void, std::string>> second_;

  private:
    fs::path data_dir_;
    std::optional<DownloadPlan> plan_;
};

TEST_F(install_test, refuses_a_second_install_while_one_runs) {
    // The missing case fails at the download with a 404, so the outer install ends soon after its
    // first progress report.
    const auto plan = download_plan(base_url("missing"));
    ReentrantSink sink(data(), plan);
    const auto first = install_ffmpeg(data(), sink, "inst-outer", plan);
    ASSERT_TRUE(sink.second_);
    ASSERT_FALSE(*sink.second_);
    EXPECT_EQ(sink.second_->error(), "an FFmpeg install is already running");
    EXPECT_EQ(first.error(), "download: curl: (22) The requested URL returned error: 404");

    RecordingSink quiet;  // the slot is free again once the first install ended
    // With the slot free, a third install reaches the download and fails just as the first did.
    EXPECT_EQ(install_ffmpeg(data(), quiet, "inst-after", plan).error(), first.error());
}

TEST(install_ffmpeg, fetches_nothing_without_a_plan) {
    TempDir dir;
    RecordingSink sink;
    // Without a plan the install fails before emitting any event or creating the data folder.
    EXPECT_EQ(install_ffmpeg(dir.path() / "data", sink, "inst-3", std::nullopt).error(),
              "FFmpeg can't be installed automatically on this system");
    EXPECT_TRUE(sink.events().empty());
    EXPECT_FALSE(fs::exists(dir.path() / "data"));
}

TEST(run_checked, reports_label_and_last_error_line) {
    TempDir dir;
    const auto fails = write_script(dir.path() / "fails", "printf 'first\\nlast line\\r\\n' >&2; exit 3");
    const auto quiet = write_script(dir.path() / "quiet", "exit 1");
    const auto ok = write_script(dir.path() / "ok", "echo fine; echo noise >&2");
    // The error is the label and the last line of stderr, with its line ending, \r included,
    // trimmed.
    EXPECT_EQ(run_checked(fails, {}, "download").error(), "download: last line");
    // A program that fails without writing to stderr gives "label: failed".
    EXPECT_EQ(run_checked(quiet, {}, "unzip").error(), "unzip: failed");
    // A program that succeeds is not failed by anything it writes, not even on stderr.
    EXPECT_TRUE(run_checked(ok, {}, "unzip"));
    // A program that cannot be started gives the system's reason after the label.
    EXPECT_EQ(run_checked(dir.path() / "absent", {}, "download").error(), "download: No such file or directory");
}

TEST(curl_args, allow_https_only_with_limits) {
    const auto args = curl_args("https://h/x.zip", "/s/x.zip");
    // HTTPS only, both for the request and for any redirect, with two retries. Connecting may take
    // up to 20 s, the file is capped at 268435456 bytes (256 MiB), and the transfer stops if it
    // stays under 1024 bytes/s for 60 s.
    const std::vector<std::string> expected = {
        "-fsSL",    "--proto",        "=https",    "--proto-redir", "=https", "--retry",      "2",  "--connect-timeout",
        "20",       "--max-filesize", "268435456", "--speed-limit", "1024",   "--speed-time", "60", "-o",
        "/s/x.zip", "https://h/x.zip"};
    EXPECT_EQ(args, expected);
}

TEST(find_file, searches_depth_first_and_skips_links_and_folders) {
    TempDir dir;
    fs::create_directories(dir.path() / "a" / "ffmpeg");  // a folder named like the program
    write_script(dir.path() / "b" / "c" / "ffmpeg", "true");
    fs::create_symlink(dir.path() / "b" / "c" / "ffmpeg", dir.path() / "a" / "ffprobe");
    // The folder a/ffmpeg is passed by, so the regular file deeper down is the one found.
    EXPECT_EQ(find_file(dir.path(), "ffmpeg"), dir.path() / "b" / "c" / "ffmpeg");
    // The only ffprobe is a symbolic link, which does not count.
    EXPECT_EQ(find_file(dir.path(), "ffprobe"), std::nullopt);
    // A root that does not exist gives nothing rather than an error.
    EXPECT_EQ(find_file(dir.path() / "absent", "ffmpeg"), std::nullopt);
}

}  // namespace
}  // namespace quillet
