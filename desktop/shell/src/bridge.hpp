// The page side of the shell: the script that defines `window.__QUILLET__`, the text form of a
// call from the page and of its answer, and how an event or a later answer reaches the page.
// Payloads cross as JSON texts passed as values (a message body, a function argument), never
// pasted into script source, so no payload can end a string or a <script> element. A call is
// answered through its message's reply only while the message handler runs; an answer that
// comes later is a function call into the page naming the call's id, so that no JavaScript
// object of WebKit's is held across a wait (WebKit lets an idle message context go).
#pragma once

#include <glib.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quillet::shell {

// The name of the script message handler the page posts calls to.
inline constexpr std::string_view message_handler_name = "quillet";

// A call from the page: the command name and its argument object.
struct Call {
    std::string name;
    nlohmann::json args;  // an object; {} when the page passed none
    int64_t id = 0;       // the page's number for the call, which a later answer names
};

// Reads a posted message {"id": integer, "name": text, "args": JSON text} (id optional); fails on
// anything else.
std::expected<Call, std::string> parse_call(std::string_view message_text);

// The answer text the page's promise reads: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string reply_text(const std::expected<nlohmann::ordered_json, std::string>& answer);

// What the bootstrap script is given: fixed values of this run.
struct BridgeConfig {
    std::string version;     // "1.1.6"
    std::string media_base;  // "http://127.0.0.1:<port>/<token>"
};

// The script placed in every page of the application origin at document start.
std::string bootstrap_script(const BridgeConfig& config);

// The function body that hands one event to the page; `name`, `payload` (the JSON text) and `at`
// (when the core sent it: wall-clock ms since the epoch) are its arguments. The same text for
// every event.
std::string_view event_function_body();

// The arguments of that function as a GVariant dictionary (a floating reference); emitted_us is
// the wall-clock time the event was sent, µs since the epoch.
GVariant* event_arguments(std::string_view name, std::string_view payload_json, int64_t emitted_us);

// The function body that settles a call answered after its message handler returned; `id` and
// `answer` (the answer text of reply_text) are its arguments.
std::string_view answer_function_body();

// The arguments of that function as a GVariant dictionary (a floating reference).
GVariant* answer_arguments(int64_t id, std::string_view answer_text);

}  // namespace quillet::shell
