// One device, one clock, one drift, through the sync job on generated shoots: cameras of one model
// whose files share a folder, a camera taken apart into parts, cameras of short clips beside
// recorders far off their clock, a camera whose clock jumped, a card moved from one camera into
// another; every synced clip within 5 ms of the truth at both ends, one drift per device, and
// warnings that say what the sound found.
#include "../../../synccore/tests/signal_gen.hpp"
#include "jobs/sync_shoot_util.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <set>

namespace quillet {
namespace {

namespace fs = std::filesystem;

constexpr double shoot_at = 1718100000.0;  // 2024-06-11T10:00:00Z, second 0 of the sound
constexpr double within_s = 0.005;

// One recording of a shoot: `seconds` of its sound from `from_s` on a clock `ppm` fast, stating
// its start on a clock `clock_s` off (none: it states no time).
struct Take {
    std::string path;  // under the shoot's folder
    std::string track;
    double from_s = 0, seconds = 0, ppm = 0;
    std::optional<double> clock_s = 0.0;
    std::optional<double> heard_s = std::nullopt;  // the time of the sound it recorded, when not its own (a repeat)
    std::string status = "synced";                 // expected; "" for a clip whose place is not judged
};

// A take's file named as an offload tool names it: the date and time its clock states, then `name`.
std::string stated_name(const Take& t, std::string_view name) {
    const auto at = static_cast<std::time_t>(shoot_at + t.from_s + t.clock_s.value_or(0.0));
    return fmt::format("{:%Y%m%d_%H%M%S}_{}", fmt::gmtime(at), name);
}

// A 16-bit mono 8 kHz WAV whose broadcast-wave chunk states `stated` (seconds since the epoch).
void write_stated_wav(const fs::path& path, std::span<const float> samples, std::optional<double> stated) {
    fs::create_directories(path.parent_path());
    std::vector<int16_t> pcm;
    for (const float v : samples)
        pcm.push_back(static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32000.0f)));
    std::array<char, 602> bext{};
    if (stated) {
        const auto text = fmt::format("{:%Y-%m-%d%H:%M:%S}", fmt::gmtime(static_cast<std::time_t>(*stated)));
        std::memcpy(bext.data() + 320, text.data(), 18);
    }
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<uint32_t>(pcm.size() * 2);
    f.write("RIFF", 4);
    u32(4 + 24 + 8 + static_cast<uint32_t>(bext.size()) + 8 + bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(8000);
    u32(16000);
    u16(2);
    u16(16);
    f.write("bext", 4);
    u32(static_cast<uint32_t>(bext.size()));
    f.write(bext.data(), static_cast<std::streamsize>(bext.size()));
    f.write("data", 4);
    u32(bytes);
    f.write(reinterpret_cast<const char*>(pcm.data()), bytes);
}

// A sound of short chirps (sweeps of 0.05 to 0.2 s over a wide band) at random times, defined
// for any time t, so that it can be recorded on clocks of any rate: broadband, so that a second
// of it lines up with itself at one lag only, as speech does (a single tone lines up a period
// off almost as well).
class Chirps {
  public:
    Chirps(double duration_s, uint32_t seed) {
        std::mt19937 gen(seed);
        auto unit = [&] { return static_cast<double>(gen()) / 4294967296.0; };
        for (double t = 0; t < duration_s;) {
            t += 0.1 + 0.4 * unit();
            chirps_.push_back(
                {t, 0.05 + 0.15 * unit(), 200.0 + 800.0 * unit(), 1500.0 + 2000.0 * unit(), 0.2 + 0.8 * unit()});
        }
    }

    // Samples at rate_hz for duration_s seconds of the sound's own time, from from_s on.
    std::vector<float> render(double rate_hz, double duration_s, double from_s) const {
        const auto n = static_cast<size_t>(duration_s * rate_hz);
        std::vector<float> out(n, 0.0f);
        for (const auto& c : chirps_) {
            const double begin_s = c.start_s - from_s;
            if (begin_s + c.length_s <= 0.0 || begin_s >= duration_s) continue;
            const auto first = static_cast<size_t>(std::ceil(std::max(begin_s, 0.0) * rate_hz));
            const auto last = std::min(n, static_cast<size_t>(std::ceil((begin_s + c.length_s) * rate_hz)));
            const double sweep = (c.to_hz - c.from_hz) / c.length_s;
            for (size_t k = first; k < last; ++k) {
                const double t = static_cast<double>(k) / rate_hz - begin_s;
                const double phase = 2.0 * std::numbers::pi * (c.from_hz * t + sweep * t * t / 2.0);
                out[k] += static_cast<float>(c.gain * std::sin(std::numbers::pi * t / c.length_s) * std::sin(phase));
            }
        }
        return out;
    }

  private:
    struct Chirp {
        double start_s, length_s, from_hz, to_hz, gain;
    };
    std::vector<Chirp> chirps_;
};

class sync_devices : public testing::SyncShootFixture {
  protected:
    // Writes each take of the shoot (the sound of `seed`, each take with noise of its own) and
    // adds it to its track, in order, with its truth for the landing errors.
    void shoot(uint32_t seed, const std::vector<Take>& takes) {
        double end_s = 0;
        for (const auto& t : takes) end_s = std::max(end_s, t.heard_s.value_or(t.from_s) + t.seconds);
        const Chirps sound(end_s + 1.0, seed);
        for (size_t i = 0; i < takes.size(); ++i) {
            const auto& t = takes[i];
            auto samples = sound.render(8000.0 * (1.0 + t.ppm * 1e-6), t.seconds, t.heard_s.value_or(t.from_s));
            const auto noise = synccore::testsig::noise(samples.size(), seed * 100 + static_cast<uint32_t>(i));
            for (size_t k = 0; k < samples.size(); ++k) samples[k] = 0.4f * samples[k] + 0.02f * noise[k];
            const fs::path file = dir.path() / project / t.path;
            const auto stated = t.clock_s ? std::optional(shoot_at + t.from_s + *t.clock_s) : std::nullopt;
            write_stated_wav(file, samples, stated);
            testing::PlantedClip c{t.path, t.track, t.from_s, t.ppm, t.status, ""};
            c.id = add_clip(t.track, file);
            planted.push_back(c);
        }
    }

    // Syncs with drift correction; false when the job failed.
    bool sync() {
        const auto [done, id] = run_sync(true);
        EXPECT_TRUE(done.value("ok", false)) << done.dump();
        return done.value("ok", false);
    }

    // Every clip of the status its take expects, and each synced one within 5 ms of the truth at
    // both ends, on the timeline where the first take of its group sits at its place: where the
    // clip's first sample lies, and where its last does once its sound is played at the rate the
    // sync corrected it by (or as recorded). A clip whose take expects no status is not judged.
    void expect_synced_within_5_ms() {
        std::map<std::string, double> origin;  // group -> where the sound's second 0 lies
        for (const auto& p : planted) {
            const auto row = clip(p.id);
            if (row.sync_group_id && row.sync_offset_s)
                origin.try_emplace(*row.sync_group_id, *row.sync_offset_s - *p.start_s);
        }
        ASSERT_FALSE(origin.empty());
        for (const auto& p : planted) {
            if (p.status.empty()) continue;
            const auto row = clip(p.id);
            EXPECT_EQ(to_text(row.sync_status), p.status) << p.file;
            if (!row.sync_offset_s || !row.sync_group_id || p.status != "synced") continue;
            const double at = origin.at(*row.sync_group_id);
            const double length_s = row.duration_s;  // the recording, (1 + ppm) times its source
            const double source_s = length_s / (1.0 + p.ppm * 1e-6);
            const double played_s =
                row.drift_corrected ? length_s / (1.0 + row.drift_ppm.value_or(0) * 1e-6) : length_s;
            EXPECT_NEAR(*row.sync_offset_s - (at + *p.start_s), 0.0, within_s) << p.file << " at its start";
            EXPECT_NEAR(*row.sync_offset_s + played_s - (at + *p.start_s + source_s), 0.0, within_s)
                << p.file << " at its end";
        }
    }

    // The drift figures stored for the clips whose files start with `prefix` (none: "-").
    std::set<std::string> drifts(std::string_view prefix) {
        std::set<std::string> out;
        for (const auto& p : planted)
            if (p.file.starts_with(prefix)) {
                const auto d = clip(p.id).drift_ppm;
                out.insert(d ? fmt::format("{:.3f}", *d) : "-");
            }
        return out;
    }

    // The drift figures stored for the clips of these files.
    std::set<std::string> drifts_of(const std::vector<std::string>& files) {
        std::set<std::string> out;
        for (const auto& p : planted)
            if (std::find(files.begin(), files.end(), p.file) != files.end()) {
                const auto d = clip(p.id).drift_ppm;
                out.insert(d ? fmt::format("{:.3f}", *d) : "-");
            }
        return out;
    }

    // One drift figure, measured, for all the clips of these files: one device, one clock.
    void expect_one_drift(const std::vector<std::string>& files) {
        const auto figures = drifts_of(files);
        EXPECT_EQ(figures.size(), 1u);
        EXPECT_NE(*figures.begin(), "-");
    }

    // The vars of the warnings of this code since the first `from` events.
    std::vector<nlohmann::json> warnings(std::string_view code, size_t from = 0) {
        std::vector<nlohmann::json> out;
        const auto all = events->events();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].name == media_warning_event && all[i].payload.value("code", "") == code)
                out.push_back(nlohmann::json::parse(all[i].payload["vars"].dump()));
        return out;
    }
};

// A recorder, and cameras B (+300 ppm) and C of one model whose files share a folder, taking turns
// so that the files' stated times alone would lay B's second clip into C's lane and C's later
// clips into B's, over two days: C's files renamed C01xx, or both numbering from C0001 under names
// an offload tool gave them (the date and time first). Each camera keeps its own clock, B's clips
// one drift, C's none, and the track is said to hold two devices.
TEST_F(sync_devices, two_cameras_of_one_model_in_one_folder_keep_their_own_clocks) {
    // Day 2's sound from 1000 s on, stated a day later.
    constexpr double day2_s = 86400 - 1000;
    const std::vector<Take> b{{"C0001.WAV", "cams", 50, 200, 300, 47},
                              {"C0002.WAV", "cams", 300, 180, 300, 47},
                              {"C0003.WAV", "cams", 560, 200, 300, 47},
                              {"C0004.WAV", "cams", 1100, 200, 300, day2_s + 47},
                              {"C0005.WAV", "cams", 1350, 190, 300, day2_s + 47}};
    const std::vector<Take> c{{"C0001.WAV", "cams", 100, 180, 0, -20},
                              {"C0002.WAV", "cams", 450, 200, 0, -20},
                              {"C0003.WAV", "cams", 1150, 180, 0, day2_s - 20},
                              {"C0004.WAV", "cams", 1400, 120, 0, day2_s - 20}};
    for (const bool offload_names : {false, true}) {
        SCOPED_TRACE(offload_names ? "offload names" : "C numbering on from C0101");
        start_project(offload_names ? "7401b1c2-0000-4000-8000-000000000002" : "7401b1c2-0000-4000-8000-000000000001");
        const size_t seen = events->events().size();
        std::vector<Take> takes{{"rec/ZOOM0001.WAV", "Recorder", 0, 900},
                                {"rec/ZOOM0002.WAV", "Recorder", 1000, 600, 0, day2_s}};
        std::vector<std::string> b_files;
        for (const auto* cams : {&b, &c})
            for (const auto& t : *cams) {
                Take named = t;
                const bool is_c = cams == &c;
                const std::string own = is_c && !offload_names ? "C01" + t.path.substr(3) : t.path;
                named.path = "cams/" + (offload_names ? stated_name(t, own) : own);
                if (!is_c) b_files.push_back(named.path);
                takes.push_back(named);
            }
        shoot(7401, takes);
        ASSERT_TRUE(sync());
        expect_synced_within_5_ms();
        expect_one_drift(b_files);
        EXPECT_EQ(drifts("cams/").size(), 2u);
        const auto split = warnings("lane_split", seen);
        EXPECT_EQ(split.size(), 1u);
        if (!split.empty()) {
            EXPECT_EQ(split[0]["n"], 2);
        }
    }
}

// Three cameras renamed CLIP0001... by an editor, in recording order or camera after camera:
// camera A (its clock 12 s ahead) with a clip of a sound nobody else heard (another room), placed
// by its clock, camera B +300 ppm, camera C: the sound and the clocks tell them apart as they
// would in folders of their own, and the track is said to hold three devices.
TEST_F(sync_devices, three_cameras_under_one_numbering_are_told_apart) {
    const std::vector<Take> cams{
        {"A", "Cameras", 20, 60, 0, 12},    {"A", "Cameras", 150, 60, 0, 12},    {"A", "Cameras", 260, 60, 0, 12},
        {"A", "Cameras", 350, 50, 0, 12},   {"A", "Cameras", 440, 60, 0, 12},    {"A", "Cameras", 600, 60, 0, 12},
        {"B", "Cameras", 40, 160, 300, 47}, {"B", "Cameras", 430, 160, 300, 47}, {"B", "Cameras", 620, 130, 300, 47},
        {"C", "Cameras", 100, 150, 0, -20}, {"C", "Cameras", 270, 55, 0, -20},   {"C", "Cameras", 480, 160, 0, -20}};
    for (const bool by_time : {true, false}) {
        SCOPED_TRACE(by_time ? "numbered in recording order" : "numbered camera after camera");
        start_project(by_time ? "7408b1c2-0000-4000-8000-000000000001" : "7408b1c2-0000-4000-8000-000000000002");
        const size_t seen = events->events().size();
        std::vector<Take> order = cams;
        if (by_time)
            std::stable_sort(order.begin(), order.end(), [](const Take& x, const Take& y) {
                return x.from_s + *x.clock_s < y.from_s + *y.clock_s;
            });
        std::vector<Take> takes{{"rec/ZOOM0001.WAV", "Recorder", 0, 760}};
        std::vector<std::string> b_files;
        for (size_t k = 0; k < order.size(); ++k) {
            Take t = order[k];
            if (t.path == "B") b_files.push_back(fmt::format("cams/CLIP{:04}.WAV", k + 1));
            if (t.path == "A" && t.from_s == 350) {
                t.heard_s = 900.0;
                t.status = "by_clock";
            }
            t.path = fmt::format("cams/CLIP{:04}.WAV", k + 1);
            takes.push_back(t);
        }
        shoot(7408, takes);
        ASSERT_TRUE(sync());
        expect_synced_within_5_ms();
        expect_one_drift(b_files);
        const auto split = warnings("lane_split", seen);
        EXPECT_EQ(split.size(), 1u);
        if (!split.empty()) {
            EXPECT_EQ(split[0]["n"], 3);
        }
        EXPECT_TRUE(warnings("clock_jump", seen).empty()) << warnings("clock_jump", seen)[0];
    }
}

// Camera B (+300 ppm) over two cards, its clock reset before the second, whose one clip overlaps
// others only under a minute each (the recorders' ends, two clips of camera A placed through it):
// that part is measured with the whole camera, one drift, and lines up at both ends.
TEST_F(sync_devices, a_camera_part_of_short_overlaps_takes_the_whole_camera_drift) {
    shoot(7403, {{"rec/ZOOM0001.WAV", "Recorder", 0, 400},
                 {"rec2/TASCAM_0001.WAV", "Recorder 2", 5, 390, 0, -3},
                 {"cams/Card 1/C0001.WAV", "cams", 20, 180, 300, 47},
                 {"cams/Card 1/C0002.WAV", "cams", 210, 140, 300, 47},
                 {"cams/Card 2/C0003.WAV", "cams", 360, 200, 300, -4.0 * 365 * 86400},
                 {"camA/MVI_0001.WAV", "Camera A", 430, 45, 0, 12},
                 {"camA/MVI_0002.WAV", "Camera A", 505, 45, 0, 12}});
    ASSERT_TRUE(sync());
    expect_synced_within_5_ms();
    EXPECT_EQ(drifts("cams/").size(), 1u);
    EXPECT_NE(*drifts("cams/").begin(), "-");
}

// A main recorder, two recorders 300 ppm slow that recorded more, and cameras A (+3 ppm) and D
// (+10 ppm) of clips under a minute, every overlap of theirs shorter: their clips are not carried
// onto the slow recorders' clock, and line up at both ends.
TEST_F(sync_devices, short_clips_are_not_carried_onto_the_clock_of_recorders_that_recorded_more) {
    std::vector<Take> takes{{"main/ZOOM0001.WAV", "Recorder", 0, 600},
                            {"lapel1/TASCAM_0001.WAV", "Lapel 1", 10, 350, -300, 3},
                            {"lapel2/TASCAM_0001.WAV", "Lapel 2", 250, 355, -300, -7}};
    for (int k = 0; k < 4; ++k) {
        takes.push_back({fmt::format("camA/MVI_{:04}.WAV", k + 1), "Camera A", 40.0 + 145 * k, 50, 3, 8});
        takes.push_back({fmt::format("camD/DSC_{:04}.WAV", k + 1), "Camera D", 110.0 + 140 * k, 45, 10, -25});
    }
    shoot(7404, takes);
    ASSERT_TRUE(sync());
    expect_synced_within_5_ms();
    EXPECT_EQ(drifts("main/"), (std::set<std::string>{"-"}));
}

// A lane of one camera model taken apart, and what the warnings say, naming folders of one name
// with their day: camera B's second card stating times an hour ahead, or eight years behind (one
// device whose clock jumped, one drift); camera C numbering on from B's card in a folder of the
// same name, its clock stating its clips after B's, recording while B does (two devices, each
// named); B's second card numbered far on (one device, nothing to say).
TEST_F(sync_devices, a_lane_taken_apart_says_what_the_sound_found) {
    struct Case {
        const char* what;
        const char* project;
        std::vector<Take> second;  // the takes of Day 2/Card 1
        const char* code;          // the warning expected, the other absent; none: neither
        nlohmann::json vars;
        std::optional<size_t> drifts;  // figures of the lane's clips, where one device's numbering says
    };
    const Case cases[] = {
        {"one camera whose clock jumped",
         "8d2c1f4e-7a6b-4c3d-9e8f-0a1b2c3d4e01",
         {{"cams/Day 2/Card 1/C0003.WAV", "cams", 400, 160, 300, 3647},
          {"cams/Day 2/Card 1/C0004.WAV", "cams", 580, 75, 300, 3647}},
         "clock_jump",
         {{"list", "Day 2/Card 1"}, {"track", "cams"}},
         1},
        {"one camera whose clock was reset",
         "8d2c1f4e-7a6b-4c3d-9e8f-0a1b2c3d4e03",
         {{"cams/Day 2/Card 1/C0003.WAV", "cams", 400, 160, 300, 47 - 8 * 365 * 86400.0},
          {"cams/Day 2/Card 1/C0004.WAV", "cams", 580, 75, 300, 47 - 8 * 365 * 86400.0}},
         "clock_jump",
         {{"list", "Day 2/Card 1"}, {"track", "cams"}},
         1},
        {"two cameras",
         "8d2c1f4e-7a6b-4c3d-9e8f-0a1b2c3d4e02",
         {{"cams/Day 2/Card 1/C0003.WAV", "cams", 100, 160, 0, 1047},
          {"cams/Day 2/Card 1/C0004.WAV", "cams", 300, 200, 0, 1047}},
         "lane_split",
         {{"list", "Day 1/Card 1; Day 2/Card 1"}, {"n", 2}, {"track", "cams"}},
         2},
        // Files deleted between the cards, more than one device's numbering skips (another
        // camera of the model numbering on its own): no series joins them, but the sound finds
        // one clock, so nothing is said.
        {"one camera whose numbering jumps",
         "8d2c1f4e-7a6b-4c3d-9e8f-0a1b2c3d4e04",
         {{"cams/Day 2/Card 1/C0053.WAV", "cams", 400, 160, 300, 47},
          {"cams/Day 2/Card 1/C0054.WAV", "cams", 580, 75, 300, 47}},
         nullptr,
         {},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_project(c.project);
        const size_t seen = events->events().size();
        std::vector<Take> takes{{"rec/ZOOM0001.WAV", "Recorder", 0, 660},
                                {"cams/Day 1/Card 1/C0001.WAV", "cams", 20, 180, 300, 47},
                                {"cams/Day 1/Card 1/C0002.WAV", "cams", 220, 160, 300, 47}};
        takes.insert(takes.end(), c.second.begin(), c.second.end());
        shoot(7405, takes);
        ASSERT_TRUE(sync());
        expect_synced_within_5_ms();
        for (const std::string code : {"lane_split", "clock_jump"}) {
            if (c.code && code == c.code) {
                EXPECT_EQ(warnings(code, seen), std::vector<nlohmann::json>{c.vars});
            } else {
                EXPECT_TRUE(warnings(code, seen).empty()) << warnings(code, seen)[0];
            }
        }
        if (c.drifts) {
            EXPECT_EQ(drifts("cams/").size(), *c.drifts);
        }
    }
}

// Camera B's card moved into camera C, of one model and its clock set alike, C numbering on:
// the folder holds B's clips (+300 ppm) and then C's, which neither their names nor their times
// part; their drift does. B's clips are corrected, C's not, every clip lines up, and the warning
// names each camera's clips.
TEST_F(sync_devices, a_card_moved_into_another_camera_is_parted_by_its_drift) {
    shoot(7406, {{"rec/ZOOM0001.WAV", "Recorder", 0, 700},
                 {"cams/C0001.WAV", "cams", 20, 150, 300, 5},
                 {"cams/C0002.WAV", "cams", 180, 150, 300, 5},
                 {"cams/C0003.WAV", "cams", 350, 150, 0, 5},
                 {"cams/C0004.WAV", "cams", 510, 150, 0, 5}});
    ASSERT_TRUE(sync());
    expect_synced_within_5_ms();
    EXPECT_EQ(drifts("cams/C0001").size() + drifts("cams/C0002").size(), 2u);
    EXPECT_EQ(drifts("cams/C0001"), drifts("cams/C0002"));
    EXPECT_NE(*drifts("cams/C0001").begin(), "-");
    EXPECT_EQ(drifts("cams/C0003"), (std::set<std::string>{"-"}));
    const auto expected =
        nlohmann::json::parse(R"({"list":"C0001.WAV, C0002.WAV; C0003.WAV, C0004.WAV","n":2,"track":"cams"})");
    EXPECT_EQ(warnings("lane_split"), std::vector<nlohmann::json>{expected});
}

// One camera (+300 ppm) over numbered cards joined into one track, one of its clips recording a
// stretch of the sound that played before too (music played twice), which the recorder heard only
// the first time: matched there, it records while a clip of the first card does. That false clip,
// on a card of its own or with one more clip, never takes the camera apart: no warning, one drift,
// and every other clip lines up. (A card of three and the camera's own folder: lanes_test.)
TEST_F(sync_devices, one_false_clip_never_parts_a_camera) {
    struct Case {
        const char* what;
        const char* project;
        std::vector<const char*> cards;  // the card of each of the camera's clips, in order
    };
    const Case cases[] = {
        {"a card of one",
         "7407b1c2-0000-4000-8000-000000000001",
         {"Card 1", "Card 1", "Card 1", "Card 1", "Card 2", "Card 3", "Card 3"}},
        {"a card of two",
         "7407b1c2-0000-4000-8000-000000000002",
         {"Card 1", "Card 1", "Card 1", "Card 2", "Card 2", "Card 3", "Card 3"}},
    };
    const double from[] = {20, 140, 250, 370, 480, 600, 720}, seconds[] = {90, 90, 90, 80, 80, 100, 70};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_project(c.project);
        const size_t seen = events->events().size();
        std::vector<Take> takes{{"rec/ZOOM0001.WAV", "Recorder", 0, 190},
                                {"rec/ZOOM0002.WAV", "Recorder", 190, 190},
                                {"rec/ZOOM0003.WAV", "Recorder", 400, 200},
                                {"rec/ZOOM0004.WAV", "Recorder", 610, 200},
                                {"camD/DSC_0001.WAV", "Camera D", 350, 290, 0, -25}};
        std::vector<std::string> camera;
        for (size_t k = 0; k < 7; ++k) {
            Take t{fmt::format("cams/{}/C{:04}.WAV", c.cards[k], k + 1), "cams", from[k], seconds[k], 300, 47};
            if (k == 4) {
                t.heard_s = 30.0;  // the false clip: its place is not judged here
                t.status = "";
            } else {
                camera.push_back(t.path);
            }
            takes.push_back(t);
        }
        shoot(7407, takes);
        ASSERT_TRUE(sync());
        expect_synced_within_5_ms();
        expect_one_drift(camera);
        EXPECT_TRUE(warnings("lane_split", seen).empty()) << warnings("lane_split", seen)[0];
    }
}

// One camera's cards numbered again each day (Day 1/Card 1 and Day 2/Card 1 both from C0001),
// +300 ppm, in one track or the second day's added later as a track of its own: one device, one
// drift, as a counter that runs on gives, and no warning; nor for the recorder's two inputs.
TEST_F(sync_devices, cards_numbered_again_each_day_keep_one_drift) {
    for (const bool one_track : {true, false}) {
        SCOPED_TRACE(one_track ? "one track" : "a track a day");
        start_project(one_track ? "7409b1c2-0000-4000-8000-000000000001" : "7409b1c2-0000-4000-8000-000000000002");
        const size_t seen = events->events().size();
        const std::string day2 = one_track ? "cams" : "Day 2/cams";
        shoot(7409, {{"rec/ZOOM0001_Tr1.WAV", "Recorder", 0, 700},
                     {"rec/ZOOM0001_Tr2.WAV", "Recorder", 0, 700},
                     {"cams/Day 1/Card 1/C0001.WAV", "cams", 20, 140, 300, 47},
                     {"cams/Day 1/Card 1/C0002.WAV", "cams", 180, 140, 300, 47},
                     {"cams/Day 2/Card 1/C0001.WAV", day2, 380, 150, 300, 47},
                     {"cams/Day 2/Card 1/C0002.WAV", day2, 550, 130, 300, 47}});
        ASSERT_TRUE(sync());
        expect_synced_within_5_ms();
        EXPECT_EQ(drifts("cams/").size(), 1u);
        EXPECT_TRUE(warnings("lane_split", seen).empty()) << warnings("lane_split", seen)[0];
        EXPECT_TRUE(warnings("clock_jump", seen).empty()) << warnings("clock_jump", seen)[0];
    }
}

// Camera C's card (its clock on the recorder's) holding one clip of camera B (+300 ppm), numbered
// on from C's, its clock set alike: one clip never parts a card, so B's clip keeps C's clock and
// is not corrected; the page is told so, naming it.
TEST_F(sync_devices, a_drifting_clip_synced_without_its_drift_is_named) {
    shoot(7410, {{"rec/ZOOM0001.WAV", "Recorder", 0, 700},
                 {"cams/C0001.WAV", "cams", 20, 120, 0, -20},
                 {"cams/C0002.WAV", "cams", 160, 120, 0, -20},
                 {"cams/C0003.WAV", "cams", 300, 120, 0, -20},
                 {"cams/C0004.WAV", "cams", 460, 160, 300, -20}});
    ASSERT_TRUE(sync());
    EXPECT_EQ(drifts("cams/C000"), (std::set<std::string>{"-"}));
    const auto unmeasured = warnings("drift_unmeasured");
    ASSERT_EQ(unmeasured.size(), 1u);
    EXPECT_EQ(unmeasured[0]["list"], "C0004.WAV [cams]");
}

}  // namespace
}  // namespace quillet
