/*
 * Tests the ffprobe path in two halves: the pure parsers (parse_ffprobe on "flat" key=value
 * output, parse_packet_end on comma-separated packet listings) fed with captured text, and
 * probe_ffprobe run against the system tool, a missing program, or a fake shell script that
 * records its arguments. The run tests that need long or cut files build them first with ffmpeg
 * through std::system and check the exit status of 0 before probing. Each parser case carries a
 * description that is streamed into every assertion, so a failure names the case.
 */
#include "media/ffprobe.hpp"
#include "probe_fixtures.hpp"
#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

using media::MediaError;
using media::parse_ffprobe;

namespace {

// Renders the optional frame-rate pair as one comparable string, so {30000, 1001} gives
// "30000/1001" and an empty optional gives "none".
std::string fps_text(const media::Probe& p) {
    return p.fps ? std::to_string(p.fps->first) + "/" + std::to_string(p.fps->second) : "none";
}

}  // namespace

TEST(ffprobe_output, reads_captured_outputs) {
    struct Case {
        const char* what;
        const char* output;
        const char* video_codec;
        const char* audio_codec;
        const char* fps;
        double duration_s;
        // Zero here expects the field to be left at zero, either because the key is absent or
        // because its value does not parse.
        uint32_t width, sample_rate, channels;
        bool has_video, has_audio;
    };
    // The cases pin the stream rules: an mjpeg cover with a 0/0 rate is not video, but a png with
    // 5/1 is. An N/A format duration falls back to the audio stream's 7.25, not the video's 9.0.
    // Stream 1 beats stream 3 although it comes later. "+48000" reads as 48000 while channels of
    // -1 stays 0. A rate of "25" without a slash gives none.
    const Case cases[] = {
        {"camera movie",
         "format_duration=\"12.480000\"\nformat_format_name=\"mov,mp4,m4a,3gp,3g2,mj2\"\n"
         "streams_stream_0_index=0\nstreams_stream_0_codec_type=\"video\"\nstreams_stream_0_codec_name=\"h264\"\n"
         "streams_stream_0_width=1920\nstreams_stream_0_avg_frame_rate=\"30000/1001\"\n"
         "streams_stream_1_codec_type=\"audio\"\nstreams_stream_1_sample_rate=\"48000\"\n"
         "streams_stream_1_channels=2\nstreams_stream_1_codec_name=\"aac\"\n",
         "h264", "aac", "30000/1001", 12.48, 1920, 48000, 2, true, true},
        {"mp3 with an mjpeg cover picture first",
         "streams_stream_0_codec_type=\"video\"\nstreams_stream_0_codec_name=\"mjpeg\"\n"
         "streams_stream_0_avg_frame_rate=\"0/0\"\nstreams_stream_1_codec_type=\"audio\"\n"
         "streams_stream_1_codec_name=\"mp3\"\nformat_duration=\"3.5\"\n",
         "", "mp3", "none", 3.5, 0, 0, 0, false, true},
        {"a png picture with a frame rate is video",
         "streams_stream_0_codec_type=video\nstreams_stream_0_codec_name=png\nstreams_stream_0_avg_frame_rate=5/1\n",
         "png", "", "5/1", 0, 0, 0, 0, true, false},
        {"video at 0/0 has no frame rate",
         "streams_stream_0_codec_type=video\nstreams_stream_0_codec_name=mpeg2video\n"
         "streams_stream_0_avg_frame_rate=0/0\nstreams_stream_0_width=N/A\n",
         "mpeg2video", "", "none", 0, 0, 0, 0, true, false},
        {"N/A format duration: the audio stream's, never the video's",
         "format_duration=N/A\nstreams_stream_0_codec_type=video\nstreams_stream_0_duration=9.0\n"
         "streams_stream_0_codec_name=vp9\nstreams_stream_1_codec_type=audio\nstreams_stream_1_duration=7.25\n",
         "vp9", "", "none", 7.25, 0, 0, 0, true, true},
        {"the lower index wins even when it comes later, CRLF lines",
         "streams_stream_3_codec_type=audio\r\nstreams_stream_3_sample_rate=44100\r\n"
         "streams_stream_1_codec_type=audio\r\nstreams_stream_1_sample_rate=+48000\r\n"
         "streams_stream_1_channels=-1\r\n",
         "", "", "none", 0, 0, 48000, 0, false, true},
        {"a field given twice keeps its last value, unknown keys and lines ignored",
         "streams_stream_0_codec_type=audio\nstreams_stream_0_channels=1\nno equals sign\n"
         "programs_program_0_x=1\nstreams_stream_0_channels=6",
         "", "", "none", 0, 0, 0, 6, false, true},
        {"a frame rate part that does not parse",
         "streams_stream_0_codec_type=video\nstreams_stream_0_codec_name=h264\nstreams_stream_0_avg_frame_rate=25\n",
         "h264", "", "none", 0, 0, 0, 0, true, false},
    };
    for (const Case& c : cases) {
        const auto p = parse_ffprobe(c.output);
        ASSERT_TRUE(p) << c.what << ": " << p.error().text();
        EXPECT_EQ(p->video_codec, c.video_codec) << c.what;
        EXPECT_EQ(p->audio_codec, c.audio_codec) << c.what;
        EXPECT_EQ(fps_text(*p), c.fps) << c.what;
        EXPECT_DOUBLE_EQ(p->duration_s, c.duration_s) << c.what;
        EXPECT_EQ(p->width, c.width) << c.what;
        EXPECT_EQ(p->sample_rate, c.sample_rate) << c.what;
        EXPECT_EQ(p->channels, c.channels) << c.what;
        EXPECT_EQ(p->has_video, c.has_video) << c.what;
        EXPECT_EQ(p->has_audio, c.has_audio) << c.what;
    }
}

TEST(ffprobe_output, keeps_texts_as_given_without_surrounding_quotes) {
    // Around the format name, the spaces and both doubled outer quotes go while the inner quotes
    // stay, so `  ""mpegts "x" ts""  ` becomes `mpegts "x" ts`.
    const auto p = parse_ffprobe(
        "format_tags_creation_time=\"2021-05-04T10:11:12.000000Z\"\n"
        "format_format_name=  \"\"mpegts \"x\" ts\"\"  \n"
        "streams_stream_0_codec_type=audio\n");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->creation_time, "2021-05-04T10:11:12.000000Z");
    EXPECT_EQ(p->format_name, "mpegts \"x\" ts");
    // Without a creation-time key the optional stays empty rather than holding an empty string.
    EXPECT_FALSE(parse_ffprobe("streams_stream_0_codec_type=audio\n")->creation_time);
}

TEST(ffprobe_output, fails_on_a_stream_key_without_a_numeric_index) {
    // Each line breaks the index differently: letters, a lone sign, a negative, nothing,
    // 4294967296 (one past the 32-bit range), or no field after the index.
    for (const char* line : {"streams_stream_x_codec_type=\"audio\"", "streams_stream_+_codec_type=audio",
                             "streams_stream_-1_codec_type=audio", "streams_stream__codec_type=audio",
                             "streams_stream_4294967296_codec_type=audio", "streams_stream_0=audio"}) {
        // Valid lines before and after the bad one show that a single bad stream key fails the
        // whole parse.
        const auto p =
            parse_ffprobe(std::string("format_duration=1\n") + line + "\nstreams_stream_0_codec_type=audio\n");
        ASSERT_FALSE(p) << line;
        // The error quotes the offending line alone, not the whole output.
        EXPECT_EQ(p.error().text(), std::string("could not parse tool output: ") + line);
    }
}

TEST(ffprobe_output, without_audio_or_video_there_are_no_streams) {
    // Empty output, format keys only, a subtitle stream, and a bmp video with no frame rate all
    // count as having no streams.
    for (const char* output : {"", "format_duration=3\n", "streams_stream_0_codec_type=subtitle\n",
                               "streams_stream_0_codec_type=video\nstreams_stream_0_codec_name=bmp\n"}) {
        const auto p = parse_ffprobe(output);
        ASSERT_FALSE(p) << output;
        EXPECT_TRUE(p.error().is<MediaError::NoStreams>()) << output;
    }
}

// The lone 0xff byte is not valid UTF-8 and comes back as U+FFFD, whose UTF-8 bytes are EF BF BD.
TEST(ffprobe_output, replaces_invalid_utf8) {
    const auto p = parse_ffprobe(
        "format_format_name=a\xff"
        "b\nstreams_stream_0_codec_type=audio\n");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->format_name,
              "a\xEF\xBF\xBD"
              "b");
}

TEST(ffprobe_output, packets_end_where_the_last_timed_one_ends) {
    struct Case {
        const char* what;
        const char* output;
        std::optional<double> end;
    };
    // End is the latest packet time plus duration, minus the "format" start. For example,
    // max(19.9+0.1, 19.95+0.025) = 20.0, and 610.0+0.5-600.5 = 10.0. An N/A duration adds nothing,
    // so 3.0 beats 2.0+0.5. A packet ending before the start clamps to 0, while untimed or absent
    // packets give no end.
    const Case cases[] = {
        {"packets in any order", "packet,19.9,0.1\npacket,19.95,0.025\nformat,0.000000\n", 20.0},
        {"from the container's start", "format,600.5\npacket,610.0,0.5\n", 10.0},
        {"a trailing field and no duration", "packet,3.0,N/A,\npacket,2.0,0.5,\n", 3.0},
        {"untimed packets only", "packet,N/A,0.1\nformat,0\n", std::nullopt},
        {"no packets", "format,0.0\n", std::nullopt},
        {"before the start counts as none held", "format,5\npacket,1,1\n", 0.0},
    };
    for (const auto& c : cases) {
        const auto end = media::parse_packet_end(c.output);
        // Presence is compared first; the value is checked only when both sides have one.
        ASSERT_EQ(end.has_value(), c.end.has_value()) << c.what;
        if (end) {
            EXPECT_NEAR(*end, *c.end, 1e-9) << c.what;
        }
    }
}

TEST(ffprobe_run, reports_tool_errors) {
    scratch::ScratchDir dir("quillet-m4");
    // Without tools configured there is nothing to spawn; an ffprobe path that does not exist
    // fails at spawn; the real ffprobe on a missing file runs and exits with code 1.
    EXPECT_TRUE(media::probe_ffprobe({}, probe_test::fixture("tone.wav")).error().is<MediaError::NeedsFfmpeg>());
    EXPECT_TRUE(media::probe_ffprobe({dir / "no-such-program", {}}, "x").error().is<MediaError::Spawn>());
    const auto failed = media::probe_ffprobe(probe_test::system_tools(), dir / "missing.mkv");
    ASSERT_FALSE(failed);
    ASSERT_TRUE(failed.error().is<MediaError::ToolFailed>());
    EXPECT_EQ(std::get<MediaError::ToolFailed>(failed.error().variant()).code, 1);
}

TEST(ffprobe_run, passes_its_arguments_exactly) {
    scratch::ScratchDir dir("quillet-m4");
    // The fake echoes one audio stream line so parsing succeeds, and writes each argument on its
    // own line into "ffprobe.args", so the comparison also checks that a path with a space stays
    // one argument.
    const auto fake = probe_test::fake_program(dir / "ffprobe", "echo streams_stream_0_codec_type=audio\n");
    ASSERT_TRUE(media::probe_ffprobe({fake, {}}, "/media/a b.mkv"));
    EXPECT_EQ(probe_test::read_file(dir / "ffprobe.args"),
              "-v\nerror\n-show_entries\n" + std::string(media::ffprobe_entries) + "\n-of\nflat=s=_\n/media/a b.mkv\n");
    // Pinning the entries string's length makes any change to the requested fields show up here.
    EXPECT_EQ(media::ffprobe_entries.size(), 146u);
}

// Matroska states its length in a header that a copy cut short keeps whole; the packets tell how
// much is left. An intact file is not flagged, a cut one holds about what is left of it.
TEST(ffprobe_run, a_cut_short_container_tells_how_much_it_holds) {
    scratch::ScratchDir dir("quillet-m4");
    const auto tools = probe_test::system_tools();
    for (const char* name : {"sound.mkv", "movie.mkv"}) {
        const auto whole = dir / name;
        const bool movie = std::string(name) == "movie.mkv";
        // A 30 s 440 Hz sine in FLAC, and for the movie an mpeg4 test picture at 25 fps with a
        // keyframe each second.
        ASSERT_EQ(std::system(("ffmpeg -v error -nostdin -y -f lavfi -i sine=f=440:d=30 " +
                               std::string(movie ? "-f lavfi -i testsrc=d=30:s=64x48:r=25 -c:v mpeg4 -g 25 " : "") +
                               "-c:a flac '" + whole.string() + "'")
                                  .c_str()),
                  0);
        const auto full = media::probe_ffprobe(tools, whole);
        ASSERT_TRUE(full) << full.error().text();
        EXPECT_NEAR(full->duration_s, 30.0, 0.1) << name;
        // An intact file must not report a readable length; the message prints it if it does.
        EXPECT_FALSE(full->readable_s) << name << " " << *full->readable_s;
        for (const int tenths : {5, 1}) {
            const auto cut = dir / ("cut-" + std::string(name));
            std::filesystem::copy_file(whole, cut, std::filesystem::copy_options::overwrite_existing);
            // Cutting to 50% and 10% of the bytes leaves the header's 30 s duration but should
            // read as about 15 s and 3 s, within 1.5 s.
            std::filesystem::resize_file(cut, std::filesystem::file_size(whole) * tenths / 10);
            const auto p = media::probe_ffprobe(tools, cut);
            ASSERT_TRUE(p) << p.error().text();
            EXPECT_NEAR(p->duration_s, 30.0, 0.1) << name;
            ASSERT_TRUE(p->readable_s) << name << " " << tenths;
            EXPECT_NEAR(*p->readable_s, 3.0 * tenths, 1.5) << name << " " << tenths;
        }
    }
}

// A transport stream whose clock starts at 1001 s: the listing near its end reads its last
// seconds only, not the whole file from its first packet (where an absolute 50 s falls).
TEST(ffprobe_run, the_end_of_a_stream_starting_late_is_found_without_reading_it_whole) {
    scratch::ScratchDir dir("quillet-m4");
    const auto ts = dir / "late.ts";
    // The offset puts the stream's first timestamp at 1001 s, so an absolute 50 s falls before
    // every packet.
    ASSERT_EQ(std::system(("ffmpeg -v error -nostdin -y -f lavfi -i sine=f=440:d=60 -f lavfi -i "
                           "testsrc=s=64x48:r=10:d=60 -c:a mp2 -c:v mpeg2video -output_ts_offset 1001 '" +
                           ts.string() + "'")
                              .c_str()),
              0);
    // ffprobe itself, each run's output also appended to "ffprobe.out".
    const auto logging =
        probe_test::fake_program(dir / "ffprobe",
                                 "/usr/bin/ffprobe \"$@\" > \"$0.last\"; s=$?; cat \"$0.last\" >> \"$0.out\"; cat "
                                 "\"$0.last\"; exit $s\n");
    const auto p = media::probe_ffprobe({logging, {}}, ts);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_NEAR(p->duration_s, 60.0, 0.5);
    EXPECT_FALSE(p->readable_s) << *p->readable_s;
    const std::string listed = probe_test::read_file(dir / "ffprobe.out");
    size_t packets = 0;
    // Counts every "packet," line across all runs; a listing of the whole minute would pass the
    // bound.
    for (size_t at = listed.find("packet,"); at != std::string::npos; at = listed.find("packet,", at + 1)) ++packets;
    EXPECT_GT(packets, 0u);
    EXPECT_LT(packets, 1500u) << "about 48 packets a second for 20 s, not the whole minute";
}

TEST(ffprobe_run, probes_real_files) {
    const auto tools = probe_test::system_tools();
    // A real transport stream from the fixtures, checked for container, codecs, rate, size and a 2
    // s duration.
    const auto mts = media::probe_ffprobe(tools, probe_test::fixture("clip.mts"));
    ASSERT_TRUE(mts) << mts.error().text();
    EXPECT_EQ(mts->format_name, "mpegts");
    EXPECT_EQ(mts->video_codec, "h264");
    EXPECT_EQ(mts->audio_codec, "ac3");
    EXPECT_EQ(fps_text(*mts), "25/1");
    EXPECT_EQ(mts->width, 64u);
    EXPECT_EQ(mts->height, 48u);
    EXPECT_NEAR(mts->duration_s, 2.0, 0.05);

    const auto mp3 = media::probe_ffprobe(tools, probe_test::fixture("cover.mp3"));
    ASSERT_TRUE(mp3) << mp3.error().text();
    // The cover picture is a stream of type video, yet it must not set has_video.
    EXPECT_FALSE(mp3->has_video);  // the png cover is not video
    EXPECT_EQ(mp3->audio_codec, "mp3");
    EXPECT_EQ(mp3->sample_rate, 48000u);
}
