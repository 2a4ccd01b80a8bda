/*
 * Carries calls and answers between the page's script and the shell. A posted message is read by
 * parse_call, and its result is turned into text by reply_text. The bootstrap script keeps a map
 * of pending promises keyed by a per-page id. When the handler's reply is a string, it settles the
 * promise at once. Otherwise the shell later runs answer_function_body with answer_arguments,
 * which reaches __QUILLET_ANSWER__. Events travel the same way through event_function_body and
 * event_arguments to __QUILLET_DELIVER__.
 */
#include "bridge.hpp"

#include <string>

namespace quillet::shell {

std::expected<Call, std::string> parse_call(std::string_view message_text) {
    // Parsing runs with exceptions off. Bad text yields a discarded value, which is not an object,
    // so the check below rejects it.
    const auto msg = nlohmann::json::parse(message_text, nullptr, false);
    if (!msg.is_object() || !msg.contains("name") || !msg["name"].is_string())
        return std::unexpected(std::string("malformed command message"));
    // The id stays 0 when the message carries none.
    Call call{msg["name"].get<std::string>(), nlohmann::json::object(), 0};
    if (msg.contains("id")) {
        // Only an integer is accepted, so an id of 1.5 or "1" fails the whole message.
        if (!msg["id"].is_number_integer()) return std::unexpected(std::string("malformed command message"));
        call.id = msg["id"].get<int64_t>();
    }
    if (msg.contains("args")) {
        // args arrives as a JSON text inside the message and is parsed a second time. The text
        // "null" keeps the default {}, and any other valid value, array or number included,
        // replaces it.
        if (!msg["args"].is_string()) return std::unexpected(std::string("malformed command message"));
        auto args = nlohmann::json::parse(msg["args"].get<std::string>(), nullptr, false);
        if (args.is_discarded()) return std::unexpected(std::string("malformed command arguments"));
        if (!args.is_null()) call.args = std::move(args);
    }
    return call;
}

std::string reply_text(const std::expected<nlohmann::ordered_json, std::string>& answer) {
    nlohmann::ordered_json r;
    // ordered_json keeps insertion order, so "ok" is always the first key.
    r["ok"] = answer.has_value();
    if (answer)
        r["value"] = *answer;
    else
        r["error"] = answer.error();
    // Invalid UTF-8 in a path becomes U+FFFD rather than failing the whole answer.
    return r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string bootstrap_script(const BridgeConfig& config) {
    nlohmann::ordered_json c;
    c["version"] = config.version;
    c["mediaBase"] = config.media_base;
    // The config holds only this run's fixed values (version, loopback address, token).
    std::string s = "(() => {\n'use strict';\nconst config = " + c.dump() + ";\n";
    // In the script, invoke rejects at once when JSON.stringify throws, for example on a cyclic
    // argument. A failed postMessage rejects only if the call is still pending. The api object is
    // frozen, and the three window properties are non-writable and non-configurable, so a page
    // script cannot replace them.
    s += R"JS(
const handler = window.webkit.messageHandlers.quillet;
const listeners = new Map();
const asText = (e) => (typeof e === 'string' ? e : String((e && e.message) || e));

// Calls waiting for their answer, by id. A call answered at once gets its answer as the reply to
// its message; any other gets null there and its answer later through answer(id, text).
const pending = new Map();
let nextId = 1;

function answer(id, text) {
  const call = pending.get(id);
  if (!call) return;
  pending.delete(id);
  let r;
  try {
    r = JSON.parse(text);
  } catch (e) {
    call.reject(asText(e));
    return;
  }
  if (r.ok) call.resolve(r.value);
  else call.reject(r.error);
}

function invoke(name, args) {
  const id = nextId++;
  let message;
  try {
    message = JSON.stringify({ id, name: String(name), args: JSON.stringify(args === undefined ? {} : args) });
  } catch (e) {
    return Promise.reject(asText(e));
  }
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    handler.postMessage(message).then(
      (text) => { if (typeof text === 'string') answer(id, text); },
      (e) => { if (pending.delete(id)) reject(asText(e)); });
  });
}

function listen(eventName, callback) {
  let set = listeners.get(eventName);
  if (!set) { set = new Set(); listeners.set(eventName, set); }
  const entry = { callback };
  set.add(entry);
  return () => { set.delete(entry); };
}

// An event with the wall-clock time (ms since the epoch) at which the core sent it.
function deliver(name, payloadText, emittedAt) {
  const set = listeners.get(name);
  if (!set) return;
  const payload = JSON.parse(payloadText);
  const meta = Object.freeze({ emittedAt });
  for (const entry of Array.from(set)) {
    try { entry.callback(payload, meta); } catch (e) { console.error(e); }
  }
}

function mediaUrl(path) {
  return config.mediaBase + String(path).split('/').map(encodeURIComponent).join('/');
}

const api = Object.freeze({
  platform: 'linux',
  version: config.version,
  invoke,
  listen,
  mediaUrl,
  quit: () => invoke('app_quit', {}),
});
Object.defineProperty(window, '__QUILLET__', { value: api, enumerable: false, configurable: false, writable: false });
Object.defineProperty(window, '__QUILLET_DELIVER__', { value: deliver, enumerable: false, configurable: false, writable: false });
Object.defineProperty(window, '__QUILLET_ANSWER__', { value: answer, enumerable: false, configurable: false, writable: false });
})();
)JS";
    return s;
}

std::string_view event_function_body() {
    // The guard makes the call a no-op in a page where the bootstrap never ran.
    return "if (window.__QUILLET_DELIVER__) window.__QUILLET_DELIVER__(name, payload, at);";
}

GVariant* event_arguments(std::string_view name, std::string_view payload_json, int64_t emitted_us) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    // Copied into std::string because a string_view need not end in a NUL, which
    // g_variant_new_string requires.
    const std::string n(name), p(payload_json);
    g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(n.c_str()));
    g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(p.c_str()));
    // Microseconds become fractional milliseconds for JavaScript: 2500 µs gives 2.5.
    g_variant_builder_add(&b, "{sv}", "at", g_variant_new_double(static_cast<double>(emitted_us) / 1000.0));
    return g_variant_builder_end(&b);
}

std::string_view answer_function_body() {
    // Like the event body, it does nothing where __QUILLET_ANSWER__ is undefined.
    return "if (window.__QUILLET_ANSWER__) window.__QUILLET_ANSWER__(id, answer);";
}

GVariant* answer_arguments(int64_t id, std::string_view answer_text) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    const std::string a(answer_text);
    g_variant_builder_add(&b, "{sv}", "id", g_variant_new_int64(id));
    // The answer text reaches the page as a string value, which answer() then parses with
    // JSON.parse.
    g_variant_builder_add(&b, "{sv}", "answer", g_variant_new_string(a.c_str()));
    return g_variant_builder_end(&b);
}

}  // namespace quillet::shell
