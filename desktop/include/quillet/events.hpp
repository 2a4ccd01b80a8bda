// The events the core sends to the interface ("job:progress", "job:done") and the sink they go
// through. The shell supplies the real sink; tests use RecordingSink. Progress is a fraction
// 0..1. Sending never fails from the caller's point of view: a sink swallows its own errors.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet {

inline constexpr std::string_view job_progress_event = "job:progress";
inline constexpr std::string_view job_done_event = "job:done";
inline constexpr std::string_view media_warning_event = "media:warning";

// Payload of "job:progress".
struct JobProgressEvent {
    std::string job_id;
    std::string kind;
    std::string phase;
    double pct = 0;       // 0..1
    std::string message;  // a "prog." message key
    nlohmann::json vars;  // an object of the key's parameters, or null
};

// Payload of "job:done".
struct JobDoneEvent {
    std::string job_id;
    std::string kind;
    bool ok = false;
    std::optional<std::string> error;
    bool cancelled = false;
};

// The payloads as JSON objects with the fields in declaration order.
nlohmann::ordered_json to_json(const JobProgressEvent& e);
nlohmann::ordered_json to_json(const JobDoneEvent& e);

// Where events go. Implementations must be callable from any thread and must not throw.
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept = 0;
};

// Sends a payload through the sink.
void emit(EventSink& sink, const JobProgressEvent& e) noexcept;
void emit(EventSink& sink, const JobDoneEvent& e) noexcept;

// A sink that keeps every event in order, for tests and diagnostics. Thread-safe.
class RecordingSink final : public EventSink {
  public:
    struct Event {
        std::string name;
        nlohmann::ordered_json payload;
    };
    void emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept override;
    // A copy of the events so far.
    std::vector<Event> events() const;
    // Waits until pred holds over the events so far (checked at once and after every event);
    // false when the timeout passed first.
    bool wait_for(const std::function<bool(const std::vector<Event>&)>& pred, std::chrono::milliseconds timeout) const;
    // Waits for the "job:done" of the job; its payload, or null after the timeout.
    nlohmann::ordered_json wait_done(std::string_view job_id,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(120)) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;  // guarded by mutex_
};

}  // namespace quillet
