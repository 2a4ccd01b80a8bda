/*
 * Tests the WAV header reader and mono reader on files built byte by byte with the wavtest helpers
 * and written to a temporary folder, plus generated fixtures. media::wav::header answers an
 * expected holding an optional header, so a failure to read the path (missing file, FIFO) is an
 * error, while a file it does not support or finds implausible is a successful answer with no
 * header. media::wav::read_mono follows the same split and returns mono float samples at a
 * requested rate. Every generated layout is compared sample by sample with a float reference. A
 * seeded corruption loop also drives media::pcm_layout and media::pcm::read_mono and checks that
 * every region and result stays inside the file.
 */
#include "media/wav.hpp"
#include "media/pcm_source.hpp"
#include "media/probe.hpp"

#include "wav_test_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include <sys/stat.h>

// The file's own names, apart from the other test files built with it in one unit.
namespace wav_cases {

using namespace wavtest;

namespace {

// The streamed message is evaluated only when the expectation fails, so h.error() is reached only
// when h really holds an error; a read error then fails the test and yields nullopt, while an
// unrecognised file yields nullopt silently.
std::optional<media::wav::WavHeader> header_of(const std::filesystem::path& p) {
    auto h = media::wav::header(p);
    EXPECT_TRUE(h.has_value()) << h.error().message();
    // Flattens the expected into the inner optional, so callers test for a header with a single
    // boolean.
    return h ? *h : std::nullopt;
}

// A bext body of `len` bytes with the origination date/time texts and a time reference.
Bytes bext_body(std::size_t len, std::string_view date, std::string_view time, uint64_t time_reference) {
    // The BWF layout puts the origination date at byte 320 (10 bytes), the time at 330 (8 bytes)
    // and the 64-bit time reference at 338; texts longer than their field are cut, shorter ones
    // stay zero-padded.
    Bytes b(len, 0);
    std::memcpy(b.data() + 320, date.data(), std::min<std::size_t>(date.size(), 10));
    std::memcpy(b.data() + 330, time.data(), std::min<std::size_t>(time.size(), 8));
    // The reference is written only when all 8 of its bytes fit (338 + 8 = 346), so shorter bodies
    // test how the reader treats a cut-off reference.
    if (len >= 346)
        for (int i = 0; i < 8; ++i) b[338 + i] = static_cast<unsigned char>(time_reference >> (8 * i));
    return b;
}

}  // namespace

TEST(wav_header, canonical_header_gives_offset_and_length) {
    TempDir dir;
    Bytes b = riff({chunk("fmt ", fmt_body(1, 2, 48000, 16)), chunk("data", {}, 192000)});
    // 44 = 12 bytes of RIFF/WAVE header + 8 + 16 for fmt + 8 for the data chunk header, which
    // declares 192000 bytes but holds none yet.
    ASSERT_EQ(b.size(), 44u);
    // Appends the declared 192000 zero bytes after the header, so the declared and real data
    // lengths agree.
    b.resize(44 + 192000);
    write_file(dir / "a.wav", b);
    auto h = header_of(dir / "a.wav");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->data_offset, 44u);
    EXPECT_EQ(h->data_len, 192000u);
    EXPECT_EQ(h->declared_data_len, 192000u);
    EXPECT_EQ(h->declared_riff_len, 36u);  // as the file says, whatever follows
    EXPECT_EQ(h->channels, 2);
    EXPECT_EQ(h->bits, 16);
    EXPECT_FALSE(h->is_float);
    EXPECT_EQ(h->sample_rate, 48000u);
    EXPECT_FALSE(h->time_reference);
    EXPECT_FALSE(h->creation_time);
}

TEST(wav_header, data_length_is_cut_to_the_file) {
    TempDir dir;
    // The data chunk declares 1000 bytes but only 10 follow, so data_len must be clipped to the
    // file while declared_data_len keeps the claim.
    Bytes b = riff({chunk("fmt ", fmt_body(1, 1, 8000, 16)), chunk("data", Bytes(10, 0), 1000)});
    write_file(dir / "a.wav", b);
    auto h = header_of(dir / "a.wav");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->data_len, 10u);
    EXPECT_EQ(h->declared_data_len, 1000u);
}

// The RF64 data and RIFF sizes come from ds64 where their fields say 0xFFFFFFFF; without ds64
// the data size is unknown and the rest of the file is taken. The file is sparse, so no gigabytes
// are written.
TEST(wav_header, rf64_takes_the_ds64_data_size) {
    TempDir dir;
    Bytes ds64;
    // The ds64 fields in order are RIFF size, data size, sample count and table length.
    le(ds64, 6000000100, 8);
    le(ds64, 6000000000, 8);
    le(ds64, 1500000000, 8);
    le(ds64, 0, 4);
    Bytes with =
        riff({chunk("ds64", ds64), chunk("fmt ", fmt_body(1, 2, 48000, 16)), chunk("data", {}, 0xFFFFFFFF)}, "RF64");
    Bytes without = riff({chunk("fmt ", fmt_body(1, 2, 48000, 16)), chunk("data", {}, 0xFFFFFFFF)}, "BW64");
    // Sets the RIFF size field (bytes 4 to 7) to 0xFFFFFFFF, as RF64 requires, so the reader must
    // take 6000000100 from ds64; the file without ds64 keeps its computed size, which the test
    // expects as size minus 8.
    std::fill(with.begin() + 4, with.begin() + 8, 0xFF);
    const uint64_t big = 7000000000;
    write_file(dir / "with.wav", with);
    write_file(dir / "without.wav", without);
    // Growing the files to 7000000000 bytes makes the tail sparse and lets data lengths above 4
    // GiB be real.
    std::filesystem::resize_file(dir / "with.wav", big);
    std::filesystem::resize_file(dir / "without.wav", big);
    auto h = header_of(dir / "with.wav");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->data_len, 6000000000u);
    EXPECT_EQ(h->declared_data_len, 6000000000u);
    EXPECT_EQ(h->declared_riff_len, 6000000100u);
    h = header_of(dir / "without.wav");
    ASSERT_TRUE(h);
    // With no ds64 and a data size of 0xFFFFFFFF, the data runs from the end of the header bytes
    // to the end of the file.
    EXPECT_EQ(h->data_len, big - without.size());
    EXPECT_EQ(h->declared_data_len, std::nullopt);
    EXPECT_EQ(h->declared_riff_len, without.size() - 8);
}

TEST(wav_header, extensible_format_uses_the_sub_format) {
    TempDir dir;
    Bytes ext = fmt_body(0xFFFE, 2, 48000, 32);
    // The extension after the 16-byte base: cbSize 22, 32 valid bits, channel mask 3.
    le(ext, 22, 2);
    le(ext, 32, 2);
    le(ext, 3, 4);  // cbSize, valid bits, channel mask
    le(ext, 3, 2);  // sub-format GUID starting 03 00: float
    // Pads the GUID's remaining bytes with zeros up to the 40-byte extensible body.
    ext.resize(40, 0);
    write_file(dir / "float.wav", riff({chunk("fmt ", ext), chunk("data", Bytes(16, 0))}));
    auto h = header_of(dir / "float.wav");
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->is_float);
    EXPECT_EQ(h->bits, 32);

    Bytes short_ext = fmt_body(0xFFFE, 2, 48000, 32);
    // Cut at 24 bytes, the extension ends before the sub-format, so the tag cannot be resolved and
    // the file must be refused.
    short_ext.resize(24, 0);
    write_file(dir / "short.wav", riff({chunk("fmt ", short_ext), chunk("data", Bytes(16, 0))}));
    EXPECT_FALSE(header_of(dir / "short.wav"));
}

TEST(wav_header, bext_date_time_and_reference) {
    struct Case {
        const char* what;
        std::size_t len;
        const char* date;
        const char* time;
        uint64_t reference;
        std::optional<std::string> creation_time;
        std::optional<uint64_t> time_reference;
    };
    // Separators other than dashes and colons are accepted, but any non-digit where a digit
    // belongs, or a space separator, drops the date; a zero reference counts as absent; bodies
    // shorter than 346 bytes give no reference, and a 300-byte body ends before the date.
    const Case cases[] = {
        {"odd separators", 602, "2023:07:14", "09.30.05", 1728000000, "2023-07-14T09:30:05", 1728000000},
        {"year 0000 is no date", 602, "0000-00-00", "00:00:00", 5, std::nullopt, 5},
        {"a letter is no date", 602, "2023-O7-14", "09:30:05", 0, std::nullopt, std::nullopt},
        {"bad separator", 602, "2023-07-14", "09 30 05", 0, std::nullopt, std::nullopt},
        {"338 bytes: date but no reference", 338, "2023-07-14", "09:30:05", 0, "2023-07-14T09:30:05", std::nullopt},
        {"345 bytes: date but no reference", 345, "2023-07-14", "09:30:05", 0, "2023-07-14T09:30:05", std::nullopt},
        {"time reference 0 is absent", 346, "2023-07-14", "09:30:05", 0, "2023-07-14T09:30:05", std::nullopt},
        {"too short for a date", 300, "", "", 0, std::nullopt, std::nullopt},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // bext comes before fmt here, so the reader must find fmt past an unrelated chunk.
        write_file(dir / "b.wav", riff({chunk("bext", bext_body(c.len, c.date, c.time, c.reference)),
                                        chunk("fmt ", fmt_body(1, 1, 48000, 24)), chunk("data", Bytes(6, 0))}));
        auto h = header_of(dir / "b.wav");
        ASSERT_TRUE(h);
        EXPECT_EQ(h->creation_time, c.creation_time);
        EXPECT_EQ(h->time_reference, c.time_reference);
    }
}

// Anything this reader does not support, and implausible header values, answer none.
TEST(wav_header, unsupported_or_implausible_files_are_none) {
    const Bytes data = chunk("data", Bytes(8, 0));
    struct Case {
        const char* what;
        Bytes file;
    };
    Bytes not_wave = riff({chunk("fmt ", fmt_body(1, 1, 48000, 16)), data});
    // Overwrites the form type at bytes 8 to 11 so the container is RIFF but not WAVE.
    std::memcpy(not_wave.data() + 8, "AVI ", 4);
    const Case cases[] = {
        {"data before fmt", riff({data, chunk("fmt ", fmt_body(1, 1, 48000, 16))})},
        {"no data chunk", riff({chunk("fmt ", fmt_body(1, 1, 48000, 16))})},
        {"not WAVE", not_wave},
        {"too short", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}},
        {"ADPCM tag", riff({chunk("fmt ", fmt_body(2, 1, 48000, 4)), data})},
        {"12-bit integer", riff({chunk("fmt ", fmt_body(1, 1, 48000, 12)), data})},
        {"16-bit float", riff({chunk("fmt ", fmt_body(3, 1, 48000, 16)), data})},
        {"zero channels", riff({chunk("fmt ", fmt_body(1, 0, 48000, 16)), data})},
        {"1025 channels", riff({chunk("fmt ", fmt_body(1, 1025, 48000, 16)), data})},
        {"65535 channels", riff({chunk("fmt ", fmt_body(1, 65535, 48000, 16)), data})},
        {"rate 0", riff({chunk("fmt ", fmt_body(1, 1, 0, 16)), data})},
        {"rate 999 Hz", riff({chunk("fmt ", fmt_body(1, 1, 999, 16)), data})},
        {"rate above 1.6 MHz", riff({chunk("fmt ", fmt_body(1, 1, 1600001, 16)), data})},
        {"rate 0xFFFFFFFF", riff({chunk("fmt ", fmt_body(1, 1, 0xFFFFFFFF, 16)), data})},
        {"a later bad fmt",
         riff({chunk("fmt ", fmt_body(1, 1, 48000, 16)), chunk("fmt ", fmt_body(1, 1, 1, 16)), data})},
        {"unknown-size chunk before data",
         riff({chunk("fmt ", fmt_body(1, 1, 48000, 16)), chunk("LIST", {}, 0xFFFFFFFF), data})},
        {"chunk running past the end", riff({chunk("fmt ", fmt_body(1, 1, 48000, 16)), chunk("LIST", {}, 100000)})},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir / "x.wav", c.file);
        // Each case must be read successfully yet recognised as nothing, by header and by
        // read_mono alike, rather than reported as an error.
        auto h = media::wav::header(dir / "x.wav");
        ASSERT_TRUE(h.has_value()) << h.error().message();
        EXPECT_FALSE(*h);
        auto m = media::wav::read_mono(dir / "x.wav", 8000);
        ASSERT_TRUE(m.has_value());
        EXPECT_FALSE(*m);
    }
}

TEST(wav_header, missing_file_is_an_error) {
    auto h = media::wav::header("/nonexistent/quillet/x.wav");
    ASSERT_FALSE(h.has_value());
    // A missing path is an error carrying the system's code, unlike an unrecognised file, which is
    // an empty answer.
    EXPECT_EQ(h.error(), std::errc::no_such_file_or_directory);
}

// A FIFO under a media name has no writer: opening it must not wait for one.
TEST(wav_header, fifo_is_refused_without_blocking) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "x.wav").c_str(), 0600), 0);
    auto h = media::wav::header(dir / "x.wav");
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error(), std::errc::invalid_argument);
    // probe refuses the same FIFO too, as NoStreams, and must also return without waiting.
    auto p = media::probe({}, dir / "x.wav");
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().is<media::MediaError::NoStreams>());
}

// 10 bytes of 16-bit stereo hold 2 whole frames; the trailing 2 bytes are ignored.
TEST(wav_read_mono, reads_whole_frames_only) {
    TempDir dir;
    Bytes data;
    // Frame one is 16384 and 0, averaging 0.5 and 0 to 0.25; frame two is -32768 twice, giving
    // -1.0; 8192 is the 2-byte remainder that forms no frame.
    for (int16_t v : {16384, 0, -32768, -32768, 8192}) le(data, static_cast<uint16_t>(v), 2);
    write_file(dir / "a.wav", riff({chunk("fmt ", fmt_body(1, 2, 8000, 16)), chunk("data", data)}));
    auto m = media::wav::read_mono(dir / "a.wav", 8000);
    ASSERT_TRUE(m.has_value());
    ASSERT_TRUE(*m);
    EXPECT_EQ(**m, (std::vector<float>{0.25f, -1.0f}));
}

// A wide, float, bogus-length file reads what is present without reserving for the claim.
TEST(wav_read_mono, wide_file_with_bogus_length_stays_small) {
    TempDir dir;
    // 3 frames × 1024 channels × 8 bytes per 64-bit sample.
    Bytes data(1024 * 8 * 3, 0);  // 3 frames of 1024 doubles
    // Format tag 3 with 64 bits is double float; the data chunk claims 0xFFFFFFFF bytes.
    write_file(dir / "a.wav", riff({chunk("fmt ", fmt_body(3, 1024, 8000, 64)), chunk("data", data, 0xFFFFFFFF)}));
    auto m = media::wav::read_mono(dir / "a.wav", 8000);
    ASSERT_TRUE(m.has_value());
    ASSERT_TRUE(*m);
    EXPECT_EQ((*m)->size(), 3u);
    // A capacity under 64 shows the buffer was sized from the bytes present, not from the claimed
    // length.
    EXPECT_LT((*m)->capacity(), 64u);
}

// Every generated layout reads back as the same signal as the float reference.
TEST(wav_read_mono, generated_layouts_match_the_float_reference) {
    struct Case {
        const char* file;
        uint16_t channels;
        uint16_t bits;
        bool is_float;
        float tolerance;
    };
    // Tolerances follow each format's precision; 1/128 is one step of 8-bit audio.
    const Case cases[] = {
        {"f64.wav", 2, 64, true, 1e-7f},  {"s16.wav", 2, 16, false, 1e-4f},    {"s24.wav", 2, 24, false, 1e-6f},
        {"s32.wav", 2, 32, false, 1e-6f}, {"u8.wav", 2, 8, false, 1.0f / 128}, {"rf64.wav", 2, 16, false, 1e-4f},
        {"bwf.wav", 2, 24, false, 1e-6f},
    };
    // The reference holds 12000 frames at 48 kHz.
    auto ref = media::wav::read_mono(fixture("f32.wav"), 48000);
    ASSERT_TRUE(ref && *ref);
    ASSERT_EQ((*ref)->size(), 12000u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto h = header_of(fixture(c.file));
        ASSERT_TRUE(h);
        EXPECT_EQ(h->channels, c.channels);
        EXPECT_EQ(h->bits, c.bits);
        EXPECT_EQ(h->is_float, c.is_float);
        EXPECT_EQ(h->sample_rate, 48000u);
        // Bytes of data are frames × channels × bytes per sample, e.g. 12000 × 2 × 3 = 72000 for
        // s24.
        EXPECT_EQ(h->data_len, 12000u * c.channels * c.bits / 8);
        auto m = media::wav::read_mono(fixture(c.file), 48000);
        ASSERT_TRUE(m && *m);
        ASSERT_EQ((*m)->size(), 12000u);
        for (std::size_t i = 0; i < 12000; ++i) ASSERT_NEAR((**m)[i], (**ref)[i], c.tolerance) << i;
    }
}

TEST(wav_header, broadcast_wave_from_ffmpeg) {
    // The ffmpeg-made fixture carries the same date and reference as the first hand-built bext
    // case.
    auto h = header_of(fixture("bwf.wav"));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->creation_time, "2023-07-14T09:30:05");
    EXPECT_EQ(h->time_reference, 1728000000u);
}

// A 48 kHz stereo file of n frames gives ceil(n / 6) samples at 8 kHz.
TEST(wav_read_mono, resamples_to_the_target_rate) {
    auto m = media::wav::read_mono(fixture("s16.wav"), 8000);
    ASSERT_TRUE(m && *m);
    // 48000 / 8000 = 6, so 12000 frames become 2000 samples.
    EXPECT_EQ((*m)->size(), 2000u);
    TempDir dir;
    // Each 16-bit stereo frame takes 4 bytes.
    Bytes data(4 * 6006, 0);  // 6006 frames of 16-bit stereo
    write_file(dir / "a.wav", riff({chunk("fmt ", fmt_body(1, 2, 48000, 16)), chunk("data", data)}));
    m = media::wav::read_mono(dir / "a.wav", 8000);
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->size(), 1001u);  // 6006 frames -> ceil(6006 / 6)
}

// Seeded random corruption of small valid files: every answer is a value, none or an error, and
// what is read stays within what the file holds.
TEST(wav_header, survives_random_corruption) {
    TempDir dir;
    // 346 bytes is long enough to hold the whole time reference field.
    Bytes bext(346, '0');
    // A bext WAV, an RF64 float file with an unknown data size, and an AIFC form, so the
    // corruption also reaches a container other than RIFF.
    const std::vector<Bytes> originals{
        riff({chunk("bext", bext), chunk("fmt ", fmt_body(1, 2, 48000, 24)), chunk("data", Bytes(600, 0x11))}),
        riff({chunk("ds64", Bytes(28, 0)), chunk("fmt ", fmt_body(3, 1, 44100, 32)),
              chunk("data", Bytes(400, 0x22), 0xFFFFFFFF)},
             "RF64"),
        form("AIFC", {aiff_chunk("COMM", {0, 2, 0, 0, 0, 100, 0,   16,  0x40, 0x0E, 0xAC, 0x44,
                                          0, 0, 0, 0, 0, 0,   's', 'o', 'w',  't',  0,    0}),
                      aiff_chunk("SSND", Bytes(408, 0x33))}),
    };
    // The fixed seed makes every round and every failure reproducible.
    std::mt19937 rng(1234);
    for (int round = 0; round < 400; ++round) {
        Bytes b = originals[round % originals.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // In 48 of 64 edits the byte lies within the first 120 bytes, where the headers are;
            // the others land anywhere.
            const std::size_t at = rng() % 64 < 48 ? rng() % std::min<std::size_t>(b.size(), 120) : rng() % b.size();
            // A quarter of edits write 0xFF, which makes all-ones size fields frequent.
            b[at] = static_cast<unsigned char>(rng() % 4 == 0 ? 0xFF : rng());
        }
        // One round in five also truncates the file to a random shorter length, possibly empty.
        if (rng() % 5 == 0) b.resize(rng() % b.size());
        write_file(dir / "c.bin", b);
        // A region is empty or lies inside the file.
        const auto inside = [&](uint64_t offset, uint64_t len) { return len == 0 || offset + len <= b.size(); };
        auto h = media::wav::header(dir / "c.bin");
        if (h && *h) {
            EXPECT_TRUE(inside((*h)->data_offset, (*h)->data_len));
        }
        auto m = media::wav::read_mono(dir / "c.bin", 8000);
        if (m && *m) {
            EXPECT_LE((*m)->size(), b.size());
        }
        // pcm_layout's answer is read back through pcm::read_mono as a single region, so the
        // region it reports must be readable and within the file.
        if (auto src = media::pcm_layout(dir / "c.bin")) {
            EXPECT_TRUE(inside(src->data_offset, src->data_len));
            const media::pcm::Region region{src->data_offset, src->data_len};
            auto mono =
                media::pcm::read_mono(dir / "c.bin", std::span(&region, 1), src->layout, 8000, src->sample_rate);
            if (mono) {
                EXPECT_LE(mono->size(), b.size());
            }
        }
    }
}

}  // namespace wav_cases
