#include "quillet/jobs/prepare.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quillet {
namespace {

using jobs::PrepareScheduler;
using media::volume::DiskKind;
using namespace std::chrono_literals;

DiskKind kind_by_key(std::string_view key) {
    if (key == "/mnt/hdd") return DiskKind::Hdd;
    if (key == "//nas/share") return DiskKind::Network;
    if (key == "/mnt/usb") return DiskKind::Unknown;
    return DiskKind::Ssd;
}

std::vector<PendingClip> clips_at(std::initializer_list<const char*> paths) {
    std::vector<PendingClip> out;
    for (const char* p : paths) out.push_back(PendingClip{std::to_string(out.size()), p, 10.0});
    return out;
}

TEST(prepare_plan, limits_and_workers) {
    struct Case {
        const char* name;
        std::vector<PendingClip> clips;
        unsigned cores;
        std::map<std::string, unsigned, std::less<>> limits;
        unsigned workers;
    };
    const Case cases[] = {
        {"two on a rotating disk, one on an SSD, 4 cores",
         clips_at({"/mnt/hdd/a.wav", "/mnt/hdd/b.wav", "/home/c.wav"}),
         4,
         {{"/mnt/hdd", 2}, {"/", 4}},
         3},
        {"no clip: one worker", {}, 4, {}, 1},
        {"unknown core count counts as 4", clips_at({"/a", "/b", "/c", "/d", "/e"}), 0, {{"/", 4}}, 4},
        {"one core counts as 2", clips_at({"/a", "/b", "/c"}), 1, {{"/", 2}}, 2},
        {"network and unknown storage: 3 each",
         clips_at({"//nas/share/a", "/mnt/usb/b"}),
         8,
         {{"//nas/share", 3}, {"/mnt/usb", 3}},
         2},
        {"SSD limit requested at most 8, workers at most 12",
         clips_at({"/a", "/b", "/c", "/d", "/e", "/f", "/g", "/h", "/i", "/mnt/ssd/a", "/mnt/ssd/b", "/mnt/ssd/c",
                   "/mnt/ssd/d", "/mnt/ssd/e"}),
         32,
         {{"/", 8}, {"/mnt/ssd", 8}},
         12},
    };
    for (const Case& c : cases) {
        const jobs::PreparePlan plan = jobs::plan_prepare(c.clips, c.cores, kind_by_key);
        EXPECT_EQ(plan.limits, c.limits) << c.name;
        EXPECT_EQ(plan.workers, c.workers) << c.name;
        EXPECT_EQ(plan.keys.size(), c.clips.size()) << c.name;
    }
}

// Watches the work of the workers: how many clips of each volume run at once, and the samples
// in flight.
class Tracker {
  public:
    // Counts the clip in, waits (at most a minute, which only a scheduler that never lets the
    // others start misses) until its volume has reached `until` clips at once at least one time,
    // then counts it out.
    void run(const std::string& key, uint64_t samples, unsigned until) {
        std::unique_lock lock(mutex_);
        const unsigned now = ++running_[key];
        peak_[key] = std::max(peak_[key], now);
        samples_ += samples;
        ++clips_in_flight_;
        if (clips_in_flight_ > 1) max_shared_samples_ = std::max(max_shared_samples_, samples_);
        changed_.notify_all();
        changed_.wait_for(lock, 60s, [&] { return peak_[key] >= until; });
        --running_[key];
        samples_ -= samples;
        --clips_in_flight_;
        ++finished_;
    }
    unsigned peak(const std::string& key) {
        std::lock_guard lock(mutex_);
        return peak_[key];
    }
    uint64_t max_shared_samples() {
        std::lock_guard lock(mutex_);
        return max_shared_samples_;
    }
    unsigned finished() {
        std::lock_guard lock(mutex_);
        return finished_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, unsigned> running_, peak_;  // guarded by mutex_
    uint64_t samples_ = 0, max_shared_samples_ = 0;   // guarded by mutex_
    unsigned clips_in_flight_ = 0, finished_ = 0;     // guarded by mutex_
};

// Sets the flag when the test has not ended after 2 minutes, so a scheduler that deadlocks fails
// the test instead of hanging it, however busy the machine.
class Watchdog {
  public:
    explicit Watchdog(CancelFlag flag)
        : thread_([this, flag] {
              std::unique_lock lock(mutex_);
              if (!done_cv_.wait_for(lock, 120s, [&] { return done_; })) flag->store(true);
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;  // guarded by mutex_
    std::thread thread_;
};

CancelFlag new_flag() {
    return std::make_shared<std::atomic<bool>>(false);
}

TEST(prepare_scheduler_threaded, per_volume_limits_are_reached_and_never_exceeded) {
    std::vector<std::string> keys;
    for (int i = 0; i < 12; ++i) keys.push_back(i % 3 == 0 ? "hdd" : "ssd");  // 4 hdd, 8 ssd
    const std::map<std::string, unsigned, std::less<>> limits{{"hdd", 2}, {"ssd", 4}};
    PrepareScheduler scheduler(keys, limits, std::vector<uint64_t>(keys.size(), 0), 100);
    Tracker tracker;
    auto cancel = new_flag();
    {
        Watchdog dog(cancel);
        jobs::run_prepare_workers(scheduler, 6, cancel,
                                  [&](size_t position) { tracker.run(keys[position], 0, limits.at(keys[position])); });
    }
    EXPECT_FALSE(cancel->load()) << "the watchdog fired";
    EXPECT_EQ(tracker.finished(), 12u);
    EXPECT_EQ(tracker.peak("hdd"), 2u);
    EXPECT_EQ(tracker.peak("ssd"), 4u);
}

TEST(prepare_scheduler_threaded, samples_in_flight_stay_within_the_budget) {
    // Budget 100: the 150 runs only alone; 60 and 60 never together; 30 beside a 60.
    const std::vector<uint64_t> samples{60, 60, 30, 150, 100, 10, 40};
    const std::vector<std::string> keys(samples.size(), "ssd");
    PrepareScheduler scheduler(keys, {{"ssd", 8}}, samples, 100);
    Tracker tracker;
    auto cancel = new_flag();
    {
        Watchdog dog(cancel);
        jobs::run_prepare_workers(scheduler, 4, cancel,
                                  [&](size_t position) { tracker.run("ssd", samples[position], 2); });
    }
    EXPECT_FALSE(cancel->load()) << "the watchdog fired";
    EXPECT_EQ(tracker.finished(), samples.size());
    EXPECT_LE(tracker.max_shared_samples(), 100u);
    EXPECT_GE(tracker.peak("ssd"), 2u);
}

// One worker and one slot: the worker must give its slot back before it asks for the next clip.
TEST(prepare_scheduler_threaded, one_worker_one_slot_takes_every_clip) {
    const std::vector<std::string> keys(3, "hdd");
    PrepareScheduler scheduler(keys, {{"hdd", 1}}, {}, 100);
    std::vector<size_t> order;
    auto cancel = new_flag();
    {
        Watchdog dog(cancel);
        jobs::run_prepare_workers(scheduler, 1, cancel, [&](size_t position) { order.push_back(position); });
    }
    EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2}));
}

// The clips with the longest pieces are taken first, ties in list order; without pieces, list
// order. A volume with no free slot lets the next clip of another volume go first.
TEST(prepare_scheduler, longest_pieces_are_taken_first) {
    struct Case {
        const char* name;
        std::vector<std::string> keys;
        std::map<std::string, unsigned, std::less<>> limits;
        std::vector<uint64_t> pieces;
        std::vector<size_t> order;
    };
    const Case cases[] = {
        {"list order without pieces", {"a", "a", "a"}, {{"a", 8}}, {}, {0, 1, 2}},
        {"longest first, ties in list order",
         {"a", "a", "a", "a", "a"},
         {{"a", 8}},
         {5, 20, 5, 30, 20},
         {3, 1, 4, 0, 2}},
        {"a full volume is passed over",
         {"hdd", "hdd", "ssd", "ssd"},
         {{"hdd", 1}, {"ssd", 8}},
         {40, 30, 20, 10},
         {0, 2, 3}},
    };
    for (const Case& c : cases) {
        PrepareScheduler scheduler(c.keys, c.limits, std::vector<uint64_t>(c.keys.size(), 0), 100, c.pieces);
        const CancelFlag cancel = new_flag();
        std::vector<size_t> order;
        for (size_t i = 0; i < c.order.size(); ++i)
            if (const auto p = scheduler.acquire(cancel)) order.push_back(*p);
        EXPECT_EQ(order, c.order) << c.name;
    }
}

// A throwing clip ends its worker only; its slot is released while it unwinds (the volume has
// one slot), the others finish, and the first exception comes out of the call.
TEST(prepare_scheduler_threaded, a_throwing_worker_lets_the_others_finish) {
    const std::vector<std::string> keys(6, "hdd");
    PrepareScheduler scheduler(keys, {{"hdd", 1}}, {}, 100);
    std::atomic<unsigned> finished{0};
    auto cancel = new_flag();
    {
        Watchdog dog(cancel);
        EXPECT_THROW(
            {
                try {
                    jobs::run_prepare_workers(scheduler, 3, cancel, [&](size_t position) {
                        if (position == 1) throw std::runtime_error("clip 1 broke");
                        ++finished;
                    });
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "clip 1 broke");
                    throw;
                }
            },
            std::runtime_error);
    }
    EXPECT_FALSE(cancel->load()) << "the watchdog fired";
    EXPECT_EQ(finished.load(), 5u);
}

// A cancel stops the workers that wait for a slot; the clips already taken finish.
TEST(prepare_scheduler_threaded, cancel_releases_waiting_workers) {
    const std::vector<std::string> keys(5, "hdd");
    PrepareScheduler scheduler(keys, {{"hdd", 1}}, {}, 100);
    auto cancel = new_flag();
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false, cancelled = false;  // guarded by mutex
    std::atomic<unsigned> finished{0};
    std::thread canceller([&] {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return started; });
        cancel->store(true);
        cancelled = true;
        cv.notify_all();
    });
    jobs::run_prepare_workers(scheduler, 3, cancel, [&](size_t) {
        std::unique_lock lock(mutex);
        started = true;
        cv.notify_all();
        cv.wait(lock, [&] { return cancelled; });
        ++finished;
    });
    canceller.join();
    EXPECT_EQ(finished.load(), 1u);
    EXPECT_FALSE(scheduler.acquire(cancel));
}

TEST(prepare_scheduler_threaded, unknown_volume_allows_two_and_release_stops_at_zero) {
    PrepareScheduler scheduler({"x", "x", "x", "x"}, {}, {}, 100);
    auto cancel = new_flag();
    Watchdog dog(cancel);
    EXPECT_EQ(scheduler.acquire(cancel), 0u);
    scheduler.release(0);
    scheduler.release(0);  // one too many: the count stays at 0 instead of wrapping
    EXPECT_EQ(scheduler.acquire(cancel), 1u);
    EXPECT_EQ(scheduler.acquire(cancel), 2u);
    EXPECT_FALSE(cancel->load()) << "the watchdog fired";
}

}  // namespace
}  // namespace quillet
