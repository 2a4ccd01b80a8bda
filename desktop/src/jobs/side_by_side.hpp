// Runs the items of a job stage on a few threads that live only for the call.
#pragma once

#include <media/tools.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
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

}  // namespace quillet::jobs
