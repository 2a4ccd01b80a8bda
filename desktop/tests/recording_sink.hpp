// A sink that keeps every event in order, for tests and benchmarks. Thread-safe.
#pragma once

#include "quillet/events.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

namespace testing {
// How long a test waits for a job to end: only a job that hangs misses it. Sanitizer builds run
// whole shoots many times slower, and a machine with every core busy slower still.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr std::chrono::seconds job_wait{600};
#else
inline constexpr std::chrono::seconds job_wait{240};
#endif
}  // namespace testing

class RecordingSink final : public EventSink {
  public:
    struct Event {
        std::string name;
        nlohmann::ordered_json payload;
    };

    void emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept override {
        try {
            {
                std::lock_guard lock(mutex_);
                events_.push_back(Event{std::string(name), payload});
            }
            changed_.notify_all();
        } catch (...) {
        }
    }

    // A copy of the events so far.
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // Waits until pred holds over the events so far (checked at once and after every event);
    // false when the timeout passed first.
    bool wait_for(const std::function<bool(const std::vector<Event>&)>& pred, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return pred(events_); });
    }

    // Waits for the "job:done" of the job; its payload, or null after the timeout.
    nlohmann::ordered_json wait_done(std::string_view job_id,
                                     std::chrono::milliseconds timeout = testing::job_wait) const {
        nlohmann::ordered_json found;
        wait_for(
            [&](const std::vector<Event>& events) {
                for (const auto& e : events) {
                    if (e.name == job_done_event && e.payload.value("job_id", "") == job_id) {
                        found = e.payload;
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;  // guarded by mutex_
};

namespace testing {

// A sink that shows each "job:progress" to `watch` (on the job's thread, before the step it
// announces: a test may act there as another thread or user would), then records it in `inner`.
class WatchProgress final : public EventSink {
  public:
    WatchProgress(std::shared_ptr<RecordingSink> inner, std::function<void(const nlohmann::ordered_json&)> watch)
        : inner_(std::move(inner)), watch_(std::move(watch)) {}
    void emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept override {
        if (name == job_progress_event) watch_(payload);
        inner_->emit(name, payload);
    }

  private:
    std::shared_ptr<RecordingSink> inner_;
    std::function<void(const nlohmann::ordered_json&)> watch_;
};

}  // namespace testing

}  // namespace quillet
