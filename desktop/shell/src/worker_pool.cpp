/*
 * Runs submitted tasks on a fixed set of threads: submit queues a task under the mutex and wakes
 * one thread, each thread pops tasks in arrival order, and the destructor sets stopping_, wakes
 * them all and joins.
 */
#include "worker_pool.hpp"

#include <spdlog/spdlog.h>

namespace quillet::shell {

WorkerPool::WorkerPool(unsigned threads) {
    // A count of zero still gets one thread, so submitted tasks always have a thread to run them.
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void WorkerPool::submit(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void WorkerPool::run() noexcept {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // A thread exits only when stopping and the queue is empty, so tasks queued before
            // destruction still run.
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            task();
        } catch (const std::exception& e) {
            spdlog::error("shell worker: {}", e.what());
        } catch (...) {
            spdlog::error("shell worker: unknown failure");
        }
    }
}

}  // namespace quillet::shell
