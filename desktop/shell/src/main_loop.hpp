// Handing work from any thread to a GLib main context (the GTK main loop), and the event sink
// that sends the core's events to the page that way.
#pragma once

#include "quillet/events.hpp"

#include <glib.h>

#include <cstdint>
#include <functional>
#include <string>

namespace quillet::shell {

// Runs fn once on the context's thread (at once when called there while it runs the loop).
void post_to(GMainContext* context, std::function<void()> fn);

// An EventSink that turns each payload into JSON text on the calling thread, holding no lock,
// and delivers (name, text, when it was sent) on the main context, where the shell hands it to
// the page.
class MainLoopEventSink final : public EventSink {
  public:
    // emitted_us: the wall-clock time of the emit call, µs since the epoch.
    using Deliver = std::function<void(const std::string& name, const std::string& payload_json, int64_t emitted_us)>;
    MainLoopEventSink(GMainContext* context, Deliver deliver);
    void emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept override;

  private:
    GMainContext* context_;
    Deliver deliver_;
};

}  // namespace quillet::shell
