/*
 * Tests trimming, audio replacement and drift resampling against fixture recordings, reading
 * results back through soxi and ffprobe (run with popen) or byte by byte. Calls that would start
 * ffmpeg get a FakeFfmpeg shell script instead, which logs each argument list so the tests can
 * compare exact command lines, then runs a chosen snippet to succeed, fail or write a partial
 * file. Probe results are injected with probe_returning and sound_at, so no ffprobe is needed
 * there. sysio::FailFrom makes one chosen system call fail, to check error texts and cleanup, and
 * each test writes only into its own TempDir.
 */
#include "media/edit.hpp"

#include "scratch_dir.hpp"
#include "wav_test_files.hpp"

#include <gtest/gtest.h>

#include <sysio/sysio.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The file's own names, apart from the other test files built with it in one unit.
namespace edit_cases {

namespace fs = std::filesystem;
using media::MediaError;
using media::Tools;

namespace {

// The root comes from the QUILLET_FIXTURE_DIR macro, so it is fixed when the test is built; every
// input named in the cases below is looked up here.
const fs::path fixtures = fs::path(QUILLET_FIXTURE_DIR) / "media-edit";

// One test's output folder.
struct TempDir : scratch::ScratchDir {
    TempDir() : ScratchDir("quillet-edit") {}
};

// A file that cannot be opened reads as an empty string, not an error, so a missing output shows
// up as a size or content mismatch.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates any earlier content; a file that cannot be opened is written to silently.
void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Standard output of a shell command (test paths hold no quotes).
std::string shell(const std::string& cmd) {
    // The command's exit status is ignored; only its standard output counts.
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    // A popen failure gives an empty string, which soxi() below turns into 0.
    if (!f) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// What soxi reads back from a WAV: frames, bits, channels, rate.
struct SoxInfo {
    // Starts at -1, a value soxi never reports, though soxi() below always overwrites it.
    long frames = -1;
    int bits = 0, channels = 0, rate = 0;
    // Compares all four fields, so one EXPECT_EQ checks length and format together.
    bool operator==(const SoxInfo&) const = default;
};
// gtest finds this by argument lookup and prints a failing SoxInfo as its fields instead of raw
// bytes.
void PrintTo(const SoxInfo& i, std::ostream* os) {
    *os << "{frames " << i.frames << ", bits " << i.bits << ", channels " << i.channels << ", rate " << i.rate << "}";
}
SoxInfo soxi(const fs::path& p) {
    // The path goes in single quotes and soxi's errors are discarded, so an unreadable file yields
    // empty output.
    const std::string q = "'" + p.string() + "' 2>/dev/null";
    SoxInfo info;
    // The "0" prefix keeps stol from throwing on empty output: "" becomes "0" and parses as 0,
    // while "96000" becomes "096000" and still parses as 96000.
    info.frames = std::stol("0" + shell("soxi -s " + q));
    info.bits = std::stoi("0" + shell("soxi -b " + q));
    info.channels = std::stoi("0" + shell("soxi -c " + q));
    info.rate = std::stoi("0" + shell("soxi -r " + q));
    return info;
}

// ffprobe's view of a file's streams: "codec_name,codec_type[,sample_rate]" lines.
std::string streams(const fs::path& p) {
    // csv=p=0 prints one line per stream without a section prefix, e.g. "pcm_s16le,audio,48000";
    // callers search these lines for substrings.
    return shell("ffprobe -v error -show_entries stream=codec_type,codec_name,sample_rate -of csv=p=0 '" + p.string() +
                 "'");
}

Tools real_tools() {
    // Fixed system paths; the fake below puts std::nullopt in the first slot and its script in the
    // second, so the second is the ffmpeg used for runs.
    return Tools{fs::path("/usr/bin/ffprobe"), fs::path("/usr/bin/ffmpeg")};
}

// A fake ffmpeg: records each call's arguments (one per line, "--" after each call) and then runs
// the given shell snippet.
class FakeFfmpeg {
  public:
    // The name lets several fakes share one TempDir without overwriting each other's script or
    // log.
    FakeFfmpeg(const TempDir& dir, const std::string& behaviour, const std::string& name = "fake-ffmpeg")
        : script_(dir / name), log_(dir / (name + ".log")) {
        // Each argument is appended as its own line and "--" ends the call, so the log keeps every
        // run of this fake in order; the behaviour snippet runs after logging.
        write_file(script_, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log_.string() +
                                "'; done\necho -- >> '" + log_.string() + "'\n" + behaviour + "\n");
        // owner_all includes execute, which the script needs to be started as a program.
        fs::permissions(script_, fs::perms::owner_all);
    }
    // No probe tool: a run that needs probing without an injected ProbeFn cannot use ffprobe.
    Tools tools() const { return Tools{std::nullopt, script_}; }
    std::vector<std::vector<std::string>> calls() const {
        // Starts with one open call; each "--" closes it and opens the next, so after a complete
        // log the last vector is always empty.
        std::vector<std::vector<std::string>> out(1);
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) {
            if (line == "--")
                out.emplace_back();
            else
                out.back().push_back(line);
        }
        // Drops that trailing empty vector: log "a b -- c --" gives {{a,b},{c},{}} and then
        // {{a,b},{c}}; a missing log gives {{}} and then an empty list, which the tests check with
        // calls().empty().
        out.pop_back();
        return out;
    }

  private:
    fs::path script_;
    fs::path log_;
};

// Shell snippet: write something to the last argument (the output).
const std::string touch_output = "for last in \"$@\"; do :; done; printf 'partial' > \"$last\"";

media::ProbeFn probe_returning(media::Probe p) {
    // The path is ignored, so probing the input and probing the written output both see the same
    // result.
    return [p](const fs::path&) -> media::Result<media::Probe> { return p; };
}

media::Probe sound_at(uint32_t rate_hz) {
    media::Probe p;
    // A rate of 0 means a probe that found no sound.
    p.has_audio = rate_hz != 0;
    p.sample_rate = rate_hz;
    return p;
}

// The call fails with exactly this display text.
#define EXPECT_MEDIA_ERROR(expr, expected_text)      \
    do {                                             \
        const auto r_ = (expr);                      \
        ASSERT_FALSE(r_.has_value());                \
        EXPECT_EQ(r_.error().text(), expected_text); \
    } while (0)

}  // namespace

TEST(trim_audio, native_lengths_and_format_read_back_by_soxi) {
    TempDir tmp;
    struct Case {
        const char* input;
        double start_s, duration_s;
        SoxInfo expected;
    };
    // The 48 kHz fixture holds 3 s (144000 frames), so a cut keeps only what lies inside it: start
    // -0.5 for 2 s gives 2 s = 96000 frames, start 2.5 for 5 s leaves 0.5 s = 24000 frames, and a
    // negative duration gives 0 frames; output is always 24-bit.
    const Case cases[] = {
        {"rec48k.wav", -0.5, 2.0, {96000, 24, 2, 48000}},  // negative start: from the file's start
        {"rec48k.wav", 1.0, 1.5, {72000, 24, 2, 48000}},
        {"rec48k.wav", 2.5, 5.0, {24000, 24, 2, 48000}},  // cut at the file's end
        {"rec48k.wav", NAN, 0.5, {24000, 24, 2, 48000}},  // a start that is not a number counts as 0
        {"rec48k.wav", 0.0, -1.0, {0, 24, 2, 48000}},
        {"rec44k.aiff", 0.5, 1.0, {44100, 24, 2, 44100}},  // AIFF keeps channels and rate
        {"rec44k.wav", 0.25, 2.0, {88200, 24, 1, 44100}},
    };
    for (const auto& c : cases) {
        // Every case writes the same path, so each trim must replace the previous result.
        const fs::path out = tmp / "trim.wav";
        ASSERT_TRUE(media::trim_audio(Tools{}, fixtures / c.input, c.start_s, c.duration_s, out).has_value())
            << c.input << " " << c.start_s;
        EXPECT_EQ(soxi(out), c.expected) << c.input << " " << c.start_s;
    }
}

TEST(trim_audio, native_copies_the_frames_from_the_start_position) {
    TempDir tmp;
    const fs::path out = tmp / "trim.wav";
    ASSERT_TRUE(media::trim_audio(Tools{}, fixtures / "rec48k.wav", 1.0, 0.001, out).has_value());
    const std::string src = read_file(fixtures / "rec48k.wav");
    const std::string got = read_file(out);
    // 1 ms at 48 kHz is 48 frames; 48 frames × 2 channels × 3 bytes = 288 sample bytes after an
    // 80-byte header, 368 bytes in all.
    ASSERT_EQ(got.size(), 80u + 48u * 2u * 3u);
    // Source: 16-bit stereo after a 78-byte header (ffmpeg writes a LIST chunk); frame 48000 on.
    const size_t src_data = src.find("data") + 8;
    for (size_t k = 0; k < 48u * 2u; ++k) {
        // Little-endian 16-bit sample k of the interleaved data, counted from frame 48000, i.e.
        // 1.0 s in.
        const auto s16 = static_cast<int16_t>(static_cast<uint8_t>(src[src_data + (48000u * 2u + k) * 2u]) |
                                              (static_cast<uint8_t>(src[src_data + (48000u * 2u + k) * 2u + 1u]) << 8));
        // The expected widening scales by 8388607/32768 and rounds: 16384 becomes 0.5 × 8388607 =
        // 4194303.5, which lround makes 4194304.
        const long want = std::lround(s16 / 32768.0 * 8388607.0);
        const auto* b = reinterpret_cast<const uint8_t*>(got.data() + 80 + k * 3);
        long v = b[0] | (b[1] << 8) | (b[2] << 16);
        // Sign-extends the 24-bit value: 0xFFFFFF becomes -1.
        if (v & 0x800000) v -= 0x1000000;
        ASSERT_EQ(v, want) << "sample " << k;
    }
}

TEST(trim_audio, start_past_the_end_writes_an_empty_wav) {
    TempDir tmp;
    const fs::path out = tmp / "empty.wav";
    ASSERT_TRUE(media::trim_audio(Tools{}, fixtures / "rec48k.wav", 60.0, 2.0, out).has_value());
    const std::string got = read_file(out);
    // A start past the end still writes a full 80-byte header with no samples.
    ASSERT_EQ(got.size(), 80u);
    // The RIFF size field is the file size minus its 8-byte preamble: 80 - 8 = 72.
    EXPECT_EQ(static_cast<uint8_t>(got[4]), 72);  // RIFF size
    EXPECT_EQ(soxi(out).frames, 0);
}

TEST(trim_audio, through_ffmpeg_for_other_files) {
    TempDir tmp;
    const fs::path out = tmp / "cam.wav";
    // Not WAV or AIFF, so this goes through the real ffmpeg; 1 s at 48 kHz must come back as 48000
    // frames of 24-bit.
    ASSERT_TRUE(media::trim_audio(real_tools(), fixtures / "cam.mp4", 0.5, 1.0, out).has_value());
    EXPECT_EQ(soxi(out).frames, 48000);
    EXPECT_EQ(soxi(out).bits, 24);
}

TEST(trim_audio, ffmpeg_command_lines) {
    TempDir tmp;
    // The fake writes nothing and exits 0, and both trims still succeed, so this route does not
    // read the output back.
    FakeFfmpeg fake(tmp, "exit 0");
    const fs::path in = fixtures / "cam.mp4";
    const fs::path out = tmp / "out.wav";
    ASSERT_TRUE(media::trim_audio(fake.tools(), in, 1.5, 10.0, out).has_value());
    ASSERT_TRUE(media::trim_audio(fake.tools(), in, -2.0, 0.25, out).has_value());
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u);
    // -ss comes before -i so it applies to the input; times are printed with six decimals, and
    // only the first audio stream is kept as 24-bit PCM.
    EXPECT_EQ(calls[0],
              (std::vector<std::string>{"-v", "error", "-nostdin", "-y", "-ss", "1.500000", "-i", in.string(), "-t",
                                        "10.000000", "-vn", "-map", "0:a:0", "-c:a", "pcm_s24le", out.string()}));
    // Index 5 is the -ss value and index 9 the -t value of the second call.
    EXPECT_EQ(calls[1][5], "0.000000");  // negative start clamped
    EXPECT_EQ(calls[1][9], "0.250000");
}

TEST(trim_audio, errors) {
    TempDir tmp;
    const fs::path out = tmp / "out.wav";
    // Not WAV/AIFF and no ffmpeg.
    EXPECT_MEDIA_ERROR(media::trim_audio(Tools{}, fixtures / "cam.mp4", 0, 1, out), "needs_ffmpeg");
    EXPECT_FALSE(fs::exists(out));
    // A WAV never falls back to ffmpeg: an output folder that does not exist is the writer's error,
    // naming the file.
    FakeFfmpeg fake(tmp, "exit 0");
    // ffmpeg is available here, yet its log stays empty: the WAV takes the built-in route and
    // reports the writer's error with the output's path.
    EXPECT_MEDIA_ERROR(media::trim_audio(fake.tools(), fixtures / "rec48k.wav", 0, 1, tmp / "no" / "out.wav"),
                       (tmp / "no" / "out.wav").string() + ": No such file or directory");
    EXPECT_TRUE(fake.calls().empty());
    // An output that is an existing folder fails and the folder stays.
    fs::create_directory(tmp / "folder.wav");
    // An output path that is a folder fails with the system's text, and the folder is not removed.
    EXPECT_MEDIA_ERROR(media::trim_audio(Tools{}, fixtures / "rec48k.wav", 0, 1, tmp / "folder.wav"),
                       (tmp / "folder.wav").string() + ": Is a directory");
    EXPECT_TRUE(fs::is_directory(tmp / "folder.wav"));
}

// A read, write or close that fails mid-file (the seam makes the system call fail): the error
// names the file that failed, the input or the output, and no partial output is left.
TEST(trim_audio, a_failing_system_call_names_its_file_and_leaves_no_output) {
    TempDir tmp;
    const fs::path in = fixtures / "rec48k.wav";
    const fs::path out = tmp / "out.wav";
    struct Case {
        sysio::Call call;
        uint64_t nth;
        std::string said;
    };
    // Each case fails the given call at the given count with EIO; the 20th read lands in the
    // samples, so the error names the input rather than the output.
    const Case cases[] = {
        {sysio::Call::Write, 2, out.string() + ": Input/output error"},
        {sysio::Call::Close, 1, out.string() + ": Input/output error"},
        {sysio::Call::Read, 20, in.string() /* in the samples, past the header */ + ": Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        media::Result<void> r;
        {
            const sysio::FailFrom failing(c.call, c.nth, EIO);
            r = media::trim_audio(Tools{}, in, 0, 10, out);
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.said);
        // Whichever call failed, no partial output remains.
        EXPECT_FALSE(fs::exists(out));
    }
    {
        // A full disk gives a differently shaped text: the message first, then the output's
        // folder.
        const sysio::FailFrom full(sysio::Call::Write, 2, ENOSPC);
        EXPECT_MEDIA_ERROR(media::trim_audio(Tools{}, in, 0, 10, out),
                           "No space left on device: " + tmp.path().string());
    }
    // Without the seam the same output path works again, so the failed runs left nothing in its
    // way.
    ASSERT_TRUE(media::trim_audio(Tools{}, in, 0, 10, out));
}

TEST(trim_audio, refuses_writing_over_its_input) {
    TempDir tmp;
    const fs::path copy = tmp / "rec.wav";
    fs::copy_file(fixtures / "rec48k.wav", copy);
    const std::string before = read_file(copy);
    fs::create_symlink(copy, tmp / "link.wav");
    // The same file spelled three ways, directly, through a symlink and with a "." component, must
    // all be recognised as the input.
    for (const fs::path& out : {copy, tmp / "link.wav", tmp / "." / "rec.wav"}) {
        const auto r = media::trim_audio(Tools{}, copy, 0, 1, out);
        ASSERT_FALSE(r.has_value()) << out;
        EXPECT_NE(r.error().text().find("same file as the input"), std::string::npos);
    }
    // Every refusal happens before writing, so the input's bytes are unchanged.
    EXPECT_EQ(read_file(copy), before);
}

TEST(trim_audio, failed_run_removes_its_output_but_not_an_untouched_one) {
    TempDir tmp;
    const fs::path out = tmp / "out.wav";
    // The fake writes a partial output, prints two lines to stderr and exits 1; the error text
    // carries "Conversion failed!" and not the earlier "first".
    FakeFfmpeg writes(tmp, touch_output + "; echo first >&2; echo 'Conversion failed!' >&2; exit 1");
    EXPECT_MEDIA_ERROR(media::trim_audio(writes.tools(), fixtures / "cam.mp4", 0, 1, out),
                       "tool exited with 1: Conversion failed!");
    EXPECT_FALSE(fs::exists(out));

    // This fake exits without writing, so the earlier file at the output path must survive the
    // failed run.
    FakeFfmpeg fails(tmp, "exit 2", "failing-ffmpeg");
    write_file(out, "an earlier export");
    EXPECT_FALSE(media::trim_audio(fails.tools(), fixtures / "cam.mp4", 0, 1, out).has_value());
    EXPECT_EQ(read_file(out), "an earlier export");
}

TEST(replace_audio, output_path_for_containers_without_pcm) {
    struct Case {
        const char* out;
        const char* written;
    };
    // mp4, MTS (any letter case), m4v, 3gp, 3g2, mpg, mpeg, m2t and m2ts outputs are written as
    // .mov; mov, mxf, mkv and avi keep their extension.
    const Case cases[] = {
        {"/x/a_synced.mp4", "/x/a_synced.mov"},  {"/x/a_synced.MTS", "/x/a_synced.mov"},
        {"/x/a_synced.m4v", "/x/a_synced.mov"},  {"/x/a_synced.3gp", "/x/a_synced.mov"},
        {"/x/a_synced.3g2", "/x/a_synced.mov"},  {"/x/a_synced.mpg", "/x/a_synced.mov"},
        {"/x/a_synced.mpeg", "/x/a_synced.mov"}, {"/x/a_synced.m2t", "/x/a_synced.mov"},
        {"/x/a_synced.m2ts", "/x/a_synced.mov"}, {"/x/a_synced.mov", "/x/a_synced.mov"},
        {"/x/a_synced.mxf", "/x/a_synced.mxf"},  {"/x/a_synced.mkv", "/x/a_synced.mkv"},
        {"/x/a_synced.avi", "/x/a_synced.avi"},
    };
    for (const auto& c : cases) EXPECT_EQ(media::replaced_audio_path(c.out), fs::path(c.written)) << c.out;
}

TEST(replace_audio, real_containers_carry_the_new_sound) {
    TempDir tmp;
    struct Case {
        const char* video;
        const char* audio;
        double offset_s;
        const char* out;
        const char* written;
        const char* sound;
    };
    const Case cases[] = {
        {"cam.mov", "rec48k.wav", 0.25, "a.mov", "a.mov", "pcm_s16le,audio,48000"},
        {"cam.mp4", "rec48k.wav", -0.25, "b.mp4", "b.mov", "pcm_s16le,audio,48000"},
        {"cam.mts", "rec44k.wav", 0.5, "c.mts", "c.mov", "pcm_s16le,audio,44100"},
        // MXF takes only 48 kHz sound: a 44.1 kHz recorder is resampled.
        {"cam.mxf", "rec44k.wav", 0.0, "d.mxf", "d.mxf", "pcm_s16le,audio,48000"},
    };
    for (const auto& c : cases) {
        const auto r =
            media::replace_audio(real_tools(), fixtures / c.video, fixtures / c.audio, c.offset_s, tmp / c.out);
        ASSERT_TRUE(r.has_value()) << c.video << ": " << r.error().text();
        // The result is the path actually written, which may differ from the one requested.
        EXPECT_EQ(*r, tmp / c.written);
        const std::string s = streams(*r);
        EXPECT_NE(s.find(",video"), std::string::npos) << c.video << ": " << s;
        EXPECT_NE(s.find(c.sound), std::string::npos) << c.video << ": " << s;
        // When the extension was changed, the requested path must never have been created.
        if (std::string(c.out) != c.written) {
            EXPECT_FALSE(fs::exists(tmp / c.out));
        }
    }
}

TEST(replace_audio, ffmpeg_command_lines) {
    TempDir tmp;
    FakeFfmpeg fake(tmp, touch_output);
    // Every probe, including the check of the written copy, reports 48 kHz sound, and touch_output
    // makes the output exist.
    const auto probe = probe_returning(sound_at(48000));
    const fs::path v = fixtures / "cam.mp4", a = fixtures / "rec48k.wav";
    ASSERT_TRUE(media::replace_audio(fake.tools(), v, a, 0.25, tmp / "x.mov", probe).has_value());
    ASSERT_TRUE(media::replace_audio(fake.tools(), v, a, -0.25, tmp / "x.mp4", probe).has_value());
    ASSERT_TRUE(media::replace_audio(fake.tools(), v, a, NAN, tmp / "x.mov", probe).has_value());
    ASSERT_TRUE(media::replace_audio(fake.tools(), v, a, 0.0, tmp / "x.MXF", probe).has_value());
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 4u);
    // x.mp4 is rewritten to x.mov, so the first two calls share this output path.
    const std::string mov = (tmp / "x.mov").string();
    // A positive offset seeks 0.25 s into the recorder's audio with -ss before its -i; the first
    // video stream is copied and the audio becomes 16-bit PCM, cut to the shorter stream.
    EXPECT_EQ(calls[0],
              (std::vector<std::string>{"-v",       "error", "-nostdin", "-y",        "-i",        v.string(), "-ss",
                                        "0.250000", "-i",    a.string(), "-map",      "0:v:0",     "-map",     "1:a:0",
                                        "-c:v",     "copy",  "-c:a",     "pcm_s16le", "-shortest", mov}));
    // A negative offset instead delays the recorder by its size in milliseconds: -0.25 s becomes
    // adelay=250, applied to all channels.
    EXPECT_EQ(calls[1], (std::vector<std::string>{"-v",
                                                  "error",
                                                  "-nostdin",
                                                  "-y",
                                                  "-i",
                                                  v.string(),
                                                  "-i",
                                                  a.string(),
                                                  "-map",
                                                  "0:v:0",
                                                  "-filter_complex",
                                                  "[1:a]adelay=250:all=1[a]",
                                                  "-map",
                                                  "[a]",
                                                  "-c:v",
                                                  "copy",
                                                  "-c:a",
                                                  "pcm_s16le",
                                                  "-shortest",
                                                  mov}));
    // A NaN offset takes the delay form, with a delay of 0.
    EXPECT_EQ(calls[2][11], "[1:a]adelay=0:all=1[a]");  // not a number: delayed by 0
    // For MXF "-ar 48000" is added before the output even though the probe already reports 48 kHz;
    // the upper-case extension is still recognised.
    EXPECT_EQ(calls[3], (std::vector<std::string>{"-v",        "error",
                                                  "-nostdin",  "-y",
                                                  "-i",        v.string(),
                                                  "-ss",       "0.000000",
                                                  "-i",        a.string(),
                                                  "-map",      "0:v:0",
                                                  "-map",      "1:a:0",
                                                  "-c:v",      "copy",
                                                  "-c:a",      "pcm_s16le",
                                                  "-shortest", "-ar",
                                                  "48000",     (tmp / "x.MXF").string()}));
}

TEST(replace_audio, errors) {
    TempDir tmp;
    const fs::path v = fixtures / "cam.mov", a = fixtures / "rec48k.wav";
    EXPECT_MEDIA_ERROR(media::replace_audio(Tools{}, v, a, 0, tmp / "x.mov"), "needs_ffmpeg");
    // The written copy is checked for sound: a silent copy fails and is removed.
    FakeFfmpeg fake(tmp, touch_output);
    // The written copy is probed for sound; with sound_at(0) the copy is refused and removed.
    EXPECT_MEDIA_ERROR(media::replace_audio(fake.tools(), v, a, 0, tmp / "x.mov", probe_returning(sound_at(0))),
                       "no usable audio or video stream");
    EXPECT_FALSE(fs::exists(tmp / "x.mov"));
    // A probe error is returned and the unchecked copy removed too.
    const media::ProbeFn broken = [](const fs::path&) -> media::Result<media::Probe> {
        // The tool's trailing newline does not reach the error text, which reads "bad file".
        return std::unexpected(MediaError::tool_failed("bad file\n", 1));
    };
    EXPECT_MEDIA_ERROR(media::replace_audio(fake.tools(), v, a, 0, tmp / "x.mov", broken),
                       "tool exited with 1: bad file");
    EXPECT_FALSE(fs::exists(tmp / "x.mov"));
    // Without a probe function the file is probed with the same tools: the fake's output is no
    // movie the built-in readers know, and there is no ffprobe.
    EXPECT_MEDIA_ERROR(media::replace_audio(fake.tools(), v, a, 0, tmp / "x.mov"), "needs_ffmpeg");
    EXPECT_FALSE(fs::exists(tmp / "x.mov"));
    // Writing over an input is refused before ffmpeg runs, also when the new extension makes it so.
    const fs::path video_copy = tmp / "clip.mov";
    fs::copy_file(v, video_copy);
    // clip.mp4 would be written as clip.mov, which is the input; the refusal comes before ffmpeg
    // starts.
    const auto r =
        media::replace_audio(fake.tools(), video_copy, a, 0, tmp / "clip.mp4", probe_returning(sound_at(48000)));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find("same file as the input"), std::string::npos);
    // Three logged runs from the checks above, none from this refusal.
    EXPECT_EQ(fake.calls().size(), 3u);  // only the three runs above
    EXPECT_EQ(read_file(video_copy), read_file(v));
}

TEST(resample_audio, native_frame_counts_and_format) {
    TempDir tmp;
    struct Case {
        const char* input;
        uint32_t rate_hz;
        double factor;
        SoxInfo expected;
    };
    // Output frames are ceil(input frames / factor); rate changes scale by the rate ratio: 88200
    // frames at 44.1 kHz are 2 s, i.e. 96000 frames at 48 kHz.
    const Case cases[] = {
        // ceil(144000 / 1.0001) frames.
        {"rec48k.wav", 48000, 1.0001, {143986, 24, 2, 48000}},
        {"rec48k.wav", 48000, 0.9999, {144015, 24, 2, 48000}},  // ceil(144000 / 0.9999)
        {"rec44k.aiff", 48000, 1.0, {96000, 24, 2, 48000}},     // 88200 frames at 44.1 kHz
        {"rec44k.wav", 44100, 1.0, {132300, 24, 1, 44100}},     // pass-through
    };
    for (const auto& c : cases) {
        const fs::path out = tmp / "drift.wav";
        const auto r = media::resample_audio(Tools{}, fixtures / c.input, c.rate_hz, out, c.factor);
        ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().text();
        EXPECT_EQ(soxi(out), c.expected) << c.input << " " << c.factor;
    }
}

// A header of a hundred bytes may state 40 channels at 1.599 MHz: drift resampling refuses a rate
// x channels beyond its cap at once, instead of building a filter and doing the work per channel.
TEST(resample_audio, refuses_rate_times_channels_beyond_the_cap) {
    TempDir tmp;
    // Writes a header that claims the given channels and rate, followed by only 4 frames of
    // silence.
    const auto header = [&](uint16_t channels, uint32_t rate_hz) {
        const fs::path p = tmp / ("c" + std::to_string(channels) + ".wav");
        wavtest::write_file(p, wavtest::riff({wavtest::chunk("fmt ", wavtest::fmt_body(1, channels, rate_hz, 16)),
                                              wavtest::chunk("data", wavtest::Bytes(channels * 2 * 4, 0))}));
        return p;
    };
    const fs::path crafted = header(40, 1599000);
    // Such a claim costs under 400 bytes: 40 × 2 × 4 = 320 data bytes plus the headers.
    EXPECT_LT(fs::file_size(crafted), 400u);
    // 40 channels × 1.599 MHz is 63,960,000 channel-hertz and is refused, while 16 × 192 kHz =
    // 3,072,000 below is accepted.
    const auto refused = media::resample_audio(Tools{}, crafted, 48000, tmp / "out.wav", 1.0001);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().text().find("cannot resample 40 channels at"), std::string::npos)
        << refused.error().text();
    EXPECT_TRUE(media::resample_audio(Tools{}, header(16, 192000), 192000, tmp / "out.wav", 1.0001).has_value());
}

TEST(resample_audio, factor_one_copies_the_samples) {
    TempDir tmp;
    const fs::path copied = tmp / "copied.wav", trimmed = tmp / "trimmed.wav";
    ASSERT_TRUE(media::resample_audio(Tools{}, fixtures / "rec48k.wav", 48000, copied, 1.0).has_value());
    ASSERT_TRUE(media::trim_audio(Tools{}, fixtures / "rec48k.wav", 0, 3.0, trimmed).has_value());
    // With factor 1.0 the 3 s resample and a 3 s trim of the same 3 s file are identical byte for
    // byte.
    EXPECT_EQ(read_file(copied), read_file(trimmed));
}

TEST(resample_audio, through_ffmpeg_at_the_probed_rate) {
    TempDir tmp;
    const fs::path out = tmp / "drift.wav";
    // Through the real ffmpeg; 2 s of sound at 1.0001 should give about 96000 / 1.0001 frames,
    // within the 2048-frame tolerance below.
    const auto r = media::resample_audio(real_tools(), fixtures / "cam44k.mp4", 48000, out, 1.0001);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    const SoxInfo got = soxi(out);
    EXPECT_EQ(got.bits, 24);
    EXPECT_EQ(got.rate, 48000);
    // 2 s of sound (plus the AAC padding ffmpeg keeps) played 1.0001 times faster.
    EXPECT_NEAR(got.frames, 96000 / 1.0001, 2048);
}

// The names in `dir` of decoded copies or of their private folders.
std::vector<std::string> decoded_left(const fs::path& dir) {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".decoded") != std::string::npos) left.push_back(e.path().filename());
    return left;
}

TEST(resample_audio, compressed_sound_decoded_here_or_by_ffmpeg_and_the_exact_factor_applied_here) {
    // AAC in a movie is decoded here, by the decoders ffmpeg uses, without starting it.
    TempDir tmp;
    // If this fake ever ran, it would fail with exit 9; an empty log shows the AAC was decoded
    // without ffmpeg.
    FakeFfmpeg refusing(tmp, "echo 'not to be run' >&2; exit 9", "refusing-ffmpeg");
    const fs::path aac = tmp / "aac.wav";
    ASSERT_TRUE(media::resample_audio(refusing.tools(), fixtures / "cam44k.mp4", 44100, aac, 1.00012,
                                      probe_returning(sound_at(44100))));
    EXPECT_TRUE(refusing.calls().empty());
    EXPECT_NEAR(static_cast<double>(soxi(aac).frames), 88200 / 1.00012, 2048);
    EXPECT_TRUE(decoded_left(tmp.path()).empty());
    // What they do not open, ffmpeg only decodes (a fake that writes a 44.1 kHz WAV); 1.00012 is
    // applied exactly, where a whole-hertz rate would have made it 1.000113 (44105 Hz).
    const fs::path wav = fixtures / "rec44k.wav";
    // This fake copies the 44.1 kHz fixture to its last argument, standing for a decode ffmpeg
    // did.
    FakeFfmpeg fake(tmp, "for last in \"$@\"; do :; done; cp '" + wav.string() + "' \"$last\"");
    const fs::path in = fixtures / "cam.mts", out = tmp / "out.wav";
    ASSERT_TRUE(media::resample_audio(fake.tools(), in, 44100, out, 1.00012, probe_returning(sound_at(44100))));
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    // ffmpeg writes into a private folder made for it beside the output, "{output}.decoded.wav-XXXXXX".
    const fs::path decoded = calls[0].back();
    calls[0].pop_back();
    EXPECT_EQ(calls[0], (std::vector<std::string>{"-v", "error", "-nostdin", "-y", "-i", in.string(), "-vn", "-map",
                                                  "0:a:0", "-c:a", "pcm_s24le"}));
    EXPECT_EQ(decoded.filename(), "decoded.wav");
    EXPECT_EQ(decoded.parent_path().parent_path(), tmp.path());
    EXPECT_TRUE(decoded.parent_path().filename().string().starts_with("out.wav.decoded.wav-")) << decoded;
    // The private folder is gone once the resample has finished.
    EXPECT_FALSE(fs::exists(decoded.parent_path()));
    const SoxInfo src = soxi(wav), got = soxi(out);
    EXPECT_EQ(got.rate, 44100);
    // Within 2 frames of frames / 1.00012, showing the factor was applied exactly and not rounded
    // to a whole-hertz rate.
    EXPECT_NEAR(static_cast<double>(got.frames), static_cast<double>(src.frames) / 1.00012, 2.0);
    // A failing decode is reported and leaves nothing.
    FakeFfmpeg failing(tmp, "echo 'bad input' >&2; exit 3", "failing-ffmpeg");
    // The failing decode's stderr becomes the error text and no decoded copy or folder stays
    // behind.
    EXPECT_MEDIA_ERROR(media::resample_audio(failing.tools(), in, 48000, out, 1.0, probe_returning(sound_at(44100))),
                       "tool exited with 3: bad input");
    EXPECT_TRUE(decoded_left(tmp.path()).empty());
}

TEST(resample_audio, errors) {
    TempDir tmp;
    const fs::path in = fixtures / "cam.mp4", out = tmp / "out.wav";
    // A movie with no ffmpeg cannot be decoded.
    EXPECT_MEDIA_ERROR(media::resample_audio(Tools{}, in, 48000, out, 1.0), "needs_ffmpeg");
    FakeFfmpeg fake(tmp, touch_output);
    // An unknown source rate is not guessed; ffmpeg does not run.
    EXPECT_MEDIA_ERROR(media::resample_audio(fake.tools(), in, 48000, out, 1.0, probe_returning(sound_at(0))),
                       "no usable audio or video stream");
    // A probe error is returned unchanged.
    const media::ProbeFn broken = [](const fs::path&) -> media::Result<media::Probe> {
        return std::unexpected(MediaError::no_streams());
    };
    EXPECT_MEDIA_ERROR(media::resample_audio(fake.tools(), in, 48000, out, 1.0, broken),
                       "no usable audio or video stream");
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_FALSE(fs::exists(out));
    // A start failure of ffmpeg.
    EXPECT_FALSE(media::resample_audio(Tools{std::nullopt, tmp / "missing-ffmpeg"}, fixtures / "cam.mts", 48000, out,
                                       1.0, probe_returning(sound_at(48000)))
                     .has_value());
    // Built-in route: a rate the resampler refuses, and writing over the input.
    EXPECT_FALSE(media::resample_audio(Tools{}, fixtures / "rec48k.wav", 48000, out, 0.0).has_value());
    EXPECT_FALSE(fs::exists(out));
    const fs::path copy = tmp / "rec.wav";
    fs::copy_file(fixtures / "rec48k.wav", copy);
    // Input and output are the same file; the refusal leaves the copy matching the fixture.
    const auto r = media::resample_audio(Tools{}, copy, 48000, copy, 1.0001);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find("same file as the input"), std::string::npos);
    EXPECT_EQ(read_file(copy), read_file(fixtures / "rec48k.wav"));
}

}  // namespace edit_cases
