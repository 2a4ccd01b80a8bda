#include "synccore/pairs.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "correlate_workspace.hpp"
#include "worker_pool.hpp"

namespace synccore {

namespace {

constexpr unsigned max_workers = 16;
constexpr unsigned workers_when_unknown = 4;
constexpr auto progress_interval = std::chrono::milliseconds(40);

}  // namespace

std::optional<unsigned> processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const unsigned hw = std::thread::hardware_concurrency();
    if (hw > 0) return hw;
    return std::nullopt;
}

std::size_t correlation_workers(std::size_t pair_count, std::optional<unsigned> processors) {
    const std::size_t cap =
        processors && *processors > 0 ? std::min(*processors, max_workers) : workers_when_unknown;
    return std::min(std::max<std::size_t>(pair_count, 1), cap);
}

namespace detail {

void run_items(std::size_t count, std::size_t workers, const CancelFlag& cancel,
               const ProgressFn& progress, const std::function<void(std::size_t)>& work,
               const ThreadStarter& start_thread) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::atomic<bool> stop{false};  // set on a failure: the remaining items are not wanted

    std::mutex state_mutex;
    std::condition_variable state_changed;
    std::size_t running = 0;         // guarded by state_mutex
    std::exception_ptr failure;      // guarded by state_mutex; the first failure

    auto record_failure = [&](std::exception_ptr e) {
        std::lock_guard lock(state_mutex);
        if (!failure) failure = std::move(e);
        stop.store(true);
        state_changed.notify_all();
    };

    auto body = [&] {
        try {
            while (!cancel.load() && !stop.load()) {
                const std::size_t k = next.fetch_add(1);
                if (k >= count) break;
                work(k);
                done.fetch_add(1);
            }
        } catch (...) {
            record_failure(std::current_exception());
        }
        std::lock_guard lock(state_mutex);
        --running;
        state_changed.notify_all();
    };

    std::vector<std::thread> threads;
    // Joins whatever was started, on every way out of this function.
    struct JoinAll {
        std::vector<std::thread>& threads;
        std::atomic<bool>& stop;
        bool normal_exit = false;
        ~JoinAll() {
            if (!normal_exit) stop.store(true);
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } join_all{threads, stop};

    workers = std::max<std::size_t>(workers, 1);
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
        {
            std::lock_guard lock(state_mutex);
            ++running;
        }
        try {
            threads.push_back(start_thread ? start_thread(body) : std::thread(body));
        } catch (...) {
            std::lock_guard lock(state_mutex);
            --running;
            throw;  // join_all stops and joins the started workers
        }
    }

    const std::size_t total = count;
    progress(done.load(), total);
    while (done.load() < total) {
        if (cancel.load()) break;
        {
            std::unique_lock lock(state_mutex);
            // Woken early only when no worker is left (all done, cancelled or failed).
            state_changed.wait_for(lock, progress_interval, [&] { return running == 0; });
            if (failure) break;
        }
        const std::size_t d = done.load();
        progress(d, total);
        if (d >= total) break;
        {
            std::lock_guard lock(state_mutex);
            if (running == 0) break;  // nothing can move done any more
        }
    }
    join_all.normal_exit = true;
    for (auto& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

std::vector<std::optional<correlate::Match>> correlate_pairs(
    std::span<const ClipInput> clips, std::span<const ClipPair> pairs,
    uint64_t min_overlap_frames, std::size_t workers, const CancelFlag& cancel,
    const ProgressFn& progress) {
    std::vector<std::optional<correlate::Match>> results(pairs.size());
    std::mutex results_mutex;  // guards results
    workers = std::clamp<std::size_t>(workers, 1, std::max<std::size_t>(pairs.size(), 1));
    detail::run_items(pairs.size(), workers, cancel, progress, [&](std::size_t k) {
        // One workspace per worker thread, reused across its pairs.
        thread_local correlate::Workspace ws;
        const auto [i, j] = pairs[k];
        auto m = correlate::best_match(clips[i].features, clips[j].features, min_overlap_frames, ws);
        std::lock_guard lock(results_mutex);
        results[k] = m;
    });
    return results;
}

}  // namespace synccore
