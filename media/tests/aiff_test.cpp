/*
 * Tests the AIFF and AIFC header reader and pcm_layout, using files assembled byte by byte with
 * the wavtest helpers or taken from fixtures. Header cases check 80-bit extended rates, the sowt
 * little-endian variant, and that the data length is the smaller of what COMM states and what SSND
 * holds. They also check that unsupported or implausible files give an empty result rather than an
 * error. The layout cases decode eight stereo fixtures to mono and compare each against f32.wav,
 * within a tolerance set by its sample format.
 */
#include "media/aiff.hpp"
#include "media/pcm_source.hpp"

#include "wav_test_files.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

// The file's own names, apart from the other test files built with it in one unit.
namespace aiff_cases {

using namespace wavtest;

namespace {

// A COMM body: channels, frames, sample size, the 80-bit rate, and for AIFC a compression type.
Bytes comm(uint16_t channels, uint32_t frames, uint16_t bits, Bytes rate80, std::string_view compression = "") {
    // An AIFF COMM body is 2 + 4 + 2 + 10 = 18 bytes. A compression type adds its 4 bytes and two
    // zeros for an empty compression name, giving 24.
    Bytes b;
    be(b, channels, 2);
    be(b, frames, 4);
    be(b, bits, 2);
    b.insert(b.end(), rate80.begin(), rate80.end());
    if (!compression.empty()) {
        append(b, compression);
        b.push_back(0);
        b.push_back(0);
    }
    return b;
}

// 44100 Hz: exponent 16398, mantissa 0xAC44000000000000.
const Bytes rate_44100{0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};

Bytes ssnd(const Bytes& samples, uint32_t offset = 0) {
    // The SSND body holds the offset, a zero block size, offset filler bytes and then the samples;
    // offset 4 with 12 sample bytes gives a 24-byte body.
    Bytes b;
    be(b, offset, 4);
    be(b, 0, 4);
    b.insert(b.end(), offset, 0);
    b.insert(b.end(), samples.begin(), samples.end());
    return b;
}

std::optional<media::aiff::AiffHeader> header_of(const std::filesystem::path& p) {
    // An I/O error fails the test and yields nullopt, the same value as a file the reader
    // declines.
    auto h = media::aiff::header(p);
    EXPECT_TRUE(h.has_value()) << h.error().message();
    return h ? *h : std::nullopt;
}

}  // namespace

TEST(aiff_rate, extended_numbers) {
    struct Case {
        Bytes bytes;
        double value;
    };
    // Worked case: 0x400E is exponent 16398, 15 above the bias 16383, and mantissa 0xBB80 followed
    // by zeros equals 48000 × 2^-15, so the value is 48000. Likewise 0x400D with 0xFA00 gives
    // 64000 × 2^-1 = 32000.
    const Case cases[] = {
        {rate_44100, 44100.0},
        {{0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}, 48000.0},
        {{0xC0, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}, -48000.0},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0.0},
        {{0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}, 1.0},
        {{0x40, 0x0D, 0xFA, 0x00, 0, 0, 0, 0, 0, 0}, 32000.0},
    };
    for (const auto& c : cases) EXPECT_EQ(media::aiff::extended_to_double(c.bytes.data()), c.value);
}

TEST(aiff_header, aifc_sowt_reads_as_little_endian) {
    TempDir dir;
    Bytes samples;
    // 0x4000 is half of full scale and 0x8000 is -32768, hence {0.5, -1.0}. Since they are stored
    // little-endian, they only read back correctly if sowt is honoured.
    le(samples, 0x4000, 2);
    le(samples, 0x8000, 2);
    write_file(dir / "a.aifc", form("AIFC", {aiff_chunk("COMM", comm(1, 2, 16, rate_44100, "sowt")),
                                             aiff_chunk("SSND", ssnd(samples))}));
    auto h = header_of(dir / "a.aifc");
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->big_endian);
    EXPECT_FALSE(h->is_float);
    EXPECT_EQ(h->bits, 16);
    EXPECT_EQ(h->sample_rate, 44100.0);
    EXPECT_EQ(h->data_len, 4u);
    // FORM header 12, COMM header 8 plus its 24-byte body, SSND header 8, then the SSND offset and
    // block size 8.
    EXPECT_EQ(h->data_offset, 12u + 8 + 24 + 8 + 8);
    auto src = media::pcm_layout(dir / "a.aifc");
    ASSERT_TRUE(src);
    const media::pcm::Region region{src->data_offset, src->data_len};
    auto m = media::pcm::read_mono(dir / "a.aifc", std::span(&region, 1), src->layout, 44100, src->sample_rate);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (std::vector<float>{0.5f, -1.0f}));
}

TEST(aiff_header, sound_length_is_the_smaller_of_stated_and_present) {
    TempDir dir;
    // COMM states 10 frames of stereo 16-bit (40 bytes); the SSND holds 12 bytes after a 4-byte offset.
    write_file(dir / "a.aiff", form("AIFF", {aiff_chunk("COMM", comm(2, 10, 16, rate_44100)),
                                             aiff_chunk("SSND", ssnd(Bytes(12, 1), 4))}));
    auto h = header_of(dir / "a.aiff");
    ASSERT_TRUE(h);
    // 12 bytes are present against 40 stated, while frames still reports the stated 10.
    EXPECT_EQ(h->data_len, 12u);
    EXPECT_EQ(h->frames, 10u);
    EXPECT_TRUE(h->big_endian);
    // The SSND chunk claims more than the file holds: cut to the file.
    write_file(dir / "b.aiff", form("AIFF", {aiff_chunk("COMM", comm(2, 10, 16, rate_44100)),
                                             aiff_chunk("SSND", ssnd(Bytes(12, 1)), 1000)}));
    h = header_of(dir / "b.aiff");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->data_len, 12u);
}

TEST(aiff_header, unsupported_or_implausible_files_are_none) {
    const Bytes sound = aiff_chunk("SSND", ssnd(Bytes(8, 0)));
    auto rate = [](uint16_t exponent, uint64_t mantissa) {
        Bytes b;
        be(b, exponent, 2);
        be(b, mantissa, 8);
        return b;
    };
    struct Case {
        const char* what;
        Bytes file;
    };
    // The 500 Hz rate is exponent 16391 (8 above the bias) with mantissa 0xFA00…, that is 64000 ×
    // 2^-15 × 2^8. Exponent 0x7FFF with only the top mantissa bit set is infinity.
    const Case cases[] = {
        {"ima4 compression", form("AIFC", {aiff_chunk("COMM", comm(1, 4, 16, rate_44100, "ima4")), sound})},
        {"COMM below 18 bytes", form("AIFF", {aiff_chunk("COMM", Bytes(16, 0)), sound})},
        {"no SSND", form("AIFF", {aiff_chunk("COMM", comm(1, 4, 16, rate_44100))})},
        {"no COMM", form("AIFF", {sound})},
        {"12-bit", form("AIFF", {aiff_chunk("COMM", comm(1, 4, 12, rate_44100)), sound})},
        {"zero channels", form("AIFF", {aiff_chunk("COMM", comm(0, 4, 16, rate_44100)), sound})},
        {"1025 channels", form("AIFF", {aiff_chunk("COMM", comm(1025, 4, 16, rate_44100)), sound})},
        {"rate 0", form("AIFF", {aiff_chunk("COMM", comm(1, 4, 16, rate(0, 0))), sound})},
        {"negative rate", form("AIFF", {aiff_chunk("COMM", comm(1, 4, 16, rate(0xC00E, 0xAC44000000000000))), sound})},
        {"rate 500 Hz", form("AIFF", {aiff_chunk("COMM", comm(1, 4, 16, rate(16391, 0xFA00000000000000))), sound})},
        {"infinite rate", form("AIFF", {aiff_chunk("COMM", comm(1, 4, 16, rate(0x7FFF, 0x8000000000000000))), sound})},
        {"rate 2^1000",
         form("AIFF", {aiff_chunk("COMM", comm(1, 4, 16, rate(16383 + 1000, 0x8000000000000000))), sound})},
        {"not AIFF", form("WAVE", {aiff_chunk("COMM", comm(1, 4, 16, rate_44100)), sound})},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir / "x.aiff", c.file);
        auto h = media::aiff::header(dir / "x.aiff");
        // header itself succeeds on each of these files; the refusal shows up as an empty
        // optional, and pcm_layout gives nothing for them either.
        ASSERT_TRUE(h.has_value()) << h.error().message();
        EXPECT_FALSE(*h);
        EXPECT_FALSE(media::pcm_layout(dir / "x.aiff"));
    }
}

TEST(pcm_layout, summarises_generated_wav_and_aiff) {
    struct Case {
        const char* file;
        uint16_t bits;
        bool is_float;
        bool big_endian;
        bool is_unsigned;
        float tolerance;
    };
    // Tolerances follow each format's step: 16-bit gets 1e-4 against a step of about 3e-5, 8-bit
    // unsigned gets 1/128, and 32-bit float must match exactly.
    const Case cases[] = {
        {"s16.aiff", 16, false, true, false, 1e-4f},   {"s24.aiff", 24, false, true, false, 1e-6f},
        {"sowt.aifc", 16, false, false, false, 1e-4f}, {"fl32.aifc", 32, true, true, false, 0.0f},
        {"fl64.aifc", 64, true, true, false, 1e-7f},   {"sox16.aiff", 16, false, true, false, 1e-4f},
        {"u8.wav", 8, false, false, true, 1.0f / 128}, {"f32.wav", 32, true, false, false, 0.0f},
    };
    auto ref = media::pcm_layout(fixture("f32.wav"));
    ASSERT_TRUE(ref);
    const media::pcm::Region ref_region{ref->data_offset, ref->data_len};
    // f32.wav read at its own 48000 Hz is the reference that every other fixture must reproduce.
    auto expected = media::pcm::read_mono(fixture("f32.wav"), std::span(&ref_region, 1), ref->layout, 48000, 48000);
    ASSERT_TRUE(expected);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto src = media::pcm_layout(fixture(c.file));
        ASSERT_TRUE(src);
        EXPECT_EQ(src->layout.channels, 2u);
        EXPECT_EQ(src->layout.bits, c.bits);
        EXPECT_EQ(src->layout.is_float, c.is_float);
        EXPECT_EQ(src->layout.big_endian, c.big_endian);
        EXPECT_EQ(src->layout.is_unsigned, c.is_unsigned);
        EXPECT_EQ(src->sample_rate, 48000.0);
        // Each fixture holds 12000 stereo frames, so 24-bit data is 12000 × 2 × 3 = 72000 bytes.
        EXPECT_EQ(src->data_len, 12000u * 2 * c.bits / 8);
        const media::pcm::Region region{src->data_offset, src->data_len};
        auto m = media::pcm::read_mono(fixture(c.file), std::span(&region, 1), src->layout, 48000, src->sample_rate);
        ASSERT_TRUE(m);
        ASSERT_EQ(m->size(), expected->size());
        for (std::size_t i = 0; i < m->size(); ++i) ASSERT_NEAR((*m)[i], (*expected)[i], c.tolerance) << i;
    }
    // A path that does not exist also gives a falsy result.
    EXPECT_FALSE(media::pcm_layout("/nonexistent/quillet/x.aiff"));
}

}  // namespace aiff_cases
