/*
 * Serializes job progress and job completion events into ordered JSON and sends them through an
 * EventSink, swallowing every exception so emitting never throws.
 */
#include "quillet/events.hpp"

namespace quillet {

nlohmann::ordered_json to_json(const JobProgressEvent& e) {
    nlohmann::ordered_json j;
    j["job_id"] = e.job_id;
    j["kind"] = e.kind;
    j["phase"] = e.phase;
    // The fraction goes out unscaled, under the key pct.
    j["pct"] = e.fraction;
    j["message"] = e.message;
    j["vars"] = e.vars;
    return j;
}

nlohmann::ordered_json to_json(const JobDoneEvent& e) {
    nlohmann::ordered_json j;
    j["job_id"] = e.job_id;
    j["kind"] = e.kind;
    j["ok"] = e.ok;
    // A missing error is written as JSON null, so the key is always present.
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

// As with progress, a failed send is ignored.
void emit(EventSink& sink, const JobDoneEvent& e) noexcept {
    try {
        sink.emit(job_done_event, to_json(e));
    } catch (...) {
    }
}

}  // namespace quillet
