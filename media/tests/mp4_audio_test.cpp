/*
 * Checks how media::mp4 reads the sound track of an MP4 or QuickTime file. audio_info turns a
 * sound sample entry into a codec name, a PCM layout or AAC configuration, a rate and a channel
 * count. audio_track turns the track tables into merged PCM byte regions or a list of coded
 * samples, plus the edit-list timing that apply_timing and TimedStream then apply to decoded
 * samples. Inputs are either built in memory with the mp4_test helpers (box, W, sound_entry,
 * trak_box, movie_file) or read from fixture files. TempDir writes files with sparse tails to
 * reach large offsets cheaply. The last tests check that crafted tables cannot make the reader use
 * much memory or read the same bytes twice; peak memory is measured through /proc when it is
 * available.
 */
#include "media/extract.hpp"
#include "media/mp4.hpp"
#include "mp4_boxes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>

// The file's own names, apart from the other test files built with it in one unit.
namespace mp4_audio_cases {

using namespace mp4_test;
namespace mp4 = media::mp4;
using media::pcm::PcmLayout;

namespace {

// Builds a sound track ("soun" handler) whose entry type is the first four characters of type; the
// timescale defaults to 48000, which audio_info falls back to when the entry gives rate 0.
mp4::Trak trak_of(const std::string& type, const ByteVec& entry, uint32_t timescale = 48000) {
    mp4::Trak t;
    t.handler = mp4::fourcc("soun");
    t.entry_type = {type[0], type[1], type[2], type[3]};
    t.sample_entry = entry;
    t.timescale = timescale;
    return t;
}

// Wraps an "enda" box holding the 16-bit value in a "wave" box. In the cases, 1 makes in24 read as
// little-endian and 0 leaves it big-endian.
ByteVec wave_enda(uint16_t value) {
    return box("wave", box("enda", W().u16(value).b));
}

// Renders the kind as one string so a case compares everything at once. For example, 24-bit signed
// big-endian stereo reads "2ch 24 int be", an AAC kind gives the byte count of its stored
// configuration, and anything else gives "other".
std::string layout_text(const mp4::AudioKind& kind) {
    if (const PcmLayout* l = kind.pcm())
        return std::to_string(l->channels) + "ch " + std::to_string(l->bits) + (l->is_float ? " float" : " int") +
               (l->big_endian ? " be" : " le") + (l->is_unsigned ? " unsigned" : "");
    if (const auto* config = kind.aac_config()) return "aac config " + std::to_string(config->size());
    return "other";
}

// The per-sample list a PCM track would have: size 1 stands for one frame.
std::vector<media::pcm::Region> regions_by_sample(const mp4::Trak& t, uint64_t frame) {
    std::vector<media::pcm::Region> out;
    // With a fixed sample size the count comes from sample_count; otherwise it is the number of
    // listed sizes.
    const uint64_t total = t.sample_size ? t.sample_count : t.sizes.size();
    uint64_t index = 0;
    for (size_t k = 0; k < t.chunk_offsets.size(); ++k) {
        uint32_t n = 0;
        // The entry that applies to a chunk is the last one in table order whose 1-based
        // first_chunk is at or before it. That is why k + 1 is used, and why an unsorted table
        // lets its last entry win.
        for (const auto& e : t.stsc)
            if (e.first_chunk <= k + 1) n = e.samples_per_chunk;
        uint64_t o = t.chunk_offsets[k];
        // Stops as soon as the total sample count is reached, so the last chunk may be used only
        // in part.
        for (uint32_t i = 0; i < n && index < total; ++i, ++index) {
            uint64_t size = t.sample_size ? t.sample_size : t.sizes[index];
            // A stored size of 1 means one frame, whose byte size the caller gives: 4 in the
            // tests, for 16-bit stereo.
            if (size == 1) size = frame;
            // A chunk that starts exactly where the last region ends extends it. For example, 1000
            // frames of 4 bytes at 100 end at 4100, so a chunk at 4100 joins them.
            if (!out.empty() && out.back().offset + out.back().len == o)
                out.back().len += size;
            else
                out.push_back({o, size});
            o += size;
        }
    }
    return out;
}

// Peak resident memory of this process in KiB after resetting the peak; 0 when unavailable.
bool reset_peak_rss() {
    // Writing "5" to clear_refs resets this process's peak resident set on Linux. Without /proc
    // the stream fails and false is returned, so callers skip the memory check.
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    return static_cast<bool>(f);
}
// Reads the VmHWM value in KiB; stol skips the leading blanks and stops at " kB". The result is 0
// when the line is absent or the file cannot be read.
long peak_rss_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

}  // namespace

TEST(mp4_audio_info, reads_sample_entries) {
    struct Case {
        const char* what;
        const char* type;
        ByteVec entry;
        const char* name;
        std::string kind;
        double rate;
        uint32_t channels;
    };
    // An esds box: a zero version and flags word, then five bytes starting with tag 3. These five
    // bytes are what the AAC kind keeps, so the cases expect "aac config 5".
    const ByteVec esds = box("esds", W().u32(0).u8(3).u8(5).u16(1).u8(0).b);
    const Case cases[] = {
        {"twos v0 takes the sample size", "twos", sound_entry({.bits = 8}), "pcm_s16be", "2ch 8 int be", 48000, 2},
        {"twos v0 without a sample size is 16-bit", "twos", sound_entry({.bits = 0}), "pcm_s16be", "2ch 16 int be",
         48000, 2},
        {"twos v1 with 3 bytes per sample", "twos", sound_entry({.version = 1, .bytes_per_sample = 3}), "pcm_s16be",
         "2ch 24 int be", 48000, 2},
        {"twos ignores enda", "twos", sound_entry({.version = 1, .bytes_per_sample = 3, .kids = wave_enda(1)}),
         "pcm_s16be", "2ch 24 int be", 48000, 2},
        {"NONE is twos", "NONE", sound_entry({}), "pcm_s16be", "2ch 16 int be", 48000, 2},
        {"sowt", "sowt", sound_entry({.channels = 1}), "pcm_s16le", "1ch 16 int le", 48000, 1},
        {"raw is unsigned 8-bit", "raw ", sound_entry({.bits = 8}), "pcm_u8", "2ch 8 int le unsigned", 48000, 2},
        {"in24 big-endian by default", "in24", sound_entry({}), "pcm_s24", "2ch 24 int be", 48000, 2},
        {"in24 with enda 1", "in24", sound_entry({.version = 1, .kids = wave_enda(1)}), "pcm_s24", "2ch 24 int le",
         48000, 2},
        {"in32 with enda 0", "in32", sound_entry({.kids = wave_enda(0)}), "pcm_s32", "2ch 32 int be", 48000, 2},
        {"fl32", "fl32", sound_entry({.kids = wave_enda(1)}), "pcm_f32", "2ch 32 float le", 48000, 2},
        {"fl64", "fl64", sound_entry({}), "pcm_f64", "2ch 64 float be", 48000, 2},
        {"lpcm v2 float big-endian", "lpcm",
         sound_entry({.version = 2, .channels = 6, .bits = 32, .rate = 96000, .flags = 3}), "pcm", "6ch 32 float be",
         96000, 6},
        {"lpcm v2 integer little-endian", "lpcm",
         sound_entry({.version = 2, .channels = 3, .bits = 24, .rate = 44100.0, .flags = 0x0C}), "pcm", "3ch 24 int le",
         44100, 3},
        {"lpcm v0 has no flags", "lpcm", sound_entry({.bits = 16}), "pcm", "2ch 16 int le", 48000, 2},
        {"lpcm 12-bit is not readable", "lpcm", sound_entry({.version = 2, .bits = 12}), "pcm", "other", 48000, 2},
        {"ipcm with pcmC little-endian 24", "ipcm", sound_entry({.kids = box("pcmC", W().u32(0).u8(1).u8(24).b)}),
         "pcm", "2ch 24 int le", 48000, 2},
        {"ipcm with a short pcmC", "ipcm", sound_entry({.bits = 32, .kids = box("pcmC", W().u32(0).u8(1).b)}), "pcm",
         "2ch 32 int be", 48000, 2},
        {"fpcm without pcmC", "fpcm", sound_entry({.bits = 64}), "pcm", "2ch 64 float be", 48000, 2},
        {"fpcm of 16 bits is not readable", "fpcm", sound_entry({.bits = 16}), "pcm", "other", 48000, 2},
        {"mp4a with esds", "mp4a", sound_entry({.kids = esds}), "aac", "aac config 5", 48000, 2},
        {"mp4a with esds inside wave", "mp4a", sound_entry({.version = 1, .kids = box("wave", esds)}), "aac",
         "aac config 5", 48000, 2},
        {"mp4a without esds", "mp4a", sound_entry({}), "aac", "other", 48000, 2},
        {"mp4a with an empty esds", "mp4a", sound_entry({.kids = box("esds", W().u32(0).b)}), "aac", "other", 48000, 2},
        {"mp3", ".mp3", sound_entry({}), "mp3", "other", 48000, 2},
        {"mp3 as ms 00 U", "ms\0U", sound_entry({}), "mp3", "other", 48000, 2},
        {"opus", "Opus", sound_entry({}), "opus", "other", 48000, 2},
        {"alac", "alac", sound_entry({}), "alac", "other", 48000, 2},
        {"ac-3", "ac-3", sound_entry({}), "ac3", "other", 48000, 2},
        {"sac3", "sac3", sound_entry({}), "ac3", "other", 48000, 2},
        {"ec-3", "ec-3", sound_entry({}), "eac3", "other", 48000, 2},
        {"unknown", "abcd", sound_entry({}), "other", "other", 48000, 2},
        {"rate 0 takes the track timescale", "sowt", sound_entry({.rate = 0}), "pcm_s16le", "2ch 16 int le", 48000, 2},
        {"srat sets the rate", "sowt", sound_entry({.rate = 0, .kids = box("srat", W().u32(0).u32(192000).b)}),
         "pcm_s16le", "2ch 16 int le", 192000, 2},
        {"more channels than the PCM reader takes", "sowt", sound_entry({.version = 2, .channels = 5000}), "pcm_s16le",
         "other", 48000, 5000},
    };
    for (const Case& c : cases) {
        // std::string(c.type, 4) takes exactly four characters, keeping the zero byte inside
        // "ms\0U".
        auto info = mp4::audio_info(trak_of(std::string(c.type, 4), c.entry));
        ASSERT_TRUE(info) << c.what;
        EXPECT_EQ(info->name, c.name) << c.what;
        EXPECT_EQ(layout_text(info->kind), c.kind) << c.what;
        EXPECT_DOUBLE_EQ(info->rate, c.rate) << c.what;
        EXPECT_EQ(info->channels, c.channels) << c.what;
    }
    // The stored AAC configuration is the esds payload after its 4-byte version and flags word,
    // the ES descriptor itself, not the AudioSpecificConfig inside it.
    auto aac = mp4::audio_info(trak_of("mp4a", sound_entry({.kids = esds})));
    ASSERT_TRUE(aac && aac->kind.aac_config());
    EXPECT_EQ(*aac->kind.aac_config(), (ByteVec{3, 5, 0, 1, 0}));
}

TEST(mp4_audio_info, refuses_entries_without_channels_or_rate) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        ByteVec entry;
        uint32_t timescale;
    };
    // Each entry makes audio_info return nothing. Rate 0 falls back to the track timescale and
    // fails only when that is 0 too. An infinite version 2 rate is refused even with a usable
    // timescale, so the fallback covers only a rate of 0.
    const Case cases[] = {
        {"shorter than 28 bytes", ByteVec(27, 0), 48000},
        {"no channels", sound_entry({.channels = 0}), 48000},
        {"rate 0 and timescale 0", sound_entry({.rate = 0}), 0},
        {"negative version 2 rate", sound_entry({.version = 2, .rate = -48000}), 0},
        {"NaN version 2 rate", sound_entry({.version = 2, .rate = nan}), 0},
        {"infinite version 2 rate", sound_entry({.version = 2, .rate = std::numeric_limits<double>::infinity()}),
         48000},
    };
    for (const Case& c : cases) EXPECT_FALSE(mp4::audio_info(trak_of("sowt", c.entry, c.timescale))) << c.what;
}

// Every fixture holds one second of 44.1 kHz stereo in a different PCM format.
TEST(mp4_audio_track, describes_the_generated_pcm_movies) {
    struct Case {
        const char* file;
        const char* name;
        std::string layout;
    };
    const Case cases[] = {
        {"pcm_s16le.mov", "pcm_s16le", "2ch 16 int le"}, {"pcm_s16be.mov", "pcm_s16be", "2ch 16 int be"},
        {"pcm_s24le.mov", "pcm_s24", "2ch 24 int le"},   {"pcm_s24be.mov", "pcm_s24", "2ch 24 int be"},
        {"pcm_s32le.mov", "pcm_s32", "2ch 32 int le"},   {"pcm_f32be.mov", "pcm_f32", "2ch 32 float be"},
        {"pcm_f64le.mov", "pcm_f64", "2ch 64 float le"}, {"pcm_u8.mov", "pcm_u8", "2ch 8 int le unsigned"},
    };
    for (const Case& c : cases) {
        // The outer optional says the file was read; the inner value says it has a usable sound
        // track. The fragmented and HEVC fixtures further down read but have none.
        auto r = mp4::audio_track(fixture(c.file));
        ASSERT_TRUE(r.has_value()) << c.file;
        ASSERT_TRUE(*r) << c.file;
        const mp4::AudioTrack& a = **r;
        EXPECT_EQ(a.info.name, c.name) << c.file;
        EXPECT_EQ(layout_text(a.info.kind), c.layout) << c.file;
        EXPECT_DOUBLE_EQ(a.info.rate, 44100) << c.file;
        // PCM tracks come back as byte regions, never as a list of coded samples.
        EXPECT_TRUE(a.samples.empty()) << c.file;
        // One second of stereo at 44.1 kHz, stored in one run inside the media data.
        const PcmLayout& l = *a.info.kind.pcm();
        ASSERT_EQ(a.regions.size(), 1u) << c.file;
        // The length is frames × channels × bytes per sample; for 24-bit that is 44100 × 2 × 3 =
        // 264600.
        EXPECT_EQ(a.regions[0].len, 44100u * 2 * (l.bits / 8)) << c.file;
        EXPECT_LE(a.regions[0].offset + a.regions[0].len, std::filesystem::file_size(fixture(c.file))) << c.file;
        // The regions hold the generated sine (amplitude 1/8, spread to two channels at -3 dB: RMS
        // 1/16): a wrong offset, byte order or sample format reads as noise or silence instead.
        auto mono = media::pcm::read_mono(fixture(c.file), a.regions, l, 8000, a.info.rate);
        ASSERT_TRUE(mono.has_value()) << c.file;
        ASSERT_GT(mono->size(), 7000u) << c.file;
        double sum = 0;
        // Only samples 1000 to 6999 are summed, leaving the edges out of the RMS.
        for (size_t i = 1000; i < 7000; ++i) sum += double{(*mono)[i]} * (*mono)[i];
        EXPECT_NEAR(std::sqrt(sum / 6000), 0.0625, 0.003) << c.file;
    }
}

TEST(mp4_audio_track, lists_the_coded_samples_of_aac_with_its_edit) {
    auto r = mp4::audio_track(fixture("h264_aac.mp4"));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(*r);
    const mp4::AudioTrack& a = **r;
    ASSERT_TRUE(a.info.kind.aac_config());
    // The stored configuration starts with the descriptor's tag byte because the whole ES
    // descriptor is kept.
    EXPECT_EQ(a.info.kind.aac_config()->front(), 0x03) << "the ES descriptor tag";
    // A compressed track lists coded samples and has no PCM regions.
    EXPECT_TRUE(a.regions.empty());
    // One second at 48 kHz in 1024-sample AAC frames plus the encoder's priming frame.
    EXPECT_GE(a.samples.size(), 47u);
    EXPECT_LE(a.samples.size(), 49u);
    const uint64_t size = std::filesystem::file_size(fixture("h264_aac.mp4"));
    for (size_t i = 0; i < a.samples.size(); ++i) {
        EXPECT_GT(a.samples[i].size, 0u);
        EXPECT_LE(a.samples[i].offset + a.samples[i].size, size);
    }
    // The edit list starts the media 1024 ticks in at 48 kHz, skipping the priming frame (about
    // 0.0213 s), with no leading silence.
    EXPECT_DOUBLE_EQ(a.media_start_s, 1024.0 / 48000);
    EXPECT_DOUBLE_EQ(a.delay_s, 0);
    ASSERT_TRUE(a.limit);
    EXPECT_NEAR(*a.limit, 1.0, 0.03);

    // Both files read but give no usable sound track.
    for (const char* f : {"fragmented.mp4", "hevc.mp4"}) {
        auto none = mp4::audio_track(fixture(f));
        ASSERT_TRUE(none.has_value()) << f;
        EXPECT_FALSE(*none) << f;
    }
}

TEST(mp4_audio_specific_config, reads_it_from_the_es_descriptor) {
    // ES descriptor (3) > decoder configuration (4, 13 fixed bytes) > decoder-specific info (5).
    auto es = [](uint8_t flags, const ByteVec& extra, const ByteVec& config_body) {
        // Decoder configuration: tag 4, a one-byte length, then its body.
        const ByteVec dc = W().u8(4).u8(static_cast<uint8_t>(config_body.size())).raw(config_body).b;
        // ES body: ES_ID 1, the flags byte, the optional fields that flags turn on, the decoder
        // configuration, then a three-byte tag 6 descriptor.
        const ByteVec body = W().u16(1).u8(flags).raw(extra).raw(dc).raw(W().u8(6).u8(1).u8(2).b).b;
        // Two 0x80 continuation bytes before the real length make the parser decode a multi-byte
        // length whose value is still the body size.
        return W().u8(3).u8(0x80).u8(0x80).u8(static_cast<uint8_t>(body.size())).raw(body).b;  // long length form
    };
    // The 13 fixed bytes of a decoder configuration: 1 + 1 + 3 + 4 + 4.
    const ByteVec fixed = W().u8(0x40).u8(0x15).zeros(3).u32(0).u32(0).b;
    // Appends a tag 5 descriptor of length 2 whose two bytes are what the parser should return.
    const ByteVec with_asc = W().raw(fixed).u8(5).u8(2).u8(0x12).u8(0x10).b;
    struct Case {
        const char* what;
        ByteVec descriptor;
        std::optional<ByteVec> expected;
    };
    const Case cases[] = {
        {"plain", es(0, {}, with_asc), ByteVec{0x12, 0x10}},
        {"dependency, URL and OCR fields skipped", es(0xE0, W().u16(7).u8(2).str("ab").u16(9).b, with_asc),
         ByteVec{0x12, 0x10}},
        {"no decoder-specific info", es(0, {}, fixed), std::nullopt},
        {"decoder configuration too short", es(0, {}, ByteVec(fixed.begin(), fixed.end() - 1)), std::nullopt},
        {"URL longer than the descriptor", es(0x40, W().u8(200).b, with_asc), std::nullopt},
        {"not an ES descriptor", W().u8(4).u8(0).b, std::nullopt},
        {"length past the end", W().u8(3).u8(50).u16(1).u8(0).b, std::nullopt},
        {"length of five groups", W().u8(3).u8(0x80).u8(0x80).u8(0x80).u8(0x80).u8(1).zeros(4).b, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    // Every malformed case, including a length spread over five groups, gives nullopt instead of
    // reading past the bytes given.
    for (const Case& c : cases) EXPECT_EQ(mp4::audio_specific_config(c.descriptor), c.expected) << c.what;

    // ffmpeg's mono 48 kHz AAC-LC: object type 2, rate index 3, one channel, then the sync
    // extension that says "no SBR".
    auto a = mp4::audio_track(fixture("h264_aac.mp4"));
    ASSERT_TRUE(a.has_value() && *a && (*a)->info.kind.aac_config());
    EXPECT_EQ(mp4::audio_specific_config(*(*a)->info.kind.aac_config()), (ByteVec{0x11, 0x88, 0x56, 0xE5, 0x00}));
}

TEST(mp4_aac_config_channels, reads_the_channel_configuration) {
    struct Case {
        const char* what;
        ByteVec asc;
        std::optional<uint32_t> channels;
    };
    const Case cases[] = {
        {"LC 44.1 kHz stereo", {0x12, 0x10}, 2},
        {"LC 48 kHz mono", {0x11, 0x88}, 1},
        {"configuration 7 is 7.1", {0x11, 0xB8}, 8},
        {"configuration 11 is 6.1", {0x11, 0xD8}, 7},
        {"explicit 24-bit rate", {0x17, 0x80, 0x0F, 0xA0, 0x08}, 1},  // index 15, 8000 Hz, mono
        {"escaped object type", {0xF8, 0x26, 0x40}, 2},               // 31 + 6 bits (33), index 3, stereo
        {"a program config element decides", {0x11, 0x80}, std::nullopt},
        {"cut short", {0x11}, std::nullopt},
        {"explicit rate cut short", {0x17, 0x80, 0x0F}, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(mp4::aac_config_channels(c.asc), c.channels) << c.what;

    // A stereo sample entry over a mono configuration (as phones and ffmpeg write it) reads as mono.
    const ByteVec asc_mono{0x11, 0x88};
    // The same nesting as above, but built with one-byte lengths throughout.
    const ByteVec dc = W().u8(0x40).u8(0x15).zeros(3).u32(0).u32(0).u8(5).u8(2).raw(asc_mono).b;
    const ByteVec es_body = W().u16(1).u8(0).u8(4).u8(static_cast<uint8_t>(dc.size())).raw(dc).u8(6).u8(1).u8(2).b;
    const ByteVec es = W().u8(3).u8(static_cast<uint8_t>(es_body.size())).raw(es_body).b;
    const ByteVec esds = box("esds", W().u32(0).raw(es).b);
    // The sample entry says 2 channels while the AAC configuration says 1; audio_info takes the
    // configuration's count.
    auto info = mp4::audio_info(trak_of("mp4a", sound_entry({.channels = 2, .kids = esds})));
    ASSERT_TRUE(info && info->kind.aac_config());
    EXPECT_EQ(info->channels, 1u);
    auto fixture_track = mp4::audio_track(fixture("h264_aac.mp4"));
    ASSERT_TRUE(fixture_track.has_value() && *fixture_track);
    EXPECT_EQ((*fixture_track)->info.channels, 1u) << "ffmpeg's mono AAC";
}

TEST(mp4_audio_track, walks_chunks_by_the_sample_to_chunk_table) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, uint32_t>> stsc;
        uint32_t sample_count;
        std::vector<size_t> per_chunk;
    };
    const Case cases[] = {
        {"runs of chunks", {{1, 10}, {3, 5}}, 100, {10, 10, 5, 5}},
        {"first entry at chunk 2", {{2, 3}}, 100, {0, 3, 3, 3}},
        {"unsorted table: the last entry in table order wins", {{3, 5}, {1, 10}}, 100, {10, 10, 10, 10}},
        {"a chunk of 0 samples contributes nothing", {{1, 4}, {2, 0}, {3, 4}}, 100, {4, 0, 4, 4}},
        {"the sample count stops the list", {{1, 10}}, 25, {10, 10, 5, 0}},
    };
    for (const Case& c : cases) {
        mp4::Movie m;
        // A 1 MiB file size keeps every chunk offset up to 4000 inside the file; audio_track drops
        // positions beyond it.
        m.file_size = 1 << 20;
        // ac-3 is a compressed type, so audio_track lists samples instead of building regions.
        mp4::Trak t = trak_of("ac-3", sound_entry({}));
        t.stsc.clear();
        for (auto [first, n] : c.stsc) t.stsc.push_back({first, n});
        // With a fixed 7-byte sample, the offset shows both which chunk a sample came from and its
        // place in it.
        t.sample_size = 7;
        t.sample_count = c.sample_count;
        t.chunk_offsets = {1000, 2000, 3000, 4000};
        m.traks = {t};
        auto a = mp4::audio_track(m);
        ASSERT_TRUE(a) << c.what;
        std::vector<size_t> per_chunk(4, 0);
        for (const auto& s : a->samples) {
            ASSERT_EQ(s.size, 7u) << c.what;
            // For example, offset 2014 gives k = 1, the second chunk, and 2014 - 2000 = 14 = 7 × 2
            // says it is that chunk's third sample. Traced: "first entry at chunk 2" leaves chunk
            // 1 with no entry and so 0 samples, and a count of 25 gives 10 + 10 + 5.
            const size_t k = s.offset / 1000 - 1;
            EXPECT_EQ(s.offset, 1000 * (k + 1) + 7 * per_chunk[k]) << c.what;
            ++per_chunk[k];
        }
        EXPECT_EQ(per_chunk, c.per_chunk) << c.what;
    }
}

TEST(mp4_audio_track, builds_pcm_regions_equal_to_the_per_sample_list) {
    // PCM regions come per chunk, merged when contiguous, with the same bytes in the
    // same order as the per-sample list would give.
    struct Case {
        const char* what;
        uint32_t sample_size;
        std::vector<uint32_t> sizes;
        std::vector<std::pair<uint32_t, uint32_t>> stsc;
        std::vector<uint64_t> chunks;
        uint32_t count;
        size_t regions;
    };
    const Case cases[] = {
        {"size 1 counts frames, chunks laid end to end", 1, {}, {{1, 1000}}, {100, 4100, 8100, 12100}, 4000, 1},
        {"size 1 with gaps between chunks", 1, {}, {{1, 1000}}, {100, 5000, 10000, 15000}, 4000, 4},
        {"size of a frame", 4, {}, {{1, 1000}, {3, 500}}, {100, 4100, 9000, 11000}, 3000, 2},
        {"listed sizes", 0, {4, 4, 8, 1, 4, 4}, {{1, 2}}, {100, 108, 200}, 0, 2},
        {"count ends inside a chunk", 4, {}, {{1, 1000}}, {100, 4100}, 1500, 1},
        {"chunk before the previous one", 4, {}, {{1, 10}}, {500, 100, 140}, 30, 2},
    };
    for (const Case& c : cases) {
        mp4::Movie m;
        m.file_size = 1 << 20;
        // 16-bit stereo makes a 4-byte frame, the frame size handed to regions_by_sample below.
        mp4::Trak t = trak_of("twos", sound_entry({.channels = 2, .bits = 16}));
        for (auto [first, n] : c.stsc) t.stsc.push_back({first, n});
        t.sample_size = c.sample_size;
        t.sizes = c.sizes;
        // With listed sizes the count is the list's length.
        t.sample_count = c.sample_size ? c.count : static_cast<uint32_t>(c.sizes.size());
        t.chunk_offsets = c.chunks;
        m.traks = {t};
        auto a = mp4::audio_track(m);
        ASSERT_TRUE(a) << c.what;
        EXPECT_TRUE(a->samples.empty()) << c.what;
        // Traced for "size of a frame": 1000 × 4 bytes at 100 end at 4100 and join chunk 2, up to
        // 8100. Chunk 3 at 9000 takes 500 × 4 bytes, up to 11000, and joins chunk 4, giving 2
        // regions for 3000 samples. Chunks at 500, 100 and 140 give 2 regions because only a chunk
        // starting at the previous region's end is joined.
        const auto expected = regions_by_sample(t, 4);
        ASSERT_EQ(a->regions.size(), expected.size()) << c.what;
        EXPECT_EQ(a->regions.size(), c.regions) << c.what;
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(a->regions[i].offset, expected[i].offset) << c.what << " region " << i;
            EXPECT_EQ(a->regions[i].len, expected[i].len) << c.what << " region " << i;
        }
    }
}

TEST(mp4_audio_track, keeps_positions_inside_the_file) {
    TempDir dir;
    // 64-bit chunk offsets beyond 4 GiB in a sparse file: kept; data past the end of a
    // truncated file: dropped (compressed) or cut (PCM).
    TrakSpec pcm;
    pcm.entry_type = "sowt";
    pcm.entry = sound_entry({.channels = 1});
    pcm.stsc = {{1, 100}};
    pcm.sample_size = 2;
    pcm.sample_count = 300;
    pcm.co64 = true;
    // Each chunk is 100 samples × 2 bytes = 200 bytes. The first two touch and merge into 400
    // bytes. The third starts at +1000 and would reach +1200, but the file ends at +1100, so 100
    // bytes are kept.
    pcm.chunk_offsets = {0x100000000ull, 0x100000000ull + 200, 0x100000000ull + 1000};
    const uint64_t size = 0x100000000ull + 1100;
    auto r = mp4::audio_track(dir.write("big.mov", movie_file(boxes({mvhd_box(600, 600), trak_box(pcm)})), size));
    ASSERT_TRUE(r.has_value() && *r);
    ASSERT_EQ((*r)->regions.size(), 2u);
    EXPECT_EQ((*r)->regions[0].offset, 0x100000000ull);
    EXPECT_EQ((*r)->regions[0].len, 400u);
    EXPECT_EQ((*r)->regions[1].offset, 0x100000000ull + 1000);
    EXPECT_EQ((*r)->regions[1].len, 100u) << "cut at the end of the file";

    // A compressed track whose count and chunk runs claim billions of samples: only samples that
    // fit the file are listed, and the list stays that small.
    TrakSpec ac3;
    ac3.entry_type = "ac-3";
    ac3.entry = sound_entry({});
    ac3.stsc = {{1, 0x7FFFFFFF}};
    ac3.sample_size = 100;
    ac3.sample_count = 0xFFFFFFFF;
    // With 100-byte samples in a 100000-byte file, the chunk at 0 fits 1000 samples. The chunk at
    // 50 fits 999, the last at 50 + 998 × 100 = 99850 and ending at 99950. The chunk at 0xFFFFFFFF
    // lies beyond the file and adds none.
    ac3.chunk_offsets = {0, 50, 0xFFFFFFFF};
    const ByteVec file = movie_file(boxes({mvhd_box(600, 600), trak_box(ac3)}));
    r = mp4::audio_track(dir.write("ac3.mov", file, 100000));
    ASSERT_TRUE(r.has_value() && *r);
    EXPECT_EQ((*r)->samples.size(), 1000u + 999u);
    EXPECT_EQ((*r)->samples.back().offset, 50u + 998 * 100);

    // More readable coded samples than any real sound track has: none, the list capped.
    ac3.stsc = {{1, 0xFFFFFFFF}};
    ac3.sample_size = 1;
    ac3.chunk_offsets = {0};
    r = mp4::audio_track(
        dir.write("many.mov", movie_file(boxes({mvhd_box(600, 600), trak_box(ac3)})), mp4::max_coded_samples + 100));
    ASSERT_TRUE(r.has_value());
    // The file still reads, but no track comes back rather than a cut list.
    EXPECT_FALSE(*r);
}

TEST(mp4_audio_track, places_the_sound_by_the_edit_list) {
    struct Case {
        const char* what;
        uint32_t movie_timescale;
        uint64_t movie_duration;
        uint32_t track_timescale;
        std::vector<mp4::Edit> edits;
        double delay_s, media_start_s;
        std::optional<double> limit;
    };
    // Traced: a movie timescale of 1000 makes the empty edits 500 + 250 ticks = 0.75 s of delay,
    // and the last edit adds 1 s, so the limit is 1.75. In the last case the movie lasts 1200 /
    // 600 = 2 s, so the delay is held to 2 and the limit is 2 + 1 = 3. With a zero timescale the
    // list is ignored.
    const Case cases[] = {
        {"empty edit then an open edit", 600, 6000, 48000, {{1200, -1}, {0, 48000}}, 2, 1, std::nullopt},
        {"single edit", 600, 6000, 48000, {{600, 0}}, 0, 0, 1},
        {"negative media time starts at 0", 600, 6000, 48000, {{600, -5}}, 0, 0, 1},
        {"an edit that is not the last sets no limit",
         600,
         6000,
         48000,
         {{600, 24000}, {600, 0}},
         0,
         0.5,
         std::nullopt},
        {"empty edits add up", 1000, 10000, 48000, {{500, -1}, {250, -1}, {1000, 0}}, 0.75, 0, 1.75},
        {"movie timescale 0 ignores the list", 0, 6000, 48000, {{600, -1}, {600, 0}}, 0, 0, std::nullopt},
        {"track timescale 0 ignores the list", 600, 6000, 0, {{600, -1}, {600, 0}}, 0, 0, std::nullopt},
        {"silence longer than the movie is held to it", 600, 1200, 48000, {{~0ull >> 1, -1}, {600, 0}}, 2, 0, 3},
    };
    for (const Case& c : cases) {
        mp4::Movie m;
        m.timescale = c.movie_timescale;
        m.duration = c.movie_duration;
        mp4::Trak t = trak_of("sowt", sound_entry({}), c.track_timescale);
        t.edits = c.edits;
        m.traks = {t};
        auto a = mp4::audio_track(m);
        ASSERT_TRUE(a) << c.what;
        EXPECT_DOUBLE_EQ(a->delay_s, c.delay_s) << c.what;
        EXPECT_DOUBLE_EQ(a->media_start_s, c.media_start_s) << c.what;
        EXPECT_EQ(a->limit.has_value(), c.limit.has_value()) << c.what;
        // The limits are compared only when both exist; the line above already checks that they
        // agree on having one.
        if (a->limit && c.limit) {
            EXPECT_DOUBLE_EQ(*a->limit, *c.limit) << c.what;
        }
    }
}

TEST(mp4_apply_timing, inserts_skips_and_cuts) {
    struct Case {
        const char* what;
        double delay_s, start_s;
        std::optional<double> limit;
        size_t input;
        size_t zeros, first_kept, out;
    };
    // Input sample i holds the value i + 1, so the first kept value shows what was skipped.
    const Case cases[] = {
        {"nothing to do", 0, 0, std::nullopt, 100, 0, 1, 100},
        {"half a second of silence at 8 kHz", 0.5, 0, std::nullopt, 100, 4000, 1, 4100},
        {"skip", 0, 0.001, std::nullopt, 100, 0, 9, 92},
        {"skip beyond the input leaves the lead", 0.01, 1, std::nullopt, 100, 80, 0, 80},
        {"limit cuts", 0.001, 0, 0.005, 100, 8, 1, 40},
        {"limit inside the lead", 1, 0, 0.002, 100, 16, 0, 16},
        {"limit longer than the output", 0, 0, 1, 100, 0, 1, 100},
        {"an hour of silence is held to the sound plus a minute", 3600, 0, std::nullopt, 100, 480100, 1, 480200},
        {"no sound: a minute of silence at most", 86400, 0, std::nullopt, 0, 480000, 0, 480000},
    };
    for (const Case& c : cases) {
        mp4::AudioTrack track;
        track.delay_s = c.delay_s;
        track.media_start_s = c.start_s;
        track.limit = c.limit;
        std::vector<float> in(c.input);
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i + 1);
        const std::vector<float> whole = in;
        const auto out = mp4::apply_timing(std::move(in), 8000, track);
        ASSERT_EQ(out.size(), c.out) << c.what;
        for (size_t i = 0; i < c.zeros; ++i) ASSERT_EQ(out[i], 0.0f) << c.what << " at " << i;
        // A first_kept of 0 means no input sample survives, so there is no value to check.
        if (c.first_kept) {
            EXPECT_EQ(out[c.zeros], static_cast<float>(c.first_kept)) << c.what;
        }
        // The same placing on blocks as they come, whatever their size; a delay beyond the
        // minute kept whatever the length is left to the whole series.
        for (const size_t block : {size_t{1}, size_t{7}, size_t{1000}}) {
            std::vector<float> streamed;
            const media::SampleSink take = [&](std::span<const float> b) {
                streamed.insert(streamed.end(), b.begin(), b.end());
            };
            // Opening fails when the delay is beyond a minute, and the whole-series call above is
            // left to handle that case alone.
            auto timed = mp4::TimedStream::open(8000, track, take);
            if (c.delay_s > 60) {
                EXPECT_FALSE(timed) << c.what;
                // Every block size would fail the same way, so the remaining sizes are skipped.
                break;
            }
            ASSERT_TRUE(timed) << c.what;
            for (size_t at = 0; at < whole.size(); at += block)
                timed->push(std::span(whole).subspan(at, std::min(block, whole.size() - at)));
            // Ends the series; everything it produced must equal what apply_timing gave for the
            // whole vector at once.
            timed->finish();
            EXPECT_EQ(streamed, out) << c.what << ", blocks of " << block;
        }
    }
}

TEST(mp4_audio_track, keeps_memory_small_for_an_hour_of_pcm) {
    // One hour of 48 kHz mono 24-bit PCM as cameras and ffmpeg store it: 172.8 million
    // one-frame samples in chunks of 48000 laid end to end. The media data is a sparse hole;
    // only the movie box is real. Listing every sample would take gigabytes.
    TempDir dir;
    constexpr uint64_t frames = 3600ull * 48000;
    TrakSpec t;
    t.entry_type = "in24";
    // A version 1 entry with 3 bytes per sample makes the track 24-bit even though the bits field
    // says 16, and enda 1 makes it little-endian: "1ch 24 int le".
    t.entry = sound_entry({.version = 1, .channels = 1, .bits = 16, .bytes_per_sample = 3, .kids = wave_enda(1)});
    t.duration = frames;
    t.stts = {{static_cast<uint32_t>(frames), 1}};
    t.stsc = {{1, 48000}};
    t.sample_size = 3;
    t.sample_count = static_cast<uint32_t>(frames);
    const uint64_t data_at = 65536;
    // Each chunk is 48000 frames × 3 bytes = 144000 bytes and starts where the last ends, so all
    // 3600 merge into one region of 518400000 bytes.
    for (uint64_t k = 0; k < 3600; ++k) t.chunk_offsets.push_back(data_at + k * 48000 * 3);
    t.co64 = true;
    ByteVec file = movie_file(boxes({mvhd_box(1000, 3600000), trak_box(t)}));
    // The movie box must fit before data_at, where the zero padding and then the sparse media data
    // begin.
    ASSERT_LT(file.size(), data_at);
    file.resize(data_at, 0);
    const auto path = dir.write("hour.mov", file, data_at + frames * 3);

    // The peak is reset before the read, so the check sees only what audio_track itself adds.
    const bool measured = reset_peak_rss();
    const long before_kib = peak_rss_kib();
    auto r = mp4::audio_track(path);
    const long peak_kib = peak_rss_kib();
    ASSERT_TRUE(r.has_value() && *r);
    ASSERT_EQ((*r)->regions.size(), 1u);
    EXPECT_EQ((*r)->regions[0].offset, data_at);
    EXPECT_EQ((*r)->regions[0].len, frames * 3);
    EXPECT_EQ(layout_text((*r)->info.kind), "1ch 24 int le");
    // Skipped when the peak could not be reset or read.
    if (measured && before_kib > 0) {
        EXPECT_LT(peak_kib - before_kib, 8 * 1024) << "KiB above the peak before";
    }
}

namespace {

// A PCM movie (16-bit mono at rate_hz) whose chunks, `samples_per_chunk` each, start at the given
// offsets from its data; the data (data_len bytes) follows the movie box.
std::filesystem::path pcm_movie(const TempDir& dir, const std::string& name, uint32_t rate_hz,
                                const std::vector<uint64_t>& chunk_starts, uint32_t samples_per_chunk,
                                uint64_t data_len) {
    TrakSpec t;
    t.entry_type = "sowt";
    t.entry = sound_entry({.channels = 1, .rate = static_cast<double>(rate_hz)});
    t.timescale = rate_hz;
    t.stsc = {{1, samples_per_chunk}};
    t.sample_size = 2;
    t.sample_count = static_cast<uint32_t>(chunk_starts.size() * samples_per_chunk);
    // Rebuilds the movie with every chunk offset shifted by data_at.
    auto file_with = [&](uint64_t data_at) {
        t.chunk_offsets.clear();
        for (uint64_t s : chunk_starts) t.chunk_offsets.push_back(data_at + s);
        return movie_file(boxes({mvhd_box(1000, 1000), trak_box(t)}));
    };
    ByteVec file = file_with(0);
    file = file_with(file.size());  // offsets have a fixed width: the size does not change
    // The data, data_len bytes of 0x11, follows the movie box, where the offsets now point. Each
    // chunk holds samples_per_chunk × 2 bytes.
    file.resize(file.size() + data_len, 0x11);
    return dir.write(name, file);
}

}  // namespace

// A file of a few hundred bytes that states a day-long movie with a day of empty edit and holds
// no sound: at most a minute of silence comes out, not gigabytes.
TEST(mp4_crafted, a_day_of_empty_edit_gives_a_minute_of_silence_at_most) {
    TempDir dir;
    TrakSpec t;
    t.entry_type = "sowt";
    t.entry = sound_entry({.channels = 1});
    t.duration = 86400ull * 48000;
    // Movie ticks are 1000 per second, so this is a full day of empty edit followed by a day
    // starting at media time 0.
    t.edits = {{86400000, -1}, {86400000, 0}};
    const ByteVec file = movie_file(boxes({mvhd_box(1000, 86400000), trak_box(t)}));
    ASSERT_LT(file.size(), 1000u);
    const auto path = dir.write("day.mov", file);
    const bool measured = reset_peak_rss();
    const long before_kib = peak_rss_kib();
    // At 8000 Hz the minute cap gives 60 × 8000 = 480000 samples.
    const auto native = media::extract_pcm_native(path, 8000);
    const auto* ok = std::get_if<media::NativePcm::Ok>(&native.value);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->samples.size(), 60u * 8000);
    if (measured && before_kib > 0) {
        EXPECT_LT(peak_rss_kib() - before_kib, 16 * 1024) << "KiB above the peak before";
    }
}

// Chunk tables may not read a byte twice: 12,000 entries over the same 3.5 KB of PCM (which would
// decode 42 MB) and chunks that overlap are refused; chunks apart in any order are read.
TEST(mp4_crafted, pcm_chunks_that_overlap_or_repeat_are_refused) {
    TempDir dir;
    // 12000 chunks all at offset 0, each 1750 samples × 2 bytes = 3500 bytes, the whole data every
    // time: 12000 × 3500 = 42 MB.
    const auto repeated = pcm_movie(dir, "repeated.mov", 1000, std::vector<uint64_t>(12000, 0), 1750, 3500);
    EXPECT_LT(std::filesystem::file_size(repeated), 60000u);
    struct Case {
        const char* what;
        std::filesystem::path path;
        std::optional<size_t> regions;  // none: refused
    };
    // With 2000-byte chunks, {0, 1000} overlap, and {0, 4000, 1000} puts the third chunk over the
    // first. {2000, 0} only touches, so it is read, but as 2 regions because joining follows list
    // order.
    const Case cases[] = {
        {"the same chunk 12,000 times", repeated, std::nullopt},
        {"chunks that overlap", pcm_movie(dir, "overlap.mov", 8000, {0, 1000}, 1000, 3000), std::nullopt},
        {"a later chunk over an earlier one", pcm_movie(dir, "later.mov", 8000, {0, 4000, 1000}, 1000, 6000),
         std::nullopt},
        {"chunks apart, last first", pcm_movie(dir, "apart.mov", 8000, {2000, 0}, 1000, 4000), 2},
        {"chunks end to end", pcm_movie(dir, "joined.mov", 8000, {0, 2000}, 1000, 4000), 1},
    };
    for (const Case& c : cases) {
        const auto track = mp4::audio_track(c.path);
        ASSERT_TRUE(track.has_value()) << c.what;
        // A refused table still reads the file; only the inner value is empty.
        ASSERT_EQ(track->has_value(), c.regions.has_value()) << c.what;
        if (c.regions) {
            EXPECT_EQ((*track)->regions.size(), *c.regions) << c.what;
        }
    }
    // Refused as PCM, the file goes to ffmpeg instead of being decoded over and over.
    EXPECT_TRUE(std::holds_alternative<media::NativePcm::Unsupported>(media::extract_pcm_native(repeated, 8000).value));
}

}  // namespace mp4_audio_cases
