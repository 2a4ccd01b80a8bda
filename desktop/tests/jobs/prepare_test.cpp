#include "odd_files.hpp"
#include "state_test_util.hpp"
#include "wav_test_util.hpp"

#include "quillet/jobs/prepare.hpp"

#include "synccore/features.hpp"

#include <sysio/sysio.hpp>

#include <gmock/gmock.h>

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace quillet {
namespace {

namespace fs = std::filesystem;
using jobs::PrepareOptions;
using media::volume::DiskKind;
using namespace std::chrono_literals;

const fs::path fixtures = fs::path(QUILLET_FIXTURE_DIR) / "prepare";

// Seeded noise of n bytes.
std::string noise(size_t n) {
    std::string out(n, '\0');
    uint32_t x = 2463534242u;
    for (char& c : out) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// An analysis of the right shape for a clip of duration_s seconds.
ClipAnalysis shaped(double duration_s) {
    ClipAnalysis a;
    const auto samples = static_cast<size_t>(duration_s * 8000);
    a.features.assign(synccore::features::frame_count(samples), 0.5f);
    a.rms = a.features;
    a.peaks.assign(2 * ((samples + 159) / 160), 0.25f);
    return a;
}

class prepare_job_threaded : public testing::StateFixture {
  protected:
    // A clip of the project on one track; its id is canonical.
    std::string add_clip(const fs::path& path, double duration_s) {
        project = add_project();
        exec(
            "INSERT OR IGNORE INTO track(id,project_id,name,kind,sort_order) VALUES "
            "('5c0ffee0-0000-4000-8000-000000000001',?1,'T','audio',0)",
            project);
        const std::string id = new_id();
        exec(
            "INSERT INTO clip(id,track_id,file_path,display_name,kind,duration_s,sort_order,has_audio) "
            "VALUES (?1,'5c0ffee0-0000-4000-8000-000000000001',?2,?3,'audio',?4,0,1)",
            id, path.string(), path.filename().string(), duration_s);
        return id;
    }
    // Runs the job on this thread to its end; the "job:done" payload.
    nlohmann::ordered_json run(const PrepareOptions& options = stub_options()) {
        auto ctx = jobs::create_job(state, events, project, "prepare", "{}");
        EXPECT_TRUE(ctx);
        job_id = ctx->job_id;
        jobs::run_job(*ctx, [&](jobs::JobContext& c) { return jobs::run_prepare(c, options); });
        return events->wait_done(job_id, 1s);
    }
    // The stub options with an analyser that counts its calls in `analysed`.
    static PrepareOptions counting(int& analysed) {
        PrepareOptions o = stub_options();
        o.analyse = [&analysed](const media::Tools&, const fs::path&, const jobs::PartRunner&,
                                jobs::SampleKeeper*) -> media::Result<ClipAnalysis> {
            ++analysed;
            return shaped(2.0);
        };
        return o;
    }
    static PrepareOptions stub_options() {
        PrepareOptions o;
        o.cores = 4;
        o.disk_kind = [](std::string_view) { return DiskKind::Ssd; };
        o.analyse = [](const media::Tools&, const fs::path&, const jobs::PartRunner&,
                       jobs::SampleKeeper*) -> media::Result<ClipAnalysis> { return shaped(2.0); };
        return o;
    }
    fs::path temp() { return *state->temp_dir_for(project); }
    fs::path cache_dir() { return state->analysis_cache_dir(); }
    // Progress events of the job as "message vars".
    std::vector<std::string> progress() {
        std::vector<std::string> out;
        for (const auto& e : events->events())
            if (e.name == job_progress_event && e.payload["job_id"] == job_id)
                out.push_back(e.payload["message"].get<std::string>() + " " + e.payload["vars"].dump());
        return out;
    }
    std::vector<nlohmann::ordered_json> warnings() {
        std::vector<nlohmann::ordered_json> out;
        for (const auto& e : events->events())
            if (e.name == media_warning_event) out.push_back(e.payload);
        return out;
    }
    std::string pending_count() {
        return scalar(
            "SELECT count(*) FROM clip WHERE has_audio=1 AND id NOT IN "
            "(SELECT clip_id FROM temp_file WHERE kind='features')");
    }
    bool files_of(const std::string& clip_id) {
        return fs::exists(temp() / (clip_id + ".feat")) || fs::exists(temp() / (clip_id + ".peaks")) ||
               fs::exists(temp() / (clip_id + ".rms"));
    }

    void SetUp() override {
        StateFixture::SetUp();
        project = add_project();
    }
    std::string project;
    std::string job_id;
};

TEST_F(prepare_job_threaded, no_pending_clip_reports_and_prunes) {
    fs::create_directories(cache_dir());
    const fs::path stale = cache_dir() / "k.qca.tmp1-1";
    std::ofstream(stale).put('x');
    fs::last_write_time(stale, fs::file_time_type::clock::now() - 2h);
    const auto done = run();
    EXPECT_EQ(done["ok"], true);
    EXPECT_EQ(progress(), (std::vector<std::string>{R"(prog.analyze {"done":0,"total":1})", "prog.prepared null"}));
    EXPECT_FALSE(fs::exists(stale));
}

TEST_F(prepare_job_threaded, stub_analyses_are_written_recorded_and_reported) {
    const std::string a = add_clip("/nowhere/a.wav", 2.0), b = add_clip("/nowhere/b.mov", 2.0),
                      c = add_clip("/nowhere/c.wav", 2.0);
    const auto done = run();
    EXPECT_EQ(done["ok"], true);
    EXPECT_EQ(scalar("SELECT status FROM job WHERE id=?1", job_id), "done");
    const ClipAnalysis expected = shaped(2.0);
    for (const std::string& id : {a, b, c}) {
        EXPECT_EQ(fs::file_size(temp() / (id + ".feat")), 4 * expected.features.size());
        EXPECT_EQ(fs::file_size(temp() / (id + ".rms")), 4 * expected.rms.size());
        EXPECT_EQ(fs::file_size(temp() / (id + ".peaks")), 4 * expected.peaks.size());
        EXPECT_EQ(scalar("SELECT size_bytes FROM temp_file WHERE clip_id=?1 AND kind='peaks'", id),
                  std::to_string(4 * expected.peaks.size()));
    }
    EXPECT_EQ(pending_count(), "0");
    // Nothing but the nine files: every temporary name was renamed into place.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp()), fs::directory_iterator()), 9);
    // Workers report in any order; the counts run 1..3 and every name appears once.
    const auto p = progress();
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p.front(), R"(prog.analyze {"done":0,"total":3})");
    EXPECT_EQ(p.back(), "prog.prepared null");
    std::set<std::string> middle(p.begin() + 1, p.end() - 1);
    std::set<std::string> names;
    for (const auto& e : events->events())
        if (e.name == job_progress_event && e.payload["message"] == "prog.analyzeFile")
            names.insert(e.payload["vars"]["name"].get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{"a.wav", "b.mov", "c.wav"}));
    for (int d = 1; d <= 3; ++d) {
        bool seen = false;
        for (const auto& m : middle) seen |= m.find(fmt::format(R"({{"done":{},)", d)) != std::string::npos;
        EXPECT_TRUE(seen) << d;
    }
}

// A clip whose file cannot be read now stays pending whatever the analyser said, and the job ends
// with a warning naming it; a readable file that the analyser cannot decode has no audio;
// "needs FFmpeg" is counted only for a readable file.
TEST_F(prepare_job_threaded, unreadable_files_stay_pending) {
    const fs::path garbage = dir.path() / "garbage.mov";
    std::ofstream(garbage) << "not a movie";
    struct Case {
        const char* name;
        fs::path path;
        media::MediaError error;
        const char* has_audio;
        const char* status;
        size_t warnings;
    };
    const Case cases[] = {
        {"missing file, decoder error", dir.path() / "gone.wav", media::MediaError::parse("no file"), "1", "unsynced",
         1},
        {"volume unmounted, ffmpeg failed", "/media/nobody/card/A001.MOV",
         media::MediaError::tool_failed("No such file", 1), "1", "unsynced", 1},
        {"missing file, needs FFmpeg", dir.path() / "gone.mov", media::MediaError::needs_ffmpeg(), "1", "unsynced", 1},
        {"readable file without sound", garbage, media::MediaError::no_streams(), "0", "no_audio", 0},
        {"readable file needing FFmpeg", garbage, media::MediaError::needs_ffmpeg(), "1", "unsynced", 1},
    };
    for (const Case& c : cases) {
        exec("DELETE FROM clip");
        const std::string id = add_clip(c.path, 2.0);
        PrepareOptions o = stub_options();
        o.analyse = [&](const media::Tools&, const fs::path&, const jobs::PartRunner&,
                        jobs::SampleKeeper*) -> media::Result<ClipAnalysis> { return std::unexpected(c.error); };
        const size_t warnings_before = warnings().size();
        EXPECT_EQ(run(o)["ok"], true) << c.name;
        EXPECT_EQ(scalar("SELECT has_audio FROM clip WHERE id=?1", id), c.has_audio) << c.name;
        EXPECT_EQ(scalar("SELECT sync_status FROM clip WHERE id=?1", id), c.status) << c.name;
        EXPECT_EQ(warnings().size() - warnings_before, c.warnings) << c.name;
        EXPECT_FALSE(files_of(id)) << c.name;
        if (c.has_audio == std::string("1") && c.warnings == 1 && c.path != garbage) {
            EXPECT_EQ(warnings().back().dump(),
                      nlohmann::ordered_json({{"code", "unreadable_files"},
                                              {"message", "Files that could not be read: " + c.path.string()},
                                              {"vars", {{"n", 1}, {"names", c.path.string()}}}})
                          .dump())
                << c.name;
        }
    }
}

// An analysis is made again when its files were deleted or when the clip's file changed since
// (same name and size, other content, new time): a sync would otherwise read the old one.
TEST_F(prepare_job_threaded, lost_analyses_and_changed_files_are_analysed_again) {
    const fs::path wav = dir.path() / "take.wav";
    std::ofstream(wav, std::ios::binary) << std::string(1000, 'a');
    const std::string id = add_clip(wav, 2.0);
    int analysed = 0;
    const PrepareOptions o = counting(analysed);
    EXPECT_EQ(run(o)["ok"], true);
    EXPECT_EQ(analysed, 1);
    EXPECT_EQ(run(o)["ok"], true);
    EXPECT_EQ(analysed, 1) << "nothing changed";

    fs::remove(temp() / (id + ".rms"));
    EXPECT_EQ(run(o)["ok"], true);
    EXPECT_EQ(analysed, 1) << "the unchanged file's analysis comes from the cache";
    EXPECT_TRUE(fs::exists(temp() / (id + ".rms")));

    const auto before = fs::last_write_time(wav);
    std::ofstream(wav, std::ios::binary | std::ios::trunc) << std::string(1000, 'b');
    fs::last_write_time(wav, before + 1s);
    EXPECT_EQ(run(o)["ok"], true);
    EXPECT_EQ(analysed, 2) << "a changed file is analysed again, not served from the cache";
    EXPECT_EQ(pending_count(), "0");
}

// A kept analysis file damaged since it was written (emptied by a power cut, overwritten with
// noise of its own length, cut short, written twice over) is made again by the next prepare, and
// an import of the same files (which asks whether analysis is pending) finds it pending; a file
// the damage did not touch is never rewritten for nothing.
TEST_F(prepare_job_threaded, damaged_analysis_files_are_made_again) {
    const fs::path wav = dir.path() / "take.wav";
    std::ofstream(wav, std::ios::binary) << std::string(1000, 'a');
    const std::string id = add_clip(wav, 2.0);
    ASSERT_EQ(run()["ok"], true);
    const fs::path feat = temp() / (id + ".feat"), rms = temp() / (id + ".rms"), peaks = temp() / (id + ".peaks");
    std::map<fs::path, std::string> whole;
    for (const auto& f : {feat, rms, peaks}) whole[f] = testing::read_text(f);
    struct Case {
        const char* name;
        fs::path file;
        std::function<std::string(const std::string&)> damage;
    };
    const Case cases[] = {
        {"emptied features", feat, [](const std::string&) { return std::string(); }},
        {"features of noise", feat, [](const std::string& w) { return noise(w.size()); }},
        {"features written twice", feat, [](const std::string& w) { return w + w; }},
        {"features one value short", feat, [](const std::string& w) { return w.substr(0, w.size() - 4); }},
        {"rms of noise", rms, [](const std::string& w) { return noise(w.size()); }},
        {"peaks of noise", peaks, [](const std::string& w) { return noise(w.size()); }},
        {"peaks emptied", peaks, [](const std::string&) { return std::string(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(c.file, std::ios::binary | std::ios::trunc) << c.damage(whole[c.file]);
        auto pending = jobs::analysis_pending(*state, project);
        ASSERT_TRUE(pending) << pending.error();
        EXPECT_TRUE(*pending);
        EXPECT_EQ(run()["ok"], true);
        for (const auto& f : {feat, rms, peaks}) EXPECT_TRUE(testing::read_text(f) == whole[f]) << f;
        EXPECT_EQ(pending_count(), "0");
    }
    const auto written = fs::last_write_time(feat);
    EXPECT_EQ(run()["ok"], true);
    EXPECT_EQ(fs::last_write_time(feat), written);
}

// An analysis carried over from a version that recorded no checksums is held to its lengths alone:
// noise or zeros of the same length passed for it for good. The cache entry of the clip's content
// proves it, and its checksums are recorded; one the cache cannot prove is made again, once. An
// offline clip keeps its analysis meanwhile.
TEST_F(prepare_job_threaded, analyses_recorded_without_checksums_are_proven_or_made_again_once) {
    const fs::path wav = dir.path() / "take.wav";
    std::ofstream(wav, std::ios::binary) << std::string(1000, 'a');
    const std::string id = add_clip(wav, 2.0);
    int analysed = 0;
    const PrepareOptions o = counting(analysed);
    ASSERT_EQ(run(o)["ok"], true);
    const fs::path feat = temp() / (id + ".feat");
    std::map<fs::path, std::string> whole;
    for (const char* ext : {".feat", ".rms", ".peaks"})
        whole[temp() / (id + ext)] = testing::read_text(temp() / (id + ext));
    const std::string unchecked = "SELECT count(*) FROM temp_file WHERE checksum IS NULL";
    struct Case {
        const char* name;
        bool cache_entry;
        std::string feat_bytes;  // what the .feat holds now; empty: as written
        bool offline;
        int made_again;
    } cases[] = {
        {"whole, proven by the cache", true, "", false, 0},
        {"noise, the cache holds the analysis", true, noise(whole[feat].size()), false, 0},
        {"zeros, no cache entry", false, std::string(whole[feat].size(), '\0'), false, 1},
        {"whole, no cache entry", false, "", false, 1},
        {"whole, offline, no cache entry", false, "", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE temp_file SET checksum=NULL");
        if (!c.cache_entry) {
            ASSERT_TRUE(cache::clear(cache_dir()));
        }
        if (!c.feat_bytes.empty()) std::ofstream(feat, std::ios::binary | std::ios::trunc) << c.feat_bytes;
        if (c.offline) fs::rename(wav, dir.path() / "away.wav");
        const int before = analysed;
        EXPECT_EQ(run(o)["ok"], true);
        EXPECT_EQ(analysed - before, c.made_again);
        for (const auto& [f, bytes] : whole) EXPECT_TRUE(testing::read_text(f) == bytes) << f;
        EXPECT_EQ(pending_count(), "0");
        if (c.offline) {
            EXPECT_EQ(scalar(unchecked), "2") << "kept as it was until the clip is back";
            fs::rename(dir.path() / "away.wav", wav);
            continue;
        }
        EXPECT_EQ(scalar(unchecked), "0");
        EXPECT_EQ(run(o)["ok"], true);
        EXPECT_EQ(analysed - before, c.made_again) << "made again once, not at every run";
    }
}

// A folder at the name of one of a clip's analysis files (someone's, or left by a tool) is moved
// aside with what it holds, and the clip's analysis is made again: the job does not end with "the
// temporary folder cannot be written".
TEST_F(prepare_job_threaded, a_folder_at_an_analysis_files_name_is_moved_aside) {
    const fs::path wav = dir.path() / "take.wav";
    std::ofstream(wav, std::ios::binary) << std::string(1000, 'a');
    const std::string id = add_clip(wav, 2.0);
    ASSERT_EQ(run()["ok"], true);
    for (const char* ext : {".feat", ".rms", ".peaks"}) {
        SCOPED_TRACE(ext);
        const fs::path file = temp() / (id + ext);
        const std::string bytes = testing::read_text(file);
        fs::remove(file);
        fs::create_directory(file);
        std::ofstream(file / "keep.txt") << "someone's";
        EXPECT_EQ(run()["ok"], true);
        EXPECT_THAT(warnings(), ::testing::IsEmpty());
        EXPECT_EQ(pending_count(), "0");
        EXPECT_TRUE(testing::read_text(file) == bytes);
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(temp()))
            if (e.path().filename().string().starts_with(file.filename().string() + ".moved-"))
                aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(testing::read_text(aside[0] / "keep.txt"), "someone's");
        fs::remove_all(aside[0]);
    }
}

// A 90-minute recorder beside a short clip: the fraction advances with each part of the long
// file, by audio analysed, never goes back, and ends at 1.
TEST_F(prepare_job_threaded, progress_follows_the_audio_analysed_part_by_part) {
    add_clip("/nowhere/rec.wav", 5400.0);
    add_clip("/nowhere/cam.mov", 60.0);
    PrepareOptions o = stub_options();
    o.analyse = [](const media::Tools&, const fs::path& p, const jobs::PartRunner& runner,
                   jobs::SampleKeeper*) -> media::Result<ClipAnalysis> {
        if (p.filename() == "rec.wav") runner(8, [](size_t) {});
        return shaped(2.0);
    };
    ASSERT_EQ(run(o)["ok"], true);
    std::vector<double> pct;
    for (const auto& e : events->events()) {
        if (e.name != job_progress_event || e.payload["job_id"] != job_id || e.payload["message"] != "prog.analyzeFile")
            continue;
        pct.push_back(e.payload["pct"].get<double>());
    }
    ASSERT_EQ(pct.size(), 8u + 2u);
    EXPECT_TRUE(std::is_sorted(pct.begin(), pct.end()));
    EXPECT_DOUBLE_EQ(pct.back(), 1.0);
    // By files alone the fraction would take two steps; the recorder's parts give at least seven
    // more below the end.
    EXPECT_GE(std::count_if(pct.begin(), pct.end(), [](double v) { return v > 0 && v < 0.99; }), 7);
}

// A cancel while a long recording is analysed in parts stops it at the next part, and no other
// route reads the file again: the clip stays pending and the job ends cancelled, instead of
// running to the file's end.
TEST_F(prepare_job_threaded, a_cancel_stops_a_long_clip_between_its_parts) {
    const fs::path wav = dir.path() / "rec.wav";
    testing::write_wav(wav, std::vector<int16_t>(8000 * 60, 1000));
    const std::string id = add_clip(wav, 60.0);
    std::atomic<size_t> parts_run{0};
    PrepareOptions o = stub_options();
    o.max_workers = 1;  // the parts one after the other
    o.analyse = [&](const media::Tools& tools, const fs::path& p, const jobs::PartRunner& runner,
                    jobs::SampleKeeper* keep) {
        const jobs::PartRunner cancelling = [&](size_t parts, const std::function<void(size_t)>& run_part) {
            runner(parts, [&](size_t part) {
                run_part(part);
                ++parts_run;
                state->cancel_job(job_id);
            });
        };
        return jobs::analyse_file(tools, p, cancelling, 8000 * 5, keep);  // 12 parts
    };
    EXPECT_EQ(run(o)["cancelled"], true);
    EXPECT_EQ(parts_run.load(), 1u);
    EXPECT_EQ(pending_count(), "1");
    EXPECT_FALSE(files_of(id));
}

// The end of a prepare: a cancel that comes once the last clip's analysis is stored is obeyed
// (the job ends cancelled; what was analysed stays, as after any cancel), one that comes after
// the job's last step can stop nothing and is answered as too late, and the job ends done.
TEST_F(prepare_job_threaded, a_cancel_at_the_end_is_obeyed_or_answered_as_too_late) {
    struct Case {
        std::string at;  // the report the cancel comes at (the last clip's, or the end's)
        bool accepted;
        std::string status;
    };
    for (const Case& c : {Case{"prog.analyzeFile", true, "cancelled"}, Case{"prog.prepared", false, "done"}}) {
        SCOPED_TRACE(c.at);
        for (int i = 0; i < 2; ++i) add_clip(fmt::format("/nowhere/{}{}.wav", c.at, i), 2.0);
        auto ctx = jobs::create_job(state, nullptr, project, "prepare", "{}");
        ASSERT_TRUE(ctx);
        job_id = ctx->job_id;
        std::optional<bool> answered;
        ctx->events = std::make_shared<testing::WatchProgress>(events, [&](const nlohmann::ordered_json& p) {
            if (p["message"] == c.at && (p["vars"].is_null() || p["vars"]["done"] == p["vars"]["total"]))
                answered = state->cancel_job(job_id);
        });
        const PrepareOptions o = stub_options();
        jobs::run_job(*ctx, [&](jobs::JobContext& job) { return jobs::run_prepare(job, o); });
        EXPECT_EQ(answered, std::optional<bool>(c.accepted));
        EXPECT_EQ(events->wait_done(job_id, 1s)["cancelled"], c.status == "cancelled");
        EXPECT_EQ(scalar("SELECT status FROM job WHERE id=?1", job_id), c.status);
        EXPECT_EQ(pending_count(), "0");
    }
}

// The clip with the longest piece starts first: a long recorder read in parts waits behind a
// camera clip analysed in one piece, and the short clips come last in list order.
TEST_F(prepare_job_threaded, longest_pieces_are_analysed_first) {
    add_clip("/nowhere/short1.wav", 60.0);
    add_clip("/nowhere/rec.wav", 3600.0);
    add_clip("/nowhere/cam.mov", 300.0);
    add_clip("/nowhere/short2.wav", 60.0);
    std::mutex mutex;
    std::vector<std::string> order;  // guarded by mutex
    PrepareOptions o = stub_options();
    o.max_workers = 1;
    o.longest_piece = [](const fs::path& p, uint64_t expected) -> uint64_t {
        return p.filename() == "rec.wav" ? 120 * 8000 : expected;
    };
    o.analyse = [&](const media::Tools&, const fs::path& p, const jobs::PartRunner&,
                    jobs::SampleKeeper*) -> media::Result<ClipAnalysis> {
        std::lock_guard lock(mutex);
        order.push_back(p.filename().string());
        return shaped(2.0);
    };
    ASSERT_EQ(run(o)["ok"], true);
    EXPECT_EQ(order, (std::vector<std::string>{"cam.mov", "rec.wav", "short1.wav", "short2.wav"}));
}

TEST_F(prepare_job_threaded, a_throwing_analyser_fails_the_job_after_the_others) {
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(add_clip(fmt::format("/nowhere/{}.wav", i), 2.0));
    PrepareOptions o = stub_options();
    o.analyse = [](const media::Tools&, const fs::path& p, const jobs::PartRunner&,
                   jobs::SampleKeeper*) -> media::Result<ClipAnalysis> {
        if (p.filename() == "2.wav") throw std::logic_error("analyser broke");
        return shaped(2.0);
    };
    const auto done = run(o);
    EXPECT_EQ(done["ok"], false);
    EXPECT_EQ(done["error"], "err.internal");
    EXPECT_EQ(pending_count(), "1");  // only the clip that threw
}

// Two clips on a rotating disk run while a third waits for a slot; a cancel then ends the job
// without taking it: no end report, no warning, no prune, status 'cancelled'.
TEST_F(prepare_job_threaded, cancel_while_workers_wait) {
    fs::create_directories(cache_dir());
    const fs::path stale = cache_dir() / "k.qca.tmp1-1";
    std::ofstream(stale).put('x');
    fs::last_write_time(stale, fs::file_time_type::clock::now() - 2h);
    for (const char* p : {"/mnt/hdd/a.wav", "/mnt/hdd/b.wav", "/mnt/hdd/c.wav", "/mnt/ssd/d.wav"}) add_clip(p, 2.0);

    std::mutex mutex;
    std::condition_variable cv;
    int started = 0;       // guarded by mutex
    bool release = false;  // guarded by mutex
    PrepareOptions o = stub_options();
    o.disk_kind = [](std::string_view key) { return key == "/mnt/hdd" ? DiskKind::Hdd : DiskKind::Ssd; };
    // Every clip blocks until released: two disk clips and the SSD clip start, the third disk
    // clip waits for a slot.
    o.analyse = [&](const media::Tools&, const fs::path&, const jobs::PartRunner&,
                    jobs::SampleKeeper*) -> media::Result<ClipAnalysis> {
        std::unique_lock lock(mutex);
        ++started;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return std::unexpected(media::MediaError::needs_ffmpeg());  // would warn at the end
    };
    auto ctx = jobs::create_job(state, events, project, "prepare", "{}");
    ASSERT_TRUE(ctx);
    job_id = ctx->job_id;
    jobs::start_job(threads, std::move(*ctx), [&](jobs::JobContext& c) { return jobs::run_prepare(c, o); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, testing::job_wait, [&] { return started == 3; }));
    }
    EXPECT_TRUE(state->cancel_job(job_id));
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    const auto done = events->wait_done(job_id);
    EXPECT_EQ(done["cancelled"], true);
    EXPECT_EQ(scalar("SELECT status FROM job WHERE id=?1", job_id), "cancelled");
    const auto p = progress();
    ASSERT_EQ(p.size(), 4u);  // the start and the three clips taken
    for (const auto& m : p) EXPECT_EQ(m.find("prog.prepared"), std::string::npos) << m;
    EXPECT_TRUE(warnings().empty());
    EXPECT_TRUE(fs::exists(stale));
}

// The temporary folder's disk fills during the analysis (the seam makes every write from the
// fourth on fail as a full disk does: the first clip's three files fit): the clips not saved stay
// pending, and the job ends with a warning and a last line naming the folder and the reason,
// never "Media prepared".
TEST_F(prepare_job_threaded, a_full_temporary_disk_is_named_not_called_prepared) {
    for (const char* p : {"/nowhere/a.wav", "/nowhere/b.wav", "/nowhere/c.wav", "/nowhere/d.wav", "/nowhere/e.wav",
                          "/nowhere/f.wav", "/nowhere/g.wav"})
        add_clip(p, 2.0);
    PrepareOptions o = stub_options();
    o.max_workers = 1;
    fs::create_directories(temp());
    nlohmann::ordered_json done;
    {
        const sysio::FailFrom full(sysio::Call::Write, 4, ENOSPC);
        done = run(o);
    }
    EXPECT_EQ(done["ok"], true);
    EXPECT_EQ(pending_count(), "6");
    const std::string reason = "No space left on device: " + temp().parent_path().string();
    const auto w = warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0]["code"], "analysis_not_written");
    EXPECT_EQ(w[0]["vars"].dump(), nlohmann::ordered_json({{"n", 6}, {"reason", reason}}).dump());
    const auto p = progress();
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.back(),
              "prog.analysisNotWritten " + nlohmann::ordered_json({{"n", 6}, {"reason", reason}, {"total", 7}}).dump());
}

// Run in a process of its own by the test below: writes a kept sound partly and ends without a
// word, as a killed analysis does. Does nothing when not asked.
TEST(kept_samples, DISABLED_a_process_that_dies_while_it_writes) {
    const char* at = std::getenv("QUILLET_TEST_PARTIAL_AT");
    if (at == nullptr) return;
    jobs::KeptSamplesWriter keep(at, "k-1");
    const std::vector<float> block(8000, 0.25f);
    keep.append(block);
    std::_Exit(0);
}

// A killed analysis leaves the partial file it was writing (another process ends while it writes
// a clip's kept sound): the next analysis removes it, and leaves this process's own partial files
// and other names alone.
TEST_F(prepare_job_threaded, partial_files_of_a_killed_analysis_are_removed_by_the_next) {
    const std::string id = add_clip("/nowhere/a.wav", 2.0);
    fs::create_directories(temp());
    const std::string at = (temp() / (id + ".pcm8k")).string();
    testing::shell("QUILLET_TEST_PARTIAL_AT=" + testing::quoted(at) + " " +
                   testing::quoted(fs::read_symlink("/proc/self/exe")) +
                   " --gtest_filter=kept_samples.DISABLED_a_process_that_dies_while_it_writes"
                   " --gtest_also_run_disabled_tests > /dev/null");
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(temp()))
        if (e.path().filename().string().find(".pcm8k.tmp") != std::string::npos) left.push_back(e.path());
    ASSERT_EQ(left.size(), 1u);
    const fs::path own = temp() / (id + ".feat.tmp" + std::to_string(::getpid()) + "-999");
    const fs::path other = temp() / "notes.tmp1-1";
    std::ofstream(own) << "x";
    std::ofstream(other) << "x";
    EXPECT_EQ(run()["ok"], true);
    EXPECT_FALSE(fs::exists(left[0]));
    EXPECT_TRUE(fs::exists(own));
    EXPECT_TRUE(fs::exists(other));
}

// A kept sound serves only the content it was decoded from, and reaches the disk before it takes
// its name: a new one that cannot be written (a full disk, a failed flush, a failed rename) leaves
// no kept file at all, not the older one of other content.
TEST(kept_samples, a_failed_write_leaves_no_older_file) {
    const testing::TempDir dir;
    const fs::path path = dir.path() / "c.pcm8k";
    const std::vector<float> second(8000, 0.5f);
    const size_t frames = synccore::features::frame_count(second.size());
    auto write = [&](const std::string& key) {
        jobs::KeptSamplesWriter w(path, key);
        w.append(second);
        return w.commit();
    };
    const std::pair<sysio::Call, int> failures[] = {
        {sysio::Call::Write, ENOSPC}, {sysio::Call::Sync, EIO}, {sysio::Call::Rename, EXDEV}};
    for (const auto& [call, err] : failures) {
        SCOPED_TRACE(std::strerror(err));
        ASSERT_TRUE(write("old-1"));
        ASSERT_TRUE(jobs::kept_samples(path, "old-1", frames));
        EXPECT_FALSE(jobs::kept_samples(path, "new-1", frames));
        {
            const sysio::FailFrom failing(call, 1, err);
            EXPECT_FALSE(write("new-1"));
        }
        EXPECT_FALSE(fs::exists(path));
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

// What is not a regular file at a kept sound's name is no kept sound and goes, never waited on:
// the drift step then decodes again and writes one in its place.
TEST(kept_samples, odd_files_are_no_kept_sound_and_are_removed) {
    const testing::TempDir dir;
    const fs::path path = dir.path() / "c.pcm8k";
    for (const auto kind : testing::odd_files) {
        SCOPED_TRACE(testing::odd_file_name(kind));
        testing::HangGuard guard("kept sound with " + testing::odd_file_name(kind) + " at its name");
        testing::make_odd_file(kind, path);
        guard.step("kept_samples");
        EXPECT_FALSE(jobs::kept_samples(path, "k-1", 61));
        guard.step("drop_kept_samples_unless");
        jobs::drop_kept_samples_unless(path, "k-1");
        EXPECT_FALSE(testing::something_at(path));
    }
}

class prepare_media_threaded : public prepare_job_threaded {
  protected:
    // The fixture files under the names the clips use.
    std::vector<std::pair<fs::path, double>> media() const {
        return {
            {fixtures / "a.wav", 3.0}, {fixtures / "b.wav", 4.0}, {fixtures / "c.wav", 2.5}, {fixtures / "d.mov", 2.0}};
    }
    static PrepareOptions real_options() {
        PrepareOptions o;
        o.cores = 4;
        return o;
    }
};

TEST_F(prepare_media_threaded, files_rows_and_cache_hits_on_a_second_project) {
    std::vector<std::pair<std::string, double>> first;
    for (const auto& [path, duration] : media()) first.emplace_back(add_clip(path, duration), duration);
    EXPECT_EQ(run(real_options())["ok"], true);
    for (const auto& [id, duration] : first) {
        const auto samples = static_cast<size_t>(duration * 8000);
        const uint64_t frames = synccore::features::frame_count(samples);
        EXPECT_EQ(fs::file_size(temp() / (id + ".feat")), 4 * frames) << duration;
        EXPECT_EQ(fs::file_size(temp() / (id + ".rms")), 4 * frames) << duration;
        EXPECT_EQ(fs::file_size(temp() / (id + ".peaks")), 8 * ((samples + 159) / 160)) << duration;
        EXPECT_EQ(scalar("SELECT size_bytes FROM temp_file WHERE clip_id=?1 AND kind='features'", id),
                  std::to_string(4 * frames));
    }
    EXPECT_EQ(cache::stats(cache_dir()).first, 4u);
    EXPECT_EQ(progress().back(), "prog.prepared null");

    // The same files in another project come from the cache, byte for byte.
    const std::string first_temp = temp();
    project = add_project("1c9f6c1e-3d2a-4c5b-8e7f-1a2b3c4d5e70");
    std::vector<std::string> second;
    exec(
        "INSERT INTO track(id,project_id,name,kind,sort_order) VALUES "
        "('5c0ffee0-0000-4000-8000-000000000002',?1,'T2','audio',0)",
        project);
    for (const auto& [path, duration] : media()) {
        const std::string id = new_id();
        exec(
            "INSERT INTO clip(id,track_id,file_path,display_name,kind,duration_s,sort_order,has_audio) "
            "VALUES (?1,'5c0ffee0-0000-4000-8000-000000000002',?2,?3,'audio',?4,0,1)",
            id, path.string(), path.filename().string(), duration);
        second.push_back(id);
    }
    PrepareOptions o = real_options();
    o.analyse = [](const media::Tools&, const fs::path&, const jobs::PartRunner&,
                   jobs::SampleKeeper*) -> media::Result<ClipAnalysis> {
        ADD_FAILURE() << "decoded although cached";
        return std::unexpected(media::MediaError::no_streams());
    };
    EXPECT_EQ(run(o)["ok"], true);
    const auto p = progress();
    ASSERT_EQ(p.size(), 6u);
    for (size_t i = 1; i < 5; ++i) EXPECT_EQ(p[i].rfind("prog.analyzeCached ", 0), 0u) << p[i];
    EXPECT_EQ(p.back(), R"(prog.preparedCache {"cached":4,"total":4})");
    for (size_t i = 0; i < second.size(); ++i)
        for (const char* ext : {".feat", ".rms", ".peaks"}) {
            std::ifstream x(fs::path(first_temp) / (first[i].first + ext), std::ios::binary);
            std::ifstream y(temp() / (second[i] + ext), std::ios::binary);
            EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(x), {}, std::istreambuf_iterator<char>(y), {}))
                << ext;
        }
}

TEST_F(prepare_media_threaded, sound_only_ffmpeg_reads_without_ffmpeg) {
    const std::string id = add_clip(fixtures / "ac3.mov", 1.0);
    EXPECT_EQ(run(real_options())["ok"], true);
    const auto w = warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].dump(), R"({"code":"needs_ffmpeg_audio","message":"needs FFmpeg: 1","vars":{"n":1}})");
    EXPECT_FALSE(files_of(id));
    EXPECT_EQ(pending_count(), "1");
    EXPECT_EQ(scalar("SELECT count(*) FROM temp_file"), "0");
}

// With the system's ffmpeg a missing file makes ffmpeg fail: the clip must stay pending, not
// lose its sound for good.
TEST_F(prepare_media_threaded, missing_file_with_ffmpeg_stays_pending) {
    open(ToolSearch::from_environment());
    if (!state->tools().ffmpeg) GTEST_SKIP() << "no ffmpeg on this system";
    const std::string id = add_clip(dir.path() / "card" / "gone.mov", 2.0);
    EXPECT_EQ(run(real_options())["ok"], true);
    EXPECT_EQ(scalar("SELECT has_audio FROM clip WHERE id=?1", id), "1");
    EXPECT_EQ(pending_count(), "1");
}

}  // namespace
}  // namespace quillet
