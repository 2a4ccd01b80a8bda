// The events the core sends to the interface ("job:progress", "job:done") and the sink they go
// through. The shell supplies the real sink; tests record what is sent. Progress is a fraction
// 0..1. Sending never fails from the caller's point of view: a sink swallows its own errors.
#pragma once

#include <nlohmann/json.hpp>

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
    double fraction = 0;  // of the work done, 0..1 (sent as "pct")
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

}  // namespace quillet
