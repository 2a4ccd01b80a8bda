// The export job end to end on generated media (tests/fixtures/export.sh): every timeline
// format checked by xmllint and the writers' structural check, synced WAV files read back,
// videos with the recorder's sound probed back, unique output names, cancellation, clock drift,
// and the export rows the job leaves.
#include "quillet/jobs/export.hpp"
#include "quillet/jobs/prepare.hpp"

#include "fcp7_structure.hpp"
#include "odd_files.hpp"
#include "state_test_util.hpp"
#include "xml_support.hpp"

#include <media/edit.hpp>
#include <media/extract.hpp>
#include <media/probe.hpp>
#include <media/wav.hpp>
#include <nle_xml/timeline.hpp>
#include <sysio/sysio.hpp>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

namespace quillet::jobs {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every name under a folder with the bytes of its files ("" for a folder).
std::map<std::string, std::string> names_and_bytes(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        out[fs::relative(e.path(), folder).string()] = e.is_regular_file() ? testing::read_text(e.path()) : "";
    return out;
}

fs::path fixture(std::string_view name) {
    return fs::path(QUILLET_FIXTURE_DIR) / "export" / name;
}

// Runs a command line of a test tool (soxi) on fixed, quoted paths; its standard output.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[512];
    std::size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}
std::string soxi(const std::string& flag, const fs::path& p) {
    return run("soxi " + flag + " '" + p.string() + "'");
}

// The lag (seconds, within max_lag_s) at which b best matches a over [from_s, from_s + len_s):
// b[t + lag] ~ a[t]. Plain cross-correlation; both at rate_hz.
double best_lag_s(const std::vector<float>& a, const std::vector<float>& b, double from_s, double len_s,
                  double max_lag_s, uint32_t rate_hz) {
    const auto from = static_cast<std::ptrdiff_t>(from_s * rate_hz);
    const auto len = static_cast<std::ptrdiff_t>(len_s * rate_hz);
    const auto max_lag = static_cast<std::ptrdiff_t>(max_lag_s * rate_hz);
    double best = -1e300;
    std::ptrdiff_t best_lag = 0;
    for (std::ptrdiff_t lag = -max_lag; lag <= max_lag; ++lag) {
        double sum = 0;
        for (std::ptrdiff_t i = from; i < from + len; ++i) {
            const std::ptrdiff_t j = i + lag;
            if (i < 0 || j < 0 || i >= static_cast<std::ptrdiff_t>(a.size()) ||
                j >= static_cast<std::ptrdiff_t>(b.size()))
                continue;
            sum += static_cast<double>(a[i]) * b[j];
        }
        if (sum > best) {
            best = sum;
            best_lag = lag;
        }
    }
    return static_cast<double>(best_lag) / rate_hz;
}

// An event sink that sets a cancel flag when the item numbered `at` starts (or, with another
// message, at its first report), then records.
class CancelAtItem final : public EventSink {
  public:
    CancelAtItem(std::shared_ptr<RecordingSink> inner, int64_t at, std::string message = "prog.writeFile")
        : inner_(std::move(inner)), at_(at), message_(std::move(message)) {}
    void emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept override {
        if (name == "job:progress" && payload["message"] == message_ && flag &&
            (message_ != "prog.writeFile" || payload["vars"]["i"] == at_))
            flag->store(true);
        inner_->emit(name, payload);
    }
    CancelFlag flag;

  private:
    std::shared_ptr<RecordingSink> inner_;
    int64_t at_;
    std::string message_;
};

class export_job_threaded : public testing::StateFixture {
  protected:
    void SetUp() override {
        StateFixture::SetUp();
        // The system's ffmpeg, and a hand-off folder inside the test's folder.
        threads.join_all();
        state.reset();
        StateOptions options;
        options.tool_search = ToolSearch::from_environment();
        options.documents_dir = dir.path() / "docs";
        options.cache_dir = dir.path() / "cache";
        options.outbox_dir = dir.path() / "outbox";
        auto s = AppState::create(data(), std::move(options));
        ASSERT_TRUE(s) << s.error();
        state = std::move(*s);
        ASSERT_TRUE(state->tools().ffmpeg) << "ffmpeg is needed";
        project = add_project();
        exec("UPDATE project SET name=?2 WHERE id=?1", project, std::string("Shoot: day 1"));
    }

    void add_track(const std::string& id, const std::string& name, const std::string& kind, int64_t order) {
        exec("INSERT INTO track(id,project_id,name,kind,sort_order) VALUES (?1,?2,?3,?4,?5)", id, project, name, kind,
             order);
    }
    // A clip of the file, synced at offset_s; videos at 25 fps and 64x48.
    void add_clip(const std::string& id, const std::string& track, const fs::path& path, const std::string& kind,
                  double duration_s, double offset_s, int64_t order = 0) {
        exec(
            "INSERT INTO clip(id,track_id,file_path,display_name,kind,duration_s,sort_order,sync_status,"
            "sync_offset_s,sample_rate,channels,fps_num,fps_den,width,height) VALUES "
            "(?1,?2,?3,?4,?5,?6,?7,'synced',?8,48000,1,?9,?10,?11,?12)",
            id, track, path.string(), path.filename().string(), kind, duration_s, order, offset_s,
            kind == "video" ? std::optional<int64_t>(25) : std::nullopt,
            kind == "video" ? std::optional<int64_t>(1) : std::nullopt, kind == "video" ? 64 : 0,
            kind == "video" ? 48 : 0);
    }
    // A copy of a fixture under a name of the test's choosing.
    fs::path copy(std::string_view name, const fs::path& to) {
        fs::create_directories(to.parent_path());
        fs::copy_file(fixture(name), to);
        return to;
    }

    // Runs the export job to its end; the "job:done" payload.
    nlohmann::ordered_json export_as(const std::string& format, ExportOptions options = {},
                                     std::shared_ptr<EventSink> sink = nullptr) {
        if (!options.output_dir) options.output_dir = out().string();
        auto ctx = create_job(state, sink ? sink : events, project, kind_export, "{}");
        EXPECT_TRUE(ctx) << ctx.error();
        if (!ctx) return nullptr;
        job_id = ctx->job_id;
        if (auto* c = dynamic_cast<CancelAtItem*>(sink.get())) c->flag = ctx->cancel;
        run_export_job(threads, std::move(*ctx), format, options);
        return events->wait_done(job_id, testing::job_wait);
    }
    fs::path out() const { return dir.path() / "out"; }
    std::vector<std::string> output_paths() {
        return json::parse(scalar("SELECT output_paths FROM export WHERE job_id=?1", job_id));
    }
    std::vector<json> progress_vars(std::string_view message) {
        std::vector<json> vars;
        for (const auto& e : events->events())
            if (e.name == "job:progress" && e.payload["job_id"] == job_id && e.payload["message"] == message)
                vars.push_back(json::parse(e.payload["vars"].dump()));
        return vars;
    }

    // A recorder of 12 s at 0 and two cameras cut from it: cam_a from 4 s on, and cam_late whose
    // recorder starts 1.5 s after its first frame.
    void add_shoot() {
        add_track("tc", "Cam", "video", 0);
        add_track("tr", "Zoom", "audio", 1);
        add_clip("rec", "tr", fixture("rec.wav"), "audio", 12.0, 0.0);
        add_clip("cam_a", "tc", fixture("cam_a.mov"), "video", 3.0, 4.0, 0);
        add_clip("cam_late", "tc", fixture("cam_late.mov"), "video", 3.0, -1.5, 1);
    }

    // The export's only file against drift_cam.mov's own sound: 300 s long, within 2 ms at the
    // start and at the end (uncorrected, the end would be 90 ms off).
    void expect_in_sync_with_drift_cam(const std::string& label) {
        constexpr uint32_t rate = 8000;
        const auto tools = state->tools();
        if (!drift_cam_sound) {
            auto own = media::extract_pcm(tools, fixture("drift_cam.mov"), rate);
            ASSERT_TRUE(own);
            drift_cam_sound = std::move(*own);
        }
        const auto paths = output_paths();
        ASSERT_EQ(paths.size(), 1u) << label;
        auto ours = media::extract_pcm(tools, paths[0], rate);
        ASSERT_TRUE(ours) << label;
        EXPECT_NEAR(static_cast<double>(ours->size()) / rate, 300.0, 0.01) << label;
        EXPECT_LE(std::fabs(best_lag_s(*drift_cam_sound, *ours, 0.5, 1.0, 0.12, rate)), 0.002) << label << " start";
        EXPECT_LE(std::fabs(best_lag_s(*drift_cam_sound, *ours, 298.0, 1.0, 0.12, rate)), 0.002) << label << " end";
    }

    std::string project;
    std::string job_id;
    std::optional<std::vector<float>> drift_cam_sound;
};

TEST_F(export_job_threaded, every_timeline_format_is_written_valid_and_recorded) {
    add_shoot();
    ExportOptions o;
    o.replaced_audio = true;
    o.multicam = true;
    o.color_unsynced = true;
    for (const auto& [format, files] : {std::pair{"premiere", 1}, {"resolve", 1}, {"fcpx", 2}}) {
        const auto done = export_as(format, o);
        ASSERT_EQ(done["ok"], true) << format << ": " << done.dump();
        EXPECT_EQ(scalar("SELECT status FROM export WHERE job_id=?1", job_id), "done");
        EXPECT_EQ(progress_vars("prog.exportDone").back()["n"], files) << format;
    }
    const std::string base = "Shoot_ day 1";
    for (const auto& name : {base + ".xml", base + " (Resolve).xml"}) {
        const std::string doc = testing::read_text(out() / name);
        const auto lint = nle_xml::testing::xmllint(doc, "--noout", "export_fcp7");
        EXPECT_EQ(lint.status, 0) << name << ": " << lint.output;
        EXPECT_EQ(nle_xml::testing::structural_problems(doc), std::vector<std::string>{}) << name;
        EXPECT_NE(doc.find("rec.wav"), std::string::npos);
    }
    // The replaced-audio sequence is Premiere's alone.
    EXPECT_NE(testing::read_text(out() / (base + ".xml")).find("Shoot: day 1 replaced"), std::string::npos);
    EXPECT_EQ(testing::read_text(out() / (base + " (Resolve).xml")).find("Shoot: day 1 replaced"), std::string::npos);
    for (const auto& name : {base + ".fcpxml", base + "_multicam.fcpxml"}) {
        const auto lint = nle_xml::testing::validate_fcpxml(testing::read_text(out() / name), "export_fcpxml");
        EXPECT_EQ(lint.status, 0) << name << ": " << lint.output;
    }
    EXPECT_EQ(output_paths(), (std::vector<std::string>{(out() / (base + ".fcpxml")).string(),
                                                        (out() / (base + "_multicam.fcpxml")).string()}));
    // The Premiere export also reached the hand-off folder, byte for byte.
    std::vector<fs::path> handed;
    for (const auto& e : fs::directory_iterator(dir.path() / "outbox")) handed.push_back(e.path());
    ASSERT_EQ(handed.size(), 2u);
    std::sort(handed.begin(), handed.end());
    EXPECT_EQ(handed[1].extension(), ".xml");
    EXPECT_EQ(testing::read_text(handed[1]), testing::read_text(out() / (base + ".xml")));
}

TEST_F(export_job_threaded, a_hand_off_folder_that_cannot_be_made_does_not_fail_the_export) {
    add_shoot();
    testing::write_file(dir.path() / "outbox", 1);  // a file where the folder should be
    const auto done = export_as("premiere");
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(output_paths(), (std::vector<std::string>{(out() / "Shoot_ day 1.xml").string()}));
}

TEST_F(export_job_threaded, audio_files_are_24_bit_and_line_up_with_the_cameras_own_sound) {
    add_shoot();
    const auto done = export_as("audio_files");
    ASSERT_EQ(done["ok"], true) << done.dump();
    const fs::path late = out() / "cam_late_synced.wav";
    const fs::path a = out() / "cam_a_synced.wav";
    EXPECT_EQ(output_paths(), (std::vector<std::string>{late.string(), a.string()}));
    for (const auto& p : {late, a}) {
        EXPECT_EQ(soxi("-b", p), "24") << p;
        EXPECT_EQ(soxi("-r", p), "48000") << p;
        EXPECT_NEAR(std::stod(soxi("-s", p)), 144000, 1) << p;
    }
    // The late recorder: 1.5 s of digital silence, then sound.
    auto samples = media::wav::read_mono(late, 48000);
    ASSERT_TRUE(samples && *samples);
    const auto& s = **samples;
    ASSERT_GT(s.size(), 72100u);
    EXPECT_EQ(std::count(s.begin(), s.begin() + 72000, 0.0f), 72000);
    EXPECT_GT(*std::max_element(s.begin() + 72000, s.begin() + 72100), 0.0f);

    const auto tools = state->tools();
    constexpr uint32_t rate = 16000;
    for (const auto& [camera, wav, from_s] : {std::tuple{"cam_late.mov", late, 1.7}, std::tuple{"cam_a.mov", a, 0.5}}) {
        auto own = media::extract_pcm(tools, fixture(camera), rate);
        auto ours = media::extract_pcm(tools, wav, rate);
        ASSERT_TRUE(own && ours);
        EXPECT_LE(std::fabs(best_lag_s(*own, *ours, from_s, 1.0, 0.05, rate)), 0.001) << camera;
    }
    EXPECT_EQ(progress_vars("prog.writeFile"), (std::vector<json>{{{"i", 1}, {"name", "cam_late.mov"}, {"total", 2}},
                                                                  {{"i", 2}, {"name", "cam_a.mov"}, {"total", 2}}}));
}

TEST_F(export_job_threaded, video_files_from_mov_mp4_and_mts_carry_picture_and_pcm_sound) {
    add_track("tc", "Cam", "video", 0);
    add_track("tr", "Zoom", "audio", 1);
    add_clip("rec", "tr", fixture("rec.wav"), "audio", 12.0, 0.0);
    add_clip("mov", "tc", fixture("cam_a.mov"), "video", 3.0, 4.0, 0);
    add_clip("mp4", "tc", fixture("cam_a.mp4"), "video", 3.0, 4.0, 1);
    add_clip("mts", "tc", fixture("cam_a.mts"), "video", 3.0, 4.0, 2);
    const auto done = export_as("video_files");
    ASSERT_EQ(done["ok"], true) << done.dump();
    // Three cameras of one stem; MP4 and MTS cannot carry PCM and become MOV as well.
    const std::vector<std::string> expected{(out() / "cam_a_synced.mov").string(),
                                            (out() / "cam_a_synced (2).mov").string(),
                                            (out() / "cam_a_synced (3).mov").string()};
    EXPECT_EQ(output_paths(), expected);
    const auto tools = state->tools();
    for (const auto& p : expected) {
        auto probe = media::probe(tools, p);
        ASSERT_TRUE(probe) << p << ": " << probe.error().text();
        EXPECT_TRUE(probe->has_video) << p;
        EXPECT_TRUE(probe->has_audio) << p;
        EXPECT_NE(probe->audio_codec.find("pcm"), std::string::npos) << p << ": " << probe->audio_codec;
    }
    // The MOV's new sound lines up with its own.
    auto own = media::extract_pcm(tools, fixture("cam_a.mov"), 16000);
    auto ours = media::extract_pcm(tools, expected[0], 16000);
    ASSERT_TRUE(own && ours);
    EXPECT_LE(std::fabs(best_lag_s(*own, *ours, 0.5, 1.0, 0.05, 16000)), 0.001);
}

TEST_F(export_job_threaded, same_named_cameras_and_inputs_are_never_overwritten) {
    add_track("ta", "A", "video", 0);
    add_track("tb", "B", "video", 1);
    add_track("tr", "Zoom", "audio", 2);
    // The recorder sits in the output folder under the name the first camera's WAV would take.
    const fs::path rec = copy("rec.wav", out() / "C0001_synced.wav");
    const std::string rec_bytes = testing::read_text(rec);
    add_clip("rec", "tr", rec, "audio", 12.0, 0.0);
    add_clip("a", "ta", copy("cam_a.mp4", dir.path() / "A" / "C0001.MP4"), "video", 3.0, 4.0);
    add_clip("b", "tb", copy("cam_b.mp4", dir.path() / "B" / "C0001.MP4"), "video", 2.0, 8.0);

    auto done = export_as("video_files");
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(output_paths(), (std::vector<std::string>{(out() / "C0001_synced.mov").string(),
                                                        (out() / "C0001_synced (2).mov").string()}));
    done = export_as("audio_files");
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(output_paths(), (std::vector<std::string>{(out() / "C0001_synced (2).wav").string(),
                                                        (out() / "C0001_synced (3).wav").string()}));
    EXPECT_EQ(testing::read_text(rec), rec_bytes);
}

// A cancelled export ships nothing: a media export stopped as its third item starts removes the
// two it finished, and a timeline export stopped before it copies the corrected recorder beside
// its documents writes neither (the copy looks at the cancel). An earlier export's files stay.
TEST_F(export_job_threaded, a_cancelled_export_ships_nothing) {
    add_track("tc", "Cam", "video", 0);
    add_track("tr", "Zoom", "audio", 1);
    const fs::path corrected = dir.path() / "rec.drift.wav";
    fs::copy_file(fixture("rec.wav"), corrected);
    add_clip("rec", "tr", fixture("rec.wav"), "audio", 12.0, 0.0);
    exec("UPDATE clip SET drift_ppm=40, drift_corrected=1, drift_audio_path=?1 WHERE id='rec'", corrected.string());
    for (int i = 0; i < 5; ++i) {
        const std::string id = fmt::format("c{}", i);
        add_clip(id, "tc", copy("cam_a.mov", dir.path() / "cams" / (id + ".mov")), "video", 2.0, 2.0 * i, i);
    }
    fs::create_directories(out());
    testing::write_file(out() / "earlier.xml", 3);
    auto files = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(out())) names.push_back(e.path().filename().string());
        return names;
    };
    // The flag goes up as the third item starts: its ffmpeg is refused (or ended), and what it
    // began is removed.
    const std::pair<std::string, std::shared_ptr<CancelAtItem>> cases[] = {
        {"video_files", std::make_shared<CancelAtItem>(events, 3)},
        {"fcpx", std::make_shared<CancelAtItem>(events, 0, "prog.buildTimeline")},
        {"premiere", std::make_shared<CancelAtItem>(events, 0, "prog.buildTimeline")},
    };
    for (const auto& [format, sink] : cases) {
        const auto done = export_as(format, {}, sink);
        EXPECT_EQ(done["cancelled"], true) << format << ": " << done.dump();
        EXPECT_EQ(done["ok"], false) << format;
        EXPECT_EQ(files(), std::vector<std::string>{"earlier.xml"}) << format;
        EXPECT_EQ(scalar("SELECT status FROM job WHERE id=?1", job_id), "cancelled") << format;
        EXPECT_EQ(scalar("SELECT status || ' ' || error FROM export WHERE job_id=?1", job_id), "failed err.cancelled")
            << format;
        EXPECT_TRUE(progress_vars("prog.exportDone").empty()) << format;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "outbox")) << "the hand-off folder got the cancelled timeline";
}

// A cancel that comes once the export's files are in place and recorded can stop nothing: it is
// answered as too late, and the export ends done with its files, its row and (Premiere) its
// hand-off copy. One that comes before that ships nothing (a_cancelled_export_ships_nothing).
TEST_F(export_job_threaded, a_cancel_after_the_last_step_is_answered_as_too_late) {
    add_shoot();
    ExportOptions o;
    o.multicam = true;
    for (const std::string format : {"fcpx", "premiere", "audio_files"}) {
        SCOPED_TRACE(format);
        std::optional<bool> answered;
        const auto sink = std::make_shared<testing::WatchProgress>(events, [&](const nlohmann::ordered_json& p) {
            if (p["message"] == "prog.exportDone") answered = state->cancel_job(job_id);
        });
        const auto done = export_as(format, o, sink);
        EXPECT_EQ(answered, std::optional<bool>(false));
        EXPECT_EQ(done["ok"], true) << done.dump();
        EXPECT_EQ(done["cancelled"], false);
        EXPECT_EQ(scalar("SELECT status FROM job WHERE id=?1", job_id), "done");
        EXPECT_EQ(scalar("SELECT status FROM export WHERE job_id=?1", job_id), "done");
        for (const auto& p : output_paths()) EXPECT_TRUE(fs::is_regular_file(p)) << p;
    }
    EXPECT_FALSE(fs::is_empty(dir.path() / "outbox"));
}

// Someone who may write the folder above the export folder renames it away once the first item is
// in place and puts a link at its path to a folder of the user's that holds files of the items'
// names (an earlier export, say). Whether the user then cancels, the next item fails (a
// cross-device failure) or nothing more happens, no file of the user's folder is written or
// deleted, and the folder the export wrote into keeps none of its items: a failed or cancelled
// export ships nothing, and one whose folder moved fails rather than record items where they are
// not.
TEST_F(export_job_threaded, an_export_folder_switched_to_a_link_midway_leaves_where_it_leads_alone) {
    add_track("tc", "Cam", "video", 0);
    add_track("tr", "Zoom", "audio", 1);
    add_clip("rec", "tr", fixture("rec.wav"), "audio", 12.0, 0.0);
    for (int i = 0; i < 3; ++i) {
        const std::string id = fmt::format("c{}", i);
        add_clip(id, "tc", copy("cam_a.mov", dir.path() / "cams" / (id + ".mov")), "video", 2.0, 2.0 * i, i);
    }
    const fs::path share = dir.path() / "share", mine = dir.path() / "mine";
    ExportOptions o;
    o.output_dir = (share / "out").string();
    enum class Then { Cancel, CrossDevice, Nothing };
    for (const Then then : {Then::Cancel, Then::CrossDevice, Then::Nothing}) {
        SCOPED_TRACE(static_cast<int>(then));
        fs::remove_all(share);
        fs::remove_all(mine);
        fs::create_directories(share / "out");
        fs::create_directories(mine);
        std::map<std::string, std::string> users;
        for (int i = 0; i < 3; ++i) users[fmt::format("c{}_synced.wav", i)] = fmt::format("the user's take {}\n", i);
        for (const auto& [name, text] : users) std::ofstream(mine / name) << text;
        std::optional<sysio::FailFrom> failing;
        const auto watch = [&](const nlohmann::ordered_json& p) {
            if (p["message"] != "prog.writeFile" || p["vars"]["i"] != 2) return;
            fs::rename(share / "out", share / "moved");
            fs::create_directory_symlink(mine, share / "out");
            if (then == Then::Cancel) state->cancel_job(job_id);
            if (then == Then::CrossDevice) failing.emplace(sysio::Call::Rename, 1, EXDEV);
        };
        const auto done = export_as("audio_files", o, std::make_shared<testing::WatchProgress>(events, watch));
        failing.reset();
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(mine)) names.insert(e.path().filename().string());
        EXPECT_EQ(names.size(), users.size()) << "a file was written or deleted in the user's folder";
        for (const auto& [name, text] : users) EXPECT_EQ(testing::read_text(mine / name), text) << name;
        EXPECT_TRUE(fs::is_empty(share / "moved")) << "the export's items stayed where it wrote them";
        EXPECT_EQ(done["ok"], false) << done.dump();
        EXPECT_EQ(scalar("SELECT status FROM export WHERE job_id=?1", job_id), "failed");
        if (then == Then::Cancel) {
            EXPECT_EQ(done["cancelled"], true);
        }
        if (then == Then::CrossDevice) {
            EXPECT_NE(done["error"].get<std::string>().find("Invalid cross-device link"), std::string::npos);
        }
        if (then == Then::Nothing) {
            EXPECT_EQ(done["error"],
                      "The export folder " + o.output_dir.value() + " was moved or replaced during the export");
        }
    }
}

// After the sync the recorder is replaced: by a link to another recording, by another file of
// the same length, or by a FIFO. An audio or video export then fails naming the file and saying
// that it changed since the sync, never waits on the FIFO, and ships nothing; before, it shipped
// the other file's sound as the synced one.
TEST_F(export_job_threaded, a_recorder_replaced_after_the_sync_is_never_exported_as_its_sound) {
    add_track("tc", "Cam", "video", 0);
    add_track("tr", "Zoom", "audio", 1);
    const fs::path rec = copy("rec.wav", dir.path() / "rec" / "rec.wav");
    add_clip("rec", "tr", rec, "audio", 12.0, 0.0);
    add_clip("cam_a", "tc", fixture("cam_a.mov"), "video", 3.0, 4.0);
    // The file as the sync saw it.
    const auto seen = file_stamp(rec);
    ASSERT_TRUE(seen);
    exec("UPDATE clip SET file_size=?1, file_mtime=?2 WHERE id='rec'", seen->size, seen->text());
    for (const std::string format : {"audio_files", "video_files"}) ASSERT_EQ(export_as(format)["ok"], true) << format;
    std::string other = testing::read_text(rec);
    for (std::size_t i = 1000; i < other.size(); i += 7) other[i] = static_cast<char>(other[i] ^ 0x55);
    const fs::path elsewhere = dir.path() / "other.wav";
    std::ofstream(elsewhere, std::ios::binary) << other;

    enum class Replaced { Link, SameLength, Fifo };
    for (const Replaced replaced : {Replaced::Link, Replaced::SameLength, Replaced::Fifo}) {
        fs::remove(rec);
        if (replaced == Replaced::Link) fs::create_symlink(elsewhere, rec);
        if (replaced == Replaced::SameLength) {
            std::ofstream(rec, std::ios::binary) << other;
            fs::last_write_time(rec, fs::last_write_time(rec) - std::chrono::hours(1));
        }
        if (replaced == Replaced::Fifo) {
            ASSERT_EQ(::mkfifo(rec.c_str(), 0600), 0);
        }
        for (const std::string format : {"audio_files", "video_files"}) {
            SCOPED_TRACE(format + " " + std::to_string(static_cast<int>(replaced)));
            const testing::HangGuard guard("an export of a replaced recorder");
            std::set<std::string> before;
            for (const auto& e : fs::directory_iterator(out())) before.insert(e.path().filename().string());
            const auto done = export_as(format);
            EXPECT_EQ(done["ok"], false) << done.dump();
            EXPECT_EQ(done["error"],
                      rec.string() + " changed since it was synced; sync the project again before exporting");
            std::set<std::string> after;
            for (const auto& e : fs::directory_iterator(out())) after.insert(e.path().filename().string());
            EXPECT_EQ(after, before);
        }
    }
}

// The next start after a killed export removes what that export made and nothing else. Someone
// who may write the export folder (a team folder without the sticky bit) moves the killed export's
// own folder away and renames a folder of the user's to its name: the user's folder keeps every
// file. The item the export had finished is removed; a file it never made stays.
TEST_F(export_job_threaded, the_next_start_removes_only_what_a_killed_export_made) {
    add_shoot();
    std::string made;  // what the row recorded as the second item began, as a kill then leaves it
    std::string own;   // the export's own folder
    const auto watch = [&](const nlohmann::ordered_json& p) {
        if (p["message"] != "prog.writeFile" || p["vars"]["i"] != 2) return;
        made = scalar("SELECT made FROM export WHERE job_id=?1", job_id);
        for (const auto& e : fs::directory_iterator(out()))
            if (e.path().filename().string().starts_with(".quillet-")) own = e.path().filename().string();
    };
    ASSERT_EQ(export_as("audio_files", {}, std::make_shared<testing::WatchProgress>(events, watch))["ok"], true);
    ASSERT_FALSE(own.empty());
    const auto items = output_paths();
    ASSERT_EQ(items.size(), 2u);
    // The row as the kill left it (an earlier version has no record of what it made).
    exec("UPDATE export SET status='running', output_paths='[]' WHERE job_id=?1", job_id);
    {
        std::lock_guard lock(state->db().mutex);
        (void)state->db().db.connection().execute("UPDATE export SET made=?2 WHERE job_id=?1", job_id, made);
    }
    const fs::path mine = dir.path() / "mine";
    fs::create_directories(mine / "inner");
    std::ofstream(mine / "part0.wav") << "the user's take";
    std::ofstream(mine / "0.trim.wav") << "the user's trim";
    std::ofstream(mine / "notes.txt") << "notes";
    std::ofstream(mine / "inner" / "deep.txt") << "deep";
    const auto users = names_and_bytes(mine);
    fs::rename(mine, out() / own);

    open(ToolSearch::from_environment());
    EXPECT_EQ(names_and_bytes(out() / own), users);
    EXPECT_FALSE(fs::exists(items[0])) << "the item the killed export finished stayed";
    EXPECT_TRUE(fs::exists(items[1])) << "a file the killed export had not made yet went";
    EXPECT_EQ(scalar("SELECT status || ' ' || error FROM export WHERE job_id=?1", job_id), "failed err.interrupted");
}

// A file of the corrected recorder's copy name that holds exactly its bytes but that no export of
// the project lists (someone else put it there) is never shipped as the corrected sound: the
// export copies it under the next name, and a later export shares that copy.
TEST_F(export_job_threaded, a_copy_no_export_lists_is_never_shipped_as_the_corrected_sound) {
    add_shoot();
    const fs::path corrected = dir.path() / "rec.drift.wav";
    fs::copy_file(fixture("rec.wav"), corrected);
    exec("UPDATE clip SET drift_ppm=40, drift_corrected=1, drift_audio_path=?1 WHERE id='rec'", corrected.string());
    fs::create_directories(out());
    fs::copy_file(corrected, out() / "rec_drift.wav");
    for (const std::string format : {"premiere", "fcpx"}) {
        ASSERT_EQ(export_as(format)["ok"], true) << format;
        EXPECT_EQ(output_paths().back(), (out() / "rec_drift (2).wav").string()) << format;
    }
}

// A camera file whose header states 1 s of its 3 s (a take whose header was never brought up to
// date) is analysed whole, and exported at the length of its sound, not of its header.
TEST_F(export_job_threaded, a_clip_whose_header_states_less_than_its_sound_is_exported_whole) {
    const fs::path take = copy("cam_a.mov", dir.path() / "cams" / "stated_short.mov");
    {
        // The movie header's duration (version 0: time scale, then duration, big-endian).
        std::string bytes = testing::read_text(take);
        const auto at = bytes.find("mvhd");
        ASSERT_NE(at, std::string::npos);
        ASSERT_EQ(bytes[at + 4], 0) << "a version 0 movie header";
        auto u32 = [&](std::size_t i) {
            return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 24 |
                   static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 16 |
                   static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 2])) << 8 |
                   static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 3]));
        };
        const uint32_t one_second = u32(at + 16);
        for (int k = 0; k < 4; ++k) bytes[at + 20 + k] = static_cast<char>(one_second >> (24 - 8 * k));
        std::ofstream(take, std::ios::binary | std::ios::trunc) << bytes;
    }
    const auto stated = media::probe(state->tools(), take);
    ASSERT_TRUE(stated) << stated.error().text();
    ASSERT_NEAR(stated->duration_s, 1.0, 0.05);
    add_track("tc", "Cam", "video", 0);
    add_track("tr", "Zoom", "audio", 1);
    add_clip("rec", "tr", fixture("rec.wav"), "audio", 12.0, 0.0);
    add_clip("cam", "tc", take, "video", stated->duration_s, 4.0);
    auto prepare = create_job(state, events, project, kind_prepare, "{}");
    ASSERT_TRUE(prepare) << prepare.error();
    run_job(*prepare, [](JobContext& c) { return run_prepare(c); });
    ASSERT_EQ(events->wait_done(prepare->job_id)["ok"], true);

    const auto done = export_as("audio_files");
    ASSERT_EQ(done["ok"], true) << done.dump();
    const auto paths = output_paths();
    ASSERT_EQ(paths.size(), 1u);
    // The sound's length as its analysis read it, at most one analysis step short of 3 s.
    const double exported_s = std::stod(soxi("-s", paths[0])) / 48000;
    EXPECT_GT(exported_s, 3.0 - 0.02);
    EXPECT_LE(exported_s, 3.0);
}

// Every file of a done row exists as written: a re-export takes fresh names for every format and
// never opens an earlier export's files, and nothing half-written stays in the folder.
TEST_F(export_job_threaded, a_re_export_takes_fresh_names_and_leaves_the_earlier_files_whole) {
    add_shoot();
    ExportOptions o;
    o.multicam = true;
    const std::string base = "Shoot_ day 1";
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"audio_files", {"cam_late_synced (2).wav", "cam_a_synced (2).wav"}},
        {"premiere", {base + " (2).xml"}},
        {"fcpx", {base + " (2).fcpxml", base + " (2)_multicam.fcpxml"}},
    };
    for (const auto& [format, second_names] : cases) {
        exec("UPDATE clip SET sync_offset_s=4.0 WHERE id='cam_a'");
        auto done = export_as(format, o);
        ASSERT_EQ(done["ok"], true) << format << ": " << done.dump();
        const auto first = output_paths();
        std::vector<std::string> first_bytes;
        for (const auto& p : first) first_bytes.push_back(testing::read_text(p));
        // The project changed since: the new files differ from the earlier ones.
        exec("UPDATE clip SET sync_offset_s=4.5 WHERE id='cam_a'");
        done = export_as(format, o);
        ASSERT_EQ(done["ok"], true) << format << ": " << done.dump();
        std::vector<std::string> expected;
        for (const auto& n : second_names) expected.push_back((out() / n).string());
        EXPECT_EQ(output_paths(), expected) << format;
        for (std::size_t i = 0; i < first.size(); ++i)
            EXPECT_EQ(testing::read_text(first[i]), first_bytes[i]) << first[i];
    }
    for (const auto& e : fs::directory_iterator(out()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

// A full export disk (a 1 MiB tmpfs): the re-export fails with the system's text, removes what
// it had started, and the earlier export's files and its 'done' row stay true.
// Someone who may write the export folder (a shared or network folder) knows the export's id
// once its row exists and plants, at every name its items and scratch sound took in the folder,
// symbolic and hard links to files outside it and a FIFO, and moves every folder the export
// makes there aside, a link to an outside folder in its place. Video exports and a compressed
// recorder's sound exports (every way through ffmpeg: straight, late recorder, drifting camera)
// write none of them, ship no link, never wait on the FIFO, and leave only their items beside
// what was planted, which stays as it was.
TEST_F(export_job_threaded, names_planted_in_the_export_folder_are_never_written_through_or_shipped) {
    add_track("tc", "Cam", "video", 0);
    add_track("tr", "Zoom", "audio", 1);
    add_clip("rec", "tr", fixture("rec.m4a"), "audio", 12.0, 0.0);
    add_clip("cam_a", "tc", fixture("cam_a.mov"), "video", 3.0, 4.0, 0);
    add_clip("cam_late", "tc", fixture("cam_late.mov"), "video", 3.0, -1.5, 1);
    add_clip("cam_drift", "tc", copy("cam_a.mov", dir.path() / "cams" / "cam_drift.mov"), "video", 3.0, 8.0, 2);
    exec("UPDATE clip SET drift_ppm=150 WHERE id='cam_drift'");
    const fs::path outside = dir.path() / "outside";
    const fs::path by_symlink = outside / "by_symlink", by_hard_link = outside / "by_hard_link";
    fs::create_directories(outside / "folder");
    const std::string precious = "not the export's to write\n";
    for (const auto& victim : {by_symlink, by_hard_link}) std::ofstream(victim) << precious;

    enum class Planted { Symlink, HardLink, Fifo, FolderLink };
    for (const std::string format : {"video_files", "audio_files"}) {
        SCOPED_TRACE(format);
        fs::remove_all(out());
        fs::create_directories(out());
        std::map<std::string, Planted> planted;
        const auto watch = [&](const nlohmann::ordered_json& p) {
            if (p["message"] == "prog.buildTimeline") {
                const std::string id = scalar("SELECT id FROM export WHERE job_id=?1", job_id);
                std::vector<std::string> names;
                for (int n = 0; n < 4; ++n)
                    for (const char* ext : {"wav", "mov", "MOV"})
                        names.push_back(fmt::format(".quillet-{}-part{}.{}", id, n, ext));
                for (int i = 0; i < 4; ++i)
                    for (const char* what : {"trim", "sound"})
                        names.push_back(fmt::format(".quillet-{}-{}.{}.wav", id, i, what));
                for (std::size_t k = 0; k < names.size(); ++k) {
                    const fs::path at = out() / names[k];
                    // The FIFO stands where the last item's partial file went.
                    if (names[k].find("-part2.") != std::string::npos) {
                        ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0) << std::strerror(errno);
                        planted[names[k]] = Planted::Fifo;
                    } else if (k % 2 == 0) {
                        fs::create_symlink(by_symlink, at);
                        planted[names[k]] = Planted::Symlink;
                    } else {
                        fs::create_hard_link(by_hard_link, at);
                        planted[names[k]] = Planted::HardLink;
                    }
                }
            } else if (p["message"] == "prog.writeFile") {
                for (const auto& e : fs::directory_iterator(out())) {
                    const std::string name = e.path().filename().string();
                    if (!name.starts_with(".quillet-") || !fs::is_directory(fs::symlink_status(e.path()))) continue;
                    fs::rename(e.path(), out() / ("moved" + name));
                    fs::create_directory_symlink(outside / "folder", e.path());
                    planted[name] = Planted::FolderLink;
                }
            }
        };
        auto done = export_as(format, {}, std::make_shared<testing::WatchProgress>(events, watch));
        if (done.is_null()) {  // held by the FIFO: the cancel ends its ffmpeg
            state->cancel_job(job_id);
            done = events->wait_done(job_id);
        }
        for (const auto& victim : {by_symlink, by_hard_link})
            EXPECT_TRUE(testing::read_text(victim) == precious) << "written through a link: " << victim;
        EXPECT_TRUE(fs::is_empty(outside / "folder"));
        const auto hard_links =
            std::count_if(planted.begin(), planted.end(), [](const auto& p) { return p.second == Planted::HardLink; });
        EXPECT_EQ(fs::hard_link_count(by_hard_link), 1u + static_cast<uintmax_t>(hard_links));
        ASSERT_EQ(done["ok"], true) << done.dump();
        const auto paths = output_paths();
        ASSERT_EQ(paths.size(), 3u);
        std::set<std::string> expected;
        for (const auto& p : paths) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << "shipped as a link: " << p;
            EXPECT_EQ(fs::hard_link_count(p), 1u) << p;
            auto probe = media::probe(state->tools(), p);
            ASSERT_TRUE(probe) << p << ": " << probe.error().text();
            EXPECT_TRUE(probe->has_audio) << p;
            expected.insert(fs::path(p).filename().string());
        }
        // What was planted stays as it was; the export's own folder went, wherever it was moved.
        for (const auto& [name, what] : planted) {
            const fs::path at = out() / name;
            expected.insert(name);
            switch (what) {
                case Planted::Symlink:
                    EXPECT_EQ(fs::read_symlink(at), by_symlink) << name;
                    break;
                case Planted::HardLink:
                    EXPECT_TRUE(fs::equivalent(at, by_hard_link)) << name;
                    break;
                case Planted::Fifo:
                    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(at))) << name;
                    break;
                case Planted::FolderLink:
                    EXPECT_TRUE(fs::is_symlink(at)) << name;
                    break;
            }
        }
        std::set<std::string> found;
        for (const auto& e : fs::directory_iterator(out())) found.insert(e.path().filename().string());
        EXPECT_EQ(found, expected);
        EXPECT_TRUE(std::any_of(planted.begin(), planted.end(), [](const auto& p) {
            return p.second == Planted::FolderLink;
        })) << "the export's own folder was never there to be moved";
    }
}

TEST_F(export_job_threaded, a_re_export_on_a_full_disk_keeps_the_earlier_export_whole) {
    const testing::SmallDisk disk(dir.path() / "small");
    if (!disk.mounted) GTEST_SKIP() << disk.why;
    const fs::path& small = disk.at;
    add_shoot();
    ExportOptions o;
    o.output_dir = small.string();
    auto done = export_as("audio_files", o);  // two WAVs of 432 kB
    ASSERT_EQ(done["ok"], true) << done.dump();
    const std::string first_job = job_id;
    const auto first = output_paths();
    std::vector<std::string> first_bytes;
    for (const auto& p : first) first_bytes.push_back(testing::read_text(p));

    done = export_as("audio_files", o);
    EXPECT_EQ(done["ok"], false) << done.dump();
    EXPECT_NE(done["error"].get<std::string>().find("No space left on device"), std::string::npos) << done.dump();
    EXPECT_EQ(scalar("SELECT status FROM export WHERE job_id=?1", job_id), "failed");
    EXPECT_EQ(scalar("SELECT status FROM export WHERE job_id=?1", first_job), "done");
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(testing::read_text(first[i]), first_bytes[i]) << first[i];
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(small)) files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    auto sorted_first = first;
    std::sort(sorted_first.begin(), sorted_first.end());
    EXPECT_EQ(files, sorted_first);
}

// A write, sync, close or rename that fails mid-export (the seam makes the system call fail): the
// re-export fails naming the file it was making and the system's reason, removes what it had
// started, and the earlier export's files and 'done' row stay whole.
TEST_F(export_job_threaded, a_failing_system_call_mid_export_keeps_the_earlier_export_whole) {
    add_shoot();
    struct Case {
        std::string format;
        sysio::Call call;
        uint64_t nth;
        std::string file;  // the file the error names, in the output folder
    };
    const Case cases[] = {
        {"premiere", sysio::Call::Write, 1, "Shoot_ day 1 (2).xml"},
        {"premiere", sysio::Call::Sync, 1, "Shoot_ day 1 (2).xml"},
        {"fcpx", sysio::Call::Close, 1, "Shoot_ day 1 (2).fcpxml"},
        {"fcpx", sysio::Call::Rename, 1, "Shoot_ day 1 (2).fcpxml"},
        {"audio_files", sysio::Call::Write, 2, "cam_late_synced (2).wav"},  // into the first WAV
        {"audio_files", sysio::Call::Close, 1, "cam_late_synced (2).wav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format + " " + c.file);
        ExportOptions o;
        o.output_dir = (dir.path() / ("out-" + std::to_string(static_cast<unsigned>(c.call)) + c.format)).string();
        fs::create_directories(*o.output_dir);
        auto done = export_as(c.format, o);
        ASSERT_EQ(done["ok"], true) << done.dump();
        const std::string first_job = job_id;
        std::map<std::string, std::string> before;
        for (const auto& e : fs::directory_iterator(*o.output_dir))
            before[e.path().filename().string()] = testing::read_text(e.path());
        {
            const sysio::FailFrom failing(c.call, c.nth, EIO);
            done = export_as(c.format, o);
        }
        EXPECT_EQ(done["ok"], false);
        EXPECT_EQ(done["error"], (fs::path(*o.output_dir) / c.file).string() + ": Input/output error");
        EXPECT_EQ(scalar("SELECT status FROM export WHERE job_id=?1", first_job), "done");
        std::map<std::string, std::string> after;
        for (const auto& e : fs::directory_iterator(*o.output_dir))
            after[e.path().filename().string()] = testing::read_text(e.path());
        EXPECT_EQ(after, before);
    }
}

// A file system without the no-replace rename (the seam answers EINVAL, as such a file system
// does): each file takes its name by a hard link, never replacing what stands there, and leaves
// no second name behind.
TEST_F(export_job_threaded, without_the_no_replace_rename_files_take_their_names_by_a_link) {
    add_shoot();
    ExportOptions o;
    o.multicam = true;
    fs::create_directories(out());
    testing::write_file(out() / "Shoot_ day 1_multicam.fcpxml", 3);  // taken: the set moves on to (2)
    nlohmann::ordered_json done;
    {
        const sysio::FailFrom no_noreplace(sysio::Call::Rename, 1, EINVAL);
        done = export_as("fcpx", o);
    }
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(output_paths(), (std::vector<std::string>{(out() / "Shoot_ day 1 (2).fcpxml").string(),
                                                        (out() / "Shoot_ day 1 (2)_multicam.fcpxml").string()}));
    for (const auto& p : output_paths()) EXPECT_EQ(fs::hard_link_count(p), 1u) << p;
    EXPECT_EQ(fs::file_size(out() / "Shoot_ day 1_multicam.fcpxml"), 3u);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(out())) ++entries;
    EXPECT_EQ(entries, 3u) << "the export's own folder stayed";
}

// Every way an export writes names a full disk by the system's words and the folder: the
// recorder's WAV written by us, the movie written by ffmpeg, and the corrected recorder copied
// beside a timeline.
TEST_F(export_job_threaded, a_full_disk_is_named_with_its_folder) {
    const testing::SmallDisk disk(dir.path() / "small");
    if (!disk.mounted) GTEST_SKIP() << disk.why;
    add_shoot();
    const fs::path corrected = dir.path() / "rec.drift.wav";
    fs::copy_file(fixture("rec.wav"), corrected);
    exec("UPDATE clip SET drift_ppm=0.5, drift_corrected=1, drift_audio_path=?1 WHERE id='rec'", corrected.string());
    disk.fill();
    ExportOptions o;
    o.output_dir = disk.at.string();
    for (const std::string format : {"audio_files", "video_files", "fcpx"}) {
        const auto done = export_as(format, o);
        EXPECT_EQ(done["ok"], false) << format;
        EXPECT_EQ(done["error"], "No space left on device: " + disk.at.string()) << format;
    }
}

// An export into a read-only folder names the file asked for (or the folder it could not make)
// and the system's reason, never the hidden name a file is written under first.
TEST_F(export_job_threaded, a_read_only_export_folder_is_named_by_what_was_asked_for) {
    const testing::SmallDisk disk(dir.path() / "read-only", MS_RDONLY);
    if (!disk.mounted) GTEST_SKIP() << disk.why;
    add_shoot();
    const std::pair<std::string, fs::path> cases[] = {
        {"video_files", disk.at / "cam_late_synced.mov"},
        {"audio_files", disk.at / "cam_late_synced.wav"},
        {"fcpx", disk.at / "Shoot_ day 1.fcpxml"},
        {"premiere", disk.at / "new" / ""},
    };
    for (const auto& [format, named] : cases) {
        ExportOptions o;
        o.output_dir = named.has_filename() ? disk.at.string() : named.parent_path().string();
        const auto done = export_as(format, o);
        const std::string error = done["error"].is_string() ? done["error"].get<std::string>() : "(none)";
        EXPECT_EQ(error.find(".quillet-"), std::string::npos) << format << ": " << error;
        EXPECT_NE(error.find((named.has_filename() ? named : named.parent_path()).string() + ": Read-only file system"),
                  std::string::npos)
            << format << ": " << error;
    }
}

TEST_F(export_job_threaded, a_camera_300_ppm_fast_keeps_the_recorder_in_sync_over_five_minutes) {
    add_track("tc", "Cam", "video", 0);
    add_track("tr", "Zoom", "audio", 1);
    add_clip("rec", "tr", fixture("drift_rec.wav"), "audio", 305.0, 0.0);
    add_clip("cam", "tc", fixture("drift_cam.mov"), "video", 300.0, 2.0);
    // What the sync job stores for a drift-corrected clip; the camera's corrected sound is not
    // needed by media exports.
    exec("UPDATE clip SET drift_ppm=300, drift_corrected=1, drift_audio_path=?1 WHERE id='cam'",
         (dir.path() / "cam.drift.wav").string());
    for (const std::string format : {"audio_files", "video_files"}) {
        const auto done = export_as(format);
        ASSERT_EQ(done["ok"], true) << done.dump();
        expect_in_sync_with_drift_cam(format);
    }
}

TEST_F(export_job_threaded, a_drift_corrected_recorder_is_read_from_its_corrected_file) {
    add_track("tc", "Cam", "video", 0);
    add_track("tr", "Zoom", "audio", 1);
    // The same pair seen the other way round: the camera keeps the common clock and the
    // recorder runs 300 ppm slow against it; the corrected file plays it that much slower.
    const double ppm = (1.0 / 1.0003 - 1.0) * 1e6;
    const fs::path corrected = dir.path() / "rec.drift.wav";
    ASSERT_TRUE(media::resample_audio(state->tools(), fixture("drift_rec.wav"), 10003, corrected, 1.0 + ppm * 1e-6));
    add_clip("rec", "tr", fixture("drift_rec.wav"), "audio", 305.0, 0.0);
    add_clip("cam", "tc", fixture("drift_cam.mov"), "video", 300.0, 2.0 * 1.0003);
    exec("UPDATE clip SET drift_ppm=?1, drift_corrected=1, drift_audio_path=?2 WHERE id='rec'", ppm,
         corrected.string());

    auto done = export_as("fcpx");
    ASSERT_EQ(done["ok"], true) << done.dump();
    const std::string doc = testing::read_text(out() / "Shoot_ day 1.fcpxml");
    // The timeline references a copy beside it, never the temporary folder's file, which the
    // next sync may delete; the export's row lists the copy.
    const fs::path copied = out() / "drift_rec_drift.wav";
    EXPECT_NE(doc.find(copied.string()), std::string::npos);
    EXPECT_EQ(doc.find(corrected.string()), std::string::npos);
    EXPECT_EQ(doc.find("export/drift_rec.wav"), std::string::npos);  // its name stays, its file goes
    EXPECT_EQ(testing::read_text(copied), testing::read_text(corrected));
    EXPECT_EQ(output_paths(), (std::vector<std::string>{(out() / "Shoot_ day 1.fcpxml").string(), copied.string()}));

    done = export_as("audio_files");
    ASSERT_EQ(done["ok"], true) << done.dump();
    expect_in_sync_with_drift_cam("corrected file");
    // Without its corrected file the recorder is resampled by its measured drift instead.
    fs::remove(corrected);
    done = export_as("audio_files");
    ASSERT_EQ(done["ok"], true) << done.dump();
    expect_in_sync_with_drift_cam("resampled");
}

// Timelines exported one after another into one folder share the one copy of a corrected
// recorder that holds exactly its bytes; a corrected file whose bytes changed gets a fresh copy,
// and a link or a file of the same size but other bytes is neither used nor replaced.
TEST_F(export_job_threaded, timeline_exports_into_one_folder_share_the_copy_of_the_corrected_recorder) {
    add_shoot();
    const fs::path corrected = dir.path() / "rec.drift.wav";
    fs::copy_file(fixture("rec.wav"), corrected);
    exec("UPDATE clip SET drift_ppm=40, drift_corrected=1, drift_audio_path=?1 WHERE id='rec'", corrected.string());
    const std::string base = "Shoot_ day 1";
    const fs::path first_copy = out() / "rec_drift.wav";
    // Every document of the export and its row name the shared copy; the row lists it after them.
    auto expect_references = [&](const std::string& format, const std::vector<std::string>& docs,
                                 const fs::path& copy) {
        const auto done = export_as(format);
        ASSERT_EQ(done["ok"], true) << format << ": " << done.dump();
        std::vector<std::string> expected;
        for (const auto& d : docs) expected.push_back((out() / d).string());
        expected.push_back(copy.string());
        EXPECT_EQ(output_paths(), expected) << format;
        // FCP7 keeps the brackets of a file URL, FCPXML escapes them.
        const std::string url = nle_xml::file_url_keeping(copy.string(), "");
        const std::string fcp7_url = nle_xml::file_url_keeping(copy.string(), "()");
        for (const auto& d : docs) {
            const std::string doc = testing::read_text(out() / d);
            EXPECT_TRUE(doc.find(url) != std::string::npos || doc.find(fcp7_url) != std::string::npos) << d;
            EXPECT_EQ(doc.find("rec.drift.wav"), std::string::npos) << d;
        }
    };
    auto corrected_copies = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(out()))
            if (e.path().filename().string().starts_with("rec_drift")) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    expect_references("premiere", {base + ".xml"}, first_copy);
    expect_references("fcpx", {base + ".fcpxml"}, first_copy);
    expect_references("resolve", {base + " (Resolve).xml"}, first_copy);
    EXPECT_EQ(corrected_copies(), std::vector<std::string>{"rec_drift.wav"});
    const std::string first_bytes = testing::read_text(first_copy);
    EXPECT_EQ(first_bytes, testing::read_text(corrected));

    // A later sync corrects differently: the same size, other bytes. A link to the new file
    // stands under the next name.
    std::string changed = first_bytes;
    changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x5a);
    std::ofstream(corrected, std::ios::binary | std::ios::trunc) << changed;
    const fs::path link = out() / "rec_drift (2).wav";
    fs::create_symlink(corrected, link);
    const fs::path fresh = out() / "rec_drift (3).wav";
    expect_references("premiere", {base + " (2).xml"}, fresh);
    expect_references("resolve", {base + " (Resolve) (2).xml"}, fresh);
    EXPECT_EQ(corrected_copies(),
              (std::vector<std::string>{"rec_drift (2).wav", "rec_drift (3).wav", "rec_drift.wav"}));
    EXPECT_EQ(testing::read_text(first_copy), first_bytes);
    EXPECT_EQ(testing::read_text(fresh), changed);
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(export_job_threaded, an_empty_project_exports_an_empty_uhd_ntsc_timeline_and_no_files) {
    auto done = export_as("fcpx");
    ASSERT_EQ(done["ok"], true) << done.dump();
    const std::string doc = testing::read_text(out() / "Shoot_ day 1.fcpxml");
    EXPECT_NE(doc.find("frameDuration=\"1001/30000s\""), std::string::npos);
    EXPECT_NE(doc.find("width=\"3840\" height=\"2160\""), std::string::npos);
    done = export_as("audio_files");
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_TRUE(output_paths().empty());
    EXPECT_EQ(progress_vars("prog.exportDone").back(), (json{{"n", 0}}));
}

TEST_F(export_job_threaded, refusals_before_any_row_unknown_format_and_relative_folder) {
    auto done = export_as("vegas");
    EXPECT_EQ(done["error"], "Unknown export format: vegas");
    ExportOptions relative;
    relative.output_dir = "-out";
    done = export_as("premiere", relative);
    EXPECT_EQ(done["error"], "The export folder must be an absolute path: -out");
    EXPECT_EQ(scalar("SELECT count(*) FROM export"), "0");
    EXPECT_FALSE(fs::exists("-out"));
}

TEST_F(export_job_threaded, a_media_error_fails_the_row_with_its_text) {
    add_track("tc", "Cam", "video", 0);
    add_track("tr", "Zoom", "audio", 1);
    add_clip("rec", "tr", dir.path() / "missing.wav", "audio", 12.0, 0.0);
    add_clip("cam", "tc", fixture("cam_a.mov"), "video", 3.0, 4.0);
    const auto done = export_as("audio_files");
    ASSERT_EQ(done["ok"], false);
    EXPECT_EQ(scalar("SELECT status FROM export WHERE job_id=?1", job_id), "failed");
    EXPECT_EQ(scalar("SELECT error FROM export WHERE job_id=?1", job_id), done["error"].get<std::string>());
}

TEST_F(export_job_threaded, rows_left_running_by_an_earlier_run_fail_at_start_up) {
    exec("INSERT INTO export(id,project_id,format,output_dir) VALUES ('e1',?1,'audio_files','/x')", project);
    exec("INSERT INTO export(id,project_id,format,output_dir,status) VALUES ('e2',?1,'fcpx','/x','done')", project);
    open();
    EXPECT_EQ(scalar("SELECT status || ' ' || error FROM export WHERE id='e1'"), "failed err.interrupted");
    EXPECT_EQ(scalar("SELECT status FROM export WHERE id='e2'"), "done");
}

}  // namespace
}  // namespace quillet::jobs
