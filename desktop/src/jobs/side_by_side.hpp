// Runs the items of a job stage on a few threads that live only for the call: a fixed list, or work
// that grows as it runs.
#pragma once

#include <media/tools.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quillet::jobs {

// work(i) for every i below count, on up to `workers` threads (the calling thread is one of
// them), each taking the next item when it is free. Returns when every item has run; the first
// exception a call threw is thrown again then (the other threads take no further items). The
// calling thread's cancel scope covers the other threads too: a cancel stops the tools they run.
inline void run_side_by_side(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex failure_mutex;
    std::exception_ptr failure;  // guarded by failure_mutex
    const std::atomic<bool>* cancel = media::tools::CancelScope::current();
    auto body = [&] {
        const media::tools::CancelScope scope(cancel);
        try {
            for (std::size_t i; !failed.load() && (i = next.fetch_add(1)) < count;) work(i);
        } catch (...) {
            std::lock_guard lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            failed.store(true);
        }
    };
    std::vector<std::thread> threads;
    const std::size_t extra = std::min(workers, count) > 1 ? std::min(workers, count) - 1 : 0;
    for (std::size_t t = 0; t < extra; ++t) {
        try {
            threads.emplace_back(body);
        } catch (const std::system_error&) {
            break;  // fewer threads: the others take the items
        }
    }
    body();
    for (auto& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

// Work that grows while it runs: a task may add tasks (first, to run before those waiting, or
// last). run(workers) works them off on up to `workers` threads (the calling thread is one of them)
// and returns when none is left or running; the first exception a task threw is thrown again then
// (no further task starts). The calling thread's cancel scope covers the other threads.
class TaskPool {
  public:
    void add(std::function<void()> task, bool first = false) {
        std::lock_guard lock(mutex_);
        if (first)
            tasks_.push_front(std::move(task));
        else
            tasks_.push_back(std::move(task));
        changed_.notify_one();
    }

    void run(std::size_t workers) {
        const std::atomic<bool>* cancel = media::tools::CancelScope::current();
        auto body = [&] {
            const media::tools::CancelScope scope(cancel);
            std::unique_lock lock(mutex_);
            for (;;) {
                changed_.wait(lock, [&] { return failure_ || !tasks_.empty() || running_ == 0; });
                if (failure_ || tasks_.empty()) break;
                auto task = std::move(tasks_.front());
                tasks_.pop_front();
                ++running_;
                lock.unlock();
                std::exception_ptr failed;
                try {
                    task();
                } catch (...) {
                    failed = std::current_exception();
                }
                lock.lock();
                --running_;
                if (failed && !failure_) failure_ = failed;
                changed_.notify_all();
            }
        };
        std::vector<std::thread> threads;
        for (std::size_t t = 1; t < workers; ++t) {
            try {
                threads.emplace_back(body);
            } catch (const std::system_error&) {
                break;  // fewer threads: the others take the tasks
            }
        }
        body();
        for (auto& t : threads) t.join();
        if (failure_) std::rethrow_exception(failure_);
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;  // guarded by mutex_
    std::size_t running_ = 0;                  // guarded by mutex_: tasks being run
    std::exception_ptr failure_;               // guarded by mutex_: the first a task threw
};

}  // namespace quillet::jobs
