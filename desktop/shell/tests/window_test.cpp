// The real program under Xvfb, driven by a test page (--test-page): the bridge, an event, media
// through the loopback server, local storage across two runs, a snapshot saved as an artifact.
#include "db_test_util.hpp"

#include "quillet/database/db.hpp"
#include "quillet/version.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iostream>

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;

struct WindowRun {
    int status = -1;
    std::string output;
};

// Runs the program once under its own X server, with every folder inside home; through `wrapper`
// (a command that runs the rest) when one is given.
WindowRun run_window(const fs::path& home, const fs::path& page, const std::string& wrapper = "") {
    const std::string cmd = fmt::format(
        "cd '{0}' && env HOME='{0}' XDG_DATA_HOME='{0}/data' XDG_CACHE_HOME='{0}/cache' XDG_CONFIG_HOME='{0}/config' "
        // No sound card: audio goes to a sink that only keeps time.
        "GST_PLUGIN_FEATURE_RANK=fakeaudiosink:MAX NO_AT_BRIDGE=1 "
        // One plugin registry for every run, not a scan per fresh home.
        "GST_REGISTRY='{3}/gstreamer-registry.bin' "
        "timeout -k 5 120 {4} xvfb-run -a -s '-screen 0 1400x900x24' '{1}' --test-page '{2}' 2>'{0}/stderr.log'",
        home.string(), QUILLET_SHELL_BIN, page.string(), QUILLET_ARTIFACT_DIR, wrapper);
    WindowRun r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string failures(const WindowRun& r) {
    const std::string marker = "test report: ";
    const auto start = r.output.find(marker);
    const auto end = start == std::string::npos ? start : r.output.find('\n', start);
    const auto report = nlohmann::json::parse(
        start == std::string::npos ? "" : r.output.substr(start + marker.size(), end - start - marker.size()), nullptr,
        false);
    if (!report.is_array()) return "no report: " + r.output;
    std::string out;
    for (const auto& c : report)
        if (!c.value("ok", false)) out += c.dump() + "\n";
    return out;
}

// The test page that checks the window paints in software, in home.
fs::path rendering_page(const fs::path& home) {
    const fs::path page = home / "page";
    fs::create_directories(page);
    for (const char* f : {"index.html", "test.js"}) fs::copy_file(fs::path(QUILLET_SHELL_E2E_DIR) / f, page / f);
    std::ofstream(page / "config.json") << nlohmann::json{
        {"phase", "rendering"},
        {"version", app_version},
        {"composited", false}}.dump();
    return page;
}

// Two runs of the real program (each starts WebKit's processes and GStreamer): about 20 s.
TEST(window, runs_the_page_bridge_events_media_and_keeps_local_storage) {
    testing::TempDir home;
    const fs::path fixtures = fs::path(QUILLET_FIXTURE_DIR) / "shell";
    const fs::path mp4 = fixtures / "clip.mp4", wav = fixtures / "tone.wav";
    ASSERT_TRUE(fs::exists(mp4) && fs::exists(wav)) << "fixtures missing";
    const fs::path outside = home.path() / "outside.wav";
    fs::copy_file(wav, outside);

    // A project whose clips are the two files.
    {
        auto db = Db::open(home.path() / "data" / "dev.quillet.desktop" / "app.db");
        ASSERT_TRUE(db) << db.error().message;
        std::mutex m;
        DbAccess d{*db, m};
        auto p = db::create_project(d);
        ASSERT_TRUE(p) << p.error();
        ASSERT_TRUE(db::insert_track(d, "t1", p->id, "Cam", ClipKind::Video, "manual", std::nullopt, 0));
        ASSERT_TRUE(db::insert_track(d, "t2", p->id, "Rec", ClipKind::Audio, "manual", std::nullopt, 1));
        db::NewClip v;
        v.track_id = "t1";
        v.path = mp4;
        v.kind = ClipKind::Video;
        v.duration_s = 3;
        v.has_audio = true;
        db::NewClip a = v;
        a.track_id = "t2";
        a.path = wav;
        a.kind = ClipKind::Audio;
        ASSERT_TRUE(db::insert_clip(d, v));
        ASSERT_TRUE(db::insert_clip(d, a));
    }

    fs::create_directories(QUILLET_ARTIFACT_DIR);
    const fs::path page = home.path() / "page";
    fs::create_directories(page);
    for (const char* f : {"index.html", "test.js"}) fs::copy_file(fs::path(QUILLET_SHELL_E2E_DIR) / f, page / f);
    const fs::path snapshot = fs::path(QUILLET_ARTIFACT_DIR) / "shell-window.png";
    fs::remove(snapshot);
    auto write_config =
        [&](const char* phase) {
            std::ofstream(page / "config.json") << nlohmann::json{
                {"phase", phase},
                {"token", "kept-42"},
                {"version", app_version},
                {"mp4", mp4.string()},
                {"wav", wav.string()},
                {"outside", outside.string()},
                {"snapshot", snapshot.string()}}.dump();
        };

    write_config("write");
    const WindowRun first = run_window(home.path(), page);
    EXPECT_EQ(first.status, 0) << failures(first) << "\nstderr in " << (home.path() / "stderr.log");
    EXPECT_EQ(failures(first), "");
    if (std::getenv("QUILLET_SHELL_TEST_VERBOSE")) std::cerr << first.output;
    EXPECT_TRUE(fs::exists(snapshot) && fs::file_size(snapshot) > 1000);

    write_config("read");
    const WindowRun second = run_window(home.path(), page);
    EXPECT_EQ(second.status, 0) << failures(second);
    EXPECT_EQ(failures(second), "");
}

// A machine that shows a render node while its GL renders in software (a virtual GPU without 3D,
// a remote desktop or Xvfb beside a GPU) composites through llvmpipe, seconds behind under load:
// the window paints in software there. The node is a stand-in in a /dev of the run's own
// (scripts/with-render-node), so the program starts as `make run` starts it; Xvfb's GL is llvmpipe.
TEST(window, shows_a_render_node_but_renders_gl_in_software_and_paints_in_software) {
    testing::TempDir home;
    const fs::path page = rendering_page(home.path());

    const WindowRun run = run_window(home.path(), page, fmt::format("'{}'", QUILLET_WITH_RENDER_NODE));
    if (run.status == 77) GTEST_SKIP() << "no mount namespace here for a render node of the run's own";
    EXPECT_EQ(run.status, 0) << failures(run) << "\nstderr in " << (home.path() / "stderr.log");
    EXPECT_EQ(failures(run), "");
    // Chosen from what GL on the display answered, not from the node.
    EXPECT_NE(run.output.find("rendering: software painting, not composited: GL on the display renders in "
                              "software (llvmpipe"),
              std::string::npos)
        << run.output;
}

// A GL driver that never answers (a stalled driver, a remote X server) keeps no window from
// appearing: the question is given up after its limit and the window paints in software. The
// stand-in driver waits for ever in EGL's initialisation, in every process of the run (ahead of a
// sanitizer's runtime, which is told so); the render node makes the program ask GL.
TEST(window, paints_in_software_when_gl_never_answers) {
    testing::TempDir home;
    const fs::path page = rendering_page(home.path());

    const WindowRun run =
        run_window(home.path(), page,
                   fmt::format("'{}' env LD_PRELOAD='{}' ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\"",
                               QUILLET_WITH_RENDER_NODE, QUILLET_STALLED_EGL));
    if (run.status == 77) GTEST_SKIP() << "no mount namespace here for a render node of the run's own";
    EXPECT_EQ(run.status, 0) << failures(run) << "\nstderr in " << (home.path() / "stderr.log");
    EXPECT_EQ(failures(run), "");
    EXPECT_NE(run.output.find("rendering: software painting, not composited: GL on the display did not answer"),
              std::string::npos)
        << run.output;
}

}  // namespace
}  // namespace quillet::shell
