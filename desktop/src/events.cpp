#include "quillet/events.hpp"

namespace quillet {

nlohmann::ordered_json to_json(const JobProgressEvent& e) {
    nlohmann::ordered_json j;
    j["job_id"] = e.job_id;
    j["kind"] = e.kind;
    j["phase"] = e.phase;
    j["pct"] = e.pct;
    j["message"] = e.message;
    j["vars"] = e.vars;
    return j;
}

nlohmann::ordered_json to_json(const JobDoneEvent& e) {
    nlohmann::ordered_json j;
    j["job_id"] = e.job_id;
    j["kind"] = e.kind;
    j["ok"] = e.ok;
    j["error"] = e.error ? nlohmann::ordered_json(*e.error) : nlohmann::ordered_json(nullptr);
    j["cancelled"] = e.cancelled;
    return j;
}

void emit(EventSink& sink, const JobProgressEvent& e) noexcept {
    try {
        sink.emit(job_progress_event, to_json(e));
    } catch (...) {
        // A failed send is ignored; building the payload can only fail on memory.
    }
}

void emit(EventSink& sink, const JobDoneEvent& e) noexcept {
    try {
        sink.emit(job_done_event, to_json(e));
    } catch (...) {
    }
}

void RecordingSink::emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept {
    try {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(Event{std::string(name), payload});
        }
        changed_.notify_all();
    } catch (...) {
    }
}

bool RecordingSink::wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                             std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(events_); });
}

nlohmann::ordered_json RecordingSink::wait_done(std::string_view job_id, std::chrono::milliseconds timeout) const {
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

std::vector<RecordingSink::Event> RecordingSink::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

}  // namespace quillet
