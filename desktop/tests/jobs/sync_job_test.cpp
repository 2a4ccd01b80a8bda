// The sync job through its runner on generated shoots: statuses and offsets as planted, drift
// measured and corrected so that every pair of recordings lines up, duplicates, analysis files
// read where they were recorded, cancels that leave the stored run alone, and files of the
// temporary folder that are not regular files.
#include "jobs/sync_shoot_util.hpp"
#include "odd_files.hpp"
#include "quillet/commands/handler.hpp"
#include "quillet/file_io.hpp"
#include "quillet/jobs/corrected_audio.hpp"
#include "quillet/jobs/export.hpp"
#include "quillet/jobs/kept_samples.hpp"
#include "wav_test_util.hpp"
#include "xml_support.hpp"

#include "../../../synccore/tests/signal_gen.hpp"

#include <sysio/sysio.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace quillet {
namespace {

namespace fs = std::filesystem;

// The temporary folder's files that are partial corrected files or decoded copies.
std::vector<fs::path> corrected_partials(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().find(".part") != std::string::npos) found.push_back(e.path());
    return found;
}

class sync_job : public testing::SyncShootFixture {
  protected:
    // Everything a run stores about the project's clips and runs, recorded_at aside.
    std::string snapshot() {
        return scalar(
                   "SELECT group_concat(id||'|'||sync_status||'|'||ifnull(sync_offset_s,'-')||'|'||"
                   "ifnull(sync_confidence,'-')||'|'||ifnull(sync_group_id,'-')||'|'||ifnull(drift_ppm,'-')||'|'||"
                   "drift_corrected||'|'||ifnull(drift_audio_path,'-'), ';') FROM (SELECT * FROM clip ORDER BY id)") +
               scalar("SELECT count(*) FROM sync_run") + scalar("SELECT count(*) FROM sync_match") +
               scalar("SELECT group_concat(kind||path, ';') FROM (SELECT * FROM temp_file ORDER BY path)");
    }
    size_t progress_events(const std::string& job_id) {
        size_t n = 0;
        for (const auto& e : events->events())
            if (e.name == "job:progress" && e.payload.value("job_id", "") == job_id) ++n;
        return n;
    }
    // Plants links to `outside` at the free names that the corrected partial files of `file` and
    // their decoded copies take in this process, as someone who may write into the temporary
    // folder can: the names are this process's id and a counter, here the 300 values on either
    // side of its count now (a running job may have drawn its name already).
    static void plant_links_at_partial_names(const fs::path& file, const fs::path& outside) {
        const std::string next = file_io::unique_suffix();
        const uint64_t now = std::stoull(next.substr(next.find('-') + 1));
        for (uint64_t n = now > 300 ? now - 300 : 0; n < now + 300; ++n) {
            const fs::path partial = fs::path(file).replace_extension(fmt::format(".part{}-{}.wav", ::getpid(), n));
            std::error_code taken;  // a name in use stays as it is
            fs::create_symlink(outside, partial, taken);
            fs::create_symlink(outside, partial.string() + ".decoded.wav", taken);
        }
    }
    // What the file outside the program's folders that planted links point at holds.
    static constexpr std::string_view precious = "not the program's to write\n";
    // Whether `outside` holds what it held and no other name of it was made.
    static void expect_untouched(const fs::path& outside) {
        EXPECT_TRUE(testing::read_text(outside) == precious) << "written through a link: " << fs::file_size(outside);
        EXPECT_EQ(fs::hard_link_count(outside), 1u);
    }
    // Removes the corrected `file`, plants links to a file outside the program's folders at its
    // partial names, and runs an export, which makes it again: the outside file stays as it was and
    // `file` is the sync's sound again, a file of its own. Gives the outside file.
    fs::path export_beside_planted_links(const fs::path& file) {
        const std::string good = testing::read_text(file);
        const fs::path outside = dir.path() / "outside.txt";
        std::ofstream(outside) << precious;
        fs::remove(file);
        plant_links_at_partial_names(file, outside);
        const auto exported = export_to("fcpx", dir.path() / "out");
        EXPECT_TRUE(exported.value("ok", false)) << exported.dump();
        expect_untouched(outside);
        EXPECT_FALSE(fs::is_symlink(file));
        EXPECT_TRUE(testing::read_text(file) == good) << "the remade file is not the sync's sound";
        return outside;
    }
    const testing::PlantedClip& planted_clip(std::string_view file) {
        return *std::find_if(planted.begin(), planted.end(), [&](const auto& c) { return c.file == file; });
    }
    // Runs an export of the project in `format` into `folder` to its end: its "job:done". Events go
    // to `sink` when given; `started` sees the job before it runs.
    nlohmann::ordered_json export_to(const std::string& format, const fs::path& folder,
                                     std::shared_ptr<EventSink> sink = nullptr,
                                     const std::function<void(jobs::JobContext&)>& started = {}) {
        auto ctx = jobs::create_job(state, sink ? sink : events, project, jobs::kind_export, "{}");
        if (!ctx) throw std::runtime_error(ctx.error());
        ctx->cancel = state->register_job(ctx->job_id);
        if (started) started(*ctx);
        const std::string job = ctx->job_id;
        ExportOptions options;
        options.output_dir = folder.string();
        jobs::run_export_job(threads, std::move(*ctx), format, options);
        return events->wait_done(job);
    }
    // An export stopped while it made the corrected `file` again: it ended cancelled, shipped
    // nothing into `out`, recorded no export, left the file unmade and no partial file, and the
    // project is as `stored`.
    void expect_stopped_export(const nlohmann::ordered_json& done, const fs::path& out, const fs::path& file,
                               const std::string& stored) {
        EXPECT_TRUE(done.value("cancelled", false)) << done.dump();
        EXPECT_EQ(scalar("SELECT status FROM job WHERE id=?1", done.value("job_id", "")), "cancelled");
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(scalar("SELECT count(*) FROM export"), "0");
        EXPECT_FALSE(fs::exists(file));
        EXPECT_THAT(corrected_partials(file.parent_path()), ::testing::IsEmpty());
        EXPECT_EQ(snapshot(), stored);
    }
};

// A job's outcome in one line for the assertion messages.
std::string outcome(const nlohmann::ordered_json& done) {
    return done.dump();
}

TEST_F(sync_job, one_track_fails_before_any_progress) {
    load_shoot("shoot", {"REC/ZOOM0001.WAV"});
    const auto [done, id] = run_sync(false);
    EXPECT_EQ(done.value("error", ""), "err.need_two_tracks") << outcome(done);
    EXPECT_EQ(progress_events(id), 0u);
    EXPECT_EQ(scalar("SELECT status FROM job WHERE id=?1", id), "failed");
}

// Drift-corrected clips line up within this: their offset and rate come from the engine's drift
// estimate over 62.5 frames per second, which leaves up to about 3.5 ms (measured on these
// shoots); clips on the true clock are placed within 2 ms.
constexpr double corrected_tolerance_s = 0.004;

// The shoot with a recorder copy 300 ppm fast: statuses as planted, offsets within 2 ms, the
// drift found and the corrected copy lined up from its first sample to its last.
TEST_F(sync_job, shoot_end_to_end) {
    load_shoot("shoot");
    prepare();
    const auto [done, id] = run_sync(true);
    ASSERT_TRUE(done.value("ok", false)) << outcome(done);

    const auto& rec = planted_clip("REC/ZOOM0001.WAV");
    const double rec_at = *clip(rec.id).sync_offset_s;
    for (const auto& p : planted) {
        const auto row = clip(p.id);
        EXPECT_EQ(to_text(row.sync_status), p.status) << p.file;
        if (p.status != "synced") continue;
        ASSERT_TRUE(row.sync_offset_s) << p.file;
        EXPECT_NEAR(*row.sync_offset_s - rec_at, *p.start_s - *rec.start_s,
                    row.drift_corrected ? corrected_tolerance_s : 0.002)
            << p.file;
    }

    // The drift line of the report and the corrected clip.
    std::ifstream report(temp() / "sync_report.txt");
    const std::string text((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
    const auto at = text.find(" ppm\n", text.find("== drift ==\n"));
    ASSERT_NE(at, std::string::npos) << text;
    const double reported = std::stod(text.substr(text.rfind(": ", at) + 2));
    EXPECT_NEAR(std::fabs(reported), 300.0, 10.0) << text;

    const auto fast = clip(planted_clip("REC_B/TASCAM_0001.WAV").id);
    ASSERT_TRUE(fast.drift_corrected && fast.drift_ppm && fast.drift_audio_path);
    EXPECT_NEAR(*fast.drift_ppm, -300.0, 10.0);
    for (const auto& p : planted) EXPECT_EQ(clip(p.id).drift_corrected, p.file == "REC_B/TASCAM_0001.WAV") << p.file;
    EXPECT_EQ(scalar("SELECT drift_tracks FROM sync_run"), "1");

    // The corrected audio placed at the stored offset lines up with the recorder at its start,
    // middle and end.
    const auto rec_samples = testing::samples_8k(clip(rec.id).file_path);
    const auto fixed = testing::samples_8k(*fast.drift_audio_path);
    const double fixed_at = *fast.sync_offset_s;
    const double fixed_len = static_cast<double>(fixed.size()) / 8000.0;
    for (const double t : {fixed_at + 1.0, fixed_at + fixed_len / 2, fixed_at + fixed_len - 5.0})
        EXPECT_NEAR(testing::lag_at(rec_samples, rec_at, fixed, fixed_at, t), 0.0, corrected_tolerance_s) << "at " << t;
    // The report shows the stored placement, and says how it was found and where the engine had
    // the clip.
    const auto line = text.find("TASCAM_0001.WAV [Recorder B]");
    ASSERT_NE(line, std::string::npos);
    EXPECT_EQ(std::stof(text.substr(text.find("pos=Some(", line) + 9)), *fast.sync_offset_s);
    const auto note = text.find("TASCAM_0001.WAV [Recorder B]", text.find("== drift placement ==\n"));
    ASSERT_NE(note, std::string::npos) << text;
    EXPECT_NE(text.find("aligned with ZOOM0001.WAV [Recorder]", note), std::string::npos) << text;
    // The original recording where the engine placed it as a whole drifts 87 ms from its start to
    // its end, and is tens of milliseconds off at one end at least.
    const double engine_at = std::stod(text.substr(text.find("engine=", note) + 7));
    const auto original = testing::samples_8k(fast.file_path);
    const double first = testing::lag_at(rec_samples, rec_at, original, engine_at, engine_at + 1.0, 0.1);
    const double last = testing::lag_at(rec_samples, rec_at, original, engine_at, engine_at + fixed_len - 5.0, 0.1);
    EXPECT_NEAR(std::fabs(last - first), 0.087, 0.005);
    EXPECT_GT(std::max(std::fabs(first), std::fabs(last)), 0.03);
}

// How far the recorder sound of a video clip's media exports lands from the clip's own sound
// at the start and at the end of the stretch the recorder covers, seconds, for every file of the
// folder named "{stem}_synced.*".
std::vector<testing::LandingError> exported_errors(const media::Tools& tools, const fs::path& folder,
                                                   const ClipRow& row) {
    auto sound_of = [&](const fs::path& p) {
        auto s = media::extract_pcm(tools, p, 8000);
        if (!s) throw std::runtime_error("cannot decode " + p.string());
        return std::move(*s);
    };
    const auto own = sound_of(row.file_path);
    const std::string stem = fs::path(row.file_path).stem().string() + "_synced.";
    std::vector<testing::LandingError> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (!entry.path().filename().string().starts_with(stem)) continue;
        const auto ours = sound_of(entry.path());
        // Where the recorder has sound: the export is silent before its first sample and ends
        // with its last.
        size_t first = 0, last = ours.size();
        while (first < ours.size() && std::fabs(ours[first]) < 1e-4f) ++first;
        while (last > first && std::fabs(ours[last - 1]) < 1e-4f) --last;
        const double from = static_cast<double>(first) / 8000.0 + 0.5;
        const double to = static_cast<double>(std::min(last, own.size())) / 8000.0 - 3.5;
        out.push_back({entry.path().filename().string(), testing::lag_at(own, 0.0, ours, 0.0, from),
                       testing::lag_at(own, 0.0, ours, 0.0, to)});
    }
    return out;
}

// A real shoot's drift: a camera on the true clock with the most clips; camera A 120 ppm fast
// (stereo AAC with automatic gain: 330 s and 200 s clips, and a 155 s one whose drift stays under
// the correction threshold, placed through a recorder take that covers only its first half),
// camera C reached only through camera A, camera D only through the tail of that 155 s clip, a
// phone 80 ppm fast (44.1 kHz mono AAC); speech, then music, then speech. Each drifting device is
// found within 5 ppm, and every synced clip lands within 3 ms of the truth at both ends: by its
// placement, or for a drifting camera through its audio export, which brings the recorder to the
// camera's clock. The engine's placement alone misses by far more. (The same shoot under other
// folder names, and its video exports, below.)
// An 8 kHz WAV of the sound's stretches [from, to) one after the other, recorded on a clock `rate`
// times as fast, with hiss of its own.
void record_wav(const fs::path& path, const synccore::testsig::Bursts& x, double rate,
                const std::vector<std::pair<double, double>>& parts, uint32_t seed) {
    std::vector<float> sound;
    for (const auto& [from, to] : parts) {
        const auto s = x.render(8000.0 * rate, to - from, from);
        sound.insert(sound.end(), s.begin(), s.end());
    }
    const auto hiss = synccore::testsig::noise(sound.size(), seed);
    std::vector<int16_t> pcm(sound.size());
    for (size_t i = 0; i < sound.size(); ++i)
        pcm[i] = static_cast<int16_t>(std::clamp(0.3f * sound[i] + 0.003f * hiss[i], -1.0f, 1.0f) * 32767.0f);
    testing::write_wav(path, pcm);
}

// The "media:warning" payloads of a code among the sink's events from the first-th on.
std::vector<nlohmann::ordered_json> warnings_of(const RecordingSink& sink, std::string_view code, size_t first = 0) {
    std::vector<nlohmann::ordered_json> out;
    const auto events = sink.events();
    for (size_t i = first; i < events.size(); ++i)
        if (events[i].name == media_warning_event && events[i].payload.value("code", "") == code)
            out.push_back(events[i].payload);
    return out;
}

// A recorder 300 ppm slow whose card lost half a second of a take, or that was paused for 20 s
// into the same file, beside the main recorder and a camera that hears its first part: it is
// placed by its longest piece (it was placed between its pieces, or by its first 20 s off, and
// nothing said so), named in a warning with where its sound jumps and by how much, and the camera
// stays where its own sound puts it. So too where its pieces are about as long, the drift fit's
// line leaning across the step between them: a dropout of 50 ms halfway (it was not named, the
// take placed by its first piece 50 ms off its longest), and two breaks (read as other sizes).
TEST_F(sync_job, a_take_with_a_dropout_or_a_pause_is_placed_by_its_longest_piece_and_named) {
    const synccore::testsig::Bursts x(320.0, 31);
    const double rate = 1.0 - 300e-6;
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> heard;  // the recorder's stretches of the sound
        double before_longest_s;                       // the sound it lost before its longest stretch
    };
    const Case cases[] = {{"a dropout", {{10.0, 100.0}, {100.5, 280.0}}, 0.5},
                          {"a pause", {{10.0, 100.0}, {120.0, 280.0}}, 20.0},
                          {"a dropout of 50 ms halfway", {{10.0, 140.0}, {140.05, 280.0}}, 0.05},
                          {"two breaks", {{10.0, 80.0}, {80.3, 160.0}, {163.0, 280.0}}, 3.3}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_project(fmt::format("0b9f6c1e-3d2a-4c5b-8e7f-1a2b3c4d5e7{}", n));
        const fs::path media = dir.path() / fmt::format("shoot{}", n++);
        record_wav(media / "REC" / "ZOOM0001.WAV", x, 1.0, {{0.0, 300.0}}, 1);
        record_wav(media / "REC_B" / "TASCAM_0001.WAV", x, rate, c.heard, 2);
        record_wav(media / "CAM" / "C0001.WAV", x, 1.0, {{40.0, 130.0}}, 3);
        const std::string rec = add_clip("Recorder", media / "REC" / "ZOOM0001.WAV");
        const std::string broken = add_clip("Recorder B", media / "REC_B" / "TASCAM_0001.WAV");
        const std::string cam = add_clip("Camera", media / "CAM" / "C0001.WAV");
        for (const auto& [id, file] : {std::pair{rec, "REC/ZOOM0001.WAV"}, std::pair{broken, "REC_B/TASCAM_0001.WAV"},
                                       std::pair{cam, "CAM/C0001.WAV"}})
            analyse(id, media / file, temp());
        const size_t seen = events->events().size();
        const auto [done, job] = run_sync(true);
        ASSERT_TRUE(done.value("ok", false)) << outcome(done);
        const ClipRow r = clip(rec), b = clip(broken), k = clip(cam);
        ASSERT_EQ(b.sync_status, SyncStatus::Synced);
        ASSERT_TRUE(r.sync_offset_s && b.sync_offset_s && k.sync_offset_s);
        // Its corrected sound runs on the recorder's clock from its first sample: the longest
        // piece lines up where the first sample is put 10 s + the sound lost before it after the
        // recorder's.
        EXPECT_TRUE(b.drift_corrected);
        EXPECT_NEAR(*b.sync_offset_s - *r.sync_offset_s, 10.0 + c.before_longest_s, 0.005);
        EXPECT_NEAR(*k.sync_offset_s - *r.sync_offset_s, 40.0, 0.005);
        // Each step named where the file's sound jumps (within 2 s) and by how much (10 ms).
        const auto told = warnings_of(*events, "take_broken", seen);
        ASSERT_EQ(told.size(), 1u);
        const std::string list = told[0]["vars"]["list"];
        const std::string file = "TASCAM_0001.WAV [Recorder B] ";
        double lost = 0;
        size_t at = 0;
        for (size_t p = 1; p < c.heard.size(); ++p) {
            const double stop = c.heard[p - 1].second, jump = c.heard[p].first - stop;
            at = list.find(file, at);
            ASSERT_NE(at, std::string::npos) << list;
            at += file.size();
            const double minutes = std::stod(list.substr(at)), seconds = std::stod(list.substr(list.find(':', at) + 1));
            EXPECT_NEAR(minutes * 60 + seconds, (stop - 10.0 - lost) * rate, 2.0) << list;
            EXPECT_NEAR(std::stod(list.substr(list.find('+', at))), jump, 0.01) << list;
            lost += jump;
        }
        EXPECT_EQ(list.find(file, at), std::string::npos) << list;
        EXPECT_THAT(list, ::testing::EndsWith(" s")) << list;
    }
}

// Clips the sync places but cannot make sure of are named in a warning the page shows, not only
// in the report: with drift correction on, a camera too short to measure its drift and a drifting
// recorder whose sound cannot be read for its alignment (it went offline after its analysis), and
// two clips of another event matched only to each other.
TEST_F(sync_job, clips_the_sync_cannot_make_sure_of_are_named_in_warnings) {
    const synccore::testsig::Bursts x(320.0, 33), elsewhere(120.0, 34);
    struct Clip {
        const char* file;
        const char* track;
        const synccore::testsig::Bursts* sound;
        double rate, from_s, to_s;
    };
    struct Case {
        const char* name;
        std::vector<Clip> clips;
        const char* offline;  // the file removed after the analysis
        const char* code;
        const char* list;
    };
    const Case cases[] = {
        {"a camera too short to measure its drift",
         {{"REC/ZOOM0001.WAV", "Recorder", &x, 1.0, 0.0, 240.0},
          {"REC_B/TASCAM_0001.WAV", "Recorder B", &x, 0.9997, 10.0, 230.0},
          {"CAM/C0001.WAV", "Camera", &x, 1.0, 100.0, 115.0}},
         nullptr,
         "drift_unmeasured",
         "C0001.WAV [Camera]"},
        {"a drifting recorder gone offline",
         {{"REC/ZOOM0001.WAV", "Recorder", &x, 1.0, 0.0, 240.0},
          {"REC_B/TASCAM_0001.WAV", "Recorder B", &x, 0.9997, 10.0, 230.0}},
         "REC_B/TASCAM_0001.WAV",
         "drift_unaligned",
         "TASCAM_0001.WAV [Recorder B]"},
        {"two clips of another event",
         {{"REC/ZOOM0001.WAV", "Recorder", &x, 1.0, 0.0, 240.0},
          {"CAM/C0001.WAV", "Camera", &x, 1.0, 20.0, 140.0},
          {"CAM_B/B0001.WAV", "Camera B", &elsewhere, 1.0, 0.0, 100.0},
          {"PHONE/VID_0001.WAV", "Phone", &elsewhere, 1.0, 10.0, 110.0}},
         nullptr,
         "group_apart",
         "B0001.WAV [Camera B], VID_0001.WAV [Phone]"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_project(fmt::format("0b9f6c1e-3d2a-4c5b-8e7f-1a2b3c4d5e8{}", n));
        const fs::path media = dir.path() / fmt::format("event{}", n++);
        for (uint32_t k = 0; k < c.clips.size(); ++k) {
            const auto& clip = c.clips[k];
            record_wav(media / clip.file, *clip.sound, clip.rate, {{clip.from_s, clip.to_s}}, k + 1);
            const std::string id = add_clip(clip.track, media / clip.file);
            analyse(id, media / clip.file, temp());
        }
        if (c.offline) fs::remove(media / c.offline);
        const size_t seen = events->events().size();
        const auto [done, job] = run_sync(true);
        ASSERT_TRUE(done.value("ok", false)) << outcome(done);
        const auto told = warnings_of(*events, c.code, seen);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0]["vars"]["list"], c.list) << told[0].dump();
    }
}

TEST_F(sync_job, drifting_shoot_measured_and_corrected_through_the_whole_chain) {
#ifdef __SANITIZE_THREAD__
    // Minutes of sound analysed and refined twice outrun the time limits at the thread
    // sanitizer's speed; a smaller drifting shoot runs there below.
    GTEST_SKIP() << "too long for the thread sanitizer";
#endif
    open(ToolSearch::from_environment());  // the cameras' AAC
    const auto tools = state->tools();
    auto rows = [&] { return *db::clips(state->db(), project); };
    // The worst error at clip starts and at clip ends.
    auto worst = [](const std::vector<testing::LandingError>& errors) {
        std::pair<double, double> w{0, 0};
        for (const auto& e : errors)
            w = {std::max(w.first, std::fabs(e.start_s)), std::max(w.second, std::fabs(e.end_s))};
        return w;
    };
    load_shoot("shoot-drift");
    prepare();

    auto [done, id] = run_sync(false);
    ASSERT_TRUE(done.value("ok", false)) << outcome(done);
    const auto before = worst(testing::landing_errors(planted, rows(), "Recorder"));
    EXPECT_GT(std::max(before.first, before.second), 0.008);

    std::tie(done, id) = run_sync(true);
    ASSERT_TRUE(done.value("ok", false)) << outcome(done);
    for (const auto& p : planted) {
        const auto row = clip(p.id);
        ASSERT_EQ(to_text(row.sync_status), p.status) << p.file;
        // Resampled when the drift over the clip reaches 20 ms; the others are placed by their
        // middle on their device's clock.
        EXPECT_EQ(row.drift_corrected, std::fabs(row.duration_s * p.ppm * 1e-6) >= 0.02) << p.file;
        if (p.ppm == 0) {
            EXPECT_FALSE(row.drift_ppm) << p.file;
            continue;
        }
        ASSERT_TRUE(row.drift_ppm) << p.file;
        EXPECT_NEAR(*row.drift_ppm, p.ppm, 5.0) << p.file;
        // The figures scripts/bench prints.
        std::cout << fmt::format("drift shoot: {} planted {:+.0f} ppm, measured {:+.2f} ppm\n", p.file, p.ppm,
                                 *row.drift_ppm);
    }
    auto errors = testing::landing_errors(planted, rows(), "Recorder", false);

    // The drifting cameras through their audio exports.
    const fs::path out = dir.path() / "out";
    const auto exported = export_to("audio_files", out);
    ASSERT_TRUE(exported.value("ok", false)) << outcome(exported);
    for (const auto& p : planted) {
        const auto row = clip(p.id);
        if (p.ppm == 0 || row.kind != ClipKind::Video) continue;
        const auto measured = exported_errors(tools, out, row);
        EXPECT_EQ(measured.size(), 1u) << p.file;
        errors.insert(errors.end(), measured.begin(), measured.end());
    }
    for (const auto& e : errors) {
        EXPECT_NEAR(e.start_s, 0.0, 0.003) << e.file;
        EXPECT_NEAR(e.end_s, 0.0, 0.003) << e.file;
    }
    const auto after = worst(errors);

    // The report names both drifting devices against the recorder.
    std::ifstream report(temp() / "sync_report.txt");
    const std::string text((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
    const std::string drift = text.substr(text.find("== drift ==\n"));
    for (const auto& [device, ppm] : {std::pair{"Camera A", 120.0}, std::pair{"Phone", 80.0}}) {
        const auto at = drift.find(fmt::format("track {} vs Recorder: ", device));
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_NEAR(std::stod(drift.substr(drift.find(": ", at) + 2)), ppm, 5.0) << drift;
    }
    std::cout << fmt::format(
        "drift shoot: worst error at clip start / end: {:.2f} / {:.2f} ms before correction, "
        "{:.2f} / {:.2f} ms after\n",
        before.first * 1e3, before.second * 1e3, after.first * 1e3, after.second * 1e3);
}

// The drifting shoot's video exports (the sound of each is the recorder's brought to the camera's
// clock, muxed with the picture by ffmpeg, an ffmpeg run per clip), on the part of the shoot that
// holds both drifting devices' containers: camera A's 155 s clip (stereo AAC with automatic gain,
// its drift under the correction threshold) and the phone (mono AAC at 44.1 kHz, corrected),
// with the recorder's takes beside them and a camera on its clock joining the two. Each drifting
// clip's export lands within 3 ms of the clip's own sound at both ends. Apart from the whole chain
// above, and on fewer clips, so that neither nears its time limit on a busy machine.
TEST_F(sync_job, drifting_shoot_video_exports_follow_each_cameras_clock) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "too long for the thread sanitizer";
#endif
    open(ToolSearch::from_environment());  // the cameras' AAC and the exports' ffmpeg
    load_shoot("shoot-drift", {"recorder/ZOOM0002.WAV", "recorder/ZOOM0003.WAV", "camB/B0006.MOV", "camA/A0003.MP4",
                               "phone/VID_0001.MP4"});
    prepare();
    const auto [done, id] = run_sync(true);
    ASSERT_TRUE(done.value("ok", false)) << outcome(done);
    const fs::path out = dir.path() / "out";
    const auto exported = export_to("video_files", out);
    ASSERT_TRUE(exported.value("ok", false)) << outcome(exported);
    size_t measured = 0;
    for (const auto& p : planted) {
        const auto row = clip(p.id);
        ASSERT_EQ(to_text(row.sync_status), p.status) << p.file;
        if (p.ppm == 0) continue;
        ASSERT_TRUE(row.drift_ppm) << p.file;
        EXPECT_NEAR(*row.drift_ppm, p.ppm, 5.0) << p.file;
        const auto errors = exported_errors(state->tools(), out, row);
        EXPECT_EQ(errors.size(), 1u) << p.file;
        for (const auto& e : errors) {
            EXPECT_NEAR(e.start_s, 0.0, 0.003) << e.file;
            EXPECT_NEAR(e.end_s, 0.0, 0.003) << e.file;
        }
        measured += errors.size();
    }
    EXPECT_EQ(measured, 2u);
}

// The drifting shoot with its folders named three ways: as recorded (the recorder's sorting last),
// the recorder's sorting first, and the first camera's sorting last. Whichever folder comes
// first, every device is measured against the recorder's clock: each drifting device has one
// rate, within 1 ppm in every naming and 2 ppm of its planted drift, which the report gives
// against the recorder, and every clip lies in the same place against the recorder's first take
// within 0.1 ms. The analysis is computed once.
TEST_F(sync_job, drift_and_placements_do_not_depend_on_folder_names) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "too long for the thread sanitizer";
#endif
    open(ToolSearch::from_environment());  // the cameras' AAC
    const struct Naming {
        const char* name;
        std::map<std::string, std::string> renamed;
    } namings[] = {
        {"recorder last", {}},
        {"recorder first", {{"recorder", "Recorder"}}},
        {"first camera last", {{"camA", "zcamA"}}},
    };
    const char* projects[] = {"0b9f6c1e-3d2a-4c5b-8e7f-1a2b3c4d5e6f", "7c2e5d1a-9b3f-4e8a-a1c6-2f4b8d0e6a13",
                              "3e8a1f0c-5b7d-4c2e-9a6f-0d1b2c3e4f5a"};
    std::map<std::string, std::pair<double, double>> first;  // by file: drift, place
    for (size_t k = 0; k < std::size(namings); ++k) {
        SCOPED_TRACE(namings[k].name);
        start_project(projects[k]);
        load_shoot_named("shoot-drift", namings[k].renamed, dir.path() / fmt::format("named{}", k));
        prepare();
        const auto [done, id] = run_sync(true);
        ASSERT_TRUE(done.value("ok", false)) << outcome(done);
        const double origin = *clip(planted_clip("recorder/ZOOM0001.WAV").id).sync_offset_s;
        std::map<std::string, float> device_ppm;  // by track
        for (const auto& p : planted) {
            const auto row = clip(p.id);
            ASSERT_TRUE(row.sync_offset_s) << p.file;
            const double at = *row.sync_offset_s - origin;
            const double ppm = row.drift_ppm.value_or(0.0);
            EXPECT_EQ(row.drift_ppm.has_value(), p.ppm != 0) << p.file;
            EXPECT_NEAR(ppm, p.ppm, 2.0) << p.file;
            if (const auto [d, fresh] = device_ppm.try_emplace(p.track, static_cast<float>(ppm)); !fresh) {
                EXPECT_EQ(d->second, static_cast<float>(ppm)) << p.file;
            }
            if (const auto [f, fresh] = first.try_emplace(p.file, ppm, at); !fresh) {
                EXPECT_NEAR(ppm, f->second.first, 1.0) << p.file;
                EXPECT_NEAR(at, f->second.second, 1e-4) << p.file;
            }
            std::cout << fmt::format("folder names, {}: {} {:+.2f} ppm at {:.5f} s\n", namings[k].name, p.file, ppm,
                                     at);
        }
        // The report gives the same rates, against the recorder it names.
        const std::string report = testing::read_text(temp() / "sync_report.txt");
        for (const auto& [track, ppm] : device_ppm) {
            if (ppm == 0) continue;
            EXPECT_NE(report.find(fmt::format("track {} vs Recorder: {:+.1f} ppm\n", track, ppm)), std::string::npos)
                << report;
        }
    }
}

// Where an export's FCPXML places a clip: its offset in seconds.
double fcpxml_offset(const fs::path& doc, std::string_view name) {
    const auto parsed = nle_xml::testing::parse(testing::read_text(doc));
    for (const auto* clip : parsed->descendants("asset-clip"))
        if (clip->attrs.at("name") == name) {
            const std::string offset = clip->attrs.at("offset");  // "{num}/{den}s" or "0s"
            const auto slash = offset.find('/');
            if (slash == std::string::npos) return std::stod(offset);
            return std::stod(offset.substr(0, slash)) / std::stod(offset.substr(slash + 1));
        }
    throw std::runtime_error("no asset clip " + std::string(name));
}

// A camera 300 ppm fast synced with drift correction (twice: the second sync keeps the first's
// corrected file), then exported. Media exports bring the recorder to the camera's clock: their
// sound stays within 3 ms of the camera's own sound from its start to its end (45 ms apart at the
// end without). Timelines play the video at its own rate, so they place it by its middle: within
// half a frame of where its middle lines up with the recorder, beside the sync's own 3 ms (at its
// start it would be 22.5 ms off).
TEST_F(sync_job, drifting_video_exported_in_sync_and_placed_by_its_middle) {
    open(ToolSearch::from_environment());  // the exports' ffmpeg
    load_shoot("shoot-export");
    analyse_all(temp());
    const auto [done, id] = run_sync(true);
    ASSERT_TRUE(done.value("ok", false)) << outcome(done);
    const auto& cam = planted_clip("cam/C0001.MOV");
    const auto& rec = planted_clip("recorder/ZOOM0001.WAV");
    const ClipRow row = clip(cam.id);
    ASSERT_TRUE(row.drift_corrected && row.drift_ppm && row.drift_audio_path);
    EXPECT_NEAR(*row.drift_ppm, cam.ppm, 5.0);
    // The correction's progress follows the parts of the file written, up to all of them.
    std::vector<double> drift_pct;
    for (const auto& e : events->events())
        if (e.name == "job:progress" && e.payload.value("job_id", "") == id && e.payload.value("phase", "") == "drift")
            drift_pct.push_back(e.payload["pct"].get<double>());
    ASSERT_GE(drift_pct.size(), 2u);
    EXPECT_TRUE(std::is_sorted(drift_pct.begin(), drift_pct.end()));
    EXPECT_EQ(drift_pct.front(), 0.0);
    EXPECT_EQ(drift_pct.back(), 1.0);

    // A second sync of the same files keeps the corrected file it asks for again: nothing is
    // resampled, the same file (same inode, same time) is stored.
    struct stat before {};
    ASSERT_EQ(::stat(row.drift_audio_path->c_str(), &before), 0);
    const auto [again, again_id] = run_sync(true);
    ASSERT_TRUE(again.value("ok", false)) << outcome(again);
    for (const auto& e : events->events())
        EXPECT_FALSE(e.name == "job:progress" && e.payload.value("job_id", "") == again_id &&
                     e.payload.value("message", "") == "prog.drift")
            << e.payload.dump();
    const ClipRow kept = clip(cam.id);
    EXPECT_EQ(kept.drift_audio_path, row.drift_audio_path);
    EXPECT_EQ(kept.sync_offset_s, row.sync_offset_s);
    struct stat after {};
    ASSERT_EQ(::stat(row.drift_audio_path->c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    const auto tools = state->tools();
    auto sound_of = [&](const fs::path& p) {
        auto s = media::extract_pcm(tools, p, 8000);
        if (!s) throw std::runtime_error("cannot decode " + p.string());
        return std::move(*s);
    };
    const auto own = sound_of(row.file_path);
    const double length_s = static_cast<double>(own.size()) / 8000.0;
    const fs::path out = dir.path() / "out";
    for (const std::string format : {"audio_files", "video_files", "resolve", "fcpx"}) {
        const auto exported = export_to(format, out / format);
        ASSERT_TRUE(exported.value("ok", false)) << format << " " << outcome(exported);
    }

    for (const auto& file : {out / "audio_files" / "C0001_synced.wav", out / "video_files" / "C0001_synced.MOV"}) {
        const auto ours = sound_of(file);
        EXPECT_NEAR(static_cast<double>(ours.size()) / 8000.0, row.duration_s, 0.01) << file;
        for (const double t : {0.5, length_s - 3.5})
            EXPECT_NEAR(testing::lag_at(own, 0.0, ours, 0.0, t), 0.0, 0.003) << file << " at " << t << " s";
    }

    // Where the camera's middle lines up with the recorder: its sound at second t of its own
    // clock is source second start + t / (1 + ppm).
    const double factor = 1.0 + cam.ppm * 1e-6;
    const double middle = *cam.start_s - *rec.start_s - length_s / 2.0 * (1.0 - 1.0 / factor);
    constexpr double fps = 50.0;
    const double tolerance = 0.5 / fps + 0.003;
    const auto fcp7 = nle_xml::testing::parse(testing::read_text(out / "resolve" / "P (Resolve).xml"));
    auto fcp7_start = [&](std::string_view name) {
        for (const auto* item : fcp7->descendants("clipitem"))
            if (item->child_text("name") == name && item->first("start"))
                return std::stod(item->child_text("start")) / fps;
        throw std::runtime_error("no clip item " + std::string(name));
    };
    EXPECT_NEAR(fcp7_start("C0001.MOV") - fcp7_start("ZOOM0001.WAV"), middle, tolerance);
    const fs::path fcpxml = out / "fcpx" / "P.fcpxml";
    EXPECT_NEAR(fcpxml_offset(fcpxml, "C0001.MOV") - fcpxml_offset(fcpxml, "ZOOM0001.WAV"), middle, tolerance);
}

// A recorder 300 ppm slow synced with drift correction; its corrected file is then damaged as a
// crash before it reached the disk, a half-copied temporary folder, a stray write or a clean-up
// leaves it: cut to half its length, 64 KiB of noise written into it, deleted. A later sync writes
// it again instead of keeping it, and an export never ships it: it makes it again from the source
// and says so, and the copy beside the timeline is the sync's sound, whole.
TEST_F(sync_job, damaged_corrected_file_is_made_again_never_shipped) {
    load_shoot("shoot-pair");
    prepare();
    auto [done, job] = run_sync(true);
    ASSERT_TRUE(done.value("ok", false)) << outcome(done);
    const auto& take = planted_clip("REC_B/TASCAM_0001.WAV");
    const ClipRow synced = clip(take.id);
    ASSERT_TRUE(synced.drift_corrected && synced.drift_audio_path);
    const std::string good = testing::read_text(*synced.drift_audio_path);
    ASSERT_GT(good.size(), 1000000u);

    struct Damage {
        std::string name;
        std::function<void(const fs::path&)> apply;
    };
    const std::vector<Damage> damages{
        {"cut to half", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
        {"noise written into it",
         [](const fs::path& p) {
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(static_cast<std::streamoff>(fs::file_size(p) / 2));
             std::string noise(64 * 1024, '\0');
             uint32_t x = 12345;
             for (char& c : noise) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
             f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
         }},
        {"deleted", [](const fs::path& p) { fs::remove(p); }},
    };
    for (size_t k = 0; k < damages.size(); ++k) {
        SCOPED_TRACE(damages[k].name);
        damages[k].apply(*clip(take.id).drift_audio_path);
        std::tie(done, job) = run_sync(true);
        ASSERT_TRUE(done.value("ok", false)) << outcome(done);
        const ClipRow resynced = clip(take.id);
        ASSERT_TRUE(resynced.drift_corrected && resynced.drift_audio_path);
        // Compared whole, not printed: the files are tens of megabytes.
        EXPECT_TRUE(testing::read_text(*resynced.drift_audio_path) == good) << "the sync kept the damaged file";
        EXPECT_EQ(resynced.sync_offset_s, synced.sync_offset_s);

        damages[k].apply(*resynced.drift_audio_path);
        const fs::path out = dir.path() / ("out" + std::to_string(k));
        const auto exported = export_to("fcpx", out);
        ASSERT_TRUE(exported.value("ok", false)) << outcome(exported);
        bool said = false;
        for (const auto& e : events->events())
            said |= e.name == "job:progress" && e.payload.value("job_id", "") == exported.value("job_id", "") &&
                    e.payload.value("message", "") == "prog.remakeCorrected";
        EXPECT_TRUE(said) << "the export's progress does not say it makes the corrected sound again";
        EXPECT_TRUE(testing::read_text(out / "TASCAM_0001_drift.wav") == good) << "the export shipped the damaged file";
        EXPECT_TRUE(testing::read_text(out / "P.fcpxml").find("TASCAM_0001_drift.wav") != std::string::npos);
        const ClipRow after = clip(take.id);
        EXPECT_TRUE(after.drift_corrected);
        EXPECT_TRUE(after.drift_audio_path && testing::read_text(*after.drift_audio_path) == good);
    }
}

// A corrected file reaches the disk before it takes the name later syncs and exports trust: when
// it cannot be flushed, it is not put in place, and the clip is stored as not corrected, with why
// in words the page translates (the folder that failed, not the file's name).
TEST_F(sync_job, corrected_file_is_flushed_before_it_takes_its_name) {
    load_shoot("shoot-pair");
    prepare();
    nlohmann::ordered_json done;
    std::string job;
    {
        const sysio::FailFrom failing(sysio::Call::Sync, 1, EIO);
        std::tie(done, job) = run_sync(true);
    }
    ASSERT_TRUE(done.value("ok", false)) << outcome(done);
    const ClipRow row = clip(planted_clip("REC_B/TASCAM_0001.WAV").id);
    EXPECT_FALSE(row.drift_corrected);
    ASSERT_TRUE(row.drift_error);
    const fs::path chosen = temp().parent_path();
    EXPECT_EQ(*row.drift_error, "the temporary folder cannot be written: " + chosen.string());
    std::vector<std::string> warned;
    for (const auto& e : events->events())
        if (e.name == media_warning_event && e.payload.value("code", "") == "drift_not_written")
            warned.push_back(e.payload["vars"].dump());
    EXPECT_THAT(warned, ::testing::ElementsAre(nlohmann::ordered_json({{"folder", chosen.string()},
                                                                       {"name", "TASCAM_0001.WAV"},
                                                                       {"reason", "core.tempNotWritable"}})
                                                   .dump()));
    for (const auto& e : fs::directory_iterator(temp()))
        EXPECT_EQ(e.path().filename().string().find(".drift"), std::string::npos) << e.path();
}

// A recorder 300 ppm slow is synced with drift correction, and its corrected file cannot be made
// again: the temporary folder is on a small disk of its own, full, which hides the file. An
// export ships the take with its own sound, placed by its middle, and names the clip and the
// cause in words the page translates; an export into a folder of that full disk fails and ships
// nothing. Neither changes the project: once the disk is freed, the corrected file is there again
// and the next export ships it, without a note.
TEST_F(sync_job, corrected_file_that_cannot_be_made_again_changes_that_export_alone) {
    load_shoot("shoot", {"REC/ZOOM0001.WAV", "REC_B/TASCAM_0001.WAV"});
    prepare();
    auto [done, job] = run_sync(true);
    ASSERT_TRUE(done.value("ok", false)) << outcome(done);
    const auto& take = planted_clip("REC_B/TASCAM_0001.WAV");
    ASSERT_TRUE(clip(take.id).drift_corrected);
    const std::string stored = snapshot();
    const fs::path temp_folder = fs::path(*clip(take.id).drift_audio_path).parent_path();
    auto warnings = [&] {
        std::vector<nlohmann::ordered_json> found;
        for (const auto& e : events->events())
            if (e.name == media_warning_event && e.payload.value("code", "") == "export_uncorrected")
                found.push_back(e.payload);
        return found;
    };
    auto note = [&](const nlohmann::ordered_json& exported) {
        return scalar("SELECT ifnull(error,'-') FROM export WHERE job_id=?1", exported.value("job_id", ""));
    };
    const fs::path uncorrected = dir.path() / "uncorrected", corrected = dir.path() / "corrected";
    {
        const testing::SmallDisk disk(temp_folder);
        if (!disk.mounted) GTEST_SKIP() << disk.why;
        const fs::path full = temp_folder / "out";
        fs::create_directories(full);
        disk.fill();

        const auto exported = export_to("fcpx", uncorrected);
        ASSERT_TRUE(exported.value("ok", false)) << outcome(exported);
        // The folder the user chose for temporary files, without the project's own in it.
        const fs::path chosen = temp_folder.parent_path();
        const std::string cause = "No space left on device: " + chosen.string();
        EXPECT_EQ(note(exported),
                  "Exported without drift correction (" + cause + "), placed by the middle: TASCAM_0001.WAV");
        const auto warned = warnings();
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0]["vars"].dump(),
                  nlohmann::ordered_json(
                      {{"folder", chosen.string()}, {"names", "TASCAM_0001.WAV"}, {"reason", "core.diskFull"}})
                      .dump());
        const std::string fcpxml = testing::read_text(uncorrected / "P.fcpxml");
        EXPECT_NE(fcpxml.find("TASCAM_0001.WAV"), std::string::npos);
        EXPECT_EQ(fcpxml.find("_drift.wav"), std::string::npos);
        EXPECT_EQ(snapshot(), stored) << "the export changed the project";

        const auto failed = export_to("fcpx", full);
        EXPECT_FALSE(failed.value("ok", true)) << outcome(failed);
        EXPECT_EQ(failed.value("error", ""), "No space left on device: " + full.string()) << outcome(failed);
        EXPECT_TRUE(fs::is_empty(full));
        EXPECT_EQ(snapshot(), stored) << "the failed export changed the project";
        EXPECT_EQ(warnings().size(), 1u);
    }

    const auto exported = export_to("fcpx", corrected);
    ASSERT_TRUE(exported.value("ok", false)) << outcome(exported);
    EXPECT_EQ(note(exported), "-");
    EXPECT_EQ(warnings().size(), 1u);
    EXPECT_NE(testing::read_text(corrected / "P.fcpxml").find("TASCAM_0001_drift.wav"), std::string::npos);
    EXPECT_EQ(snapshot(), stored);
    // The export without the corrected sound placed the take by its middle: 290 s at 300 ppm slow
    // is 87 ms over the take, half of it at either end; the timeline's frames are 1001/30000 s.
    auto take_at = [&](const fs::path& folder) {
        return fcpxml_offset(folder / "P.fcpxml", "TASCAM_0001.WAV") -
               fcpxml_offset(folder / "P.fcpxml", "ZOOM0001.WAV");
    };
    EXPECT_NEAR(take_at(uncorrected) - take_at(corrected), 0.0435, 1001.0 / 30000 + 0.004);
}

// An event sink that asks the job to stop at the given report of a message, then records.
class CancelAtReport final : public EventSink {
  public:
    CancelAtReport(std::shared_ptr<RecordingSink> inner, std::string message, size_t at)
        : inner_(std::move(inner)), message_(std::move(message)), at_(at) {}
    void emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept override {
        if (name == "job:progress" && payload.value("message", "") == message_ && ++seen_ == at_ && flag)
            flag->store(true);
        inner_->emit(name, payload);
    }
    CancelFlag flag;

  private:
    std::shared_ptr<RecordingSink> inner_;
    std::string message_;
    size_t at_;
    size_t seen_ = 0;
};

// A cancel while an export makes a WAV recorder's corrected file again, after two of its parts:
// the remake stops there, the export ends cancelled, ships nothing and leaves no partial file,
// and the project is as it was.
TEST_F(sync_job, cancel_while_a_wav_recorder_is_made_again_stops_the_export) {
    load_shoot("shoot-pair");
    prepare();
    const auto [synced, sync_id] = run_sync(true);
    ASSERT_TRUE(synced.value("ok", false)) << outcome(synced);
    const fs::path file = *clip(planted_clip("REC_B/TASCAM_0001.WAV").id).drift_audio_path;
    fs::remove(file);
    const std::string stored = snapshot();

    auto sink = std::make_shared<CancelAtReport>(events, "prog.remakeCorrected", 3);
    const fs::path out = dir.path() / "out";
    const auto done = export_to("fcpx", out, sink, [&](jobs::JobContext& ctx) { sink->flag = ctx.cancel; });
    expect_stopped_export(done, out, file, stored);
    size_t reports = 0;
    for (const auto& e : events->events())
        reports += e.name == "job:progress" && e.payload.value("message", "") == "prog.remakeCorrected";
    EXPECT_EQ(reports, 3u) << "the remake went on after the cancel";
}

// The temporary folder the user chose is on a drive that is gone (a file stands where it would be
// made). Every export that needs nothing from it is written as ever; one whose corrected recorder
// was on it ships the take with its own sound and says that the folder is at fault. None changes
// the project.
TEST_F(sync_job, exports_need_the_temporary_folder_only_for_what_they_read_there) {
    load_shoot("shoot", {"REC/ZOOM0001.WAV", "REC_B/TASCAM_0001.WAV", "CAM/C0001.MOV"});
    prepare();
    const fs::path drive = dir.path() / "drive";
    ASSERT_TRUE(state->set_pref("temp_location_mode", "folder"));
    ASSERT_TRUE(state->set_pref("temp_location_path", drive.string()));
    const auto& take = planted_clip("REC_B/TASCAM_0001.WAV");
    for (const bool drift : {false, true}) {
        SCOPED_TRACE(drift ? "drift corrected" : "not corrected");
        fs::remove_all(drive);  // plugged in
        const auto [done, job] = run_sync(drift);
        ASSERT_TRUE(done.value("ok", false)) << outcome(done);
        ASSERT_EQ(clip(take.id).drift_corrected, drift);
        const std::string stored = snapshot();
        fs::remove_all(drive);  // unplugged
        testing::write_file(drive, 1);
        for (const std::string format : {"fcpx", "premiere", "audio_files"}) {
            const fs::path out = dir.path() / fmt::format("out-{}-{}", format, drift);
            const auto exported = export_to(format, out);
            ASSERT_TRUE(exported.value("ok", false)) << format << ": " << outcome(exported);
            EXPECT_FALSE(fs::is_empty(out)) << format;
            const std::string note =
                scalar("SELECT ifnull(error,'-') FROM export WHERE job_id=?1", exported.value("job_id", ""));
            EXPECT_EQ(note, drift ? "Exported without drift correction (the temporary folder cannot be written: " +
                                        drive.string() + "), placed by the middle: TASCAM_0001.WAV"
                                  : "-")
                << format;
        }
        // A relative export folder is refused before a corrected file is made again.
        const auto refused = export_to("fcpx", "-out");
        EXPECT_EQ(refused.value("error", ""), "The export folder must be an absolute path: -out");
        for (const auto& e : events->events())
            EXPECT_FALSE(e.name == "job:progress" && e.payload.value("job_id", "") == refused.value("job_id", "") &&
                         e.payload.value("message", "") == "prog.remakeCorrected");
        EXPECT_EQ(snapshot(), stored);
    }
}

// An event sink that, at the first report of a message, gives a command to the handler and keeps
// its answer, then records.
class CommandAtReport final : public EventSink {
  public:
    CommandAtReport(std::shared_ptr<RecordingSink> inner, std::string message, std::function<std::string()> command)
        : inner_(std::move(inner)), message_(std::move(message)), command_(std::move(command)) {}
    void emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept override {
        if (name == "job:progress" && payload.value("message", "") == message_ && answers.empty())
            answers.push_back(command_());
        inner_->emit(name, payload);
    }
    std::vector<std::string> answers;

  private:
    std::shared_ptr<RecordingSink> inner_;
    std::string message_;
    std::function<std::string()> command_;
};

// Removing the clip or its track while an export makes the clip's corrected file again is refused
// with a text the page translates; the export ends on what it read and ships the corrected file
// (before, it failed with "FOREIGN KEY constraint failed" and left the new file behind).
TEST_F(sync_job, removing_a_clip_during_an_export_is_refused_and_the_export_ships) {
    load_shoot("shoot-pair");
    prepare();
    const auto [synced, sync_id] = run_sync(true);
    ASSERT_TRUE(synced.value("ok", false)) << outcome(synced);
    const auto& take = planted_clip("REC_B/TASCAM_0001.WAV");
    const ClipRow row = clip(take.id);
    const std::string good = testing::read_text(*row.drift_audio_path);
    fs::remove(*row.drift_audio_path);
    CommandHandler handler(state, events);
    auto answer = [&](std::string_view command, const nlohmann::json& args) {
        auto r = handler.dispatch(command, args);
        return r ? r->dump() : r.error();
    };
    auto sink = std::make_shared<CommandAtReport>(events, "prog.remakeCorrected", [&] {
        return answer("clip_remove", {{"clipId", take.id}}) + " " +
               answer("track_remove", {{"trackId", track_ids.at(take.track)}});
    });
    const fs::path out = dir.path() / "out";
    const auto done = export_to("fcpx", out, sink);
    ASSERT_TRUE(done.value("ok", false)) << outcome(done);
    EXPECT_THAT(sink->answers, ::testing::ElementsAre("err.export_running err.export_running"));
    EXPECT_TRUE(testing::read_text(out / "TASCAM_0001_drift.wav") == good);
    EXPECT_TRUE(clip(take.id).drift_corrected);
    // Once the export has ended, the clip may go.
    EXPECT_EQ(answer("clip_remove", {{"clipId", take.id}}), "null");
}

// Run in a process of its own by the test below: makes a corrected file again and ends without a
// word after two of its parts, as a killed export does. Does nothing when not asked.
TEST(corrected_audio, DISABLED_a_process_that_dies_while_it_makes_a_corrected_file) {
    const char* source = std::getenv("QUILLET_TEST_REMAKE_SOURCE");
    const char* target = std::getenv("QUILLET_TEST_REMAKE_AT");
    if (source == nullptr || target == nullptr) return;
    (void)jobs::write_corrected_file({}, source, 48000, 1.0 - 300e-6, target, nullptr, [](size_t written, size_t) {
        if (written == 2) std::_Exit(0);
    });
}

// A killed export leaves the partial file of the corrected sound it was making again (another
// process ends while it writes): the next export removes it, and leaves this process's own
// partial files and other names alone.
TEST_F(sync_job, partial_corrected_file_of_a_killed_export_is_removed_by_the_next) {
    load_shoot("shoot-pair");
    prepare();
    const auto [synced, sync_id] = run_sync(true);
    ASSERT_TRUE(synced.value("ok", false)) << outcome(synced);
    const auto& take = planted_clip("REC_B/TASCAM_0001.WAV");
    const fs::path file = *clip(take.id).drift_audio_path;
    testing::shell("QUILLET_TEST_REMAKE_SOURCE=" + testing::quoted(media_path(take)) + " QUILLET_TEST_REMAKE_AT=" +
                   testing::quoted(file) + " " + testing::quoted(fs::read_symlink("/proc/self/exe")) +
                   " --gtest_filter=corrected_audio.DISABLED_a_process_that_dies_while_it_makes_a_corrected_file"
                   " --gtest_also_run_disabled_tests > /dev/null");
    const auto left = corrected_partials(file.parent_path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_GT(fs::file_size(left[0]), 1000000u);
    const fs::path own = fs::path(file).replace_extension(".part" + std::to_string(::getpid()) + "-999.wav");
    const fs::path decoded = fs::path(file).replace_extension(".part1-1.wav.decoded.wav");
    const fs::path other = file.parent_path() / "notes.part1-1.wav";
    for (const auto& p : {own, decoded, other}) std::ofstream(p) << "x";

    const auto done = export_to("fcpx", dir.path() / "out");
    ASSERT_TRUE(done.value("ok", false)) << outcome(done);
    EXPECT_FALSE(fs::exists(left[0]));
    EXPECT_FALSE(fs::exists(decoded));
    EXPECT_TRUE(fs::exists(own));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(clip(take.id).drift_corrected);
}

// A sync killed while it wrote a corrected file and analysed a clip leaves their partial files
// (another process's id in their names) and its job row running: the next start removes them,
// and leaves other names alone, without waiting for the next job of the project.
TEST_F(sync_job, partial_files_of_a_killed_sync_are_removed_at_the_next_start) {
    std::vector<int16_t> sound(4 * 8000, 1000);
    testing::write_wav(dir.path() / "A001.WAV", sound);
    const std::string id = add_clip("Recorder", dir.path() / "A001.WAV");
    const fs::path folder = temp();
    const std::vector<fs::path> left = {folder / (id + ".drift.0123456789abcdef.part1-7.wav"),
                                        folder / (id + ".feat.tmp1-8"),
                                        folder / (id + ".drift.0123456789abcdef.part1-9.wav.decoded.wav-AbC123")};
    for (const auto& p : {left[0], left[1]}) std::ofstream(p) << "partial";
    testing::write_file(left[2] / "decoded.wav", 10);
    const fs::path other = folder / "notes.part1-1.wav";
    std::ofstream(other) << "notes";
    exec(
        "INSERT INTO job(id,project_id,kind,status) VALUES "
        "('9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a',?1,'sync','running')",
        project);
    open(ToolSearch::from_environment());
    for (const auto& p : left) EXPECT_FALSE(testing::something_at(p)) << p;
    EXPECT_EQ(testing::read_text(other), "notes");
}

// Runs `plant` once, when the sync's drift step first reports (before it writes a corrected file).
class PlantOnDrift final : public EventSink {
  public:
    PlantOnDrift(std::shared_ptr<RecordingSink> inner, std::function<void()> plant)
        : inner_(std::move(inner)), plant_(std::move(plant)) {}
    void emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept override {
        if (name == "job:progress" && payload.value("message", "") == "prog.drift" && !planted.exchange(true)) plant_();
        inner_->emit(name, payload);
    }
    std::atomic<bool> planted{false};

  private:
    std::shared_ptr<RecordingSink> inner_;
    std::function<void()> plant_;
};

// Links planted at the names of the corrected file's partial copies (someone who may write into
// the temporary folder, a shared drive in the "next to the media" setting, can foresee them) point
// at a file outside the program's folders: the export that makes the corrected file again and the
// sync that makes it anew write new files in their place, never through them; the outside file
// stays byte for byte, and the corrected file the project keeps is the program's own.
TEST_F(sync_job, links_at_partial_names_are_never_written_through) {
    load_shoot("shoot-pair");
    prepare();
    auto [synced, sync_id] = run_sync(true);
    ASSERT_TRUE(synced.value("ok", false)) << outcome(synced);
    const auto& take = planted_clip("REC_B/TASCAM_0001.WAV");
    const fs::path file = *clip(take.id).drift_audio_path;
    const std::string good = testing::read_text(file);
    const fs::path outside = export_beside_planted_links(file);
    EXPECT_TRUE(testing::read_text(dir.path() / "out" / "TASCAM_0001_drift.wav") == good);

    // The sync removes the corrected files no run kept when it starts: the links are planted once
    // it makes the file.
    fs::remove(file);
    auto sink = std::make_shared<PlantOnDrift>(events, [&] { plant_links_at_partial_names(file, outside); });
    std::tie(synced, sync_id) = run_sync(true, sink);
    ASSERT_TRUE(synced.value("ok", false)) << outcome(synced);
    EXPECT_TRUE(sink->planted);
    expect_untouched(outside);
    const ClipRow row = clip(take.id);
    ASSERT_TRUE(row.drift_corrected && row.drift_audio_path);
    EXPECT_EQ(*row.drift_audio_path, file.string());  // the name the links were planted beside
    EXPECT_FALSE(fs::is_symlink(*row.drift_audio_path));
    EXPECT_TRUE(testing::read_text(*row.drift_audio_path) == good);
}

// The program of that name on PATH.
fs::path system_program(const char* name) {
    const std::string path_env = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (size_t at = 0; at <= path_env.size();) {
        const size_t end = std::min(path_env.find(':', at), path_env.size());
        const fs::path p = fs::path(path_env.substr(at, end - at)) / name;
        if (::access(p.c_str(), X_OK) == 0) return p;
        at = end + 1;
    }
    throw std::runtime_error(std::string("no ") + name + " on PATH");
}

// Writes bin/ffmpeg: it runs the system's, except when it decodes a drift correction's sound (a
// 24-bit PCM output) of a file only ffmpeg reads: then it runs `decoding` instead.
void write_decoding_ffmpeg(const fs::path& bin, const std::string& decoding) {
    testing::write_script(bin / "ffmpeg", "case \"$*\" in *pcm_s24le*) " + decoding + ";; *) exec " +
                                              testing::quoted(system_program("ffmpeg")) + " \"$@\";; esac");
}

// A folder holding such an ffmpeg; its ffprobe is the system's.
fs::path ffmpeg_decoding_corrections_with(const fs::path& bin, const std::string& decoding) {
    write_decoding_ffmpeg(bin, decoding);
    fs::create_symlink(system_program("ffprobe"), bin / "ffprobe");
    return bin;
}

class sync_job_ts : public sync_job {
  protected:
    // The shoot's recorder and a camera on its clock, and the recorder copy 300 ppm fast as AAC in
    // MPEG-TS (with `second`, also its first 75 s as another device), analysed through the real
    // ffmpeg; a correction's decoding does `decoding`.
    void load(const std::string& decoding, bool second = false) {
        open(testing::search_in({ffmpeg_decoding_corrections_with(dir.path() / "bin", decoding)}));
        load_shoot("shoot", {"REC/ZOOM0001.WAV", "CAM/C0001.MOV"});
        ts_clip = add_clip("Recorder B", testing::shoot_dir("shoot-ts") / "TASCAM_0001.M2TS");
        if (second) add_clip("Recorder C", testing::shoot_dir("shoot-ts") / "B0001.M2TS");
        prepare();
    }
    // Syncs with drift correction, then deletes the compressed recorder's corrected file, which
    // an export makes again: its path.
    fs::path synced_without_its_correction() {
        const auto [synced, sync_id] = run_sync(true);
        EXPECT_TRUE(synced.value("ok", false)) << synced.dump();
        const ClipRow row = clip(ts_clip);
        if (!row.drift_corrected || !row.drift_audio_path) {
            ADD_FAILURE() << "the recorder was not corrected";
            return {};
        }
        fs::remove(*row.drift_audio_path);
        return *row.drift_audio_path;
    }
    // From now on a correction's decoding does `decoding`.
    void decode_with(const std::string& decoding) { write_decoding_ffmpeg(dir.path() / "bin", decoding); }
    // The decoding of the system's ffmpeg.
    static std::string real_decoding() { return "exec " + testing::quoted(system_program("ffmpeg")) + " \"$@\""; }
    // Loads the shoot and syncs it with drift correction through the system's ffmpeg: the
    // compressed recorder's corrected file.
    fs::path corrected_after_sync() {
        load(real_decoding());
        const auto [synced, sync_id] = run_sync(true);
        if (!synced.value("ok", false)) throw std::runtime_error(synced.dump());
        const ClipRow row = clip(ts_clip);
        if (!row.drift_corrected || !row.drift_audio_path) throw std::runtime_error("the recorder was not corrected");
        return *row.drift_audio_path;
    }
    std::string ts_clip;
};

// A correction that cannot be written (the disk is full) is stored with the clip, as not corrected
// with its reason beside its device's drift, and counted in the run, besides the warning; the
// clip keeps its own sound, placed by its middle. The ffmpeg the correction starts inherits no file
// the job has open.
TEST_F(sync_job_ts, correction_that_cannot_be_written_is_stored_with_its_reason) {
    const fs::path fds = dir.path() / "inherited.txt";
    load("ls -l /proc/$$/fd > " + testing::quoted(fds) + "; echo 'No space left on device' >&2; exit 1");
    const auto [done, id] = run_sync(true);
    ASSERT_TRUE(done.value("ok", false)) << outcome(done);
    std::vector<std::string> warned;
    for (const auto& e : events->events())
        if (e.name == media_warning_event && e.payload.value("code", "") == "drift_not_written")
            warned.push_back(e.payload["vars"].value("name", ""));
    EXPECT_THAT(warned, ::testing::ElementsAre("TASCAM_0001.M2TS"));
    const auto row = clip(ts_clip);
    EXPECT_EQ(row.sync_status, SyncStatus::Synced);
    EXPECT_FALSE(row.drift_corrected);
    ASSERT_TRUE(row.drift_ppm);
    EXPECT_NEAR(*row.drift_ppm, -300.0, 10.0);
    ASSERT_TRUE(row.drift_error);
    EXPECT_NE(row.drift_error->find("No space left on device"), std::string::npos) << *row.drift_error;
    EXPECT_EQ(scalar("SELECT drift_failed FROM sync_run"), "1");
    EXPECT_EQ(scalar("SELECT count(*) FROM temp_file WHERE kind='drift_wav'"), "0");
    for (const auto& e : fs::directory_iterator(temp()))
        EXPECT_EQ(e.path().string().find(".drift."), std::string::npos) << e.path();
    const std::string inherited = testing::read_text(fds);
    EXPECT_NE(inherited.find("->"), std::string::npos) << inherited;
    // Of the data folder, the program gets only the temporary folder its output goes into, which
    // its argument names through our descriptor: never the database or the folder's lock.
    std::istringstream lines(inherited);
    for (std::string line; std::getline(lines, line);)
        if (line.find((dir.path() / "data").string()) != std::string::npos) {
            EXPECT_TRUE(line.ends_with("-> " + temp().string())) << line;
        }
    EXPECT_EQ(inherited.find("shoot"), std::string::npos) << inherited;
}

// A cancel while ffmpeg decodes corrections' sound, two at once on the drift step's threads,
// stops both: the job ends cancelled at once instead of waiting for the programs, which are gone.
TEST_F(sync_job_ts, cancel_stops_the_ffmpeg_of_a_correction_on_a_helper_thread) {
    const fs::path started = dir.path() / "started", pids = dir.path() / "pids";
    ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
    load("echo $$ >> " + testing::quoted(pids) + "; echo started > " + testing::quoted(started) + "; exec sleep 600",
         true);
    CancelFlag cancel;
    on_start = [&](jobs::JobContext& ctx) { cancel = ctx.cancel; };
    // Cancels once the correction's ffmpeg says it runs (a FIFO: no waiting by the clock).
    std::thread canceller([&] {
        std::ifstream fifo(started);
        std::string line;
        std::getline(fifo, line);
        if (line == "started" && cancel) cancel->store(true);
    });
    const auto [done, id] = run_sync(true);
    // A run that never started the decoding leaves the FIFO's reader waiting: release it.
    if (const int fd = ::open(started.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
    canceller.join();
    EXPECT_TRUE(done.value("cancelled", false)) << outcome(done);
    EXPECT_EQ(scalar("SELECT status FROM job WHERE id=?1", id), "cancelled");
    std::istringstream started_pids(testing::read_text(pids));
    for (long p = 0; started_pids >> p;) {
        EXPECT_EQ(::kill(static_cast<pid_t>(p), 0), -1) << p;
        EXPECT_EQ(errno, ESRCH) << p;
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM sync_run"), "0");
}

// A cancel while an export has ffmpeg decode a compressed recorder's sound to make its corrected
// file again stops the program and ends the export cancelled: nothing shipped, no partial or
// decoded file left, the project as it was (the clip still corrected, for the next export).
TEST_F(sync_job_ts, cancel_while_a_compressed_recorder_is_made_again_stops_the_export) {
    load(real_decoding());
    const fs::path file = synced_without_its_correction();
    ASSERT_FALSE(file.empty());
    const std::string stored = snapshot();
    const fs::path started = dir.path() / "started", pids = dir.path() / "pids";
    ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
    decode_with("echo $$ >> " + testing::quoted(pids) + "; echo started > " + testing::quoted(started) +
                "; exec sleep 600");

    // Cancels once the decoding program says it runs (a FIFO: no waiting by the clock).
    std::thread canceller;
    const fs::path out = dir.path() / "out";
    const auto done = export_to("fcpx", out, nullptr, [&](jobs::JobContext& ctx) {
        canceller = std::thread([flag = ctx.cancel, started] {
            std::ifstream fifo(started);
            std::string line;
            std::getline(fifo, line);
            if (line == "started") flag->store(true);
        });
    });
    // An export that never started the decoding leaves the FIFO's reader waiting: release it.
    if (const int fd = ::open(started.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
    canceller.join();
    expect_stopped_export(done, out, file, stored);
    std::istringstream started_pids(testing::read_text(pids));
    size_t decodings = 0;
    for (long p = 0; started_pids >> p; ++decodings) {
        EXPECT_EQ(::kill(static_cast<pid_t>(p), 0), -1) << p;
        EXPECT_EQ(errno, ESRCH) << p;
    }
    EXPECT_EQ(decodings, 1u);
}

// A compressed recorder's corrected file that an export cannot make again is shipped uncorrected
// with its true cause: the temporary folder read-only (ffmpeg cannot write the decoded sound
// there), or FFmpeg gone; never "the recording could not be read", and never a bare key.
TEST_F(sync_job_ts, a_corrected_file_not_made_again_is_told_by_its_true_cause) {
    load(real_decoding());
    const fs::path file = synced_without_its_correction();
    ASSERT_FALSE(file.empty());
    const fs::path temp_folder = file.parent_path();
    auto note = [&](const nlohmann::ordered_json& exported) {
        return scalar("SELECT ifnull(error,'-') FROM export WHERE job_id=?1", exported.value("job_id", ""));
    };
    auto reason_sent = [&] {
        std::string reason;
        for (const auto& e : events->events())
            if (e.name == media_warning_event && e.payload.value("code", "") == "export_uncorrected")
                reason = e.payload["vars"].value("reason", "");
        return reason;
    };
    {
        const testing::SmallDisk read_only(temp_folder, MS_RDONLY);
        if (!read_only.mounted) GTEST_SKIP() << read_only.why;
        const auto exported = export_to("fcpx", dir.path() / "read-only");
        ASSERT_TRUE(exported.value("ok", false)) << outcome(exported);
        EXPECT_EQ(note(exported), "Exported without drift correction (the temporary folder cannot be written: " +
                                      temp_folder.parent_path().string() + "), placed by the middle: TASCAM_0001.M2TS");
        EXPECT_EQ(reason_sent(), "core.tempNotWritable");
    }
    open(testing::search_in({}));
    const auto exported = export_to("fcpx", dir.path() / "no-ffmpeg");
    ASSERT_TRUE(exported.value("ok", false)) << outcome(exported);
    EXPECT_EQ(note(exported),
              "Exported without drift correction (FFmpeg is needed to read the recording), placed by the middle: "
              "TASCAM_0001.M2TS");
    EXPECT_EQ(reason_sent(), "core.needsFfmpeg");
}

// As links_at_partial_names_are_never_written_through, for a compressed recorder, whose sound is
// first decoded whole into a copy: the copy is made in a private folder, and the links planted at
// the names of the partial and of the copy beside it stay links to an untouched file.
TEST_F(sync_job_ts, links_at_the_names_of_partial_and_decoded_copies_are_never_written_through) {
    const fs::path file = corrected_after_sync();
    export_beside_planted_links(file);
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        EXPECT_FALSE(e.is_directory()) << "a decoded copy's folder is left: " << e.path();
}

// The same run on one core and on every core stores the same placement and drift and writes the
// same corrected file, byte for byte: the drift step's fits and resampling parts are each worked
// alone, whatever thread takes them.
TEST_F(sync_job, drift_results_are_the_same_on_one_core_and_on_all) {
#ifdef __SANITIZE_THREAD__
    // A one-core run at the thread sanitizer's speed; the drift step's threads go through it in
    // shoot_end_to_end.
    GTEST_SKIP() << "too long for the thread sanitizer";
#endif
    open(ToolSearch::from_environment());  // the camera's sound is not WAV
    load_shoot("shoot-export");
    analyse_all(temp());
    const auto& cam = planted_clip("cam/C0001.MOV");
    auto run_on = [&](int cores) {
        cpu_set_t all{}, one{};
        sched_getaffinity(0, sizeof all, &all);
        CPU_ZERO(&one);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &one);
                ++taken;
            }
        // The job's threads, started from this one, keep its processors.
        if (cores > 0) sched_setaffinity(0, sizeof one, &one);
        const auto [done, id] = run_sync(true);
        sched_setaffinity(0, sizeof all, &all);
        EXPECT_TRUE(done.value("ok", false)) << outcome(done);
        const ClipRow row = clip(cam.id);
        EXPECT_TRUE(row.drift_audio_path);
        std::string stored = scalar(
            "SELECT group_concat(id||'|'||sync_status||'|'||ifnull(sync_offset_s,'-')||'|'||"
            "ifnull(sync_confidence,'-')||'|'||ifnull(drift_ppm,'-')||'|'||drift_corrected||'|'||"
            "ifnull(drift_audio_path,'-'), ';') FROM (SELECT * FROM clip ORDER BY id)");
        stored += row.drift_audio_path ? testing::read_text(*row.drift_audio_path) : std::string();
        // The next run writes its file again rather than keeping this one.
        if (row.drift_audio_path) fs::remove(*row.drift_audio_path);
        return stored;
    };
    const std::string one_core = run_on(1);
    EXPECT_EQ(run_on(0), one_core);
}

// The analysis keeps the 8 kHz sound of a compressed file beside its analysis files, for the drift
// step to read instead of decoding the file again; a file of stored PCM is read where it lies.
TEST_F(sync_job, analysis_keeps_the_sound_of_compressed_files_only) {
    load_shoot("shoot", {"REC/ZOOM0001.WAV", "PHONE/VID_0001.MP4"});
    prepare();
    const auto& phone = planted_clip("PHONE/VID_0001.MP4");
    const auto& rec = planted_clip("REC/ZOOM0001.WAV");
    EXPECT_FALSE(fs::exists(temp() / (rec.id + ".pcm8k")));
    const auto records = db::analysis_records(state->db(), project);
    ASSERT_TRUE(records);
    const auto record = std::ranges::find(*records, phone.id, &db::AnalysisRecord::clip_id);
    ASSERT_NE(record, records->end());
    const auto series = jobs::read_analysis_series(*record);
    ASSERT_TRUE(series);
    const auto* features = &series->features;
    const auto key = cache::source_key(media_path(phone));
    ASSERT_TRUE(key);
    const auto kept = jobs::kept_samples(temp() / (phone.id + ".pcm8k"), *key, features->size());
    ASSERT_TRUE(kept);
    const auto decoded = testing::samples_8k(media_path(phone));
    ASSERT_EQ(kept->size, static_cast<int64_t>(decoded.size()));
    std::vector<float> read(decoded.size());
    ASSERT_TRUE(kept->read(0, read.size(), read.data()));
    EXPECT_EQ(read, decoded);
    // Kept samples of another analysis (another frame count) or of other content are not taken.
    EXPECT_FALSE(jobs::kept_samples(temp() / (phone.id + ".pcm8k"), *key, features->size() + 1));
    EXPECT_FALSE(jobs::kept_samples(temp() / (phone.id + ".pcm8k"), "0-1", features->size()));
}

// A clip's file replaced by other content of the same length whose analysis the cache holds (a
// version copied back with its times kept, as cp -a, rsync -a or a file manager do): the drift
// step measures the content the clip now holds, not the sound the analysis kept of the content
// before, so the clip's drift and place are a fresh project's.
TEST_F(sync_job, file_replaced_by_cached_content_of_the_same_length_is_measured_anew) {
    const fs::path rec = testing::shoot_dir("shoot") / "REC/ZOOM0001.WAV";
    // 90 s of the recorder as a phone's AAC, 300 ppm fast (A) or on the recorder's clock (B).
    auto phone = [&](int ppm, const fs::path& out) {
        const std::string speed =
            ppm == 0 ? "" : fmt::format("aresample=20000,aresample={},asetrate=20000,", 20000 + ppm / 50);
        testing::shell("ffmpeg -v error -nostdin -y -i " + testing::quoted(rec) +
                       " -f lavfi -i color=c=gray:s=16x16:r=10 -filter_complex \"[0:a]atrim=start=100:duration=95,"
                       "asetpts=PTS-STARTPTS," +
                       speed + "aresample=48000,atrim=duration=90[a]\" -map 1:v -map \"[a]\" -shortest -c:v mpeg4 " +
                       "-c:a aac -b:a 96k " + testing::quoted(out));
    };
    const fs::path media = dir.path() / "media";
    fs::create_directories(media / "phone");
    phone(300, media / "A.MP4");
    phone(0, media / "B.MP4");
    const fs::path take = media / "phone" / "VID_0001.MP4";
    auto sync_with_phone = [&](const fs::path& content) {
        fs::copy_file(content, take, fs::copy_options::overwrite_existing);
        fs::last_write_time(take, fs::last_write_time(content));
        load_shoot("shoot", {"REC/ZOOM0001.WAV"});
        const std::string id = add_clip("Phone", take);
        prepare();
        return id;
    };

    // A in a project of its own: its analysis goes to the cache.
    const std::string fresh_id = sync_with_phone(media / "A.MP4");
    auto [done, job] = run_sync(true);
    ASSERT_TRUE(done.value("ok", false)) << outcome(done);
    const ClipRow fresh = clip(fresh_id);
    ASSERT_TRUE(fresh.sync_offset_s && fresh.drift_ppm);
    EXPECT_NEAR(*fresh.drift_ppm, 300.0, 5.0);
    fs::remove(take);

    // B analysed (its sound kept), then A copied over it with A's times.
    start_project("5d0c8e2a-7b41-4f6e-9a3d-0e2c4b6a8f17");
    const std::string id = sync_with_phone(media / "B.MP4");
    fs::copy_file(media / "A.MP4", take, fs::copy_options::overwrite_existing);
    fs::last_write_time(take, fs::last_write_time(media / "A.MP4"));
    std::tie(done, job) = run_sync(true);
    ASSERT_TRUE(done.value("ok", false)) << outcome(done);
    const ClipRow now = clip(id);
    ASSERT_TRUE(now.sync_offset_s);
    ASSERT_TRUE(now.drift_ppm);
    EXPECT_NEAR(*now.drift_ppm, *fresh.drift_ppm, 0.01);
    EXPECT_NEAR(*now.sync_offset_s, *fresh.sync_offset_s, 1e-4);
    EXPECT_EQ(now.drift_corrected, fresh.drift_corrected);
}

// The temporary folder's disk is full when the sync analyses its clips first: the sync refuses
// with that reason, the folder and "No space left on device", not with unreadable files or FFmpeg.
// A temporary folder that cannot take the analysis files (its disk full, or read-only) refuses
// the sync, and the prepare's warning says why: both name the folder the user chose, never a
// file of the program's.
TEST_F(sync_job, a_temporary_folder_that_cannot_be_written_refuses_the_sync_with_its_reason) {
    load_shoot("shoot", {"REC/ZOOM0001.WAV", "CAM/C0001.MOV"});
    const std::string chosen = temp().parent_path().string();
    const std::pair<int, std::string> cases[] = {
        {ENOSPC, "No space left on device: " + chosen},
        {EROFS, "the temporary folder cannot be written: " + chosen},
    };
    for (const auto& [err, reason] : cases) {
        SCOPED_TRACE(reason);
        nlohmann::ordered_json done;
        std::string job;
        {
            const sysio::FailFrom failing(sysio::Call::Write, 1, err);
            std::tie(done, job) = run_sync(false);
        }
        EXPECT_FALSE(done.value("ok", true)) << outcome(done);
        EXPECT_EQ(done.value("error", ""), reason) << outcome(done);
        {
            const sysio::FailFrom failing(sysio::Call::Write, 1, err);
            prepare();
        }
        std::string warned;
        for (const auto& e : events->events())
            if (e.name == media_warning_event && e.payload.value("code", "") == "analysis_not_written")
                warned = e.payload["vars"].value("reason", "");
        EXPECT_EQ(warned, reason);
    }
}

// Analysis files are read where they were recorded; a prepared clip whose files are gone is
// reported and forgotten, never synced as silent.
TEST_F(sync_job, analysis_files_from_their_recorded_place) {
    load_shoot("shoot", {"REC/ZOOM0001.WAV", "CAM/C0001.MOV", "CAM/C0002.MOV"});
    const fs::path elsewhere = dir.path() / "next-to-media";
    analyse_all(elsewhere);
    auto [done, id] = run_sync(false);
    ASSERT_TRUE(done.value("ok", false)) << outcome(done);
    for (const auto& p : planted) EXPECT_EQ(clip(p.id).sync_status, SyncStatus::Synced) << p.file;
    const std::string stored = snapshot();

    // An analysis file deleted since: the sync makes the analysis again first, in the current
    // temporary folder, and the clip is synced, not stored as silent.
    const auto& cam = planted_clip("CAM/C0002.MOV");
    fs::remove(elsewhere / (cam.id + ".rms"));
    std::tie(done, id) = run_sync(false);
    ASSERT_TRUE(done.value("ok", false)) << outcome(done);
    EXPECT_EQ(clip(cam.id).sync_status, SyncStatus::Synced);
    EXPECT_EQ(scalar("SELECT path FROM temp_file WHERE clip_id=?1 AND kind='features'", cam.id),
              (*state->temp_dir_for(project) / (cam.id + ".feat")).string());
    EXPECT_EQ(scalar("SELECT count(*) FROM sync_run"), "2");
    (void)stored;
}

// A prepared clip whose analysis file was damaged since (emptied by a power cut, overwritten with
// noise of its length, written twice over) is analysed again by the next sync and synced, never
// stored as no_audio or failed.
TEST_F(sync_job, damaged_analysis_files_are_made_again_by_the_sync) {
    load_shoot("shoot", {"REC/ZOOM0001.WAV", "CAM/C0001.MOV"});
    prepare();
    const auto& cam = planted_clip("CAM/C0001.MOV");
    const fs::path feat = temp() / (cam.id + ".feat");
    const std::string whole = testing::read_text(feat);
    std::string noise(whole.size(), '\0');
    uint32_t x = 88172645u;
    for (char& c : noise) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    const std::pair<const char*, std::string> damages[] = {
        {"emptied", ""}, {"noise", noise}, {"written twice", whole + whole}};
    for (const auto& [name, bytes] : damages) {
        SCOPED_TRACE(name);
        std::ofstream(feat, std::ios::binary | std::ios::trunc) << bytes;
        const auto [done, id] = run_sync(false);
        ASSERT_TRUE(done.value("ok", false)) << outcome(done);
        EXPECT_EQ(clip(cam.id).sync_status, SyncStatus::Synced);
        EXPECT_TRUE(testing::read_text(feat) == whole);
    }
}

// A clip whose file states far less than its real length (a 20-minute take whose header says
// 60 s, beside a 21-minute recorder) is synced at its place from the analysis the prepare made of
// its whole sound.
TEST_F(sync_job, clip_that_states_a_short_length_is_synced_whole) {
    load_shoot("shoot", {"REC/ZOOM0001.WAV", "CAM/C0001.MOV"});
    const auto& rec = planted_clip("REC/ZOOM0001.WAV");
    const auto& cam = planted_clip("CAM/C0001.MOV");
    // Seeded bursts of noise, as speech comes and goes: the recorder's 21 minutes at 8 kHz, and
    // the take's 20 of them from 5 s in, each analysed whole.
    constexpr size_t rate = 8000, take_at = 5 * rate;
    std::vector<float> sound(21 * 60 * rate);
    uint32_t x = 2463534242u;
    auto next = [&x] {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        return static_cast<float>(x >> 8) / 16777216.0f;
    };
    for (size_t i = 0; i < sound.size();) {
        const size_t burst = rate / 10 + static_cast<size_t>(next() * 0.4f * rate);
        const float loud = next() < 0.3f ? 0.0f : next();
        for (size_t end = std::min(sound.size(), i + burst); i < end; ++i) sound[i] = loud * (2 * next() - 1);
    }
    const auto whole = synccore::features::envelope(sound);
    const auto take = synccore::features::envelope(std::span<const float>(sound).subspan(take_at, 20 * 60 * rate));
    std::vector<float>().swap(sound);
    ASSERT_GT(take.features.size(), 2 * 60 * 62.5 + 65536);  // past what a clip stating 60 s was allowed
    // As an earlier version recorded an analysis: its files and their lengths.
    auto recorded_before = [&](const std::string& id, const synccore::features::Envelope& e, double stated_s) {
        const fs::path at = temp() / id;
        const std::vector<float> peaks(2 * (e.features.size() * 4 / 5), 0.25f);
        testing::write_floats(fs::path(at) += ".feat", e.features);
        testing::write_floats(fs::path(at) += ".rms", e.rms);
        testing::write_floats(fs::path(at) += ".peaks", peaks);
        exec("INSERT INTO temp_file(id,clip_id,kind,path,size_bytes) VALUES (?1,?2,'features',?3,?4)", new_id(), id,
             (fs::path(at) += ".feat").string(), static_cast<int64_t>(4 * e.features.size()));
        exec("INSERT INTO temp_file(id,clip_id,kind,path,size_bytes) VALUES (?1,?2,'peaks',?3,?4)", new_id(), id,
             (fs::path(at) += ".peaks").string(), static_cast<int64_t>(4 * peaks.size()));
        exec("UPDATE clip SET duration_s=?2, recorded_at=NULL WHERE id=?1", id, stated_s);
    };
    recorded_before(rec.id, whole, 21 * 60.0);
    recorded_before(cam.id, take, 60.0);
    auto synced_at_its_place = [&] {
        const auto [done, id] = run_sync(false);
        ASSERT_TRUE(done.value("ok", false)) << outcome(done);
        const ClipRow r = clip(rec.id), c = clip(cam.id);
        ASSERT_EQ(c.sync_status, SyncStatus::Synced);
        ASSERT_TRUE(r.sync_offset_s && c.sync_offset_s);
        EXPECT_NEAR(*c.sync_offset_s - *r.sync_offset_s, 5.0, 0.02);
        EXPECT_EQ(scalar("SELECT count(*) FROM temp_file WHERE clip_id=?1 AND kind='features'", cam.id), "1");
    };
    {
        // Such records are made again while their files can be read: here the files are offline.
        SCOPED_TRACE("recorded by an earlier version, without checksums");
        exec("UPDATE clip SET file_path=file_path||'.offline' WHERE id IN (?1,?2)", rec.id, cam.id);
        synced_at_its_place();
        exec("UPDATE clip SET file_path=substr(file_path,1,length(file_path)-8) WHERE id IN (?1,?2)", rec.id, cam.id);
    }
    // The same analyses as the prepare writes and records them now.
    for (const auto& [id, e] : {std::pair{rec.id, &whole}, std::pair{cam.id, &take}}) {
        auto written = jobs::write_analysis_files(temp(), id, {e->features, e->rms, {0.25f, 0.5f}});
        ASSERT_TRUE(written) << written.error();
        ASSERT_TRUE(db::record_analysis_files(state->db(), *written));
    }
    {
        SCOPED_TRACE("recorded with checksums");
        synced_at_its_place();
    }
}

// Clips never analysed (a kill during the analysis) are analysed by the sync before it compares
// them; a clip whose file cannot be read refuses the sync with a translated text, and the
// analysis names it in a warning, instead of a clip with sound stored as no_audio.
TEST_F(sync_job, unanalysed_clips_are_analysed_first_and_unreadable_ones_refuse_the_sync) {
    load_shoot("shoot", {"REC/ZOOM0001.WAV", "CAM/C0001.MOV", "CAM/C0002.MOV"});
    auto [done, id] = run_sync(false);
    ASSERT_TRUE(done.value("ok", false)) << outcome(done);
    for (const auto& p : planted) EXPECT_EQ(clip(p.id).sync_status, SyncStatus::Synced) << p.file;
    // Progress may come per part of a long file: count the files it names.
    std::set<std::string> analysed;
    for (const auto& e : events->events())
        if (e.name == "job:progress" && e.payload["job_id"] == id && e.payload["phase"] == "prepare" &&
            e.payload["message"] == "prog.analyzeFile")
            analysed.insert(e.payload["vars"]["name"].get<std::string>());
    EXPECT_EQ(analysed.size(), 3u);

    const auto& cam = planted_clip("CAM/C0002.MOV");
    // Its card was unplugged before its analysis was recorded.
    exec("UPDATE clip SET file_path=?2 WHERE id=?1", cam.id, (dir.path() / "card" / "C0002.MOV").string());
    exec("DELETE FROM temp_file WHERE clip_id=?1", cam.id);
    std::tie(done, id) = run_sync(false);
    EXPECT_EQ(done.value("error", ""), "err.not_analyzed") << outcome(done);
    EXPECT_EQ(clip(cam.id).sync_status, SyncStatus::Synced);  // the stored run stays as it was
    EXPECT_EQ(scalar("SELECT has_audio FROM clip WHERE id=?1", cam.id), "1");
    bool named = false;
    for (const auto& e : events->events())
        if (e.name == media_warning_event && e.payload["code"] == "unreadable_files")
            named = e.payload["vars"]["names"].get<std::string>().find("C0002.MOV") != std::string::npos;
    EXPECT_TRUE(named);
}

// A sync killed after writing corrected audio but before storing its run left files no clip
// refers to; the next sync removes them, and leaves the analysis and other files alone.
TEST_F(sync_job, corrected_files_of_a_run_never_stored_are_removed_by_the_next_sync) {
    load_shoot("shoot", {"REC/ZOOM0001.WAV", "CAM/C0001.MOV"});
    prepare();
    const auto& rec = planted_clip("REC/ZOOM0001.WAV");
    const fs::path orphan = temp() / (rec.id + ".drift.0badf00d.wav");
    testing::write_file(orphan, 4096);
    const fs::path other = temp() / "notes.wav";
    testing::write_file(other, 10);
    const auto [done, id] = run_sync(false);
    ASSERT_TRUE(done.value("ok", false)) << outcome(done);
    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(temp() / (rec.id + ".feat")));
}

// Every name under `folder`, by its path inside it.
std::set<std::string> names_under(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) out.insert(fs::relative(e.path(), folder).string());
    return out;
}

// Two recorders of one scene in `media`, A/A001.WAV and B/B001.WAV, 30 s each at 8 kHz, the second
// started 5 s later, with the temporary folder beside the media.
class sync_job_beside : public sync_job {
  protected:
    void add_two_recorders_beside_their_temp_folder(const fs::path& media) {
        std::vector<int16_t> scene(35 * 8000);
        uint32_t x = 2463534242u;
        for (size_t i = 0; i < scene.size(); ++i) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            scene[i] = static_cast<int16_t>((x >> 20) * (1 + (i / 4000) % 5) - 10000);
        }
        testing::write_wav(media / "A" / "A001.WAV", std::span(scene).first(30 * 8000));
        testing::write_wav(media / "B" / "B001.WAV", std::span(scene).subspan(5 * 8000, 30 * 8000));
        add_clip("Recorder A", media / "A" / "A001.WAV");
        add_clip("Recorder B", media / "B" / "B001.WAV");
        ASSERT_TRUE(state->set_pref("temp_location_mode", std::string("next_to_media")));
    }
};

// With the temporary folder beside the media, someone who may write on the media's drive puts a
// link at the folder's name (or at the project's folder in it) to a folder of the user's, which
// holds files whose names end like the program's leftovers and a report of the user's own. The
// sync refuses with the reason and writes, deletes and creates nothing there. Without the link,
// the same files in the program's own folder are no leftovers of the program's: they stay.
TEST_F(sync_job_beside, a_link_at_the_folder_beside_the_media_leads_nothing_into_the_users_folder) {
    const fs::path media = dir.path() / "Card";
    add_two_recorders_beside_their_temp_folder(media);
    const fs::path beside = media / "A" / "synctemp";

    const fs::path users = dir.path() / "Documents";
    const std::map<std::string, std::string> lookalikes = {{"mix.drift.final.wav", "a mix"},
                                                           {"notes.feat.tmp1-1", "notes"},
                                                           {"take.drift.part1-2.wav", "a take"},
                                                           {"sync_report.txt", "my report"},
                                                           {"interview.drift.wav", "an interview"}};
    auto put_users_files = [&](const fs::path& folder) {
        fs::create_directories(folder);
        for (const auto& [name, text] : lookalikes) std::ofstream(folder / name) << text;
    };
    struct Case {
        const char* name;
        fs::path link;  // a link to the user's folder
    } cases[] = {{"a link at synctemp", beside}, {"a link at the project's folder", beside / project}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(beside);
        fs::remove_all(users);
        put_users_files(users);
        fs::create_directories(c.link.parent_path());
        fs::create_directory_symlink(users, c.link);
        const auto before = names_under(users);
        const auto [done, id] = run_sync(false);
        EXPECT_FALSE(done.value("ok", false)) << outcome(done);
        EXPECT_EQ(done["error"], fmt::format("Could not create the temp folder {}: {} is a link, not a folder",
                                             (beside / project).string(), c.link.string()));
        EXPECT_EQ(names_under(users), before);
        for (const auto& [name, text] : lookalikes) EXPECT_EQ(testing::read_text(users / name), text) << name;
        EXPECT_EQ(scalar("SELECT count(*) FROM temp_file"), "0");
    }

    fs::remove_all(beside);
    put_users_files(beside / project);
    const auto [done, id] = run_sync(false);
    ASSERT_TRUE(done.value("ok", false)) << outcome(done);
    for (const auto& [name, text] : lookalikes)
        if (name != "sync_report.txt") {
            EXPECT_EQ(testing::read_text(beside / project / name), text) << name;
        }
}

// With the temporary folder beside the media, a process of someone who may write on the media's
// drive swaps the "synctemp" folder with a link to a folder of the user's, over and over, while
// the project is analysed, synced and reported, three times. The user's folder holds a folder of
// the project's name with a report of the user's own: nothing the program writes, renames or
// removes reaches it, whether a run ends done or refused.
TEST_F(sync_job_beside, a_folder_beside_the_media_swapped_with_a_link_meanwhile_leads_nothing_elsewhere) {
    const fs::path media = dir.path() / "Card";
    add_two_recorders_beside_their_temp_folder(media);
    const fs::path beside = media / "A" / "synctemp", link = media / "A" / "synctemp.link";
    const fs::path users = dir.path() / "Documents" / "kept";
    fs::create_directories(users / project);
    std::ofstream(users / project / "sync_report.txt") << "my report";
    std::ofstream(users / "notes.txt") << "notes";
    const auto before = names_under(users);
    ASSERT_TRUE(state->temp_dir_for(project));
    fs::create_directory_symlink(users, link);

    // Each exchange puts the link at the folder's name, or the folder back, at once.
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> swaps{0};
    std::thread swapper([&] {
        while (!stop.load())
            if (::renameat2(AT_FDCWD, beside.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    });
    for (int run = 0; run < 3; ++run) {
        exec("DELETE FROM temp_file");  // every run analyses again
        const auto [done, id] = run_sync(false);
        EXPECT_FALSE(done.is_null()) << "run " << run;
    }
    stop = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 0u);
    EXPECT_EQ(names_under(users), before);
    EXPECT_EQ(testing::read_text(users / project / "sync_report.txt"), "my report");
    EXPECT_EQ(testing::read_text(users / "notes.txt"), "notes");
}

// The project's folder that holds a corrected file is replaced by a link to a folder of the
// user's: the export that needs the file again never makes it through the link. The take goes
// uncorrected in that export, for the reason the page translates, and the user's folder holds
// what it held.
TEST_F(sync_job, an_export_never_makes_a_corrected_file_again_through_a_link) {
    load_shoot("shoot-pair");
    prepare();
    const auto [done, job] = run_sync(true);
    ASSERT_TRUE(done.value("ok", false)) << outcome(done);
    const auto& take = planted_clip("REC_B/TASCAM_0001.WAV");
    ASSERT_TRUE(clip(take.id).drift_corrected);
    const fs::path folder = fs::path(*clip(take.id).drift_audio_path).parent_path();
    const fs::path users = dir.path() / "Documents";
    fs::create_directories(users);
    std::ofstream(users / "notes.txt") << "notes";
    fs::rename(folder, dir.path() / "moved");
    fs::create_directory_symlink(users, folder);

    const auto exported = export_to("fcpx", dir.path() / "out");
    ASSERT_TRUE(exported.value("ok", false)) << outcome(exported);
    EXPECT_EQ(names_under(users), std::set<std::string>{"notes.txt"});
    std::vector<std::string> reasons;
    for (const auto& e : events->events())
        if (e.name == media_warning_event && e.payload.value("code", "") == "export_uncorrected")
            reasons.push_back(e.payload["vars"].value("reason", ""));
    EXPECT_THAT(reasons, ::testing::ElementsAre("core.tempNotWritable"));
    EXPECT_EQ(testing::read_text(dir.path() / "out" / "P.fcpxml").find("_drift.wav"), std::string::npos);
}

TEST_F(sync_job, duplicate_copy_stored_as_failed_threaded) {
    load_shoot("shoot", {"REC/ZOOM0001.WAV", "CAM/C0001.MOV"});
    // A backup of the camera card in another folder, added to the same track after it.
    const fs::path backup = dir.path() / "backup" / "C0001.MOV";
    fs::create_directories(backup.parent_path());
    // A copy, not a link: a link moves the shared fixture's status-change time, and a test syncing
    // beside this one then takes the fixture for a changed file.
    fs::copy_file(testing::shoot_dir("shoot") / "CAM/C0001.MOV", backup);
    const std::string copy = add_clip("Camera", backup);
    analyse_all(temp());
    analyse(copy, backup, temp());
    const auto [done, id] = run_sync(false);
    ASSERT_TRUE(done.value("ok", false)) << outcome(done);
    EXPECT_EQ(clip(planted_clip("CAM/C0001.MOV").id).sync_status, SyncStatus::Synced);
    EXPECT_EQ(clip(copy).sync_status, SyncStatus::Failed);
    EXPECT_EQ(scalar("SELECT clips_total FROM sync_run"), "2");  // the copy was not in the run
}

// A clip imported just before the sync, its analysis not made yet, is analysed by the sync and
// placed with the others (never stored as silent).
TEST_F(sync_job, clip_without_analysis_yet_is_analysed_by_the_sync) {
    load_shoot("shoot", {"REC/ZOOM0001.WAV", "CAM/C0001.MOV"});
    analyse_all(temp());
    const std::string late = add_clip("Camera", testing::shoot_dir("shoot") / "CAM/C0002.MOV");
    const auto [done, id] = run_sync(false);
    ASSERT_TRUE(done.value("ok", false)) << outcome(done);
    EXPECT_EQ(clip(planted_clip("CAM/C0001.MOV").id).sync_status, SyncStatus::Synced);
    EXPECT_EQ(clip(late).sync_status, SyncStatus::Synced);
    EXPECT_EQ(scalar("SELECT clips_total FROM sync_run"), "3");
}

TEST_F(sync_job, cancel_during_correlation_keeps_the_stored_run) {
    load_shoot("shoot", {"REC/ZOOM0001.WAV", "CAM/C0001.MOV", "REC_B/TASCAM_0001.WAV"});
    analyse_all(temp());
    auto [done, id] = run_sync(true);
    ASSERT_TRUE(done.value("ok", false)) << outcome(done);
    const std::string stored = snapshot();
    fs::remove(temp() / "sync_report.txt");

    // The engine reads the flag once its correlation is done.
    on_start = [](jobs::JobContext& ctx) { ctx.cancel->store(true); };
    std::tie(done, id) = run_sync(true);
    EXPECT_TRUE(done.value("cancelled", false)) << outcome(done);
    EXPECT_EQ(scalar("SELECT status FROM job WHERE id=?1", id), "cancelled");
    EXPECT_EQ(snapshot(), stored);
    EXPECT_FALSE(fs::exists(temp() / "sync_report.txt"));
}

// An event sink that asks the job to stop when the drift correction reports its first clip.
class CancelOnDrift final : public EventSink {
  public:
    explicit CancelOnDrift(std::shared_ptr<RecordingSink> inner) : inner_(std::move(inner)) {}
    void emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept override {
        if (name == "job:progress" && payload.value("message", "") == "prog.drift" && flag) flag->store(true);
        inner_->emit(name, payload);
    }
    CancelFlag flag;

  private:
    std::shared_ptr<RecordingSink> inner_;
};

TEST_F(sync_job, cancel_during_resampling_stores_no_run_and_no_drift) {
    load_shoot("shoot", {"REC/ZOOM0001.WAV", "CAM/C0001.MOV", "REC_B/TASCAM_0001.WAV"});
    analyse_all(temp());
    auto sink = std::make_shared<CancelOnDrift>(events);
    on_start = [&](jobs::JobContext& ctx) { sink->flag = ctx.cancel; };
    const auto [done, id] = run_sync(true, sink);
    EXPECT_TRUE(done.value("cancelled", false)) << outcome(done);

    // The drift message named the corrected track and a whole signed ppm.
    bool saw_drift = false;
    for (const auto& e : events->events())
        if (e.name == "job:progress" && e.payload.value("message", "") == "prog.drift") {
            saw_drift = true;
            EXPECT_EQ(e.payload["vars"]["track"], "Recorder B");
            const std::string ppm = e.payload["vars"]["ppm"];
            EXPECT_TRUE(ppm.starts_with("-29") || ppm.starts_with("-30") || ppm.starts_with("-31")) << ppm;
            EXPECT_EQ(ppm.find('.'), std::string::npos) << ppm;
        }
    EXPECT_TRUE(saw_drift);
    EXPECT_EQ(scalar("SELECT count(*) FROM sync_run"), "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM clip WHERE drift_ppm IS NOT NULL OR drift_corrected=1"), "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM clip WHERE sync_status<>'unsynced'"), "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM temp_file WHERE kind='drift_wav'"), "0");
    for (const auto& e : fs::directory_iterator(temp()))
        EXPECT_EQ(e.path().string().find(".drift."), std::string::npos) << e.path();
}

// Seconds a quillet_cmd run of a few commands on a small shoot may take before it is taken as
// hung: tens of times what it needs, and more under the sanitizers.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int hang_guard_s = 240;
#else
constexpr int hang_guard_s = 60;
#endif

// What a quillet_cmd run that did not end by itself (wait status `status`) hung on: the first
// command of `script` it did not answer, and the last line it wrote to `out`.
std::string hung_command(const fs::path& script, const fs::path& out, int status) {
    std::istringstream said(testing::read_text(out)), commands(testing::read_text(script));
    std::string line, last = "nothing";
    size_t answered = 0;
    for (; std::getline(said, line); last = line) answered += line.starts_with("{\"command\"");
    std::string command = "none (it hung once every command was answered)";
    for (size_t i = 0; std::getline(commands, line);) {
        // "wait" is answered by nothing: it holds the next command back.
        if (line == "wait" ? i == answered : i++ == answered) {
            command = line;
            break;
        }
    }
    return fmt::format(
        "quillet_cmd did not end by itself (wait status {}): hung on the command \"{}\" after {} "
        "answers; its last line: {}",
        status, command, answered, last);
}

// FIFOs where the analysis, the kept sound and the report go, as a careless tool or a restore may
// leave them: quillet_cmd (the core's commands in a process of their own) answers clip_peaks with
// no peaks, a sync and its cancel end, the next sync is not refused and ends with each file made
// again, and the process ends once its input closes. The guard kills only a process that hangs,
// and then the test fails.
TEST_F(sync_job, fifos_in_the_temporary_folder_hold_no_command_job_or_process) {
    // The recorder copy 300 ppm fast as AAC in MPEG-TS: only ffmpeg decodes it, so its 8 kHz sound
    // is kept for the drift step.
    open(ToolSearch::from_environment());
    load_shoot("shoot", {"REC/ZOOM0001.WAV", "CAM/C0001.MOV"});
    const std::string ts = add_clip("Recorder B", testing::shoot_dir("shoot-ts") / "TASCAM_0001.M2TS");
    prepare();
    const std::string rec = planted_clip("REC/ZOOM0001.WAV").id, cam = planted_clip("CAM/C0001.MOV").id;
    const fs::path t = temp();
    const std::vector<fs::path> fifos = {t / (ts + ".pcm8k"), t / (rec + ".peaks"), t / (cam + ".feat"),
                                         t / (cam + ".rms"), t / "sync_report.txt"};
    for (const auto& f : fifos) testing::make_odd_file(testing::OddFile::Fifo, f);
    state.reset();

    const fs::path script = dir.path() / "script.txt", out = dir.path() / "out.jsonl", err = dir.path() / "err.txt";
    const std::string sync = fmt::format(R"(sync_start {{"projectId":"{}","driftCorrection":true}})", project);
    std::ofstream(script) << fmt::format(R"(clip_peaks {{"projectId":"{}","clipId":"{}"}})", project, rec) << "\n"
                          << sync << "\n"
                          << R"(job_cancel {"jobId":"${1}"})"
                          << "\n"
                          << "wait\n"
                          << sync << "\n";
    // A process that waits on a FIFO waits for ever: the guard ends it long before ctest's limit,
    // and the failure names the command it hung on and the last thing it said.
    const int status = std::system(fmt::format("timeout -s KILL {} {} {} < {} > {} 2> {}", hang_guard_s, QUILLET_CMD,
                                               testing::quoted(data()), testing::quoted(script), testing::quoted(out),
                                               testing::quoted(err))
                                       .c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << hung_command(script, out, status) << "\n"
                                                               << testing::read_text(err);

    std::vector<nlohmann::json> answers;
    std::map<std::string, nlohmann::json> done;  // job id -> its "job:done"
    std::istringstream lines(testing::read_text(out));
    for (std::string line; std::getline(lines, line);) {
        auto j = nlohmann::json::parse(line);
        if (!j.contains("event"))
            answers.push_back(j);
        else if (j["event"] == job_done_event)
            done[j["payload"]["job_id"]] = j["payload"];
    }
    ASSERT_EQ(answers.size(), 4u) << testing::read_text(out);
    EXPECT_EQ(answers[0]["answer"], nlohmann::json::array());
    EXPECT_EQ(answers[2]["answer"], true);
    ASSERT_TRUE(answers[3].contains("answer")) << answers[3].dump();  // not refused as running
    EXPECT_EQ(done[answers[1]["answer"]].value("cancelled", false), true) << testing::read_text(out);
    EXPECT_EQ(done[answers[3]["answer"]].value("ok", false), true) << testing::read_text(out);

    open();
    EXPECT_EQ(scalar("SELECT count(*) FROM sync_run"), "1");
    EXPECT_TRUE(clip(ts).drift_corrected);
    for (const auto& f : fifos) EXPECT_TRUE(fs::is_regular_file(f)) << f;
}

}  // namespace
}  // namespace quillet
