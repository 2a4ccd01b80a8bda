#include "quillet/jobs/prepare.hpp"

#include "db_test_util.hpp"

#include "media/extract.hpp"
#include "media/pcm.hpp"
#include "media/peaks.hpp"
#include "synccore/features.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

// While set, every thread start of this process fails with EAGAIN, as it does once the system's
// thread limit is reached: std::thread and std::async then throw.
static std::atomic<bool> refuse_thread_starts{false};

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
    using Start = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto next = reinterpret_cast<Start>(::dlsym(RTLD_NEXT, "pthread_create"));
    if (refuse_thread_starts.load()) return EAGAIN;
    return next(thread, attr, start, arg);
}

namespace quillet {
namespace {

namespace fs = std::filesystem;
using jobs::PartPool;

// Seeded noise with a few loud bursts, written by our own 24-bit WAV writer.
fs::path noise_wav(const fs::path& path, uint32_t rate_hz, uint16_t channels, size_t frames) {
    auto w = media::pcm::WavWriter::create(path, rate_hz, channels);
    EXPECT_TRUE(w);
    std::mt19937 rng(rate_hz);
    std::uniform_real_distribution<float> dist(-0.2f, 0.2f);
    std::vector<float> s(frames * channels);
    for (size_t i = 0; i < s.size(); ++i) s[i] = dist(rng) * ((i / channels) % 20000 < 800 ? 4.0f : 1.0f);
    EXPECT_TRUE(w->write(s));
    EXPECT_TRUE(w->finish());
    return path;
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// The plain one-piece analysis: the whole extraction, the whole envelope, the peaks.
ClipAnalysis one_piece(const fs::path& path) {
    const media::NativePcm native = media::extract_pcm_native(path, 8000);
    const auto* ok = std::get_if<media::NativePcm::Ok>(&native.value);
    EXPECT_TRUE(ok);
    if (!ok) return {};
    const auto env = synccore::features::envelope(ok->samples);
    ClipAnalysis a{env.features, env.rms, {}};
    for (const auto& [lo, hi] : media::peaks(ok->samples, 8000, 50)) {
        a.peaks.push_back(lo);
        a.peaks.push_back(hi);
    }
    return a;
}

// Helper threads of a pool, standing by until the test's own thread stands down too.
struct Helpers {
    explicit Helpers(PartPool& pool, unsigned n) : pool(pool) {
        pool.add_workers(n + 1);
        for (unsigned i = 0; i < n; ++i) threads.emplace_back([&pool] { pool.help(); });
    }
    ~Helpers() {
        pool.help();
        for (auto& t : threads) t.join();
    }
    PartPool& pool;
    std::vector<std::thread> threads;
};

}  // namespace

// A long file analysed in parts, on one thread or with helpers, equals the one-piece analysis bit
// for bit: odd lengths, parts that do not divide the file, rates that resample and one that does
// not, a movie's PCM, and compressed files (analysed as they are decoded).
TEST(prepare_parts_threaded, analysis_in_parts_equals_the_one_piece_analysis) {
    testing::TempDir dir;
    const fs::path fixtures = QUILLET_FIXTURE_DIR;
    const std::vector<fs::path> files = {
        noise_wav(dir.path() / "44k1.wav", 44100, 2, 20 * 44100 + 7),
        noise_wav(dir.path() / "48k.wav", 48000, 1, 9 * 48000 + 1),
        noise_wav(dir.path() / "8k.wav", 8000, 1, 8 * 8000 + 3),
        fixtures / "mp4" / "pcm_s24be.mov",
        fixtures / "probe" / "aac.mp4",
        fixtures / "probe" / "cover.mp3",
        fixtures / "probe" / "tone.flac",
    };
    PartPool pool;
    Helpers helpers(pool, 3);
    const jobs::PartRunner pooled = [&](size_t parts, const std::function<void(size_t)>& run_part) {
        pool.run(parts, 3, run_part);
    };
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        const ClipAnalysis expected = one_piece(file);
        ASSERT_FALSE(expected.features.empty());
        for (const uint64_t part :
             {uint64_t{8000 * 3 + 1}, uint64_t{4999}, uint64_t{1000}, jobs::analysis_part_samples}) {
            for (const auto* runner : {&pooled, static_cast<const jobs::PartRunner*>(nullptr)}) {
                SCOPED_TRACE(::testing::Message() << part << (runner ? " pooled" : " here"));
                const auto got =
                    jobs::analyse_file({}, file, runner ? *runner : jobs::PartRunner(jobs::run_parts_here), part);
                ASSERT_TRUE(got) << got.error().text();
                EXPECT_TRUE(same_bits(got->features, expected.features));
                EXPECT_TRUE(same_bits(got->rms, expected.rms));
                EXPECT_TRUE(same_bits(got->peaks, expected.peaks));
            }
        }
    }
}

// The longest piece one thread works through: a part of a sound file read in parts, else the
// whole file as recorded; a movie and a file that cannot be read are taken whole.
TEST(prepare_parts, longest_piece_follows_the_parts_analyse_file_takes) {
    testing::TempDir dir;
    const fs::path fixtures = QUILLET_FIXTURE_DIR;
    // 10 s at 48 kHz: 80,000 samples at 8 kHz.
    const fs::path wav = noise_wav(dir.path() / "10s.wav", 48000, 2, 10 * 48000);
    const fs::path movie = dir.path() / "10s.mov";
    fs::copy_file(wav, movie);
    struct Case {
        fs::path path;
        uint64_t part_samples;
        uint64_t piece;
    };
    const Case cases[] = {
        {wav, 8000, 8000},                                // ten parts
        {wav, 30000, 26667},                              // three parts of at most 30,000
        {wav, 40000, 40000},                              // two parts
        {wav, 40001, 79000},                              // below two parts: one piece, the recorded length
        {movie, 8000, 79000},                             // not read
        {fixtures / "probe" / "cover.mp3", 1000, 79000},  // decoded in one piece
        {dir.path() / "gone.wav", 8000, 79000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(jobs::longest_piece_samples(c.path, 79000, c.part_samples), c.piece)
            << c.path.filename() << " in parts of " << c.part_samples;
}

// Samples that come in blocks of any size, analysed while the rest is still to come, give the
// whole series' analysis bit for bit: blocks shorter than a frame, a hop or a peak chunk, blocks
// that straddle them, series that end inside a frame or a chunk, and one too short for a frame.
TEST(prepare_streamed, blocks_give_the_whole_series_analysis) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
    for (const size_t length : {size_t{300}, size_t{8000 * 5 + 77}, size_t{8000 * 12}}) {
        std::vector<float> series(length);
        for (size_t i = 0; i < length; ++i) series[i] = dist(rng) * (i % 6000 < 500 ? 3.0f : 1.0f);
        const ClipAnalysis whole = jobs::analyse_samples(series);
        for (const size_t block : {size_t{1}, size_t{127}, size_t{161}, size_t{4096}, size_t{100000}}) {
            for (const size_t flush : {size_t{700}, size_t{4096}, size_t{1} << 18}) {
                SCOPED_TRACE(::testing::Message() << length << " samples, blocks of " << block << ", flush " << flush);
                jobs::StreamedAnalysis streamed(flush);
                for (size_t at = 0; at < length; at += block)
                    streamed.push(std::span(series).subspan(at, std::min(block, length - at)));
                const ClipAnalysis got = streamed.finish();
                EXPECT_TRUE(same_bits(got.features, whole.features));
                EXPECT_TRUE(same_bits(got.rms, whole.rms));
                EXPECT_TRUE(same_bits(got.peaks, whole.peaks));
            }
        }
    }
}

// When no thread can start (the system's thread limit), each batch is analysed on the decoding
// thread instead, with the same result.
TEST(prepare_streamed, threaded_batches_analysed_here_when_no_thread_can_start) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
    std::vector<float> series(8000 * 5 + 77);
    for (float& x : series) x = dist(rng);
    const ClipAnalysis whole = jobs::analyse_samples(series);
    jobs::StreamedAnalysis streamed(4096);
    refuse_thread_starts = true;
    for (size_t at = 0; at < series.size(); at += 1000)
        streamed.push(std::span(series).subspan(at, std::min<size_t>(1000, series.size() - at)));
    const ClipAnalysis got = streamed.finish();
    refuse_thread_starts = false;
    EXPECT_TRUE(same_bits(got.features, whole.features));
    EXPECT_TRUE(same_bits(got.rms, whole.rms));
    EXPECT_TRUE(same_bits(got.peaks, whole.peaks));
}

// At most `width` parts run at once, each exactly once; a part's exception reaches the owner
// after the running parts ended, and the parts not yet started are skipped.
TEST(prepare_parts_threaded, pool_keeps_the_width_and_reports_a_failing_part) {
    PartPool pool;
    Helpers helpers(pool, 4);
    std::atomic<int> running{0}, most{0};
    std::vector<std::atomic<int>> runs(40);
    pool.run(runs.size(), 2, [&](size_t i) {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        ++runs[i];
        --running;
    });
    EXPECT_LE(most.load(), 2);
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1);

    std::atomic<int> after{0};
    EXPECT_THROW(pool.run(40, 1,
                          [&](size_t i) {
                              if (i == 3) throw std::runtime_error("part broke");
                              if (i > 3) ++after;
                          }),
                 std::runtime_error);
    EXPECT_EQ(after.load(), 0);  // width 1: nothing past the failing part started
}

// A worker with no clip left takes parts of another worker's long clip: part 0 waits until some
// other thread has started part 1, which only a helping worker can do.
TEST(prepare_parts_threaded, idle_workers_help_with_a_long_clip) {
    jobs::PrepareScheduler scheduler({"a", "a"}, {{"a", 2}}, {0, 0}, 1000);
    PartPool pool;
    std::mutex mutex;
    std::condition_variable started;
    bool part1_started = false;
    std::thread::id part0_thread, part1_thread;
    const CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    jobs::run_prepare_workers(
        scheduler, 2, cancel,
        [&](size_t position) {
            if (position != 0) return;
            pool.run(2, 2, [&](size_t part) {
                std::unique_lock lock(mutex);
                if (part == 0) {
                    part0_thread = std::this_thread::get_id();
                    started.wait(lock, [&] { return part1_started; });
                } else {
                    part1_thread = std::this_thread::get_id();
                    part1_started = true;
                    started.notify_all();
                }
            });
        },
        &pool);
    EXPECT_TRUE(part1_started);
    EXPECT_NE(part0_thread, part1_thread);
}

}  // namespace quillet
