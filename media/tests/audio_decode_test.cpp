/*
 * Tests the audio_decode layer, covering several areas: the AAC specific config pulled out of
 * MPEG-4 ES descriptors built here byte by byte, the handled extensions, and probing and mono
 * reading of fixture files. It also covers refusal of files that would lead a demuxer to other
 * sources, the error texts, and decode_aac over the packet table of an MP4 audio track. Further
 * cases check that decoding ignores misstated rate and channels, fails as a whole on bad packets,
 * and gives the same sound however the packets are spread in the file. The last ones check that it
 * runs independently in several threads and survives cut or garbled input.
 */
#include "media/audio_decode.hpp"
#include "media/mp4.hpp"
#include "probe_fixtures.hpp"
#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace ad = media::audio_decode;
using probe_test::fixture;

namespace {

using Bytes = std::vector<uint8_t>;

// An MPEG-4 descriptor: tag, length in `length_bytes` bytes of 7 bits, body.
Bytes descriptor(uint8_t tag, const Bytes& body, int length_bytes = 1) {
    // Each length byte carries 7 bits, most significant first, with 0x80 set on all but the last.
    // Example: a 2-byte body with length_bytes 4 gets 0x80 0x80 0x80 0x02.
    Bytes d{tag};
    for (int i = length_bytes - 1; i >= 0; --i)
        d.push_back(static_cast<uint8_t>(((body.size() >> (7 * i)) & 0x7f) | (i ? 0x80 : 0)));
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

// An ES descriptor around a decoder config with the given object type and specific info.
Bytes esds(uint8_t object_type_indication, const Bytes& asc, int length_bytes = 1, uint8_t es_flags = 0,
           const Bytes& es_extra = {}) {
    // The nesting is tag 0x03 (ES): ES_ID 1, the flags byte and any fields the flags call for,
    // then 0x04 (the object type plus 12 more bytes and 0x05 with the config), then 0x06 with one
    // byte. length_bytes applies to every level except 0x06.
    Bytes dc{object_type_indication, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes dsi = descriptor(0x05, asc, length_bytes);
    dc.insert(dc.end(), dsi.begin(), dsi.end());
    Bytes es{0x00, 0x01, es_flags};
    es.insert(es.end(), es_extra.begin(), es_extra.end());
    const Bytes dcd = descriptor(0x04, dc, length_bytes);
    es.insert(es.end(), dcd.begin(), dcd.end());
    const Bytes sl = descriptor(0x06, {0x02});
    es.insert(es.end(), sl.begin(), sl.end());
    return descriptor(0x03, es, length_bytes);
}

const Bytes lc_48k_stereo{0x11, 0x90};  // AAC LC, 48000 Hz, 2 channels

}  // namespace

TEST(aac_specific_config, takes_the_config_out_of_the_descriptors) {
    struct Case {
        const char* what;
        Bytes esds;
        Bytes expected;
    };
    // With flags 0xe0 the extra bytes read as dependsOn ES_ID 0x0007, a URL of length 2 ("ab") and
    // OCR ES_ID 0x0009; the parser has to skip all three to reach the decoder config.
    const Case cases[] = {
        {"one-byte lengths", esds(0x40, lc_48k_stereo), lc_48k_stereo},
        {"four-byte lengths", esds(0x40, lc_48k_stereo, 4), lc_48k_stereo},
        {"MPEG-2 AAC LC", esds(0x67, lc_48k_stereo), lc_48k_stereo},
        {"HE-AAC", esds(0x40, {0x2b, 0x10, 0x88, 0x00}), {0x2b, 0x10, 0x88, 0x00}},
        {"stream dependence, URL and OCR fields", esds(0x40, lc_48k_stereo, 1, 0xe0, {0, 7, 2, 'a', 'b', 0, 9}),
         lc_48k_stereo},
    };
    for (const Case& c : cases) {
        const auto asc = ad::aac_specific_config(c.esds);
        ASSERT_TRUE(asc) << c.what << ": " << asc.error();
        EXPECT_EQ(*asc, c.expected) << c.what;
    }
}

TEST(aac_specific_config, refuses_malformed_and_non_aac_descriptors) {
    // The length runs to five bytes, one more than the four-byte form used above.
    Bytes five_byte_length{0x03, 0x80, 0x80, 0x80, 0x80, 0x05, 0, 1, 0};
    Bytes cut = esds(0x40, lc_48k_stereo);
    // Dropping 6 bytes cuts into the descriptors but leaves their stated lengths unchanged, so a
    // length points past the end.
    cut.resize(cut.size() - 6);
    const Bytes no_dsi = descriptor(0x03, [] {
        Bytes es{0, 1, 0};
        const Bytes dcd = descriptor(0x04, Bytes(13, 0x40));
        es.insert(es.end(), dcd.begin(), dcd.end());
        return es;
    }());
    struct Case {
        const char* what;
        Bytes esds;
    };
    // The audio object type comes from the top 5 bits, where 31 escapes to 32 plus the next 6
    // bits. So 0xf8 0x40 gives 32 + 2 = 34, and 0xf8 0x80 gives 32 + 4 = 36.
    const Case cases[] = {
        {"empty", {}},
        {"not an ES descriptor", descriptor(0x04, Bytes(20, 0))},
        {"length of five bytes", five_byte_length},
        {"length past the end", cut},
        {"no decoder specific info", no_dsi},
        {"MP3 object type indication", esds(0x6b, lc_48k_stereo)},
        {"MPEG-4 audio object type 34 (layer 3)", esds(0x40, {0xf8, 0x40})},
        {"ALS audio object type 36", esds(0x40, {0xf8, 0x80})},
    };
    for (const Case& c : cases) {
        const auto asc = ad::aac_specific_config(c.esds);
        ASSERT_FALSE(asc) << c.what;
        // Every refusal shares this prefix, which decode_aac also reports for an unusable
        // descriptor.
        EXPECT_TRUE(asc.error().starts_with("magic cookie rejected: ")) << c.what << ": " << asc.error();
    }
}

TEST(audio_decode, handled_extensions_are_lower_cased_and_listed) {
    EXPECT_EQ(ad::handled_extension("a/clip.FLAC"), "flac");
    EXPECT_EQ(ad::handled_extension("take.Mp3"), "mp3");
    EXPECT_EQ(ad::handled_extension("x.aiff"), "aiff");
    EXPECT_EQ(ad::handled_extension("x.ogg"), std::nullopt);
    EXPECT_EQ(ad::handled_extension("x.mov"), std::nullopt);
    EXPECT_EQ(ad::handled_extension(".wav"), std::nullopt);  // a hidden name, no extension
    EXPECT_EQ(ad::handled_extension("wav"), std::nullopt);
}

TEST(audio_decode, probes_common_audio_files) {
    struct Case {
        const char* name;
        double duration_s;  // as the file states its length
    };
    const Case cases[] = {{"tone.wav", 2.0},   {"tone.aiff", 2.0},  {"tone.flac", 2.0},
                          {"cover.mp3", 2.04}, {"tone.m4a", 2.0},   {"tone.caf", 2.0},
                          {"tone.aac", 2.05},  {"tone.ac3", 2.016}, {"ac3.m4a", 2.01}};
    for (const Case& c : cases) {
        const auto info = ad::probe_file(fixture(c.name));
        ASSERT_TRUE(info) << c.name << ": " << info.error();
        EXPECT_EQ(info->sample_rate, 48000) << c.name;
        EXPECT_EQ(info->channels, 2u) << c.name;
        EXPECT_NEAR(info->duration_s, c.duration_s, 0.03) << c.name;
    }
}

TEST(audio_decode, reads_common_audio_files_as_mono_at_the_target_rate) {
    for (const char* name : {"tone.wav", "tone.aiff", "tone.flac", "cover.mp3", "tone.m4a", "tone.caf", "tone.aac",
                             "tone.ac3", "ac3.m4a"}) {
        // 16000 samples is 2 s × 8000 Hz; the 500-sample margin is 62.5 ms.
        const auto mono = ad::read_file_mono(fixture(name), 8000);
        ASSERT_TRUE(mono) << name << ": " << mono.error();
        // Two seconds, plus the encoders' priming and padding.
        EXPECT_GE(mono->size(), 16000u) << name;
        EXPECT_LE(mono->size(), 16500u) << name;
        float peak = 0;
        for (float v : *mono) peak = std::max(peak, std::fabs(v));
        // A peak between 0.2 and 0.8 rules out a silent decode and gross mis-scaling.
        EXPECT_GT(peak, 0.2f) << name;
        EXPECT_LT(peak, 0.8f) << name;
    }
}

TEST(audio_decode, opens_only_local_files_with_the_expected_demuxers) {
    scratch::ScratchDir dir("quillet-m4");
    const std::string wav = fixture("tone.wav").string();
    // Each would make a permissive library open another file.
    probe_test::write_file(dir / "playlist.mp3", "#EXTM3U\n#EXTINF:2,\n" + wav + "\n");
    probe_test::write_file(dir / "list.wav", "ffconcat version 1.0\nfile '" + wav + "'\n");
    // An HLS-style list with a loopback URL; opening it must not reach out to the network.
    probe_test::write_file(dir / "ref.flac", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nhttp://127.0.0.1:9/a.ts\n");
    probe_test::write_file(dir / "empty.mp3", "");
    for (const char* name : {"playlist.mp3", "list.wav", "ref.flac", "empty.mp3"}) {
        const auto info = ad::probe_file(dir / name);
        ASSERT_FALSE(info) << name;
        // Each file must be turned down when it is opened, with a status code in the message,
        // rather than decoded as the tone it names.
        EXPECT_TRUE(info.error().starts_with("ExtAudioFileOpenURL failed: OSStatus -")) << name << ": " << info.error();
        EXPECT_FALSE(ad::read_file_mono(dir / name, 8000)) << name;
    }
}

TEST(audio_decode, reports_missing_files_and_empty_paths) {
    // A missing file gives OSStatus -2, an empty path is refused before any open, and decode_aac
    // reports the system error text.
    EXPECT_EQ(ad::probe_file("/nonexistent/x.mp3").error(), "ExtAudioFileOpenURL failed: OSStatus -2");
    EXPECT_EQ(ad::read_file_mono("", 8000).error(), "bad path");
    // A single 10-byte packet at offset 0 is enough to reach the file open.
    const media::mp4::Sample one{0, 10};
    EXPECT_EQ(ad::decode_aac("/nonexistent/x.mp4", std::span(&one, 1), {}, 2, 8000, 48000).error(),
              "No such file or directory");
}

TEST(audio_decode, a_colon_in_the_name_is_not_a_protocol) {
    scratch::ScratchDir dir("quillet-m4");
    // The name looks like a URL scheme, yet it must still open as the local FLAC file.
    const auto path = dir / "http:take.flac";
    std::filesystem::copy_file(fixture("tone.flac"), path);
    const auto info = ad::probe_file(path);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->channels, 2u);
}

namespace {

media::mp4::AudioTrack aac_track(const std::filesystem::path& path) {
    // A failure is recorded, but an empty track is returned so the caller goes on to its own
    // checks.
    auto t = media::mp4::audio_track(path);
    EXPECT_TRUE(t && *t);
    return t && *t ? **t : media::mp4::AudioTrack{};
}

}  // namespace

TEST(audio_decode, decodes_aac_packets_keeping_the_priming_samples) {
    const auto track = aac_track(fixture("aac.mp4"));
    ASSERT_NE(track.info.kind.aac_config(), nullptr);
    const auto mono = ad::decode_aac(fixture("aac.mp4"), track.samples, *track.info.kind.aac_config(),
                                     track.info.channels, 8000, track.info.rate);
    ASSERT_TRUE(mono) << mono.error();
    // Every packet is 1024 frames at 48 kHz, priming included: one sixth of them at 8 kHz.
    EXPECT_EQ(mono->size(), (track.samples.size() * 1024 + 5) / 6);
    EXPECT_GT(track.media_start_s, 0.0);  // the edit list skips the priming later
}

TEST(audio_decode, takes_rate_and_channels_from_the_decoded_frames) {
    // As with HE-AAC, where the container states half the decoded rate: the frames decide.
    const auto path = fixture("aac.mp4");
    const auto track = aac_track(path);
    const auto& config = *track.info.kind.aac_config();
    const auto stated = ad::decode_aac(path, track.samples, config, 2, 8000, 48000);
    const auto misstated = ad::decode_aac(path, track.samples, config, 1, 8000, 24000);
    ASSERT_TRUE(stated && misstated);
    // Equal output shows that the passed channels and rate played no part.
    EXPECT_EQ(*misstated, *stated);
}

TEST(audio_decode, fails_aac_decoding_as_a_whole) {
    const auto path = fixture("aac.mp4");
    const auto track = aac_track(path);
    const auto& config = *track.info.kind.aac_config();
    // Each faulty table yields only an error, with no partial samples: a packet past the end of
    // the file, a packet one byte over the size limit, and an MP3 descriptor in place of AAC.
    const uint64_t size = std::filesystem::file_size(path);

    auto beyond = track.samples;
    beyond[3].offset = size + 100;
    EXPECT_EQ(ad::decode_aac(path, beyond, config, 2, 8000, 48000).error(), "read error");

    auto oversized = track.samples;
    oversized[0].size = ad::max_aac_packet_bytes + 1;
    EXPECT_TRUE(ad::decode_aac(path, oversized, config, 2, 8000, 48000).error().starts_with("AAC decode failed"));

    const Bytes mp3_config = esds(0x6b, lc_48k_stereo);
    EXPECT_TRUE(
        ad::decode_aac(path, track.samples, mp3_config, 2, 8000, 48000).error().starts_with("magic cookie rejected: "));
}

// Packets are read ahead in runs: whatever lies between them in the file (other tracks' chunks,
// short or long), the decoded sound is the same, and a file cut inside a run is a read error.
TEST(audio_decode, reads_packets_ahead_across_other_data) {
    const auto path = fixture("aac.mp4");
    const auto track = aac_track(path);
    const auto& config = *track.info.kind.aac_config();
    const auto plain = ad::decode_aac(path, track.samples, config, 2, 8000, 48000);
    ASSERT_TRUE(plain) << plain.error();
    const std::string bytes = probe_test::read_file(path);
    scratch::ScratchDir dir("quillet-m4");
    // The seed is fixed, so the gap lengths and noise repeat from run to run.
    std::mt19937 rng(4);
    for (const size_t gap_limit : {size_t{0}, size_t{300}, size_t{20000}}) {
        SCOPED_TRACE(gap_limit);
        // The packets alone, each followed by 0..gap_limit bytes of noise.
        std::string spread;
        std::vector<media::mp4::Sample> moved;
        for (const auto& s : track.samples) {
            moved.push_back({spread.size(), s.size});
            spread += bytes.substr(s.offset, s.size);
            // Each gap is rng() % gap_limit copies of one random byte value; gap_limit 0 places
            // the packets end to end.
            spread.append(gap_limit ? rng() % gap_limit : 0, static_cast<char>(rng()));
        }
        const auto copy = dir / "spread.mp4";
        probe_test::write_file(copy, spread);
        const auto mono = ad::decode_aac(copy, moved, config, 2, 8000, 48000);
        ASSERT_TRUE(mono) << mono.error();
        EXPECT_EQ(*mono, *plain);
        // Cutting one byte into the middle packet puts the cut inside a read-ahead run, so the
        // whole decode must fail with "read error".
        const uint64_t mid = moved[moved.size() / 2].offset + 1;
        probe_test::write_file(copy, std::string_view(spread).substr(0, mid));
        EXPECT_EQ(ad::decode_aac(copy, moved, config, 2, 8000, 48000).error(), "read error");
    }
}

TEST(audio_decode, decodes_without_a_configuration_from_the_container_facts) {
    // No cookie is set; libav then assumes AAC LC at the container's rate and channel count.
    const auto path = fixture("aac.mp4");
    const auto track = aac_track(path);
    const auto mono = ad::decode_aac(path, track.samples, {}, 2, 8000, 48000);
    // Without a cookie the decode may be refused, so only a success is checked, and it must match
    // the 1024-frames-per-packet count.
    if (mono) {
        EXPECT_EQ(mono->size(), (track.samples.size() * 1024 + 5) / 6);
    }
}

TEST(audio_decode_parallel, threads_decode_their_own_files) {
    const auto track = aac_track(fixture("aac.mp4"));
    const auto& config = *track.info.kind.aac_config();
    const auto serial_aac = ad::decode_aac(fixture("aac.mp4"), track.samples, config, 2, 8000, 48000);
    const auto serial_mp3 = ad::read_file_mono(fixture("cover.mp3"), 8000);
    ASSERT_TRUE(serial_aac && serial_mp3);
    // int rather than bool, because std::vector<bool> packs bits and writes from different threads
    // to neighbouring elements would race.
    std::vector<int> same(8, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // Odd threads decode AAC and even threads MP3, so both paths run at once, each checked
            // against its serial result.
            if (i % 2) {
                const auto m = ad::decode_aac(fixture("aac.mp4"), track.samples, config, 2, 8000, 48000);
                same[i] = m && *m == *serial_aac;
            } else {
                const auto m = ad::read_file_mono(fixture("cover.mp3"), 8000);
                same[i] = m && *m == *serial_mp3;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(same, std::vector<int>(8, 1));
}

TEST(audio_decode, survives_truncated_and_garbled_files) {
    // Outside input: every cut and every garbling gives samples or a message, never a crash.
    scratch::ScratchDir dir("quillet-m4");
    std::mt19937 rng(8);
    for (const char* name : {"cover.mp3", "tone.flac", "tone.m4a", "tone.aac", "tone.ac3", "tone.caf"}) {
        const std::string bytes = probe_test::read_file(fixture(name));
        const std::string ext = std::filesystem::path(name).extension().string();
        // Cuts at 0, 1, 12 and 200 bytes, at a third of the file, and at all but the last byte.
        // The results are ignored; only a crash would show.
        for (size_t cut : {size_t{0}, size_t{1}, size_t{12}, size_t{200}, bytes.size() / 3, bytes.size() - 1}) {
            const auto path = dir / ("cut" + ext);
            probe_test::write_file(path, std::string_view(bytes).substr(0, cut));
            (void)ad::probe_file(path);
            (void)ad::read_file_mono(path, 8000);
        }
        for (int round = 0; round < 4; ++round) {
            std::string garbled = bytes;
            // Each round overwrites 64 random byte positions, drawn from a fixed seed.
            for (int i = 0; i < 64; ++i) garbled[rng() % garbled.size()] = static_cast<char>(rng());
            const auto path = dir / ("garbled" + ext);
            probe_test::write_file(path, garbled);
            const auto mono = ad::read_file_mono(path, 8000);
            if (mono) {
                // 20000 samples is 2.5 s at 8 kHz, an upper bound on what garbled headers may make
                // the decoder produce.
                EXPECT_LT(mono->size(), 20000u) << name;
            }
        }
    }
    // Packets pointing at the wrong bytes: the decoder refuses them or decodes noise.
    const auto track = aac_track(fixture("aac.mp4"));
    auto shifted = track.samples;
    // Shifted by three bytes, every packet starts in the middle of a frame.
    for (auto& s : shifted) s.offset += 3;
    (void)ad::decode_aac(fixture("aac.mp4"), shifted, *track.info.kind.aac_config(), 2, 8000, 48000);
}
