// Drift resampling in parts (media::DriftResample): the parts, written on threads of their own
// in any order, make the file a single pass makes.
#include "media/edit.hpp"
#include "media/pcm.hpp"
#include "media/pcm_source.hpp"

#include "scratch_dir.hpp"
#include "wav_test_files.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace drift_resample_cases {
namespace {

namespace fs = std::filesystem;

// A drift correction cut into parts written on several threads, in any order, is the one-pass
// resampling of the whole file, byte for byte.
TEST(drift_resample, parts_on_several_threads_write_the_one_pass_file) {
    scratch::ScratchDir tmp("quillet-drift-resample");
    // 12 s of 48 kHz stereo noise: three parts.
    constexpr uint32_t rate = 48000;
    constexpr std::size_t frames = 12 * rate;
    wavtest::Bytes data(frames * 4);
    uint32_t x = 12345;
    for (auto& b : data) b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 23);
    const fs::path in = tmp / "rec.wav";
    wavtest::write_file(
        in, wavtest::riff({wavtest::chunk("fmt ", wavtest::fmt_body(1, 2, rate, 16)), wavtest::chunk("data", data)}));
    const double factor = 1.00012;

    const fs::path one_pass = tmp / "one.wav";
    {
        const auto src = media::pcm_layout(in);
        ASSERT_TRUE(src);
        const auto r = media::resample::Resampler::create(1, rate * factor, rate);
        ASSERT_TRUE(r);
        auto writer = media::pcm::WavWriter::create(one_pass, rate, 2);
        ASSERT_TRUE(writer);
        media::pcm::ResampleState state{{2, media::pcm::ChannelResampler{{}, *r, {}}}, {}, std::move(*writer)};
        ASSERT_TRUE(media::pcm::resample_frames(in, src->data_offset, src->data_len, src->layout, 0, frames, state));
        ASSERT_TRUE(media::pcm::finish_resample(state));
    }

    const fs::path parted = tmp / "parted.wav";
    auto job = media::DriftResample::open(media::Tools{}, in, rate, parted, factor, tmp / "decoded.wav");
    ASSERT_TRUE(job) << job.error().text();
    ASSERT_EQ(job->parts(), 3u);
    std::vector<std::thread> threads;
    std::vector<char> ok(job->parts(), 0);
    for (std::size_t i = job->parts(); i-- > 0;)
        threads.emplace_back([&, i] { ok[i] = job->write_part(i).has_value(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, std::vector<char>(3, 1));
    ASSERT_TRUE(job->finish());
    EXPECT_EQ(wavtest::read_file(parted), wavtest::read_file(one_pass));
    // A job dropped before it finished leaves no output.
    {
        auto dropped = media::DriftResample::open(media::Tools{}, in, rate, tmp / "dropped.wav", factor, tmp / "d.wav");
        ASSERT_TRUE(dropped);
        ASSERT_TRUE(dropped->write_part(0));
    }
    EXPECT_FALSE(fs::exists(tmp / "dropped.wav"));
}

}  // namespace
}  // namespace drift_resample_cases
