// The whole application end to end: the built program under Xvfb with its real core and its real
// embedded page, on a data folder of its own, driven by tests/app_run/driver.js (--test-driver):
// the generated speech shoot dropped onto the window (its device folders together, or the shoot
// folder), analysed, synchronised with Ctrl+R, played with Space after clicks on buttons,
// exported to FCPXML, a sync cancelled with Ctrl+., and the main view saved in two looks. The
// results are checked here against the offsets planted in the shoot and in the database.
#include "db_test_util.hpp"
#include "tool_test_util.hpp"

#include "quillet/database/db.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include <sys/wait.h>

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// One line of the shoot's clips.tsv: where the clip's sound starts in the source, its clock
// error and the status the sync must give it.
struct Planted {
    std::string track;
    std::optional<double> start_s;
    double ppm = 0;
    std::string status;
};

std::map<std::string, Planted> read_planted(const fs::path& shoot) {
    std::map<std::string, Planted> out;
    std::istringstream lines(testing::read_text(shoot / "clips.tsv"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string file, track, start, ppm, status;
        std::getline(f, file, '\t');
        std::getline(f, track, '\t');
        std::getline(f, start, '\t');
        std::getline(f, ppm, '\t');
        std::getline(f, status, '\t');
        out[file] = Planted{track, start == "-" ? std::nullopt : std::optional<double>(std::stod(start)),
                            std::stod(ppm), status};
    }
    return out;
}

// The report the driver printed ("test report: {...}"), or null.
json read_report(const std::string& output) {
    const std::string marker = "test report: ";
    const auto start = output.find(marker);
    if (start == std::string::npos) return nullptr;
    const auto end = output.find('\n', start);
    return json::parse(output.substr(start + marker.size(), end - start - marker.size()), nullptr, false);
}

// Runs the program once under its own X server with every folder inside home; its exit status
// (-1 when it did not exit) and standard output.
std::pair<int, std::string> run_program(const fs::path& home, const fs::path& driver) {
    const std::string cmd = fmt::format(
        "cd {0} && env HOME={0} XDG_DATA_HOME={0}/data XDG_CACHE_HOME={0}/cache XDG_CONFIG_HOME={0}/config "
        "GST_PLUGIN_FEATURE_RANK=fakeaudiosink:MAX NO_AT_BRIDGE=1 GST_REGISTRY={3}/gstreamer-registry.bin "
        // Read only by the sanitizer build; see the file.
        "UBSAN_OPTIONS=\"$UBSAN_OPTIONS:suppressions={4}\" "
        // The whole run's limit; the driver gives up on any one condition well before.
        "timeout -k 5 140 xvfb-run -a -s '-screen 0 1400x900x24' {1} --test-driver {2} 2>{0}/stderr.log",
        testing::quoted(home), testing::quoted(QUILLET_SHELL_BIN), testing::quoted(driver),
        testing::quoted(QUILLET_ARTIFACT_DIR),
        testing::quoted(QUILLET_SOURCE_DIR "/desktop/shell/tests/app_run/ubsan.supp"));
    std::string output;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {-1, output};
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
    const int st = ::pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, output};
}

// Every sync result of one run against the planted shoot: statuses as planted, offsets relative
// to the recorder within 2 ms on a true clock (4 ms drift-corrected); a clock error left
// uncorrected may move a clip by what it amounts to over the clip.
void expect_synced_as_planted(const json& run, const fs::path& shoot, const std::map<std::string, Planted>& planted) {
    std::map<std::string, json> clips;
    for (const auto& c : run["clips"])
        clips[fs::path(c["file_path"].get<std::string>()).lexically_relative(shoot).string()] = c;
    ASSERT_EQ(clips.size(), planted.size()) << run["clips"].dump();
    const json& rec = clips["REC/ZOOM0001.WAV"];
    ASSERT_TRUE(rec["sync_offset_s"].is_number()) << rec.dump();
    const double rec_start_s = *planted.at("REC/ZOOM0001.WAV").start_s;
    for (const auto& [file, p] : planted) {
        const json& c = clips[file];
        EXPECT_EQ(c["sync_status"], p.status) << file;
        if (p.status != "synced") continue;
        ASSERT_TRUE(c["sync_offset_s"].is_number()) << c.dump();
        const double tolerance_s = c.value("drift_corrected", false) ? 0.004
                                   : p.ppm == 0                      ? 0.002
                                                : std::fabs(p.ppm) * 1e-6 * c["duration_s"].get<double>() + 0.002;
        EXPECT_NEAR(c["sync_offset_s"].get<double>() - rec["sync_offset_s"].get<double>(), *p.start_s - rec_start_s,
                    tolerance_s)
            << file;
    }
}

// The statuses of the project's sync jobs, as stored.
std::multiset<std::string> sync_job_statuses(const fs::path& db_path, const std::string& project) {
    std::multiset<std::string> out;
    auto db = Db::open(db_path);
    if (!db) return out;
    auto st = db->connection().prepare("SELECT status FROM job WHERE kind='sync' AND project_id=?1");
    if (!st || !st->bind(1, project)) return out;
    while (st->step().value_or(false)) out.insert(st->text(0).value_or("?"));
    return out;
}

// Runs the program once with the driver under the given settings; the run's report (checks and
// the synced project), or fails the test.
json run_look(const fs::path& home, json config, const json& look, bool export_and_cancel) {
    config["look"] = look;
    config["exportAndCancel"] = export_and_cancel;
    const fs::path driver = home / "driver.js";
    std::ofstream(driver, std::ios::trunc)
        << "const config = " << config.dump() << ";\n"
        << testing::read_text(QUILLET_SOURCE_DIR "/desktop/shell/tests/driver_support.js")
        << testing::read_text(QUILLET_SOURCE_DIR "/desktop/shell/tests/app_run/driver.js");
    const auto [status, output] = run_program(home, driver);
    const json report = read_report(output);
    EXPECT_TRUE(report.is_object() && report["run"].is_object()) << "no report; output:\n"
                                                                 << output << "\nstderr:\n"
                                                                 << testing::read_text(home / "stderr.log");
    if (!report.is_object()) return nullptr;
    if (std::getenv("QUILLET_SHELL_TEST_VERBOSE")) std::cerr << report["checks"].dump(1) << "\n";
    for (const auto& c : report["checks"]) EXPECT_TRUE(c["ok"].get<bool>()) << c.dump();
    EXPECT_EQ(status, 0);
    return report["run"];
}

// About 20 s on an idle machine: two runs of the program on one data folder, each with an
// analysis and a sync of the 6-minute shoot; the first also exports and cancels a sync. One run
// per look: a reload would start a new project just the same, and a web view that lets its page
// go trips the sanitizer build's type check inside JavaScriptCore.
TEST(app_run, whole_application_from_a_dropped_shoot_to_a_valid_fcpxml_end_to_end) {
    testing::TempDir home;
    const fs::path shoot = fs::path(QUILLET_FIXTURE_DIR) / "shoot";
    const auto planted = read_planted(shoot);
    ASSERT_FALSE(planted.empty()) << "fixtures missing";
    std::set<std::string> devices;
    for (const auto& [file, p] : planted) devices.insert(fs::path(file).begin()->string());
    // Five card folders picked together, as editors bring them from a shoot.
    ASSERT_EQ(devices.size(), 5u);

    fs::create_directories(QUILLET_ARTIFACT_DIR);
    const fs::path exports = home.path() / "exports";
    fs::create_directories(exports);
    // German and one more language, each in its own skin; the first run drops the device folders
    // together, the second the shoot folder that holds them.
    const json looks = json::array({
        {{"skin", "standard"},
         {"lang", "de"},
         {"drop", "devices"},
         {"shot", fs::path(QUILLET_ARTIFACT_DIR) / "app-run-standard-de.png"}},
        {{"skin", "resolve"},
         {"lang", "fr"},
         {"drop", "shoot"},
         {"shot", fs::path(QUILLET_ARTIFACT_DIR) / "app-run-resolve-fr.png"}},
    });
    const json config = {{"shoot", shoot.string()},
                         {"devices", devices},
                         {"exportDir", exports.string()},
                         {"waitMs", 60000},
                         {"totalMs", 120000}};

    std::vector<json> runs;
    for (const auto& look : looks) {
        SCOPED_TRACE(look.dump());
        const fs::path shot = look["shot"].get<std::string>();
        fs::remove(shot);
        const json run = run_look(home.path(), config, look, runs.empty());
        ASSERT_TRUE(run.is_object());
        std::set<std::string> names;
        for (const auto& t : run["tracks"]) names.insert(t["name"].get<std::string>());
        EXPECT_EQ(names, devices);
        expect_synced_as_planted(run, shoot, planted);
        EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 10000) << shot;
        runs.push_back(run);
    }

    // The export of the first project: one FCPXML in the chosen folder, valid against the DTD,
    // and beside it the drift-corrected recorder it references (never the temporary folder).
    const json& first = runs[0];
    ASSERT_EQ(first["exports"].size(), 2u) << first.dump();
    const fs::path timeline = first["exports"][0].get<std::string>();
    EXPECT_EQ(timeline.parent_path(), exports);
    EXPECT_EQ(timeline.extension(), ".fcpxml");
    const fs::path corrected = first["exports"][1].get<std::string>();
    EXPECT_EQ(corrected.parent_path(), exports);
    EXPECT_EQ(corrected.filename(), "TASCAM_0001_drift.wav");
    EXPECT_EQ(testing::read_text(timeline).find("synctemp"), std::string::npos);
    const std::string dtd = QUILLET_FCPXML_DTD;
    const std::string lint = "xmllint --noout --dtdvalid " + testing::quoted(dtd) + " " + testing::quoted(timeline);
    EXPECT_EQ(std::system(lint.c_str()), 0) << testing::read_text(timeline);

    // As stored: the first sync done, the last one cancelled, none left running.
    const auto statuses = sync_job_statuses(home.path() / "data" / "dev.quillet.desktop" / "app.db",
                                            first["projectId"].get<std::string>());
    EXPECT_GE(statuses.count("done"), 1u);
    EXPECT_EQ(statuses.count("cancelled"), 1u);
    EXPECT_EQ(statuses.count("running") + statuses.count("queued") + statuses.count("failed"), 0u);
}

}  // namespace
}  // namespace quillet::shell
