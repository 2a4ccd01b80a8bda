/*
 * Tests the media probe: the built-in readers on the generated fixture files, the fall-back to
 * ffprobe when no built-in reader accepts a file, and the agreement of the two routes on rate,
 * channels, duration, streams, frame rate and width. WAV files are built in memory to check
 * whole-frame durations and the refusal of headers no WAV can hold. A faststart AAC file made with
 * the system's ffmpeg, then cut short, shows the duration coming from the index while readable_s
 * tells how much the file holds. Tests needing ffprobe use the programs under /usr/bin.
 */
#include "media/probe.hpp"
#include "media/ffprobe.hpp"
#include "media/wav.hpp"
#include "probe_fixtures.hpp"
#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

// The file's own names, apart from the other test files built with it in one unit.
namespace probe_cases {

using media::MediaError;
using probe_test::fixture;

namespace {

// A minimal RIFF WAV file: integer PCM, `data` as the sample bytes.
std::string wav_bytes(uint16_t channels, uint32_t rate, uint16_t bits, std::string_view data) {
    // Appends the low n bytes of v in little-endian order; a value wider than n bytes keeps only
    // its low bytes.
    auto le = [](std::string& s, uint64_t v, int n) {
        for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    };
    std::string b = "RIFF";
    // 36 covers "WAVE", the 24-byte fmt chunk and the 8-byte data header.
    le(b, 36 + data.size(), 4);
    b += "WAVEfmt ";
    le(b, 16, 4);
    le(b, 1, 2);
    le(b, channels, 2);
    le(b, rate, 4);
    // Bytes per sample round up, so 12 bits take 2 bytes; the byte rate and block align below both
    // use that width.
    le(b, uint64_t{rate} * channels * ((bits + 7) / 8), 4);
    le(b, channels * ((bits + 7) / 8), 2);
    le(b, bits, 2);
    b += "data";
    le(b, data.size(), 4);
    b += data;
    return b;
}

}  // namespace

TEST(probe_native, fills_the_record_by_route) {
    struct Case {
        const char* name;
        const char* format_name;
        const char* audio_codec;
        const char* video_codec;
        double duration_s;
    };
    const Case cases[] = {
        {"tone.wav", "wav", "pcm_s16", "", 2.0},
        {"tone.aiff", "aiff", "pcm", "", 2.0},
        {"aac.mp4", "mov,mp4", "aac", "h264", 2.0},
        {"pcm_s16.mov", "mov,mp4", "pcm_s16le", "mpeg4", 2.0},
        {"tone.m4a", "mov,mp4", "aac", "", 2.0},
        {"ac3.m4a", "mov,mp4", "ac3", "mpeg4", 2.0},  // the MP4 reader accepts it before the decoders
        {"tone.flac", "flac", "flac", "", 2.0},
        {"cover.mp3", "mp3", "mp3", "", 2.04},
        {"tone.caf", "caf", "caf", "", 2.0},
        {"tone.aac", "aac", "aac", "", 2.05},
        {"tone.ac3", "ac3", "ac3", "", 2.016},
    };
    for (const Case& c : cases) {
        const auto p = media::probe_native(fixture(c.name));
        ASSERT_TRUE(p) << c.name;
        EXPECT_EQ(p->format_name, c.format_name) << c.name;
        EXPECT_EQ(p->audio_codec, c.audio_codec) << c.name;
        EXPECT_EQ(p->video_codec, c.video_codec) << c.name;
        // Every fixture is 48 kHz stereo; the durations are allowed 0.03 s of slack.
        EXPECT_NEAR(p->duration_s, c.duration_s, 0.03) << c.name;
        EXPECT_EQ(p->sample_rate, 48000u) << c.name;
        EXPECT_EQ(p->channels, 2u) << c.name;
        EXPECT_TRUE(p->has_audio) << c.name;
        // A case has video exactly when it names a video codec.
        EXPECT_EQ(p->has_video, *c.video_codec != 0) << c.name;
    }
}

TEST(probe_native, looks_at_content_and_uses_the_name_only_for_the_decoders) {
    scratch::ScratchDir dir("quillet-m4");
    // WAV content under a .mov name is still read as WAV, so the container is found from the
    // content.
    std::filesystem::copy_file(fixture("tone.wav"), dir / "take.mov");
    std::filesystem::copy_file(fixture("tone.flac"), dir / "clip.FLAC");
    // The same FLAC data is accepted as .FLAC but refused as .ogg and without an extension, so the
    // extension's case is ignored while the name still picks the decoder.
    std::filesystem::copy_file(fixture("tone.flac"), dir / "clip.ogg");
    std::filesystem::copy_file(fixture("tone.flac"), dir / "clip");
    const auto wav = media::probe_native(dir / "take.mov");
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->format_name, "wav");
    EXPECT_EQ(wav->audio_codec, "pcm_s16");
    const auto flac = media::probe_native(dir / "clip.FLAC");
    ASSERT_TRUE(flac);
    EXPECT_EQ(flac->format_name, "flac");
    EXPECT_FALSE(media::probe_native(dir / "clip.ogg"));
    EXPECT_FALSE(media::probe_native(dir / "clip"));
    EXPECT_FALSE(media::probe_native(fixture("clip.mts")));
    EXPECT_FALSE(media::probe_native(dir / "missing.wav"));
}

TEST(probe_native, reads_wav_durations_in_whole_frames) {
    scratch::ScratchDir dir("quillet-m4");
    // Ten bytes of 16-bit stereo are 2.5 frames of 4 bytes; only the 2 whole frames count, giving
    // 2 / 8000 s.
    probe_test::write_file(dir / "short.wav", wav_bytes(2, 8000, 16, std::string(10, '\1')));  // 2.5 frames
    // 8000 one-byte mono frames at 8000 Hz last exactly 1 s.
    probe_test::write_file(dir / "eight.wav", wav_bytes(1, 8000, 8, std::string(8000, '\x80')));
    const auto s = media::probe_native(dir / "short.wav");
    ASSERT_TRUE(s);
    EXPECT_DOUBLE_EQ(s->duration_s, 2.0 / 8000);
    const auto e = media::probe_native(dir / "eight.wav");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->audio_codec, "pcm_s8");
    EXPECT_DOUBLE_EQ(e->duration_s, 1.0);
}

TEST(probe, falls_back_to_ffprobe_only_when_no_reader_accepts) {
    const auto tools = probe_test::system_tools();
    const auto mts = media::probe(tools, fixture("clip.mts"));
    ASSERT_TRUE(mts) << mts.error().text();
    EXPECT_EQ(mts->format_name, "mpegts");
    const auto mkv = media::probe(tools, fixture("tone.mkv"));
    ASSERT_TRUE(mkv) << mkv.error().text();
    EXPECT_EQ(mkv->format_name, "matroska,webm");
    EXPECT_EQ(mkv->audio_codec, "flac");
    // A built-in answer is returned unchanged, without ffprobe.
    EXPECT_EQ(media::probe({}, fixture("tone.wav"))->format_name, "wav");

    const auto none = media::probe({}, fixture("clip.mts"));
    ASSERT_FALSE(none);
    // Without a built-in reader or tools, the error text is "needs_ffmpeg".
    EXPECT_EQ(none.error().text(), "needs_ffmpeg");
}

// Headers no WAV can hold are unusable media: ffprobe would call them audio streams of no length.
TEST(probe, impossible_wav_headers_are_unusable_not_empty_clips) {
    const auto tools = probe_test::system_tools();
    scratch::ScratchDir dir("quillet-probe");
    const std::string samples(64, '\0');
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"65535 channels", wav_bytes(65535, 48000, 16, samples)},
        {"0 channels", wav_bytes(0, 48000, 16, samples)},
        {"0 bits", wav_bytes(2, 48000, 0, samples)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir / "x.wav", std::ios::binary) << c.bytes;
        EXPECT_TRUE(media::wav::has_impossible_format(dir / "x.wav"));
        const auto p = media::probe(tools, dir / "x.wav");
        // gtest builds the streamed message only when the assertion fails, that is when p holds a
        // value, so reading duration_s here is fine.
        ASSERT_FALSE(p) << p->duration_s;
        // The probe is refused as having no streams even though ffprobe is available.
        EXPECT_TRUE(p.error().is<MediaError::NoStreams>()) << p.error().text();
    }
    // Unsupported but possible (12-bit PCM) is still ffprobe's to read.
    std::ofstream(dir / "x.wav", std::ios::binary) << wav_bytes(1, 48000, 12, samples);
    EXPECT_FALSE(media::wav::has_impossible_format(dir / "x.wav"));
}

// A movie whose index comes first still describes all of it when the copy stopped early: the
// probe tells how much the file holds.
TEST(probe_native, a_cut_short_movie_tells_how_much_it_holds) {
    scratch::ScratchDir dir("quillet-probe");
    const auto whole = dir / "whole.m4a";
    // faststart puts the index before the audio, so a copy cut short still carries the full index.
    ASSERT_EQ(std::system(("ffmpeg -v error -nostdin -y -f lavfi -i sine=f=440:d=20 -c:a aac -movflags +faststart '" +
                           whole.string() + "'")
                              .c_str()),
              0);
    const auto full = media::probe_native(whole);
    ASSERT_TRUE(full);
    // readable_s stays empty for a complete file.
    EXPECT_FALSE(full->readable_s);
    const auto cut = dir / "cut.m4a";
    std::filesystem::copy_file(whole, cut);
    // Keeping 90% of the bytes keeps the index and roughly 18 of the 20 seconds of audio, hence
    // readable_s between 16 and 19.
    std::filesystem::resize_file(cut, std::filesystem::file_size(whole) * 9 / 10);
    const auto p = media::probe_native(cut);
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->duration_s, 20.0, 0.1);
    ASSERT_TRUE(p->readable_s);
    EXPECT_GT(*p->readable_s, 16.0);
    EXPECT_LT(*p->readable_s, 19.0);
}

TEST(probe, built_in_routes_agree_with_ffprobe) {
    const auto tools = probe_test::system_tools();
    for (const char* name : {"aac.mp4", "pcm_s16.mov", "tone.wav", "tone.aiff", "tone.flac", "cover.mp3", "tone.m4a",
                             "tone.caf", "tone.ac3", "ac3.m4a"}) {
        const auto native = media::probe_native(fixture(name));
        const auto ff = media::probe_ffprobe(tools, fixture(name));
        ASSERT_TRUE(native) << name;
        ASSERT_TRUE(ff) << name << ": " << ff.error().text();
        EXPECT_EQ(native->sample_rate, ff->sample_rate) << name;
        EXPECT_EQ(native->channels, ff->channels) << name;
        // Durations may differ by up to 0.02 s; every other field must match exactly.
        EXPECT_NEAR(native->duration_s, ff->duration_s, 0.02) << name;
        EXPECT_EQ(native->has_video, ff->has_video) << name;
        EXPECT_EQ(native->has_audio, ff->has_audio) << name;
        EXPECT_EQ(native->fps, ff->fps) << name;
        EXPECT_EQ(native->width, ff->width) << name;
    }
}

}  // namespace probe_cases
