#include "media/extract.hpp"
#include "media/mp4.hpp"
#include "media/peaks.hpp"
#include "media/tools.hpp"
#include "probe_fixtures.hpp"
#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

// The file's own names, apart from the other test files built with it in one unit.
namespace extract_cases {

using media::MediaError;
using media::NativePcm;
using probe_test::fixture;

namespace {

const std::vector<float>* ok_samples(const NativePcm& n) {
    const auto* ok = std::get_if<NativePcm::Ok>(&n.value);
    return ok ? &ok->samples : nullptr;
}

bool unsupported(const NativePcm& n) {
    return std::holds_alternative<NativePcm::Unsupported>(n.value);
}

// A copy of the movie whose AAC decoder configuration names MP3 (object type indication 0x6b).
std::filesystem::path with_mp3_object_type(const std::filesystem::path& movie, const std::filesystem::path& out) {
    std::string bytes = probe_test::read_file(movie);
    const size_t esds = bytes.find("esds");
    const size_t dcd = bytes.find('\x04', esds + 8);  // the decoder config descriptor's tag
    EXPECT_NE(esds, std::string::npos);
    size_t p = dcd + 1;
    while (static_cast<unsigned char>(bytes[p]) & 0x80) ++p;
    EXPECT_EQ(bytes[p + 1], '\x40');
    bytes[p + 1] = '\x6b';
    probe_test::write_file(out, bytes);
    return out;
}

}  // namespace

TEST(extract_pcm, built_in_routes_agree_with_ffmpeg) {
    const auto tools = probe_test::system_tools();
    struct Case {
        const char* name;
        double waveform_tolerance;  // relative RMS of the waveform difference
        double extra_samples;       // how many more samples ffmpeg may give
    };
    // AAC in a movie: our edit list skips the priming at the output rate (171 samples for 1024
    // frames at 48 kHz, a third of a sample off), ffmpeg at the source rate; a sub-sample shift
    // changes a chirp's waveform but not its envelope. ffmpeg also keeps the encoder's end padding.
    const Case cases[] = {{"aac.mp4", 0.3, 1024.0 / 6 + 2},
                          {"tone.m4a", 0.3, 1024.0 / 6 + 2},
                          {"pcm_s16.mov", 0.02, 2},
                          {"tone.wav", 0.02, 2},
                          {"tone.aiff", 0.02, 2},
                          {"tone.flac", 0.02, 2},
                          {"cover.mp3", 0.02, 2},
                          {"tone.caf", 0.02, 2},
                          {"tone.aac", 0.02, 2},
                          {"tone.ac3", 0.02, 2},
                          {"ac3.m4a", 0.02, 2}};
    for (const Case& c : cases) {
        const NativePcm native = media::extract_pcm_native(fixture(c.name), 8000);
        const auto* ours = ok_samples(native);
        ASSERT_NE(ours, nullptr) << c.name;
        const auto theirs = media::extract_pcm_ffmpeg(tools, fixture(c.name), 8000);
        ASSERT_TRUE(theirs) << c.name << ": " << theirs.error().text();
        // The same start (priming removed alike): no lag, in samples and in 10 ms envelopes.
        const auto wave = probe_test::compare(*ours, *theirs);
        EXPECT_EQ(wave.lag, 0) << c.name;
        EXPECT_LT(wave.relative_rms_diff, c.waveform_tolerance) << c.name;
        // ffmpeg's "-ac 1" mixes stereo at -3 dB per channel where ours averages the channels, so
        // its level is sqrt(2) times ours; apart from that the envelopes match closely.
        const auto env =
            probe_test::compare(probe_test::rms_envelope(*ours, 80), probe_test::rms_envelope(*theirs, 80), 4);
        EXPECT_EQ(env.lag, 0) << c.name;
        EXPECT_NEAR(env.gain, std::sqrt(2.0), 0.02) << c.name;
        EXPECT_LT(env.relative_rms_diff, 0.03) << c.name;
        const double extra = static_cast<double>(theirs->size()) - static_cast<double>(ours->size());
        EXPECT_GE(extra, -2) << c.name;
        EXPECT_LE(extra, c.extra_samples) << c.name;
    }
}

TEST(extract_pcm, removes_aac_priming_through_the_edit_list) {
    const NativePcm n = media::extract_pcm_native(fixture("aac.mp4"), 8000);
    ASSERT_NE(ok_samples(n), nullptr);
    const auto& s = *ok_samples(n);
    EXPECT_EQ(s.size(), 16000u);
    // The bursts start at 0 s: sound in the first 10 ms, silence from 130 to 240 ms.
    float head = 0, gap = 0;
    for (size_t i = 0; i < 80; ++i) head = std::max(head, std::fabs(s[i]));
    for (size_t i = 1040; i < 1920; ++i) gap = std::max(gap, std::fabs(s[i]));
    EXPECT_GT(head, 0.1f);
    EXPECT_LT(gap, 0.02f);
}

TEST(extract_pcm, hands_files_the_built_in_route_cannot_read_to_ffmpeg) {
    const auto tools = probe_test::system_tools();
    for (const char* name : {"ac3.mov", "tone.mkv", "clip.mts"}) {
        EXPECT_TRUE(unsupported(media::extract_pcm_native(fixture(name), 8000))) << name;
        const auto via_ffmpeg = media::extract_pcm(tools, fixture(name), 8000);
        ASSERT_TRUE(via_ffmpeg) << name << ": " << via_ffmpeg.error().text();
        EXPECT_NEAR(static_cast<double>(via_ffmpeg->size()), 16000, 200) << name;
        EXPECT_EQ(media::extract_pcm({}, fixture(name), 8000).error().text(), "needs_ffmpeg") << name;
    }
}

TEST(extract_pcm, a_failed_aac_decode_goes_to_ffmpeg_not_to_the_user) {
    scratch::ScratchDir dir("quillet-m4");
    const auto broken = with_mp3_object_type(fixture("aac.mp4"), dir / "broken.mp4");
    EXPECT_TRUE(unsupported(media::extract_pcm_native(broken, 8000)));
    EXPECT_EQ(media::extract_pcm({}, broken, 8000).error().text(), "needs_ffmpeg");
}

TEST(extract_pcm, a_broken_read_of_a_recognised_file_is_reported_without_ffmpeg) {
    // The AIFF reader recognises the file but cannot resample to a rate of 0.
    const NativePcm n = media::extract_pcm_native(fixture("tone.aiff"), 0);
    ASSERT_TRUE(std::holds_alternative<NativePcm::Failed>(n.value));
    const auto err = media::extract_pcm({}, fixture("tone.aiff"), 0);
    ASSERT_FALSE(err);
    ASSERT_TRUE(err.error().is<MediaError::Parse>());
    EXPECT_EQ(err.error().text(), "could not parse tool output: " + std::get<NativePcm::Failed>(n.value).message);
}

// A compressed file streamed block by block gives the built-in route's samples bit for bit;
// stored PCM and what the built-in decoders do not read are left to the whole route.
TEST(stream_compressed_native, hands_on_the_whole_routes_samples) {
    for (const char* name :
         {"aac.mp4", "tone.m4a", "tone.flac", "cover.mp3", "tone.caf", "tone.aac", "tone.ac3", "ac3.m4a"}) {
        std::vector<float> streamed;
        size_t blocks = 0;
        const media::SampleSink take = [&](std::span<const float> b) {
            streamed.insert(streamed.end(), b.begin(), b.end());
            ++blocks;
        };
        ASSERT_TRUE(media::stream_compressed_native(fixture(name), 8000, take)) << name;
        const NativePcm native = media::extract_pcm_native(fixture(name), 8000);
        ASSERT_NE(ok_samples(native), nullptr) << name;
        const auto& whole = *ok_samples(native);
        EXPECT_GT(blocks, 1u) << name;
        ASSERT_EQ(streamed.size(), whole.size()) << name;
        EXPECT_EQ(std::memcmp(streamed.data(), whole.data(), whole.size() * sizeof(float)), 0) << name;
    }
    for (const char* name : {"tone.wav", "tone.aiff", "pcm_s16.mov", "tone.mkv", "clip.mts"})
        EXPECT_FALSE(media::stream_compressed_native(fixture(name), 8000, [](std::span<const float>) {})) << name;
}

// A cancel of the calling thread's scope (a job's) stops the built-in decoders at their next packet:
// the libav route (FLAC) and the MP4 AAC route each hand on the one block before the cancel.
TEST(stream_compressed_native, stops_at_a_cancel_of_the_calling_threads_scope) {
    for (const char* name : {"aac.mp4", "tone.flac"}) {
        std::atomic<bool> cancel{false};
        const media::tools::CancelScope scope(&cancel);
        size_t blocks = 0;
        const media::SampleSink take = [&](std::span<const float>) {
            ++blocks;
            cancel.store(true);
        };
        EXPECT_FALSE(media::stream_compressed_native(fixture(name), 8000, take)) << name;
        EXPECT_EQ(blocks, 1u) << name;
    }
}

TEST(extract_pcm, gives_one_sixth_of_the_frames_of_48k_audio_at_8k) {
    for (const char* name : {"tone.wav", "tone.aiff", "pcm_s16.mov", "tone.flac", "tone.caf"}) {
        const auto s = media::extract_pcm({}, fixture(name), 8000);
        ASSERT_TRUE(s) << name;
        EXPECT_EQ(s->size(), 96000u / 6) << name;
    }
}

TEST(extract_pcm, keeps_the_samples_of_a_truncated_aiff) {
    scratch::ScratchDir dir("quillet-m4");
    std::string bytes = probe_test::read_file(fixture("tone.aiff"));
    bytes.resize(bytes.size() / 2);
    probe_test::write_file(dir / "cut.aiff", bytes);
    const NativePcm n = media::extract_pcm_native(dir / "cut.aiff", 8000);
    ASSERT_NE(ok_samples(n), nullptr);
    EXPECT_NEAR(static_cast<double>(ok_samples(n)->size()), 8000, 10);
}

TEST(extract_pcm, the_playlist_named_mp3_is_not_followed) {
    scratch::ScratchDir dir("quillet-m4");
    probe_test::write_file(dir / "list.mp3", "#EXTM3U\n#EXTINF:2,\n" + fixture("tone.wav").string() + "\n");
    EXPECT_TRUE(unsupported(media::extract_pcm_native(dir / "list.mp3", 8000)));
}

TEST(extract_pcm_ffmpeg, reads_little_endian_floats_and_drops_a_partial_one) {
    scratch::ScratchDir dir("quillet-m4");
    // 1.0f, -2.0f, then two stray bytes.
    const auto fake = probe_test::fake_program(dir / "ffmpeg", "printf '\\000\\000\\200\\077\\000\\000\\000\\300ab'\n");
    const auto s = media::extract_pcm_ffmpeg({{}, fake}, "/in/a b.mov", 8000);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(*s, (std::vector<float>{1.0f, -2.0f}));
    EXPECT_EQ(probe_test::read_file(dir / "ffmpeg.args"),
              "-v\nerror\n-nostdin\n-i\n/in/a b.mov\n-vn\n-sn\n-dn\n-map\n0:a:0\n-ac\n1\n-ar\n8000\n-f\nf32le\n-\n");
}

TEST(extract_pcm_ffmpeg, reports_tool_errors) {
    scratch::ScratchDir dir("quillet-m4");
    EXPECT_TRUE(media::extract_pcm_ffmpeg({}, "x.mov", 8000).error().is<MediaError::NeedsFfmpeg>());
    EXPECT_TRUE(media::extract_pcm_ffmpeg({{}, dir / "none"}, "x.mov", 8000).error().is<MediaError::Spawn>());
    const auto failed = media::extract_pcm_ffmpeg(probe_test::system_tools(), dir / "missing.mov", 8000);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<MediaError::ToolFailed>());
}

TEST(extract_pcm_parallel, threads_extract_their_own_files) {
    const char* names[] = {"aac.mp4", "cover.mp3", "tone.flac", "pcm_s16.mov"};
    std::vector<std::vector<float>> serial;
    for (const char* n : names) serial.push_back(*ok_samples(media::extract_pcm_native(fixture(n), 8000)));
    std::vector<int> same(8, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            const NativePcm n = media::extract_pcm_native(fixture(names[i % 4]), 8000);
            same[i] = ok_samples(n) && *ok_samples(n) == serial[i % 4];
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(same, std::vector<int>(8, 1));
}

TEST(peaks, cuts_the_samples_into_chunks) {
    struct Case {
        size_t samples;
        uint32_t rate, per_second;
        size_t pairs;
    };
    const Case cases[] = {
        {1000, 8000, 50, 7},  // six chunks of 160 and one of 40
        {0, 8000, 50, 0},     // empty input
        {16001, 8000, 0, 3},  // per_second 0: chunks of `rate`
        {5, 8000, 9000, 5},   // more pairs than samples per second: chunks of 1
        {3, 0, 50, 3},        // rate 0: chunks of 1
    };
    for (const Case& c : cases) {
        std::vector<float> s(c.samples, 0.25f);
        EXPECT_EQ(media::peaks(s, c.rate, c.per_second).size(), c.pairs) << c.samples << " " << c.per_second;
    }
}

TEST(peaks, takes_min_and_max_ignoring_nan) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float big = std::numeric_limits<float>::max();
    const std::vector<float> s{0.5f, nan, -0.25f, nan, nan, nan, -1.0f};
    const auto p = media::peaks(s, 3, 1);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0], std::pair(-0.25f, 0.5f));
    EXPECT_EQ(p[1], std::pair(big, -big));  // nothing but NaN: the starting values
    EXPECT_EQ(p[2], std::pair(-1.0f, -1.0f));
}

}  // namespace extract_cases
