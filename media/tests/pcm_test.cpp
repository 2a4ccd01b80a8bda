/*
 * Tests the PCM sample decoding, the 24-bit WAV writer, mono reading over byte regions, frame
 * copying and resampling into a writer, mostly by reading back the bytes the writer left on disk.
 * Every writer output has an 80-byte header: RIFF, a 28-byte JUNK chunk, a 16-byte fmt chunk and
 * the data chunk header, so sample i of a mono file starts at byte 80 + 3 * i. A test-access
 * struct reaches into the writer's descriptor and byte count to make sparse multi-gigabyte files
 * for the RF64 switch. Several tests also check the refusals: bad arguments and layouts, missing
 * paths, directories and a spent writer.
 */
#include "media/pcm.hpp"
#include "media/wav.hpp"

#include "wav_test_files.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>

#include <sys/stat.h>

using namespace wavtest;
using media::pcm::PcmLayout;
using media::pcm::Region;
using media::pcm::WavWriter;

namespace media::pcm {
// Grows a writer's data by `bytes` without writing them: the file gets a hole, so tests can reach
// the RF64 sizes without gigabytes of real data.
struct WavWriterTestAccess {
    // Flushes first so buffered samples sit at the descriptor's position, then seeks past the hole
    // and truncates to header plus old and new data, so the file really holds 80 + data_len_ bytes
    // and later writes land after the hole.
    static void grow_sparse(WavWriter& w, uint64_t bytes) {
        ASSERT_TRUE(w.flush());
        ASSERT_GE(::lseek(w.fd_, static_cast<off_t>(bytes), SEEK_CUR), 0);
        ASSERT_EQ(::ftruncate(w.fd_, static_cast<off_t>(80 + w.data_len_ + bytes)), 0);
        w.data_len_ += bytes;
    }
};
}  // namespace media::pcm

// The file's own names, apart from the other test files built with it in one unit.
namespace pcm_cases {

namespace {

// Reads a little-endian 32-bit field, which is how the tests inspect header sizes such as the RIFF
// size at 4 and the data size at 76.
uint32_t u32_at(const Bytes& b, std::size_t at) {
    return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
}
uint64_t u64_at(const Bytes& b, std::size_t at) {
    return u32_at(b, at) | (uint64_t{u32_at(b, at + 4)} << 32);
}

// Reads only the first n bytes, so the 4 GiB sparse files need not be loaded; a short read is
// reported by the EXPECT rather than an ASSERT, because this helper returns a value.
Bytes head_of(const std::filesystem::path& p, std::size_t n) {
    Bytes b(n);
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(p.c_str(), "rb"), &std::fclose);
    EXPECT_TRUE(f);
    EXPECT_EQ(std::fread(b.data(), 1, n, f.get()), n);
    return b;
}

// Creates, writes and finishes in one go; only finish() fills in the size fields (see the
// dropped-writer test).
void write_samples(const std::filesystem::path& p, uint32_t rate, uint16_t channels, const std::vector<float>& s) {
    auto w = WavWriter::create(p, rate, channels);
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_TRUE(w->write(s));
    ASSERT_TRUE(w->finish());
}

// Collects the command's whole stdout until EOF; callers append 2>&1 so tool errors show up in the
// failure message. If popen fails the result is empty and the later find() checks fail.
std::string run_and_capture(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
    if (!pipe) return out;
    std::array<char, 4096> buf;
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
    return out;
}

}  // namespace

TEST(pcm_decode, sample_values) {
    struct Case {
        const char* what;
        PcmLayout layout;
        Bytes bytes;
        float value;
    };
    // The layout fields, as these cases use them, are channels, bits, float, big-endian and
    // unsigned: u8 sets the last, the *be layouts the fourth, the float layouts the third.
    const PcmLayout u8{1, 8, false, false, true}, s8{1, 8, false, false, false};
    const PcmLayout s16le{1, 16, false, false, false}, s16be{1, 16, false, true, false};
    const PcmLayout s24le{1, 24, false, false, false}, s24be{1, 24, false, true, false};
    const PcmLayout s32le{1, 32, false, false, false}, s32be{1, 32, false, true, false};
    const PcmLayout f32le{1, 32, true, false, false}, f32be{1, 32, true, true, false};
    const PcmLayout f64le{1, 64, true, false, false}, f64be{1, 64, true, true, false};
    // Integers map to value / 2^(bits-1): unsigned 8-bit is offset by 0x80, so 0xFF gives 127/128
    // = 0.9921875, and s24 0x7FFFFF gives 8388607/8388608. Doubles are narrowed to float.
    const Case cases[] = {
        {"u8 0x00", u8, {0x00}, -1.0f},
        {"u8 0x80", u8, {0x80}, 0.0f},
        {"u8 0xFF", u8, {0xFF}, 0.9921875f},
        {"s8 0x80", s8, {0x80}, -1.0f},
        {"s8 0x40", s8, {0x40}, 0.5f},
        {"s16le 0x8000", s16le, {0x00, 0x80}, -1.0f},
        {"s16be 0x4000", s16be, {0x40, 0x00}, 0.5f},
        {"s24be FF FF FF", s24be, {0xFF, 0xFF, 0xFF}, -1.0f / 8388608},
        {"s24le 0x800000", s24le, {0x00, 0x00, 0x80}, -1.0f},
        {"s24le 0x7FFFFF", s24le, {0xFF, 0xFF, 0x7F}, 8388607.0f / 8388608},
        {"s32le 0x80000000", s32le, {0, 0, 0, 0x80}, -1.0f},
        {"s32be 0x40000000", s32be, {0x40, 0, 0, 0}, 0.5f},
        {"f32le 0.25", f32le, {0x00, 0x00, 0x80, 0x3E}, 0.25f},
        {"f32be -2", f32be, {0xC0, 0x00, 0x00, 0x00}, -2.0f},
        {"f64le 0.5", f64le, {0, 0, 0, 0, 0, 0, 0xE0, 0x3F}, 0.5f},
        {"f64be -0.75", f64be, {0xBF, 0xE8, 0, 0, 0, 0, 0, 0}, -0.75f},
    };
    for (const auto& c : cases) EXPECT_EQ(media::pcm::decode_sample(c.layout, c.bytes.data()), c.value) << c.what;
}

TEST(wav_writer, sample_bytes) {
    struct Case {
        float in;
        std::array<unsigned char, 3> bytes;
    };
    // Encoding scales by 8388607, not 8388608, so -1.0 gives -8388607 (0x800001), the same
    // magnitude as +1.0. Out-of-range input is clamped, infinity included, and NaN becomes 0.
    const Case cases[] = {
        {1.5f, {0xFF, 0xFF, 0x7F}},   // clamped to 8388607
        {-1.0f, {0x01, 0x00, 0x80}},  // -8388607
        {0.5f, {0x00, 0x00, 0x40}},   // 4194303.5 rounds away from zero
        {-0.5f, {0x00, 0x00, 0xC0}},  // -4194304
        {0.0f, {0, 0, 0}},
        {std::numeric_limits<float>::quiet_NaN(), {0, 0, 0}},
        {-std::numeric_limits<float>::infinity(), {0x01, 0x00, 0x80}},
    };
    TempDir dir;
    std::vector<float> in;
    for (const auto& c : cases) in.push_back(c.in);
    write_samples(dir / "a.wav", 48000, 1, in);
    const Bytes b = read_file(dir / "a.wav");
    // Seven samples are 21 data bytes; the odd length gets one pad byte, giving 80 + 21 + 1 = 102.
    ASSERT_EQ(b.size(), 80 + 3 * std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(Bytes(b.begin() + 80 + 3 * i, b.begin() + 83 + 3 * i),
                  Bytes(cases[i].bytes.begin(), cases[i].bytes.end()))
            << i;
}

TEST(wav_writer, rounds_every_sample_as_std_round_does) {
    // Values on and beside every kind of half step, and random ones.
    std::vector<float> in;
    // For each k, (k + 0.5) / 8388607 is rounded to a float, so its product with 8388607 may fall
    // just off the half step; its two float neighbours cover both sides of it.
    for (const double k : {0.0, 1.0, 2.0, 4194303.0, 4194304.0, 8388606.0, 1234567.0, 7.0}) {
        const auto half = static_cast<float>((k + 0.5) / 8388607.0);
        for (const float x : {half, std::nextafter(half, 0.0f), std::nextafter(half, 2.0f)}) {
            in.push_back(x);
            in.push_back(-x);
        }
    }
    uint32_t seed = 7;
    // A fixed-seed linear congruential generator: seed >> 8 keeps 24 bits, and / 2^24 * 2 - 1 maps
    // them into [-1, 1).
    for (int i = 0; i < 20000; ++i) {
        seed = seed * 1103515245u + 12345u;
        in.push_back(static_cast<float>(seed >> 8) / 16777216.0f * 2.0f - 1.0f);
    }
    TempDir dir;
    write_samples(dir / "r.wav", 48000, 1, in);
    const Bytes b = read_file(dir / "r.wav");
    // Only a lower bound is checked, since an odd sample count adds a pad byte.
    ASSERT_GE(b.size(), 80 + 3 * in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // The expected value goes through double and std::round, which rounds halves away from
        // zero, then through int32 to uint32 so a negative value's low three bytes are its 24-bit
        // two's complement.
        const auto v = static_cast<uint32_t>(static_cast<int32_t>(std::round(static_cast<double>(in[i]) * 8388607.0)));
        ASSERT_EQ(Bytes(b.begin() + 80 + 3 * i, b.begin() + 83 + 3 * i),
                  (Bytes{static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                         static_cast<unsigned char>(v >> 16)}))
            << in[i];
    }
}

TEST(wav_writer, header_bytes_and_sizes) {
    TempDir dir;
    // Six samples in stereo are 3 frames of 6 bytes, so 18 data bytes.
    write_samples(dir / "stereo.wav", 48000, 2, std::vector<float>(6, 0.0f));
    Bytes expected;
    append(expected, "RIFF");
    // The RIFF size counts everything after its own field: 98 - 8 = 90.
    le(expected, 90, 4);
    append(expected, "WAVE");
    append(expected, "JUNK");
    // 28 zero bytes after the JUNK id and size; the RF64 test shows a ds64 chunk of the same size
    // at this offset.
    le(expected, 28, 4);
    expected.resize(expected.size() + 28, 0);
    append(expected, "fmt ");
    le(expected, 16, 4);
    le(expected, 1, 2);
    le(expected, 2, 2);
    le(expected, 48000, 4);
    // The byte rate is 48000 * 2 channels * 3 bytes = 288000, and the block align is 2 * 3 = 6.
    le(expected, 288000, 4);
    le(expected, 6, 2);
    le(expected, 24, 2);
    append(expected, "data");
    le(expected, 18, 4);
    // Appends the 18 zero data bytes; 18 is even, so there is no pad.
    expected.resize(98, 0);
    EXPECT_EQ(read_file(dir / "stereo.wav"), expected);

    write_samples(dir / "mono.wav", 8000, 1, {0.0f});
    const Bytes m = read_file(dir / "mono.wav");
    ASSERT_EQ(m.size(), 84u);  // 80 + 3 + pad
    EXPECT_EQ(u32_at(m, 4), 76u);
    // The data size is 3, leaving out the pad byte, while the RIFF size 76 = 84 - 8 includes it.
    EXPECT_EQ(u32_at(m, 76), 3u);

    auto h = media::wav::header(dir / "stereo.wav");
    ASSERT_TRUE(h && *h);
    EXPECT_EQ((*h)->data_offset, 80u);
    EXPECT_EQ((*h)->data_len, 18u);
    EXPECT_EQ((*h)->bits, 24);
}

TEST(wav_writer, dropped_writer_leaves_zero_sizes) {
    TempDir dir;
    {
        auto w = WavWriter::create(dir / "a.wav", 48000, 1);
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->write(std::vector<float>(4, 0.25f)));
    }
    const Bytes b = read_file(dir / "a.wav");
    // The 12 sample bytes reach the file (80 + 12 = 92), but without finish() both size fields
    // keep the zeros written at creation.
    ASSERT_EQ(b.size(), 92u);
    EXPECT_EQ(u32_at(b, 4), 0u);
    EXPECT_EQ(u32_at(b, 76), 0u);
}

TEST(wav_writer, refuses_bad_arguments_and_paths) {
    TempDir dir;
    EXPECT_EQ(WavWriter::create(dir / "a.wav", 48000, 0).error(), std::errc::invalid_argument);
    EXPECT_EQ(WavWriter::create(dir / "a.wav", 0, 1).error(), std::errc::invalid_argument);
    // 0 channels, a rate of 0 and 2000 channels are all refused before any file is opened.
    EXPECT_EQ(WavWriter::create(dir / "a.wav", 48000, 2000).error(), std::errc::invalid_argument);
    EXPECT_EQ(WavWriter::create(dir / "no" / "a.wav", 48000, 1).error(), std::errc::no_such_file_or_directory);
    std::filesystem::create_directory(dir / "d.wav");
    EXPECT_EQ(WavWriter::create(dir / "d.wav", 48000, 1).error(), std::errc::is_a_directory);
    auto w = WavWriter::create(dir / "b.wav", 48000, 1);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->finish());
    // A finished writer refuses both a second finish and further writes.
    EXPECT_FALSE(w->finish());  // spent
    EXPECT_FALSE(w->write(std::vector<float>{0.0f}));
}

// What stands at the name is replaced, never written through nor waited on: a link to a file
// elsewhere (which must stay byte for byte), a link to nowhere (which must not create its
// target), another name of a file elsewhere, a FIFO without a reader, an earlier output.
TEST(wav_writer, a_taken_name_is_replaced_never_written_through) {
    TempDir dir;
    const auto outside = dir / "outside.txt", nowhere = dir / "nowhere.txt";
    write_file(outside, Bytes{'k', 'e', 'e', 'p'});
    std::filesystem::create_symlink(outside, dir / "link.wav");
    std::filesystem::create_symlink(nowhere, dir / "dangling.wav");
    std::filesystem::create_hard_link(outside, dir / "hard.wav");
    ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
    write_file(dir / "old.wav", Bytes(1000, 7));
    // Each name gets 10 samples of 3 bytes, 80 + 30 = 110 bytes. Opening the FIFO for writing
    // would wait for a reader, so the loop finishing at all shows it was replaced.
    for (const char* name : {"link.wav", "dangling.wav", "hard.wav", "fifo.wav", "old.wav"}) {
        SCOPED_TRACE(name);
        auto w = WavWriter::create(dir / name, 8000, 1);
        ASSERT_TRUE(w) << w.error().message();
        ASSERT_TRUE(w->write(std::vector<float>(10, 0.5f)));
        ASSERT_TRUE(w->finish());
        // symlink_status does not follow links, so this is true only if the name itself is now a
        // regular file and not a link.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / name)));
        EXPECT_EQ(read_file(dir / name).size(), 110u);
    }
    EXPECT_EQ(read_file(outside), (Bytes{'k', 'e', 'e', 'p'}));
    // A count of 1 shows hard.wav was unlinked from outside.txt rather than overwritten in place.
    EXPECT_EQ(std::filesystem::hard_link_count(outside), 1u);
    EXPECT_FALSE(std::filesystem::exists(nowhere));
}

// Data plus pad is always even, so the largest RIFF file has 4294967222 data bytes; two more make it RF64.
TEST(wav_writer, switches_to_rf64_at_the_riff_limit) {
    TempDir dir;
    struct Case {
        uint64_t data_len;
        bool rf64;
    };
    // 4294967222 + 72 = 4294967294 still fits a 32-bit RIFF size; 4294967224 + 72 = 2^32 does not.
    for (const Case c : {Case{4294967222, false}, Case{4294967224, true}}) {
        SCOPED_TRACE(c.data_len);
        const auto path = dir / "big.wav";
        {
            auto w = WavWriter::create(path, 48000, 2);
            ASSERT_TRUE(w);
            // The data is a hole, so each case costs little disk; the file is removed at the end
            // of the case so the two never coexist.
            media::pcm::WavWriterTestAccess::grow_sparse(*w, c.data_len);
            ASSERT_TRUE(w->finish());
        }
        EXPECT_EQ(std::filesystem::file_size(path), 80 + c.data_len);
        const Bytes b = head_of(path, 80);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), c.rf64 ? "RF64" : "RIFF");
        EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 16), c.rf64 ? "ds64" : "JUNK");
        if (c.rf64) {
            // In RF64 both 32-bit sizes are 0xFFFFFFFF and the real sizes move into ds64: RIFF
            // size at 20, data size at 28, and the sample-frame count at 36, which is data_len / 6
            // rounded down for stereo 24-bit. The table length at 44 is 0.
            EXPECT_EQ(u32_at(b, 4), 0xFFFFFFFFu);
            EXPECT_EQ(u32_at(b, 16), 28u);
            EXPECT_EQ(u64_at(b, 20), c.data_len + 72);
            EXPECT_EQ(u64_at(b, 28), c.data_len);
            EXPECT_EQ(u64_at(b, 36), c.data_len / 6);
            EXPECT_EQ(u32_at(b, 44), 0u);
            EXPECT_EQ(u32_at(b, 76), 0xFFFFFFFFu);
        } else {
            EXPECT_EQ(u32_at(b, 4), c.data_len + 72);
            EXPECT_EQ(u32_at(b, 76), c.data_len);
        }
        auto h = media::wav::header(path);
        ASSERT_TRUE(h && *h);
        EXPECT_EQ((*h)->data_len, c.data_len);
        std::filesystem::remove(path);
    }
}

// Other tools read the writer's output as 24-bit PCM.
TEST(wav_writer, output_reads_as_24_bit_in_sox_and_ffprobe) {
    TempDir dir;
    // 9600 interleaved samples are 4800 stereo frames; both tools count per-channel samples, hence
    // 4800.
    std::vector<float> s(2 * 4800);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
    write_samples(dir / "a.wav", 48000, 2, s);
    const std::string path = (dir / "a.wav").string();
    // The path is single-quoted for the shell.
    const std::string soxi = run_and_capture("soxi '" + path + "' 2>&1");
    EXPECT_NE(soxi.find("Channels       : 2"), std::string::npos) << soxi;
    EXPECT_NE(soxi.find("Sample Rate    : 48000"), std::string::npos) << soxi;
    EXPECT_NE(soxi.find("Precision      : 24-bit"), std::string::npos) << soxi;
    EXPECT_NE(soxi.find("4800 samples"), std::string::npos) << soxi;
    EXPECT_NE(soxi.find("24-bit Signed Integer PCM"), std::string::npos) << soxi;
    const std::string probe = run_and_capture(
        "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,bits_per_sample,duration_ts "
        "-of default=nw=1 '" +
        path + "' 2>&1");
    EXPECT_EQ(probe, "codec_name=pcm_s24le\nsample_rate=48000\nchannels=2\nbits_per_sample=24\nduration_ts=4800\n");
}

TEST(pcm_read_mono, regions_split_mid_frame_read_as_one_stream) {
    TempDir dir;
    Bytes b;
    // 16-bit stereo frames (0.5, 0.25) and (-0.5, -1.0), with 3 junk bytes between byte 5 and 6.
    for (int16_t v : {16384, 8192}) le(b, static_cast<uint16_t>(v), 2);
    le(b, static_cast<uint16_t>(-16384), 2);
    b.insert(b.end(), {0xEE, 0xEE, 0xEE});
    le(b, static_cast<uint16_t>(-32768), 2);
    write_file(dir / "r.raw", b);
    const PcmLayout layout{2, 16, false, false, false};
    // A Region is an offset and a length. The second frame's left sample comes from the first
    // region and its right one from the second, so the regions are joined before frames are cut.
    const std::vector<Region> regions{{0, 6}, {9, 2}};
    // The target rate is passed before the source rate; both are 8000 here, so the result is the
    // plain channel average: (0.5 + 0.25) / 2 = 0.375 and (-0.5 - 1.0) / 2 = -0.75.
    auto m = media::pcm::read_mono(dir / "r.raw", regions, layout, 8000, 8000);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (std::vector<float>{0.375f, -0.75f}));
    // A trailing partial frame is ignored, and regions past the end of the file yield nothing.
    const std::vector<Region> ragged{{0, 7}, {100, 1u << 30}, {~uint64_t{0} - 4, ~uint64_t{0}}};
    m = media::pcm::read_mono(dir / "r.raw", ragged, layout, 8000, 8000);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (std::vector<float>{0.375f}));
    // The capacity bound shows the buffer was not reserved from the nominal region lengths, which
    // reach 2^30 bytes.
    EXPECT_LT(m->capacity(), 64u);
}

TEST(pcm_read_mono, refuses_bad_layouts_and_rates) {
    TempDir dir;
    write_file(dir / "r.raw", Bytes(64, 0));
    const Region region{0, 64};
    struct Case {
        const char* what;
        PcmLayout layout;
        double source_rate;
        uint32_t target_rate;
    };
    const Case cases[] = {
        {"zero channels", {0, 16, false, false, false}, 48000, 8000},
        {"too many channels", {1025, 16, false, false, false}, 48000, 8000},
        {"12 bits", {1, 12, false, false, false}, 48000, 8000},
        {"16-bit float", {1, 16, true, false, false}, 48000, 8000},
        {"NaN source rate", {1, 16, false, false, false}, std::nan(""), 8000},
        {"infinite source rate", {1, 16, false, false, false}, INFINITY, 8000},
        {"source rate 10 Hz", {1, 16, false, false, false}, 10, 8000},
        {"target rate 0", {1, 16, false, false, false}, 48000, 0},
    };
    for (const auto& c : cases) {
        auto m = media::pcm::read_mono(dir / "r.raw", std::span(&region, 1), c.layout, c.target_rate, c.source_rate);
        ASSERT_FALSE(m) << c.what;
        EXPECT_EQ(m.error(), std::errc::invalid_argument) << c.what;
    }
    const PcmLayout ok{1, 16, false, false, false};
    // Invalid arguments are rejected first; the file errors are only reached with a valid layout
    // and rates.
    auto m = media::pcm::read_mono(dir / "missing.raw", std::span(&region, 1), ok, 8000, 8000);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), std::errc::no_such_file_or_directory);
    m = media::pcm::read_mono(dir.path(), std::span(&region, 1), ok, 8000, 8000);  // a folder: read fails
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), std::errc::is_a_directory);
}

TEST(pcm_copy_frames, copies_a_clamped_frame_range) {
    TempDir dir;
    std::vector<float> s;
    for (int i = 0; i < 20000; ++i) s.push_back(static_cast<float>(i % 1000) / 1000.0f - 0.5f);
    // 20000 interleaved samples are 10000 stereo frames of 6 bytes; values repeat every 1000
    // samples, so offset copies are told apart.
    write_samples(dir / "src.wav", 48000, 2, s);  // 10000 stereo frames
    auto h = media::wav::header(dir / "src.wav");
    ASSERT_TRUE(h && *h);
    const PcmLayout layout{2, 24, false, false, false};
    struct Case {
        uint64_t first;
        uint64_t count;
        uint64_t expected_first;
        uint64_t expected_count;
    };
    // The range is clamped to the 10000 frames: 9000 + 5000 keeps 1000, a start at 12000 copies
    // nothing, and a start at 3 checks an unaligned start.
    const Case cases[] = {{0, 10000, 0, 10000}, {9000, 5000, 9000, 1000}, {12000, 10, 10000, 0}, {3, 9000, 3, 9000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // out.wav is recreated on each pass, replacing the previous output.
        auto w = WavWriter::create(dir / "out.wav", 48000, 2);
        ASSERT_TRUE(w);
        ASSERT_TRUE(
            media::pcm::copy_frames(dir / "src.wav", (*h)->data_offset, (*h)->data_len, layout, c.first, c.count, *w));
        ASSERT_TRUE(w->finish());
        const Bytes src = read_file(dir / "src.wav");
        const Bytes out = read_file(dir / "out.wav");
        ASSERT_EQ(u32_at(out, 76), c.expected_count * 6);
        EXPECT_TRUE(std::equal(out.begin() + 80, out.begin() + 80 + c.expected_count * 6,
                               src.begin() + 80 + c.expected_first * 6));
    }
}

// A truncated source mid-frame copies whole frames only, so the output stays frame-aligned.
TEST(pcm_copy_frames, truncated_source_copies_whole_frames) {
    TempDir dir;
    write_samples(dir / "src.wav", 48000, 2, std::vector<float>(2 * 100, 0.25f));
    // 80 + 240 + 4 bytes leaves 40 whole frames and 4 bytes of the 41st, while 600 data bytes are
    // still claimed below.
    std::filesystem::resize_file(dir / "src.wav", 80 + 6 * 40 + 4);
    auto w = WavWriter::create(dir / "out.wav", 48000, 2);
    ASSERT_TRUE(w);
    ASSERT_TRUE(media::pcm::copy_frames(dir / "src.wav", 80, 600, {2, 24, false, false, false}, 0, 100, *w));
    EXPECT_EQ(w->data_len(), 6u * 40);
    ASSERT_TRUE(w->finish());
}

TEST(pcm_resample_frames, equal_rates_copy_and_drift_shortens) {
    TempDir dir;
    std::mt19937 rng(7);
    // Below half scale a 24-bit value survives decode (/ 8388608) and encode (x 8388607) exactly.
    std::uniform_real_distribution<float> dist(-0.45f, 0.45f);
    std::vector<float> s(2 * 48000);
    for (auto& x : s) x = dist(rng);
    write_samples(dir / "src.wav", 48000, 2, s);
    const PcmLayout layout{2, 24, false, false, false};
    struct Case {
        double factor;
        uint64_t frames;
    };
    // With a source rate 1.0001 times the target, 48000 frames shrink to about 48000 / 1.0001 =
    // 47995.2; the case expects 47996.
    for (const Case c : {Case{1.0, 48000}, Case{1.0001, 47996}}) {
        SCOPED_TRACE(c.factor);
        auto w = WavWriter::create(dir / "out.wav", 48000, 2);
        ASSERT_TRUE(w);
        media::pcm::ResampleState state{{}, {}, std::move(*w)};
        for (int ch = 0; ch < 2; ++ch) {
            // One single-channel resampler per channel, each taking 48000 * factor Hz down to
            // 48000 Hz.
            auto r = media::resample::Resampler::create(1, 48000 * c.factor, 48000);
            ASSERT_TRUE(r);
            state.channels.push_back({{}, std::move(*r), {}});
        }
        ASSERT_TRUE(media::pcm::resample_frames(dir / "src.wav", 80, 48000 * 6, layout, 0, 48000, state));
        ASSERT_TRUE(media::pcm::finish_resample(state));
        const Bytes out = read_file(dir / "out.wav");
        EXPECT_EQ(u32_at(out, 76), c.frames * 6);
        if (c.factor == 1.0) {
            // At equal rates the whole output, header included, equals the source byte for byte.
            EXPECT_EQ(out, read_file(dir / "src.wav"));
        }
    }
}

TEST(pcm_resample_frames, refuses_a_channel_count_mismatch) {
    TempDir dir;
    write_samples(dir / "src.wav", 48000, 2, std::vector<float>(20, 0.0f));
    auto w = WavWriter::create(dir / "out.wav", 48000, 2);
    ASSERT_TRUE(w);
    // No per-channel resamplers are added, while the layout has 2 channels; that mismatch is what
    // gets refused.
    media::pcm::ResampleState state{{}, {}, std::move(*w)};
    auto r = media::pcm::resample_frames(dir / "src.wav", 80, 60, {2, 24, false, false, false}, 0, 10, state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::invalid_argument);
}

}  // namespace pcm_cases
