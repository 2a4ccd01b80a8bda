// The page side of the shell: the script that defines `window.__QUILLET__`, the text form of a
// call from the page and of its answer, and how an event reaches the page. Payloads cross as
// JSON texts passed as values (a message body, a function argument), never pasted into script
// source, so no payload can end a string or a <script> element.
#pragma once

#include <glib.h>
#include <nlohmann/json.hpp>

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
};

// Reads a posted message {"name": text, "args": JSON text}; fails on anything else.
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

// The function body that hands one event to the page; `name` and `payload` (the JSON text) are
// its arguments. The same text for every event.
std::string_view event_function_body();

// The arguments of that function as a GVariant dictionary (a floating reference).
GVariant* event_arguments(std::string_view name, std::string_view payload_json);

}  // namespace quillet::shell
