#include "state_test_util.hpp"
#include "tool_test_util.hpp"
#include "wav_test_util.hpp"

#include "quillet/commands/import.hpp"
#include "quillet/jobs/prepare.hpp"

#include <media/pcm.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <future>
#include <random>
#include <set>
#include <thread>

namespace quillet {
namespace {

namespace fs = std::filesystem;

const fs::path import_root = fs::path(QUILLET_FIXTURE_DIR) / "import";
const fs::path shoot = import_root / "shoot";

class media_import : public testing::StateFixture {
  protected:
    void SetUp() override {
        StateFixture::SetUp();
        project = add_project();
    }
    // The system's ffprobe, which tells a broken file (no_usable_media) from one that only
    // FFmpeg could read (needs_ffmpeg); finding it takes a while, so only tests that need it do.
    void use_system_tools() { open(ToolSearch::from_environment()); }
    // Fake tools whose ffprobe notes each run in the returned log, then runs `then`.
    fs::path use_logging_ffprobe(const std::string& then) {
        const fs::path bin = dir.path() / "bin", log = dir.path() / "ffprobe.log";
        testing::write_script(bin / "ffmpeg", testing::prints_version_71);
        testing::write_script(bin / "ffprobe", "case \"$1\" in -version) echo 'ffprobe version 7.1';; *) echo run >> " +
                                                   testing::quoted(log) + "; " + then + ";; esac");
        open(testing::search_in({bin}));
        return log;
    }
    std::expected<ProjectView, std::string> add(std::vector<fs::path> paths, bool one_source = true,
                                                std::optional<std::string> target = std::nullopt,
                                                std::optional<std::string> default_name = std::nullopt,
                                                bool proxies = false) {
        std::vector<std::string> texts;
        for (const auto& p : paths) texts.push_back(p.string());
        return media_add(state, events, threads, project, texts, one_source, target, default_name, proxies);
    }
    // "code vars" per warning.
    static std::vector<std::string> warnings(const ProjectView& v) {
        std::vector<std::string> out;
        for (const auto& w : v.warnings) out.push_back(w.code + " " + w.vars.dump());
        return out;
    }
    // "name kind source_kind sort_order" per track.
    static std::vector<std::string> tracks(const ProjectView& v) {
        std::vector<std::string> out;
        for (const auto& t : v.tracks)
            out.push_back(fmt::format("{} {} {} {}", t.name, to_text(t.kind), t.source_kind, t.sort_order));
        return out;
    }
    // "track/display_name sort_order" per clip, in view order.
    static std::vector<std::string> clips(const ProjectView& v) {
        std::vector<std::string> out;
        for (const auto& c : v.clips) {
            std::string track;
            for (const auto& t : v.tracks) {
                if (t.id == c.track_id) track = t.name;
            }
            out.push_back(fmt::format("{}/{} {}", track, c.display_name, c.sort_order));
        }
        return out;
    }
    std::string track_id(const ProjectView& v, std::string_view name) {
        for (const auto& t : v.tracks) {
            if (t.name == name) return t.id;
        }
        ADD_FAILURE() << "no track " << name;
        return {};
    }
    int64_t prepare_jobs() { return std::stoll(scalar("SELECT count(*) FROM job WHERE kind='prepare'")); }
    // Waits for every prepare job to report done: the job was started, whatever its result.
    void expect_prepare_started(int64_t n) {
        ASSERT_EQ(prepare_jobs(), n);
        std::vector<std::string> ids;
        {
            std::lock_guard lock(state->db().mutex);
            auto st = state->db().db.connection().prepare("SELECT id FROM job WHERE kind='prepare'");
            ASSERT_TRUE(st);
            for (auto row = st->step(); row && *row; row = st->step()) ids.push_back(*st->text(0));
        }
        for (const auto& id : ids)
            EXPECT_FALSE(events->wait_done(id).is_null()) << "prepare job " << id << " never finished";
    }
    std::string project;
};

TEST_F(media_import, shoot_folder_becomes_one_track_per_device) {
    use_system_tools();
    EXPECT_EQ(count_proxies({shoot.string()}), 1u);
    auto v = add({shoot});
    ASSERT_TRUE(v) << v.error();
    // Byte order of the folder names; new tracks above the (here absent) earlier ones; no track
    // for the temporary folder.
    EXPECT_EQ(tracks(*v),
              (std::vector<std::string>{"Audio audio folder -3", "camA video folder -2", "camB video folder -1"}));
    EXPECT_EQ(v->tracks[1].source_path, (shoot / "camA").string());
    // Same names, different sizes: both kept; the proxy, the broken file and the text are not.
    EXPECT_EQ(clips(*v), (std::vector<std::string>{"Audio/ZOOM0001.WAV 0", "camA/C0001.MP4 0", "camB/C0001.MP4 0"}));
    EXPECT_EQ(warnings(*v),
              (std::vector<std::string>{R"(fps_mismatch {"list":"25, 29.97"})", R"(no_usable_media {"n":1})"}));
    const auto& cam_b = v->clips[2];
    EXPECT_EQ(cam_b.fps_num, 30000);
    EXPECT_EQ(cam_b.fps_den, 1001);
    EXPECT_FALSE(cam_b.fps_assumed);
    EXPECT_TRUE(cam_b.has_video_preview);
    EXPECT_FALSE(v->clips[0].fps_num);
    expect_prepare_started(1);
    // The answer names the analysis it started, so the page knows of it with the clips.
    EXPECT_EQ(to_json(*v)["job"],
              (nlohmann::ordered_json{{"job_id", scalar("SELECT id FROM job")}, {"kind", "prepare"}}));

    // The same drop again: every row exists already, and no job starts.
    auto again = add({shoot});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->tracks.size(), 3u);
    EXPECT_EQ(warnings(*again), (std::vector<std::string>{R"(fps_mismatch {"list":"25, 29.97"})",
                                                          R"(no_usable_media {"n":1})", R"(already_added {"n":3})"}));
    EXPECT_EQ(prepare_jobs(), 1);
    EXPECT_FALSE(to_json(*again).contains("job"));

    // A backup of camera A elsewhere: skipped as a copy, and its track is removed again.
    auto backup = add({import_root / "backup"});
    ASSERT_TRUE(backup) << backup.error();
    EXPECT_EQ(tracks(*backup).size(), 3u);
    EXPECT_EQ(warnings(*backup),
              (std::vector<std::string>{R"(fps_mismatch {"list":"25, 29.97"})", R"(copies_skipped {"n":1})"}));
    EXPECT_EQ(prepare_jobs(), 1);
}

TEST_F(media_import, proxies_only_on_request) {
    auto v = add({shoot / "camA"}, true, std::nullopt, std::nullopt, true);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(clips(*v), (std::vector<std::string>{"camA/C0001.MP4 0", "camA/C0001_Proxy.MP4 1"}));
}

TEST_F(media_import, files_added_to_a_track_follow_its_clips) {
    auto v = add({shoot});
    ASSERT_TRUE(v) << v.error();
    const std::string cam_a = track_id(*v, "camA");
    auto more = add({shoot / "Audio/ZOOM0001.WAV", shoot / "camB/C0001.MP4"}, true, cam_a);
    ASSERT_TRUE(more) << more.error();
    auto last = add({shoot / "camB/C0001.MP4", shoot / "Audio/ZOOM0001.WAV", import_root / "missing.wav"}, true, cam_a);
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(clips(*last), (std::vector<std::string>{"Audio/ZOOM0001.WAV 0", "camA/C0001.MP4 0", "camA/ZOOM0001.WAV 1",
                                                      "camA/C0001.MP4 2", "camB/C0001.MP4 0"}));
    EXPECT_EQ(tracks(*last).size(), 3u);
    expect_prepare_started(2);

    // A target that is no track of the project is refused, not replaced by a new track: an
    // unknown id, and a track of another project.
    const std::string other = add_project("5e0c2d4a-1b3f-4a6e-9c8d-7f6e5d4c3b2a");
    exec(
        "INSERT INTO track(id,project_id,name,kind,source_kind,sort_order) VALUES ('elsewhere',?1,'T','video',"
        "'manual',0)",
        other);
    for (const std::string target : {"no-such-track", "elsewhere"}) {
        auto unknown = add({shoot / "camB"}, true, target);
        ASSERT_FALSE(unknown) << target;
        EXPECT_EQ(unknown.error(), "err.track_not_found") << target;
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM track WHERE project_id=?1", project), "3");
    expect_prepare_started(2);
}

// A device added in two drops, each a folder of its own named alike (camB of the first day's
// shoot, camB of the second): the new track is named by the folder that tells the two apart, the
// project's track keeps its name; the same folder added again goes to its own track.
TEST_F(media_import, a_device_added_in_two_drops_is_named_apart) {
    const fs::path later = dir.path() / "Day 2" / "camB";
    fs::create_directories(later);
    const std::vector<int16_t> tone(8000, 1000);
    testing::write_wav(later / "C0004.WAV", tone);
    std::expected<ProjectView, std::string> v;
    for (const auto& path : {shoot / "camB", later, later}) {
        v = add({path}, false);
        ASSERT_TRUE(v) << v.error();
    }
    std::vector<std::string> names;
    for (const auto& t : v->tracks) names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Day 2/camB", "camB"}));
}

// Two imports into one project at once interleave their rows; both complete.
TEST_F(media_import, threaded_imports_into_one_project) {
    std::expected<AddOutcome, AddFailure> a, b;
    std::thread other([&] {
        a = add_media_blocking(*state, project, {(shoot / "camA").string()}, true, std::nullopt, std::nullopt, false,
                               4);
    });
    b = add_media_blocking(*state, project, {(shoot / "Audio").string()}, true, std::nullopt, std::nullopt, false, 4);
    other.join();
    ASSERT_TRUE(a) << a.error().error;
    ASSERT_TRUE(b) << b.error().error;
    EXPECT_EQ(a->added + b->added, 2u);
    EXPECT_EQ(scalar("SELECT count(*) FROM track"), "2");
}

TEST_F(media_import, loose_files_by_mode) {
    const std::vector<fs::path> files = {shoot / "Audio/ZOOM0001.WAV", shoot / "camA/C0001.MP4",
                                         shoot / "camB/notes.txt"};
    auto split = add(files, false);
    ASSERT_TRUE(split) << split.error();
    EXPECT_EQ(tracks(*split), (std::vector<std::string>{"Video video manual -2", "Audio audio manual -1"}));

    project = add_project("1c9f6c1e-3d2a-4c5b-8e7f-1a2b3c4d5e6f");
    auto one = add(files, true, std::nullopt);
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(tracks(*one), (std::vector<std::string>{"Source 1 video manual -1"}));
    auto named = add({shoot / "camB/C0001.MP4"}, true, std::nullopt, "Day two");
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(tracks(*named), (std::vector<std::string>{"Day two video manual -2", "Source 1 video manual -1"}));
}

// Device folders picked or dropped together: one track each, as the shoot folder gives; loose
// files beside them stay one source, and a file reached twice joins the first track only.
TEST_F(media_import, several_folders_in_one_call_split_by_device) {
    auto v = add({shoot / "camA", shoot / "camB", shoot / "Audio"});
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(tracks(*v),
              (std::vector<std::string>{"camA video folder -3", "camB video folder -2", "Audio audio folder -1"}));
    EXPECT_EQ(v->tracks[1].source_path, (shoot / "camB").string());
    expect_prepare_started(1);

    project = add_project("1c9f6c1e-3d2a-4c5b-8e7f-1a2b3c4d5e6f");
    auto mixed =
        add({shoot / "camB/C0001.MP4", shoot / "Audio", shoot / "Audio/ZOOM0001.WAV"}, true, std::nullopt, "Extra");
    ASSERT_TRUE(mixed) << mixed.error();
    EXPECT_EQ(tracks(*mixed), (std::vector<std::string>{"Audio audio folder -2", "Extra video manual -1"}));
    EXPECT_EQ(clips(*mixed), (std::vector<std::string>{"Audio/ZOOM0001.WAV 0", "Extra/C0001.MP4 0"}));
}

// Recordings for the numbered-folder cases, each a few seconds long: a camera's MP4 stating its
// creation time, a recorder's WAV stating its broadcast-wave time, or a plain WAV whose time is
// in its name or only guessed from its modification time.
enum class Made { Movie, Bext, Plain };
struct Recording {
    const char* path;
    Made made;
    const char* stated;  // "HH:MM:SS" on 2024-06-11, for Movie and Bext
    int seconds;
};
void make_recording(const fs::path& root, const Recording& r) {
    const fs::path out = root / r.path;
    fs::create_directories(out.parent_path());
    const std::string tone = fmt::format(" -f lavfi -i sine=f=440:sample_rate=8000:d={}", r.seconds);
    switch (r.made) {
        case Made::Movie:
            testing::shell(
                fmt::format("ffmpeg -v error -nostdin -y -f lavfi -i color=s=16x16:r=25:d={}{} -c:v libx264 "
                            "-preset ultrafast -pix_fmt yuv420p -c:a aac -shortest -metadata "
                            "creation_time=2024-06-11T{}Z {}",
                            r.seconds, tone, r.stated, testing::quoted(out)));
            break;
        case Made::Bext:
            testing::shell(
                fmt::format("ffmpeg -v error -nostdin -y{} -c:a pcm_s16le -write_bext 1 -metadata "
                            "origination_date=2024-06-11 -metadata origination_time={} {}",
                            tone, r.stated, testing::quoted(out)));
            break;
        case Made::Plain: {
            const std::vector<int16_t> samples(static_cast<size_t>(r.seconds) * 8000, 1000);
            testing::write_wav(out, samples);
            // Guessed, every file would seem to start at the same time.
            const timespec at[2] = {{1718186400, 0}, {1718186400, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, out.c_str(), at, 0), 0);
            break;
        }
    }
}

// Two devices whose folders are numbered alike are told apart by the times their files state:
// recordings of two folders at once make one track per folder, with a warning naming them. One
// camera's successive cards, and folders whose times are only guessed, stay one track.
TEST_F(media_import, numbered_folders_that_recorded_at_once_are_devices) {
    struct Case {
        const char* what;
        std::vector<Recording> files;
        std::string drop;  // below the case's folder
        bool one_source;
        std::vector<std::string> tracks;
        std::vector<std::string> warnings;
    };
    const std::string split_cards = R"(cards_split {"list":"Card 1, Card 2","n":2})";
    const Case cases[] = {
        {"two cameras of one model, the recorder apart",
         {{"Zoom/ZOOM0001.WAV", Made::Plain, "", 4},
          {"cards/Card 1/C0001.MP4", Made::Movie, "10:00:00", 4},
          {"cards/Card 1/C0002.MP4", Made::Movie, "10:00:10", 3},
          {"cards/Card 2/C0001.MP4", Made::Movie, "10:00:01", 5}},
         "",
         true,
         {"Zoom audio folder -3", "Card 1 video folder -2", "Card 2 video folder -1"},
         {split_cards}},
        // The last file of the first card ends a second after the next card's stated start, as
        // whole seconds have it.
        {"one camera's successive cards",
         {{"cards/Card 1/C0001.MP4", Made::Movie, "10:00:00", 4},
          {"cards/Card 1/C0002.MP4", Made::Movie, "10:00:04", 4},
          {"cards/Card 2/C0003.MP4", Made::Movie, "10:00:07", 4}},
         "cards",
         true,
         {"cards video folder -1"},
         {}},
        {"two recorders by their broadcast-wave times",
         {{"rec/Card 1/T0001.WAV", Made::Bext, "10:00:00", 4}, {"rec/Card 2/T0001.WAV", Made::Bext, "10:00:01", 5}},
         "rec",
         true,
         {"Card 1 audio folder -2", "Card 2 audio folder -1"},
         {split_cards}},
        {"dates in the file names",
         {{"names/Day 1/REC_20240611_100000.wav", Made::Plain, "", 4},
          {"names/Day 2/REC_20240611_100001.wav", Made::Plain, "", 4}},
         "names",
         true,
         {"Day 1 audio folder -2", "Day 2 audio folder -1"},
         {R"(cards_split {"list":"Day 1, Day 2","n":2})"}},
        {"times only guessed",
         {{"guess/Card 1/a.wav", Made::Plain, "", 4}, {"guess/Card 2/b.wav", Made::Plain, "", 4}},
         "guess",
         true,
         {"guess audio folder -1"},
         {}},
        {"five devices, each dropped folder apart",
         {{"five/Card 1/REC_20240611_100000.wav", Made::Plain, "", 8},
          {"five/Card 2/CAM_20240611_100001.wav", Made::Plain, "", 8},
          {"five/Card 3/CAM_20240611_100002.wav", Made::Plain, "", 8},
          {"five/Card 4/CAM_20240611_100003.wav", Made::Plain, "", 8},
          {"five/Card 5/CAM_20240611_100004.wav", Made::Plain, "", 8}},
         "five",
         false,
         {"Card 1 audio folder -5", "Card 2 audio folder -4", "Card 3 audio folder -3", "Card 4 audio folder -2",
          "Card 5 audio folder -1"},
         {R"(cards_split {"list":"Card 1, Card 2, Card 3, Card 4, Card 5","n":5})"}},
        // A folder holding a single media folder hands the look on to it: the card folders are
        // found below a wrapper, beside a recorder or dropped alone.
        {"two cameras of one model under a wrapper folder",
         {{"Zoom/ZOOM0001.WAV", Made::Plain, "", 4},
          {"footage/cards/Card 1/C0001.MP4", Made::Movie, "10:00:00", 4},
          {"footage/cards/Card 1/C0002.MP4", Made::Movie, "10:00:10", 3},
          {"footage/cards/Card 2/C0001.MP4", Made::Movie, "10:00:01", 5}},
         "",
         true,
         {"Zoom audio folder -3", "Card 1 video folder -2", "Card 2 video folder -1"},
         {split_cards}},
        {"the wrapper folder dropped alone",
         {{"footage/cards/Card 1/C0001.MP4", Made::Movie, "10:00:00", 4},
          {"footage/cards/Card 2/C0001.MP4", Made::Movie, "10:00:01", 5}},
         "footage",
         false,
         {"Card 1 video folder -2", "Card 2 video folder -1"},
         {split_cards}},
        {"five devices on the cards of one day",
         {{"Day 1/Card 1/REC_20240611_100000.wav", Made::Plain, "", 8},
          {"Day 1/Card 2/CAM_20240611_100001.wav", Made::Plain, "", 8},
          {"Day 1/Card 3/CAM_20240611_100002.wav", Made::Plain, "", 8},
          {"Day 1/Card 4/CAM_20240611_100003.wav", Made::Plain, "", 8},
          {"Day 1/Card 5/CAM_20240611_100004.wav", Made::Plain, "", 8}},
         "",
         true,
         {"Card 1 audio folder -5", "Card 2 audio folder -4", "Card 3 audio folder -3", "Card 4 audio folder -2",
          "Card 5 audio folder -1"},
         {R"(cards_split {"list":"Card 1, Card 2, Card 3, Card 4, Card 5","n":5})"}},
        {"two recorders on the cards of one day",
         {{"DAY1/CARD1/T0001.WAV", Made::Bext, "10:00:00", 4}, {"DAY1/CARD2/T0001.WAV", Made::Bext, "10:00:01", 5}},
         "",
         true,
         {"CARD1 audio folder -2", "CARD2 audio folder -1"},
         {R"(cards_split {"list":"CARD1, CARD2","n":2})"}},
        {"one camera's successive cards under a wrapper folder",
         {{"footage/Day 1/Card 1/C0001.MP4", Made::Movie, "10:00:00", 4},
          {"footage/Day 1/Card 2/C0002.MP4", Made::Movie, "10:00:05", 4}},
         "footage",
         true,
         {"footage video folder -1"},
         {}},
        // Each day's card folders are judged as that day's folder alone would be; tracks that would
        // share a folder's name are named with the folder above it.
        {"two cameras on the cards of two days",
         {{"cams/Day 1/Card 1/CAM_20240611_100000.wav", Made::Plain, "", 4},
          {"cams/Day 1/Card 2/CAM_20240611_100001.wav", Made::Plain, "", 4},
          {"cams/Day 2/Card 1/CAM_20240612_100000.wav", Made::Plain, "", 4},
          {"cams/Day 2/Card 2/CAM_20240612_100001.wav", Made::Plain, "", 4}},
         "cams",
         true,
         {"Day 1/Card 1 audio folder -4", "Day 1/Card 2 audio folder -3", "Day 2/Card 1 audio folder -2",
          "Day 2/Card 2 audio folder -1"},
         {R"(cards_split {"list":"Day 1/Card 1, Day 1/Card 2, Day 2/Card 1, Day 2/Card 2","n":4})"}},
        {"two days' folders beside a recorder",
         {{"Zoom/ZOOM0001.WAV", Made::Plain, "", 4},
          {"Day 1/Card 1/CAM_20240611_100000.wav", Made::Plain, "", 4},
          {"Day 1/Card 2/CAM_20240611_100001.wav", Made::Plain, "", 4},
          {"Day 2/Card 1/CAM_20240612_100000.wav", Made::Plain, "", 4},
          {"Day 2/Card 2/CAM_20240612_100001.wav", Made::Plain, "", 4}},
         "",
         true,
         {"Day 1/Card 1 audio folder -5", "Day 1/Card 2 audio folder -4", "Day 2/Card 1 audio folder -3",
          "Day 2/Card 2 audio folder -2", "Zoom audio folder -1"},
         {R"(cards_split {"list":"Day 1/Card 1, Day 1/Card 2, Day 2/Card 1, Day 2/Card 2","n":4})"}},
        {"one camera's successive cards on two days",
         {{"cams/Day 1/Card 1/CAM_20240611_100000.wav", Made::Plain, "", 4},
          {"cams/Day 1/Card 2/CAM_20240611_100004.wav", Made::Plain, "", 4},
          {"cams/Day 2/Card 1/CAM_20240612_100000.wav", Made::Plain, "", 4},
          {"cams/Day 2/Card 2/CAM_20240612_100004.wav", Made::Plain, "", 4}},
         "cams",
         true,
         {"cams audio folder -1"},
         {}},
        {"two shoots' devices named alike",
         {{"shoots/A/Zoom/REC_20240611_100000.wav", Made::Plain, "", 4},
          {"shoots/A/Cam/CAM_20240611_100000.wav", Made::Plain, "", 4},
          {"shoots/B/Zoom/REC_20240612_100000.wav", Made::Plain, "", 4},
          {"shoots/B/Cam/CAM_20240612_100000.wav", Made::Plain, "", 4}},
         "shoots",
         false,
         {"A/Cam audio folder -4", "A/Zoom audio folder -3", "B/Cam audio folder -2", "B/Zoom audio folder -1"},
         {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path root = dir.path() / fmt::format("case{}", ++n);
        for (const auto& r : c.files) make_recording(root, r);
        project = add_project(fmt::format("7c9f6c1e-3d2a-4c5b-8e7f-1a2b3c4d5e{:02}", n));
        auto v = add({root / c.drop}, c.one_source);
        ASSERT_TRUE(v) << v.error();
        EXPECT_EQ(tracks(*v), c.tracks);
        EXPECT_EQ(warnings(*v), c.warnings);
        EXPECT_EQ(v->clips.size(), c.files.size());
    }
}

// Two identical cards (a backup copy, or a camera writing both slots at once) are one card and
// its copy: the copies are skipped before the cards are judged, so they split nothing and no
// warning names a card that got no clip. A second camera beside them still gets its own track.
TEST_F(media_import, identical_cards_are_one_card_and_its_copies) {
    struct Case {
        const char* what;
        std::vector<Recording> files;  // Card 2 becomes a copy of Card 1
        std::vector<std::string> tracks;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"a card and its copy",
         {{"cards/Card 1/C0001.MP4", Made::Movie, "10:00:00", 4},
          {"cards/Card 1/C0002.MP4", Made::Movie, "10:00:05", 3}},
         {"cards video folder -1"},
         {R"(copies_skipped {"n":2})"}},
        {"a card, its copy and another camera's card",
         {{"cards/Card 1/C0001.MP4", Made::Movie, "10:00:00", 4},
          {"cards/Card 1/C0002.MP4", Made::Movie, "10:00:05", 3},
          {"cards/Card 3/C0001.MP4", Made::Movie, "10:00:01", 5}},
         {"Card 1 video folder -2", "Card 3 video folder -1"},
         {R"(cards_split {"list":"Card 1, Card 3","n":2})", R"(copies_skipped {"n":2})"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path root = dir.path() / fmt::format("twins{}", ++n);
        for (const auto& r : c.files) make_recording(root, r);
        fs::copy(root / "cards/Card 1", root / "cards/Card 2", fs::copy_options::recursive);
        project = add_project(fmt::format("8d0a7d2f-4e3b-4d6c-9f80-2b3c4d5e6f{:02}", n));
        auto v = add({root / "cards"});
        ASSERT_TRUE(v) << v.error();
        EXPECT_EQ(tracks(*v), c.tracks);
        EXPECT_EQ(warnings(*v), c.warnings);
        EXPECT_EQ(v->clips.size(), c.files.size());
    }
}

// A file is judged a copy by what its row will record, the size it had when probed, though it
// changes before the writing: a card of copies of the project's clips is skipped before the
// cards are judged, and splits no card of the same drop.
TEST_F(media_import, a_copy_is_judged_by_its_size_when_probed) {
    const fs::path root = dir.path() / "grown";
    for (const Recording& r : {Recording{"first/Card 1/C0001.MP4", Made::Movie, "10:00:00", 4},
                               Recording{"first/Card 1/C0002.MP4", Made::Movie, "10:00:05", 3},
                               Recording{"cards/Card 3/C0001.MP4", Made::Movie, "10:00:01", 5}})
        make_recording(root, r);
    fs::copy(root / "first/Card 1", root / "cards/Card 2", fs::copy_options::recursive);
    // A file only ffprobe reads: every file's size is taken before the probes, and its probe grows
    // the copy's first file by an empty box (the movie it holds stays the same).
    std::ofstream(root / "cards/Card 3/notes.mkv") << "only ffprobe reads this";
    use_logging_ffprobe("printf '\\000\\000\\000\\010free' >> " + testing::quoted(root / "cards/Card 2/C0001.MP4") +
                        "; exit 1");
    ASSERT_TRUE(add({root / "first/Card 1"}));
    auto v = add({root / "cards"});
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(tracks(*v), (std::vector<std::string>{"cards video folder -2", "Card 1 video folder -1"}));
    EXPECT_EQ(warnings(*v), (std::vector<std::string>{R"(copies_skipped {"n":2})", R"(no_usable_media {"n":1})"}));
    EXPECT_EQ(v->clips.size(), 3u);
}

// The page learns the import's size while the core walks and probes: file counts under one id of
// the import's own, then its end; no job row and no "job:done".
TEST_F(media_import, an_import_reports_its_file_count) {
    auto v = add({shoot / "camA", shoot / "Audio", shoot / "camB/C0001.MP4", import_root / "missing.wav"});
    ASSERT_TRUE(v) << v.error();
    std::vector<std::string> lines;
    std::set<std::string> ids;
    for (const auto& e : events->events()) {
        if (e.payload.value("kind", "") != "import") continue;
        EXPECT_EQ(e.name, job_progress_event);
        ids.insert(e.payload["job_id"].get<std::string>());
        // Probe counts between the first and the last depend on the clock.
        const auto& vars = e.payload["vars"];
        if (vars.contains("done") && vars["done"] != 0 && vars["done"] != vars["total"]) continue;
        lines.push_back(fmt::format("{} {} {}", e.payload["message"].get<std::string>(), e.payload["pct"].dump(),
                                    e.payload["vars"].dump()));
    }
    // The walk: camA holds a clip and its proxy, Audio one recording, then the loose file (the
    // missing path adds nothing); the proxy is left out before probing.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         R"(prog.importFound 0.0 {"n":2})", R"(prog.importFound 0.0 {"n":3})",
                         R"(prog.importFound 0.0 {"n":4})", R"(prog.importProbe 0.0 {"done":0,"total":3})",
                         R"(prog.importProbe 1.0 {"done":3,"total":3})", "prog.importDone 1.0 null"}));
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(scalar("SELECT count(*) FROM job WHERE kind='import'"), "0");
    expect_prepare_started(1);
}

// While one probe takes long, the count of the files read meanwhile still reaches the page, once
// the reporting interval is up, and not only with that probe's end.
TEST_F(media_import, threaded_the_file_count_moves_while_one_probe_takes_long) {
    use_logging_ffprobe(R"(case "$*" in *slow.mkv*) exec sleep 60;; *) exit 1;; esac)");
    const fs::path drop = dir.path() / "drop";
    fs::create_directories(drop);
    // Four recordings our own parser reads at once, and a file only ffprobe reads.
    for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav"})
        fs::copy_file(shoot / "Audio/ZOOM0001.WAV", drop / name);
    std::ofstream(drop / "slow.mkv") << "only ffprobe reads this";
    auto answer = std::async(std::launch::async, [&] { return add({drop}); });
    std::string id;
    const bool counted = events->wait_for(
        [&](const std::vector<RecordingSink::Event>& seen) {
            for (const auto& e : seen) {
                if (e.payload.value("message", "") != "prog.importProbe") continue;
                id = e.payload["job_id"];
                if (e.payload["vars"]["done"] == 4) return true;
            }
            return false;
        },
        testing::job_wait);
    // The slow probe is stopped either way.
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(state->cancel_job(id));
    ASSERT_EQ(answer.wait_for(testing::job_wait), std::future_status::ready);
    EXPECT_TRUE(counted) << "the four files read were never counted while the fifth was read";
    const auto v = answer.get();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), "err.import_cancelled");
}

TEST_F(media_import, unusable_paths_warn_and_the_rest_goes_on) {
    const fs::path fifo = dir.path() / "pipe.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<fs::path> paths = {dir.path() / "gone.wav", fifo, shoot / "Audio/ZOOM0001.WAV"};
    std::vector<std::string> expected = {fmt::format(R"(path_skipped {{"path":"{}"}})", paths[0].string()),
                                         fmt::format(R"(path_skipped {{"path":"{}"}})", paths[1].string())};
    if (::geteuid() != 0) {  // root reads everything
        const fs::path locked = testing::write_file(dir.path() / "locked/a.wav", 10);
        fs::permissions(locked.parent_path(), fs::perms::none);
        paths.push_back(locked.parent_path());
        expected.push_back(fmt::format(R"(path_skipped {{"path":"{}"}})", locked.parent_path().string()));
    }
    auto v = add(paths, false);
    if (::geteuid() != 0) fs::permissions(dir.path() / "locked", fs::perms::owner_all);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(warnings(*v), expected);
    EXPECT_EQ(tracks(*v), (std::vector<std::string>{"Audio audio manual -1"}));
    expect_prepare_started(1);
}

// A hostile drop: a FIFO, links back up, a deep file and a name that is not UTF-8 next to one
// good recording. The import ends, adds the recording and names each skipped entry and why.
TEST_F(media_import, hostile_folder_names_what_it_skipped) {
    const fs::path drop = dir.path() / "drop";
    const fs::path wav = shoot / "Audio/ZOOM0001.WAV";
    fs::create_directories(drop / "sub");
    fs::copy_file(wav, drop / "take.wav");
    ASSERT_EQ(::mkfifo((drop / "x.wav").c_str(), 0600), 0);
    for (const char* l : {"sub/l1", "sub/l2", "sub/l3"}) fs::create_directory_symlink(drop / "sub", drop / l);
    fs::create_directory_symlink(drop, drop / "sub/up");
    fs::create_directories(drop / "1/2/3/4/5/6/7/8/9");
    fs::copy_file(wav, drop / "1/2/3/4/5/6/7/8/9/deep.wav");
    fs::copy_file(wav, drop / "bad\xFF.wav");
    for (bool one_source : {true, false}) {
        SCOPED_TRACE(one_source);
        project =
            add_project(one_source ? "2c9f6c1e-3d2a-4c5b-8e7f-1a2b3c4d5e6f" : "3c9f6c1e-3d2a-4c5b-8e7f-1a2b3c4d5e6f");
        auto v = add({drop}, one_source);
        ASSERT_TRUE(v) << v.error();
        EXPECT_EQ(clips(*v), std::vector<std::string>{"drop/take.wav 0"});
        const std::string d = drop.string();
        EXPECT_EQ(warnings(*v),
                  (std::vector<std::string>{
                      fmt::format(R"(skipped_not_utf8 {{"list":"{}/bad{}.wav","n":1}})", d, "\xEF\xBF\xBD"),
                      fmt::format(R"(skipped_not_regular {{"list":"{}/x.wav","n":1}})", d),
                      fmt::format(R"(skipped_too_deep {{"list":"{}/1/2/3/4/5/6/7/8/9/deep.wav","n":1}})", d),
                      fmt::format(
                          R"(skipped_revisited {{"list":"{0}/sub/l1, {0}/sub/l2, {0}/sub/l3, {0}/sub/up","n":4}})", d),
                  }));
    }
}

// A copy cut short whose header still gives the whole length is imported with a warning naming
// it: a movie read by the built-in reader, and Matroska, which only ffprobe reads.
TEST_F(media_import, a_cut_short_file_is_named) {
    use_system_tools();
    const std::pair<const char*, const char*> cases[] = {{"cut", "take.m4a"}, {"cut-mkv", "take.mkv"}};
    for (const auto& [folder, name] : cases) {
        const fs::path drop = dir.path() / folder;
        fs::create_directories(drop);
        const std::string codec = fs::path(name).extension() == ".mkv" ? "flac" : "aac -movflags +faststart";
        testing::shell("ffmpeg -v error -nostdin -y -f lavfi -i sine=f=440:d=20 -c:a " + codec + " " +
                       testing::quoted(drop / name));
        fs::resize_file(drop / name, fs::file_size(drop / name) * 9 / 10);
        auto v = add({drop});
        ASSERT_TRUE(v) << v.error();
        EXPECT_THAT(clips(*v), ::testing::Contains(fmt::format("{}/{} 0", folder, name)));
        EXPECT_EQ(warnings(*v), std::vector<std::string>{
                                    fmt::format(R"(media_truncated {{"list":"{}","n":1}})", (drop / name).string())});
    }
}

// Only the first names are listed; n counts them all.
TEST_F(media_import, skipped_names_are_capped) {
    const fs::path drop = dir.path() / "pipes";
    fs::create_directories(drop);
    fs::copy_file(shoot / "Audio/ZOOM0001.WAV", drop / "take.wav");
    for (int i = 0; i < 25; ++i) ASSERT_EQ(::mkfifo((drop / fmt::format("p{:02}.wav", i)).c_str(), 0600), 0);
    auto v = add({drop});
    ASSERT_TRUE(v) << v.error();
    ASSERT_EQ(v->warnings.size(), 1u);
    EXPECT_EQ(v->warnings[0].code, "skipped_not_regular");
    EXPECT_EQ(v->warnings[0].vars["n"], 25);
    const std::string list = v->warnings[0].vars["list"];
    EXPECT_EQ(std::count(list.begin(), list.end(), ','), 19);
    EXPECT_TRUE(list.ends_with("p19.wav")) << list;
}

// A recording whose file changes after it was added, whatever the way: its duration (and every
// fact probed from it) follows the file, and its sound is analysed again.
TEST_F(media_import, a_changed_file_brings_its_new_length) {
    const fs::path drop = dir.path() / "rec";
    const fs::path rec = drop / "rec.wav";
    fs::create_directories(drop);
    // Seeded noise at rate_hz for `seconds`, 24-bit mono: the same bytes at half the rate last
    // twice as long.
    auto write_wav = [&](uint32_t rate_hz, double seconds) {
        auto w = media::pcm::WavWriter::create(rec, rate_hz, 1);
        ASSERT_TRUE(w);
        std::mt19937 rng(rate_hz);
        std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
        std::vector<float> samples(static_cast<size_t>(rate_hz * seconds));
        for (float& x : samples) x = noise(rng);
        ASSERT_TRUE(w->write(samples));
        ASSERT_TRUE(w->finish());
    };
    auto duration = [&] { return std::stod(scalar("SELECT duration_s FROM clip")); };
    // Feature values recorded, 62.5 a second of sound.
    auto analysed_s = [&] {
        return std::stod(scalar("SELECT size_bytes FROM temp_file WHERE kind='features'")) / 4 / 62.5;
    };
    write_wav(16000, 12.0);
    ASSERT_TRUE(add({drop}));
    expect_prepare_started(1);
    EXPECT_NEAR(duration(), 12.0, 1e-6);

    // Replaced by a shorter cut (another file under the name), then the folder added again.
    fs::remove(rec);
    write_wav(16000, 3.0);
    ASSERT_TRUE(add({drop}));
    expect_prepare_started(2);
    EXPECT_NEAR(duration(), 3.0, 1e-6);
    EXPECT_NEAR(analysed_s(), 3.0, 0.1);

    // Written in place with the same size and its old modification time restored: half the rate,
    // twice the length.
    const auto stamp = fs::last_write_time(rec);
    write_wav(8000, 6.0);
    fs::last_write_time(rec, stamp);
    ASSERT_TRUE(add({drop}));
    expect_prepare_started(3);
    EXPECT_NEAR(duration(), 6.0, 1e-6);
    EXPECT_NEAR(analysed_s(), 6.0, 0.1);

    // Only its permissions changed: its content's fingerprint says so, nothing is analysed again.
    fs::permissions(rec, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(add({drop}));
    expect_prepare_started(3);

    // Changed between the import's answer and the analysis, which looks before it starts.
    exec("DELETE FROM clip");
    ASSERT_TRUE(add_media_blocking(*state, project, {drop.string()}, true, std::nullopt, std::nullopt, false));
    fs::remove(rec);
    write_wav(16000, 2.0);
    ASSERT_TRUE(jobs::analysis_pending(*state, project));
    EXPECT_NEAR(duration(), 2.0, 1e-6);
}

// Thousands of empty files beside one recording: each is refused by our own check, without an
// ffprobe run each; the import ends at once with them counted.
TEST_F(media_import, empty_media_files_are_refused_without_a_program_run) {
    const fs::path log = use_logging_ffprobe("exit 1");
    const fs::path drop = dir.path() / "empties";
    fs::create_directories(drop);
    fs::copy_file(shoot / "Audio/ZOOM0001.WAV", drop / "take.wav");
    for (int i = 0; i < 3000; ++i) std::ofstream(drop / fmt::format("empty{:04}.wav", i));
    auto v = add({drop});
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(warnings(*v), std::vector<std::string>{R"(no_usable_media {"n":3000})"});
    EXPECT_EQ(clips(*v), std::vector<std::string>{"empties/take.wav 0"});
    EXPECT_FALSE(fs::exists(log)) << "ffprobe ran";
    expect_prepare_started(1);
}

// The import's id is a live job while it runs: cancelling it stops the ffprobe under way and
// the import, which writes nothing and says so.
TEST_F(media_import, threaded_cancel_stops_the_probe_under_way) {
    use_logging_ffprobe("exec sleep 60");
    const fs::path movie = dir.path() / "take.mkv";
    std::ofstream(movie) << "only ffprobe reads this";
    auto answer = std::async(std::launch::async, [&] { return add({movie}); });
    std::string id;
    ASSERT_TRUE(events->wait_for(
        [&](const std::vector<RecordingSink::Event>& seen) {
            for (const auto& e : seen)
                if (e.payload.value("message", "") == "prog.importProbe") id = e.payload["job_id"];
            return !id.empty();
        },
        testing::job_wait));
    EXPECT_TRUE(state->cancel_job(id));
    ASSERT_EQ(answer.wait_for(testing::job_wait), std::future_status::ready);
    const auto v = answer.get();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), "err.import_cancelled");
    EXPECT_EQ(scalar("SELECT count(*) FROM clip"), "0");
    EXPECT_EQ(prepare_jobs(), 0);
    EXPECT_FALSE(state->cancel_job(id)) << "the id is dropped once the import ends";
}

TEST_F(media_import, nothing_to_add) {
    for (const auto& paths : {std::vector<fs::path>{}, std::vector<fs::path>{shoot / "camB/notes.txt"}}) {
        auto v = add(paths);
        ASSERT_TRUE(v) << v.error();
        EXPECT_EQ(warnings(*v), std::vector<std::string>{"nothing_added null"});
    }
    // Every file a proxy, proxies not wanted.
    auto v = add({shoot / "camA/Proxy"});
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(warnings(*v), std::vector<std::string>{"nothing_added null"});
    EXPECT_TRUE(v->tracks.empty());
    EXPECT_EQ(prepare_jobs(), 0);
}

// Adding the same media again is how an analysis cut short is finished (a kill during it, a file
// unreadable then, analysis files deleted): nothing new is inserted, yet the analysis runs.
TEST_F(media_import, adding_the_same_media_again_finishes_an_analysis_cut_short) {
    auto v = add({shoot / "Audio"});
    ASSERT_TRUE(v) << v.error();
    expect_prepare_started(1);
    const std::string clip = scalar("SELECT id FROM clip");
    ASSERT_EQ(scalar("SELECT count(*) FROM temp_file WHERE clip_id=?1 AND kind='features'", clip), "1");
    // What a kill before the analysis was recorded leaves.
    exec("DELETE FROM temp_file");
    v = add({shoot / "Audio"});
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(warnings(*v), std::vector<std::string>{R"(already_added {"n":1})"});
    expect_prepare_started(2);
    EXPECT_EQ(scalar("SELECT count(*) FROM temp_file WHERE clip_id=?1 AND kind='features'", clip), "1");
    // Nothing left to analyse: no job.
    v = add({shoot / "Audio"});
    ASSERT_TRUE(v) << v.error();
    expect_prepare_started(2);
    EXPECT_FALSE(v->prepare_job_id);
}

// A database failure after some clips were written still starts their analysis, and the
// failure is reported.
TEST_F(media_import, failure_after_inserts_still_starts_prepare) {
    exec(
        "CREATE TRIGGER refuse_cam_b BEFORE INSERT ON track WHEN NEW.name='camB' "
        "BEGIN SELECT RAISE(ABORT,'track refused'); END");
    auto v = add({shoot});
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().find("track refused"), std::string::npos) << v.error();
    EXPECT_EQ(scalar("SELECT count(*) FROM clip"), "2");
    expect_prepare_started(1);
}

}  // namespace
}  // namespace quillet
