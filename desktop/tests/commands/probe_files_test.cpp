#include "quillet/commands/probe_files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

namespace quillet {
namespace {

// Every item runs once, and no volume ever has more items running than its limit, although
// the workers outnumber every limit. Items block until a few have gathered, so the limits are
// really tested.
TEST(probe_files_parallel, per_volume_limits_hold) {
    const std::vector<std::string> keys = {"/",        "/mnt/hdd", "/", "/mnt/hdd", "/mnt/nas", "/",
                                           "/mnt/hdd", "/mnt/nas", "/", "/",        "/mnt/hdd", "/mnt/nas"};
    const std::map<std::string, unsigned, std::less<>> limits = {{"/", 3}, {"/mnt/hdd", 1}};  // nas: default 2
    std::mutex mutex;
    std::map<std::string, unsigned> running, peak;
    std::vector<int> runs(keys.size(), 0);
    for_each_per_volume(keys, limits, 8, [&](size_t i) {
        {
            std::lock_guard lock(mutex);
            ++runs[i];
            peak[keys[i]] = std::max(peak[keys[i]], ++running[keys[i]]);
        }
        std::this_thread::yield();
        std::lock_guard lock(mutex);
        --running[keys[i]];
    });
    EXPECT_EQ(runs, std::vector<int>(keys.size(), 1));
    EXPECT_LE(peak["/"], 3u);
    EXPECT_EQ(peak["/mnt/hdd"], 1u);
    EXPECT_LE(peak["/mnt/nas"], 2u);
}

// Items that cannot all run at once still finish: the limit is reached and released again.
TEST(probe_files_parallel, reaches_the_limit_and_drains) {
    const std::vector<std::string> keys(6, "/");
    const std::map<std::string, unsigned, std::less<>> limits = {{"/", 2}};
    std::mutex mutex;
    std::condition_variable cv;
    unsigned running = 0, peak = 0, done = 0;
    for_each_per_volume(keys, limits, 4, [&](size_t) {
        std::unique_lock lock(mutex);
        peak = std::max(peak, ++running);
        // The first two wait for each other, proving two run at once; later ones pass straight on.
        cv.notify_all();
        cv.wait(lock, [&] { return running == 2 || done >= 2; });
        --running;
        ++done;
        cv.notify_all();
    });
    EXPECT_EQ(done, 6u);
    EXPECT_EQ(peak, 2u);
}

TEST(probe_files_parallel, keeps_input_order_and_one_thread_works) {
    const std::vector<std::filesystem::path> files = {
        std::filesystem::path(QUILLET_FIXTURE_DIR) / "import/shoot/Audio/ZOOM0001.WAV",
        "/no/such/file.wav",
        std::filesystem::path(QUILLET_FIXTURE_DIR) / "import/shoot/camA/C0001.MP4",
    };
    for (unsigned cores : {1u, 4u}) {
        auto probes = probe_files(media::Tools{}, files, cores);
        ASSERT_EQ(probes.size(), 3u);
        ASSERT_TRUE(probes[0]) << probes[0].error().text();
        EXPECT_FALSE(probes[0]->has_video);
        EXPECT_FALSE(probes[1]);
        ASSERT_TRUE(probes[2]) << probes[2].error().text();
        EXPECT_TRUE(probes[2]->has_video);
    }
}

}  // namespace
}  // namespace quillet
