// A whole shoot through quillet_cmd, as the page drives it: new project, the shoot folder added,
// analysis, synchronisation, the project read back, an FCPXML export checked against the DTD.
#include "db_test_util.hpp"
#include "tool_test_util.hpp"
#include "wav_test_util.hpp"

#include "quillet/state/state.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <span>
#include <sstream>
#include <vector>

#include <sys/wait.h>

namespace quillet {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int rate_hz = 48000;
constexpr double master_s = 60.0;
constexpr double cam_clip_s = 20.0;
// Where each camera clip starts inside the recorder's recording.
const std::map<std::string, double> planted_offsets_s = {{"A001.mov", 5.0}, {"A002.mov", 31.5}};

// Noise in bursts of seeded random lengths and loudness: an envelope with one clear match.
std::vector<int16_t> shoot_sound(uint32_t seed, double seconds = master_s) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<int16_t> out(static_cast<size_t>(seconds * rate_hz));
    size_t i = 0;
    while (i < out.size()) {
        const size_t burst = static_cast<size_t>((0.05 + 0.5 * unit(gen)) * rate_hz);
        const double level = unit(gen) < 0.3 ? 0.01 : 0.1 + 0.8 * unit(gen);
        for (size_t k = 0; k < burst && i < out.size(); ++k, ++i)
            out[i] = static_cast<int16_t>(std::lround(level * (unit(gen) * 2 - 1) * 32767));
    }
    return out;
}

// A camera's clip: `clip_s` seconds of the shoot's sound from `offset_s`, under a gray picture, with
// a stated creation time when one is given.
void camera_clip(const fs::path& work, const fs::path& out, const std::vector<int16_t>& sound, double offset_s,
                 double clip_s, const std::string& creation_time = "") {
    const fs::path audio = work / (out.filename().string() + ".wav");
    testing::write_wav(
        audio, std::span(sound).subspan(static_cast<size_t>(offset_s * rate_hz), static_cast<size_t>(clip_s * rate_hz)),
        rate_hz);
    fs::create_directories(out.parent_path());
    const std::string stated = creation_time.empty() ? "" : " -metadata creation_time=" + creation_time;
    testing::shell("ffmpeg -v error -nostdin -y -f lavfi -i color=c=gray:s=160x90:r=25 -i " + testing::quoted(audio) +
                   " -map 0:v -map 1:a -c:v mpeg4 -c:a pcm_s16le -shortest" + stated + " " + testing::quoted(out));
    fs::remove(audio);
}

struct RunnerOutput {
    std::vector<json> answers;  // {"command", "answer"|"error"} in order
    std::vector<json> events;   // {"event", "payload"} in order
};

// Runs quillet_cmd over the script's lines with the data folder.
RunnerOutput run_runner(const fs::path& data, const fs::path& work, const std::string& script, int expected_exit = 0) {
    const fs::path in = work / "script.txt", out = work / "out.jsonl", err = work / "err.txt";
    std::ofstream(in) << script;
    const std::string cmd = std::string(QUILLET_CMD) + " " + testing::quoted(data) + " < " + testing::quoted(in) +
                            " > " + testing::quoted(out) + " 2> " + testing::quoted(err);
    const int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), expected_exit) << testing::read_text(err);
    RunnerOutput r;
    std::istringstream lines(testing::read_text(out));
    for (std::string line; std::getline(lines, line);) {
        json j = json::parse(line);
        (j.contains("event") ? r.events : r.answers).push_back(std::move(j));
    }
    return r;
}

// The page's steps from a new project to its synced state read back: a new project, the shoot
// folder added, the analysis, the sync, the project (answers 0 to 3).
std::string sync_script(const fs::path& shoot, bool one_source, bool drift_correction) {
    const std::string p = "\"projectId\":\"${0/project/id}\"";
    return "project_new\nmedia_add {" + p + ",\"paths\":[" + json(shoot.string()).dump() +
           "],\"oneSource\":" + json(one_source).dump() + ",\"includeProxies\":false}\nwait\nsync_start {" + p +
           ",\"driftCorrection\":" + json(drift_correction).dump() + "}\nwait\nproject_get {" + p + "}\n";
}

std::vector<json> done_events(const RunnerOutput& r, std::string_view kind) {
    std::vector<json> out;
    for (const auto& e : r.events)
        if (e["event"] == "job:done" && e["payload"]["kind"] == kind) out.push_back(e["payload"]);
    return out;
}

TEST(command_runner, answers_lines_with_references_to_earlier_answers_until_app_quit) {
    testing::TempDir dir;
    const RunnerOutput r = run_runner(dir.path() / "data", dir.path(),
                                      "project_new\n"
                                      "# a comment, then an empty line\n"
                                      "\n"
                                      "project_get {\"projectId\":\"${0/project/id}\"}\n"
                                      "project_get {\"projectId\":\"${7/project/id}\"}\n"
                                      "project_get {not json}\n"
                                      "app_quit\n"
                                      "project_new\n",
                                      1);
    ASSERT_EQ(r.answers.size(), 5u);
    EXPECT_EQ(r.answers[1]["answer"]["project"]["id"], r.answers[0]["answer"]["project"]["id"]);
    EXPECT_EQ(r.answers[2]["error"], "a reference names no earlier answer");
    EXPECT_EQ(r.answers[3]["error"], "the arguments are not JSON: {not json}");
    EXPECT_EQ(r.answers[4], json::parse(R"({"command":"app_quit","answer":null})"));

    // One command from the arguments: its line, and exit status 1 when it is refused.
    const fs::path out = dir.path() / "one.jsonl";
    const std::string cmd = std::string(QUILLET_CMD) + " " + testing::quoted(dir.path() / "data") +
                            " project_get '{\"projectId\":\"x\"}' > " + testing::quoted(out) + " 2>/dev/null";
    const int status = std::system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(testing::read_text(out), "{\"command\":\"project_get\",\"error\":\"err.project_not_found\"}\n");
}

// Two processes on one data folder: the second is refused before it touches the database, so
// the first one's live job is not failed as a left-over; once the first is gone the folder is free.
TEST(command_runner, refuses_a_data_folder_held_by_another_process) {
    testing::TempDir dir;
    const fs::path data = dir.path() / "data";
    {
        auto first = AppState::create(data);
        ASSERT_TRUE(first) << first.error();
        auto again = AppState::create(data);  // the same process shares its hold
        ASSERT_TRUE(again) << again.error();
        auto project = db::create_project((*first)->db());
        ASSERT_TRUE(project);
        auto job = (*first)->create_job(project->id, "sync", "{}");
        ASSERT_TRUE(job) << job.error();

        const fs::path err = dir.path() / "err.txt";
        const std::string cmd = std::string(QUILLET_CMD) + " " + testing::quoted(data) +
                                " project_new > /dev/null 2> " + testing::quoted(err);
        const int status = std::system(cmd.c_str());
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_EQ(testing::read_text(err), "quillet_cmd: err.already_running\n");
        std::lock_guard lock((*first)->db().mutex);
        auto st = (*first)->db().db.connection().prepare("SELECT status FROM job WHERE id=?1");
        ASSERT_TRUE(st && st->bind(1, job->id));
        ASSERT_TRUE(st->step().value_or(false));
        EXPECT_EQ(st->text(0).value_or(""), "queued");
    }
    const RunnerOutput r = run_runner(data, dir.path(), "project_new\n");
    ASSERT_EQ(r.answers.size(), 1u);
    EXPECT_TRUE(r.answers[0].contains("answer")) << r.answers[0];
}

TEST(command_flow, a_shoot_from_the_folder_to_a_valid_fcpxml_timeline) {
    // Runs once the export job is on this branch: it passed with it merged in a trial build.
    testing::TempDir dir;
    const fs::path shoot = dir.path() / "Shoot";
    const fs::path exports = dir.path() / "exports";
    const std::vector<int16_t> sound = shoot_sound(20240611);
    testing::write_wav(shoot / "Zoom" / "ZOOM0001.WAV", sound, rate_hz);
    for (const auto& [name, offset_s] : planted_offsets_s)
        camera_clip(dir.path(), shoot / "Cam_A" / name, sound, offset_s, cam_clip_s);

    const std::string p = "\"projectId\":\"${0/project/id}\"";
    const RunnerOutput r =
        run_runner(dir.path() / "data", dir.path(),
                   sync_script(shoot, false, false) + "export_start {" + p +
                       ",\"format\":\"fcpx\",\"options\":{\"output_dir\":" + json(exports.string()).dump() +
                       "}}\n"
                       "wait\n"
                       "export_history {" +
                       p + "}\n");
    ASSERT_EQ(r.answers.size(), 6u);
    for (const auto& a : r.answers) ASSERT_TRUE(a.contains("answer")) << a.dump();

    // One track per device, every file a clip.
    const json& added = r.answers[1]["answer"];
    EXPECT_EQ(added["tracks"].size(), 2u) << added.dump();
    EXPECT_EQ(added["clips"].size(), 3u) << added.dump();

    auto prepared = done_events(r, "prepare");
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared[0]["ok"], true) << prepared[0].dump();
    auto synced = done_events(r, "sync");
    ASSERT_EQ(synced.size(), 1u);
    EXPECT_EQ(synced[0]["ok"], true) << synced[0].dump();
    EXPECT_EQ(synced[0]["job_id"], r.answers[2]["answer"]);

    // Every camera clip sits at its planted place against the recorder.
    std::map<std::string, json> clips;
    for (const auto& c : r.answers[3]["answer"]["clips"]) clips[c["display_name"]] = c;
    ASSERT_TRUE(clips.contains("ZOOM0001.WAV"));
    const json& recorder = clips["ZOOM0001.WAV"];
    EXPECT_EQ(recorder["sync_status"], "synced");
    for (const auto& [name, offset_s] : planted_offsets_s) {
        ASSERT_TRUE(clips.contains(name)) << name;
        const json& c = clips[name];
        EXPECT_EQ(c["sync_status"], "synced") << c.dump();
        ASSERT_TRUE(c["sync_offset_s"].is_number()) << c.dump();
        EXPECT_NEAR(c["sync_offset_s"].get<double>() - recorder["sync_offset_s"].get<double>(), offset_s, 0.02) << name;
    }

    auto exported = done_events(r, "export");
    ASSERT_EQ(exported.size(), 1u);
    EXPECT_EQ(exported[0]["ok"], true) << exported[0].dump();
    const json& history = r.answers[5]["answer"];
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["status"], "done");
    ASSERT_FALSE(history[0]["output_paths"].empty());
    const fs::path timeline = history[0]["output_paths"][0].get<std::string>();
    EXPECT_EQ(timeline.parent_path(), exports);
    EXPECT_EQ(timeline.extension(), ".fcpxml");
    const std::string dtd = QUILLET_FCPXML_DTD;
    const std::string lint = "xmllint --noout --dtdvalid " + testing::quoted(dtd) + " " + testing::quoted(timeline);
    EXPECT_EQ(std::system(lint.c_str()), 0) << testing::read_text(timeline);
}

// Cameras of one model whose cards sit in folders numbered alike (both writing C0001.MOV, rolling
// at the same time) are devices of their own: each gets its track, and each clip syncs to its
// planted place, with drift correction on. Four layouts: the cards beside the recorder's folder,
// the same cards two levels down (footage/cards), five device folders Card 1 ... Card 5 (the
// recorder in the first), and those five inside the one folder of their day.
TEST(command_flow, cameras_in_numbered_card_folders_sync_each_to_its_place) {
    struct Camera {
        const char* path;
        double offset_s;  // in the recorder's recording, which starts at 10:00:00
        double clip_s;
    };
    struct Layout {
        const char* what;
        const char* recorder;
        std::vector<Camera> cameras;
        size_t tracks;
    } layouts[] = {
        {"cards beside the recorder",
         "Zoom/ZOOM0001.WAV",
         {{"cards/Card 1/C0001.MOV", 5.0, 20.0}, {"cards/Card 2/C0001.MOV", 9.0, 22.0}},
         3},
        {"cards under a wrapper folder",
         "Zoom/ZOOM0001.WAV",
         {{"footage/cards/Card 1/C0001.MOV", 5.0, 20.0},
          {"footage/cards/Card 1/C0002.MOV", 30.0, 20.0},
          {"footage/cards/Card 2/C0001.MOV", 9.0, 22.0},
          {"footage/cards/Card 2/C0002.MOV", 34.0, 21.0}},
         3},
        {"five device folders",
         "Card 1/ZOOM0001.WAV",
         {{"Card 2/C0001.MOV", 5.0, 20.0},
          {"Card 3/C0001.MOV", 12.0, 21.0},
          {"Card 4/C0001.MOV", 20.0, 22.0},
          {"Card 5/C0001.MOV", 31.5, 23.0}},
         5},
        {"five device folders of one day",
         "Day 1/Card 1/ZOOM0001.WAV",
         {{"Day 1/Card 2/C0001.MOV", 5.0, 20.0},
          {"Day 1/Card 3/C0001.MOV", 12.0, 21.0},
          {"Day 1/Card 4/C0001.MOV", 20.0, 22.0},
          {"Day 1/Card 5/C0001.MOV", 31.5, 23.0}},
         5},
    };
    const std::vector<int16_t> sound = shoot_sound(20240612);
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.what);
        testing::TempDir dir;
        const fs::path shoot = dir.path() / "Shoot";
        testing::write_wav(shoot / layout.recorder, sound, rate_hz);
        for (const auto& cam : layout.cameras) {
            const auto at_s = static_cast<int>(cam.offset_s);
            camera_clip(dir.path(), shoot / cam.path, sound, cam.offset_s, cam.clip_s,
                        fmt::format("2024-06-11T10:00:{:02}Z", at_s));
        }

        const RunnerOutput r = run_runner(dir.path() / "data", dir.path(), sync_script(shoot, true, true));
        ASSERT_EQ(r.answers.size(), 4u);
        for (const auto& a : r.answers) ASSERT_TRUE(a.contains("answer")) << a.dump();
        const json& added = r.answers[1]["answer"];
        EXPECT_EQ(added["tracks"].size(), layout.tracks) << added.dump();
        std::vector<std::string> codes;
        for (const auto& w : added["warnings"]) codes.push_back(w["code"]);
        EXPECT_EQ(codes, std::vector<std::string>{"cards_split"});
        auto synced = done_events(r, "sync");
        ASSERT_EQ(synced.size(), 1u);
        EXPECT_EQ(synced[0]["ok"], true) << synced[0].dump();

        std::map<std::string, json> clips;
        for (const auto& c : r.answers[3]["answer"]["clips"]) clips[c["file_path"]] = c;
        const json& recorder = clips[(shoot / layout.recorder).string()];
        ASSERT_TRUE(recorder["sync_offset_s"].is_number()) << recorder.dump();
        for (const auto& cam : layout.cameras) {
            const json& c = clips[(shoot / cam.path).string()];
            EXPECT_EQ(c["sync_status"], "synced") << c.dump();
            ASSERT_TRUE(c["sync_offset_s"].is_number()) << c.dump();
            EXPECT_NEAR(c["sync_offset_s"].get<double>() - recorder["sync_offset_s"].get<double>(), cam.offset_s, 0.005)
                << cam.path;
        }
    }
}

// Two cameras of one model joined into one track, as the import joins numbered card folders whose
// clocks never record at the same time, the second numbering on from the first's files (as a
// camera does on a card that held another's), are told apart by their sound: each card keeps its
// own clock, and every clip syncs to its planted place or stays unsynced, never shown synced
// elsewhere. Layouts: the second camera's clock an hour ahead; two cameras taking turns, their
// clocks 100 s apart; two cameras without stated times (their files' modification times only).
// One camera's successive cards stay one track on one clock, without a word.
TEST(command_flow, cameras_joined_into_one_track_are_parted_where_their_sound_disagrees) {
    struct Camera {
        const char* path;
        double offset_s;  // in the recorder's recording
        double clock_s;   // the camera clock's error, seconds
        bool by_sound;    // false: another scene's sound, placed by clock or not at all
        // The second camera's clips run a little longer.
        double clip_s() const { return std::string_view(path).find("Card 2") == std::string_view::npos ? 20.0 : 22.0; }
    };
    struct Layout {
        const char* what;
        std::vector<Camera> cameras;
        bool stated;  // the cameras state their recording times; else only their files' times tell
        bool parted;
    } layouts[] = {
        {"one clock an hour ahead",
         {{"cards/Card 1/C0001.MOV", 5.0, 0, true},
          {"cards/Card 1/C0002.MOV", 40.0, 0, true},
          {"cards/Card 1/C0003.MOV", 75.0, 0, true},
          {"cards/Card 2/C0004.MOV", 8.0, 3600, true},
          {"cards/Card 2/C0005.MOV", 45.0, 3600, true},
          {"cards/Card 2/C0006.MOV", 70.0, 3600, false}},
         true,
         true},
        {"cameras taking turns",
         {{"cards/Card 1/C0001.MOV", 5.0, 0, true},
          {"cards/Card 1/C0002.MOV", 50.0, 0, true},
          {"cards/Card 2/C0003.MOV", 27.0, 100, true},
          {"cards/Card 2/C0004.MOV", 75.0, 100, true}},
         true,
         true},
        {"no stated times",
         {{"cards/Card 1/C0001.MOV", 5.0, 0, true},
          {"cards/Card 1/C0002.MOV", 40.0, 0, true},
          {"cards/Card 2/C0003.MOV", 8.0, 0, true},
          {"cards/Card 2/C0004.MOV", 45.0, 0, true}},
         false,
         true},
        {"one camera's two cards",
         {{"cards/Card 1/C0001.MOV", 5.0, 0, true},
          {"cards/Card 1/C0002.MOV", 30.0, 0, true},
          {"cards/Card 2/C0003.MOV", 55.0, 0, true},
          {"cards/Card 2/C0004.MOV", 80.0, 0, true}},
         true,
         false},
    };
    constexpr double shoot_s = 110.0;               // the latest clip ends at 102 s
    constexpr int64_t recorder_start = 1718100000;  // 2024-06-11T10:00:00Z
    const std::vector<int16_t> sound = shoot_sound(20240613, shoot_s);
    const std::vector<int16_t> elsewhere = shoot_sound(20240614, shoot_s);
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.what);
        testing::TempDir dir;
        const fs::path shoot = dir.path() / "Shoot";
        const fs::path recorder = shoot / "Zoom" / "ZOOM0001.WAV";
        testing::write_wav(recorder, sound, rate_hz);
        testing::shell(
            fmt::format("touch -d @{} {}", recorder_start + static_cast<int64_t>(shoot_s), testing::quoted(recorder)));
        for (const auto& cam : layout.cameras) {
            const int64_t at = recorder_start + static_cast<int64_t>(cam.offset_s + cam.clock_s);
            const std::string stated = layout.stated ? fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(at)) : "";
            camera_clip(dir.path(), shoot / cam.path, cam.by_sound ? sound : elsewhere, cam.offset_s, cam.clip_s(),
                        stated);
            testing::shell(fmt::format("touch -d @{} {}", at + static_cast<int64_t>(cam.clip_s()),
                                       testing::quoted(shoot / cam.path)));
        }

        const RunnerOutput r = run_runner(dir.path() / "data", dir.path(), sync_script(shoot, false, true));
        ASSERT_EQ(r.answers.size(), 4u);
        for (const auto& a : r.answers) ASSERT_TRUE(a.contains("answer")) << a.dump();
        // The import joins the cards: they never record at the same time by their stated clocks.
        EXPECT_EQ(r.answers[1]["answer"]["tracks"].size(), 2u) << r.answers[1].dump();
        auto synced = done_events(r, "sync");
        ASSERT_EQ(synced.size(), 1u);
        EXPECT_EQ(synced[0]["ok"], true) << synced[0].dump();
        std::vector<json> parted;
        for (const auto& e : r.events)
            if (e["event"] == "media:warning" && e["payload"]["code"] == "lane_split") parted.push_back(e["payload"]);
        if (layout.parted) {
            EXPECT_EQ(parted.size(), 1u);
            for (const auto& w : parted)
                EXPECT_EQ(w["vars"], json::parse(R"({"list":"Card 1; Card 2","n":2,"track":"cards"})"));
        } else {
            EXPECT_TRUE(parted.empty()) << parted[0].dump();
        }

        std::map<std::string, json> clips;
        for (const auto& c : r.answers[3]["answer"]["clips"]) clips[c["file_path"]] = c;
        json& rec = clips[recorder.string()];
        EXPECT_EQ(rec["sync_status"], "synced") << rec.dump();
        ASSERT_TRUE(rec["sync_offset_s"].is_number()) << rec.dump();
        for (const auto& cam : layout.cameras) {
            json& c = clips[(shoot / cam.path).string()];
            if (cam.by_sound) {
                EXPECT_EQ(c["sync_status"], "synced") << c.dump();
                if (c["sync_offset_s"].is_number()) {
                    EXPECT_NEAR(c["sync_offset_s"].get<double>() - rec["sync_offset_s"].get<double>(), cam.offset_s,
                                0.005)
                        << cam.path;
                }
            } else if (c["sync_offset_s"].is_number()) {
                // Placed by its own camera's clock, or not at all.
                EXPECT_EQ(c["sync_status"], "by_clock") << c.dump();
                EXPECT_NEAR(c["sync_offset_s"].get<double>() - rec["sync_offset_s"].get<double>(), cam.offset_s, 1.0)
                    << cam.path;
            } else {
                EXPECT_EQ(c["sync_status"], "failed") << c.dump();
            }
        }
    }
}

}  // namespace
}  // namespace quillet
