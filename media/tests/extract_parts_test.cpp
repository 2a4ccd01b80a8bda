#include "media/extract.hpp"
#include "media/pcm.hpp"

#include "resample_kernels.hpp"
#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

// The file's own names, apart from the other test files built with it in one unit.
namespace extract_parts_cases {

namespace {

using media::PcmParts;

std::filesystem::path fixture(const std::string& relative) {
    return std::filesystem::path(QUILLET_FIXTURE_DIR) / relative;
}

// A WAV file of seeded noise written by our own writer: 24-bit, `frames` frames.
std::filesystem::path noise_wav(const std::filesystem::path& path, uint32_t rate_hz, uint16_t channels, size_t frames) {
    auto w = media::pcm::WavWriter::create(path, rate_hz, channels);
    EXPECT_TRUE(w);
    std::mt19937 rng(rate_hz + channels);
    std::uniform_real_distribution<float> dist(-0.9f, 0.9f);
    std::vector<float> block(channels * size_t{4096});
    for (size_t done = 0; done < frames;) {
        const size_t n = std::min<size_t>(4096, frames - done);
        for (size_t i = 0; i < n * channels; ++i) block[i] = dist(rng);
        EXPECT_TRUE(w->write(std::span(block.data(), n * channels)));
        done += n;
    }
    EXPECT_TRUE(w->finish());
    return path;
}

// Part boundaries: `count` near-equal parts, or the cuts given.
std::vector<uint64_t> equal_cuts(uint64_t total, uint64_t count) {
    std::vector<uint64_t> cuts;
    for (uint64_t i = 0; i <= count; ++i) cuts.push_back(total * i / count);
    return cuts;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The parts between the cuts, read on one thread per part, joined and finished.
std::vector<float> read_in_parts(const PcmParts& parts, const std::vector<uint64_t>& cuts) {
    std::vector<float> out(parts.samples());
    std::vector<std::thread> threads;
    std::vector<int> ok(cuts.size() - 1, 0);
    for (size_t i = 0; i + 1 < cuts.size(); ++i)
        threads.emplace_back(
            [&, i] { ok[i] = parts.read(cuts[i], cuts[i + 1] - cuts[i], out.data() + cuts[i]).has_value(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, std::vector<int>(ok.size(), 1));
    return parts.finish(std::move(out));
}

}  // namespace

// Parts of a long file read apart on several threads, joined, equal the one-piece extraction bit
// for bit: odd lengths, many part counts, parts of one sample, a cut right at the end, every
// stored-PCM container and the baseline and wide resampler kernels.
TEST(extract_parts_threaded, parts_equal_the_whole_file_bit_for_bit) {
    scratch::ScratchDir dir("quillet-parts");
    const std::vector<std::filesystem::path> files = {
        noise_wav(dir / "44k1.wav", 44100, 2, 3 * 44100 + 7),
        noise_wav(dir / "48k.wav", 48000, 1, 2 * 48000 + 1),
        noise_wav(dir / "96k.wav", 96000, 3, 96000 + 333),
        noise_wav(dir / "8k.wav", 8000, 1, 8000 + 5),  // same rate: passthrough
        fixture("media-wav/rf64.wav"),
        fixture("media-wav/s24.aiff"),
        fixture("mp4/pcm_s24be.mov"),
        fixture("mp4/pcm_u8.mov"),
    };
    struct Wide {
        ~Wide() { media::resample::kernels::allow_wide_vectors(true); }
    } restore;
    for (const bool wide : {true, false}) {
        media::resample::kernels::allow_wide_vectors(wide);
        for (const auto& file : files) {
            SCOPED_TRACE(::testing::Message() << file.filename() << (wide ? " wide" : " baseline"));
            const media::NativePcm native = media::extract_pcm_native(file, 8000);
            const auto* whole = std::get_if<media::NativePcm::Ok>(&native.value);
            ASSERT_TRUE(whole);
            const auto parts = PcmParts::open(file, 8000);
            ASSERT_TRUE(parts);
            const uint64_t n = parts->samples();
            ASSERT_GT(n, 100u);
            std::vector<std::vector<uint64_t>> splits;
            for (uint64_t count : {1, 2, 3, 7, 16}) splits.push_back(equal_cuts(n, count));
            splits.push_back({0, 1, 2, n / 2 + 1, n - 1, n});  // one-sample parts, a cut at the end
            splits.push_back({0, 0, 5, n, n});                 // empty parts at both ends
            for (const auto& cuts : splits) {
                SCOPED_TRACE(cuts.size() - 1);
                EXPECT_TRUE(same_bits(read_in_parts(*parts, cuts), whole->samples));
            }
        }
    }
}

// One thread reading parts of several files one after another (a fit's windows) keeps its buffers
// from part to part: every part equals the whole bit for bit whatever was read before it, a
// long part or a file of more channels, another rate or none to resample.
TEST(extract_parts, parts_read_in_turn_on_one_thread_equal_the_whole) {
    scratch::ScratchDir dir("quillet-parts");
    const std::vector<std::filesystem::path> files = {
        noise_wav(dir / "96k.wav", 96000, 3, 96000 + 333),
        noise_wav(dir / "48k.wav", 48000, 1, 2 * 48000 + 1),
        noise_wav(dir / "8k.wav", 8000, 1, 8000 + 5),
        fixture("mp4/pcm_u8.mov"),
    };
    std::vector<PcmParts> parts;
    std::vector<std::vector<float>> wholes;
    for (const auto& file : files) {
        const media::NativePcm native = media::extract_pcm_native(file, 8000);
        const auto* whole = std::get_if<media::NativePcm::Ok>(&native.value);
        ASSERT_TRUE(whole);
        auto p = PcmParts::open(file, 8000);
        ASSERT_TRUE(p);
        ASSERT_EQ(p->samples(), whole->samples.size());
        parts.push_back(std::move(*p));
        wholes.push_back(whole->samples);
    }
    for (int round = 0; round < 2; ++round)
        for (std::size_t f = 0; f < files.size(); ++f) {
            const uint64_t n = parts[f].samples();
            for (const auto& [first, count] : std::vector<std::pair<uint64_t, uint64_t>>{
                     {0, n}, {n / 3, 1}, {7, 300}, {n / 2, n - n / 2}, {n - 1, 1}}) {
                SCOPED_TRACE(::testing::Message() << files[f].filename() << " " << first << "+" << count);
                std::vector<float> out(count, -2.0f);
                ASSERT_TRUE(parts[f].read(first, count, out.data()));
                const auto from = wholes[f].begin() + static_cast<std::ptrdiff_t>(first);
                EXPECT_TRUE(same_bits(out, std::vector<float>(from, from + static_cast<std::ptrdiff_t>(count))));
            }
            std::vector<float> past(2);
            EXPECT_FALSE(parts[f].read(n - 1, 2, past.data()));  // a part past the end is not made up
        }
}

TEST(extract_parts, other_files_have_no_parts_and_shrunk_files_fail) {
    EXPECT_FALSE(PcmParts::open(fixture("probe/aac.mp4"), 8000));
    EXPECT_FALSE(PcmParts::open(fixture("probe/cover.mp3"), 8000));
    EXPECT_FALSE(PcmParts::open("/nonexistent/x.wav", 8000));

    scratch::ScratchDir dir("quillet-parts");
    const auto path = noise_wav(dir / "cut.wav", 48000, 2, 48000);
    const auto parts = PcmParts::open(path, 8000);
    ASSERT_TRUE(parts);
    std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
    std::vector<float> out(parts->samples());
    EXPECT_FALSE(parts->read(0, parts->samples(), out.data()));
    EXPECT_TRUE(parts->read(0, 100, out.data()));  // the part still in the file reads
}

// Frames that straddle two regions (a movie's chunks) are read as one stream from any first sample.
TEST(extract_parts, parts_of_ragged_regions_match_the_whole) {
    scratch::ScratchDir dir("quillet-parts");
    std::mt19937 rng(3);
    std::string bytes(60000, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    const auto path = dir / "r.raw";
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    const media::pcm::PcmLayout layout{3, 24, false, false, false};  // 9-byte frames
    const std::vector<media::pcm::Region> regions{{0, 10001}, {10010, 7}, {10100, 30000}, {50000, 20000}};
    const auto whole = media::pcm::read_mono(path, regions, layout, 8000, 22050);
    ASSERT_TRUE(whole);
    for (uint64_t first : {0u, 1u, 400u, 1501u, 1700u}) {
        const auto part = media::pcm::read_mono_part(path, regions, layout, 8000, 22050, first, 300);
        ASSERT_TRUE(part);
        const auto expect =
            std::vector<float>(whole->begin() + static_cast<long>(std::min<uint64_t>(first, whole->size())),
                               whole->begin() + static_cast<long>(std::min<uint64_t>(first + 300, whole->size())));
        EXPECT_TRUE(same_bits(*part, expect)) << first;
    }
}

}  // namespace extract_parts_cases
