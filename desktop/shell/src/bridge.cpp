#include "bridge.hpp"

#include <string>

namespace quillet::shell {

std::expected<Call, std::string> parse_call(std::string_view message_text) {
    const auto msg = nlohmann::json::parse(message_text, nullptr, false);
    if (!msg.is_object() || !msg.contains("name") || !msg["name"].is_string())
        return std::unexpected(std::string("malformed command message"));
    Call call{msg["name"].get<std::string>(), nlohmann::json::object()};
    if (msg.contains("args")) {
        if (!msg["args"].is_string()) return std::unexpected(std::string("malformed command message"));
        auto args = nlohmann::json::parse(msg["args"].get<std::string>(), nullptr, false);
        if (args.is_discarded()) return std::unexpected(std::string("malformed command arguments"));
        if (!args.is_null()) call.args = std::move(args);
    }
    return call;
}

std::string reply_text(const std::expected<nlohmann::ordered_json, std::string>& answer) {
    nlohmann::ordered_json r;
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
    s += R"JS(
const handler = window.webkit.messageHandlers.quillet;
const listeners = new Map();
const asText = (e) => (typeof e === 'string' ? e : String((e && e.message) || e));

function invoke(name, args) {
  let message;
  try {
    message = JSON.stringify({ name: String(name), args: JSON.stringify(args === undefined ? {} : args) });
  } catch (e) {
    return Promise.reject(asText(e));
  }
  return handler.postMessage(message).then(
    (text) => {
      const r = JSON.parse(text);
      if (r.ok) return r.value;
      throw r.error;
    },
    (e) => { throw asText(e); });
}

function listen(eventName, callback) {
  let set = listeners.get(eventName);
  if (!set) { set = new Set(); listeners.set(eventName, set); }
  const entry = { callback };
  set.add(entry);
  return () => { set.delete(entry); };
}

function deliver(name, payloadText) {
  const set = listeners.get(name);
  if (!set) return;
  const payload = JSON.parse(payloadText);
  for (const entry of Array.from(set)) {
    try { entry.callback(payload); } catch (e) { console.error(e); }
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
})();
)JS";
    return s;
}

std::string_view event_function_body() {
    return "if (window.__QUILLET_DELIVER__) window.__QUILLET_DELIVER__(name, payload);";
}

GVariant* event_arguments(std::string_view name, std::string_view payload_json) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    const std::string n(name), p(payload_json);
    g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(n.c_str()));
    g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(p.c_str()));
    return g_variant_builder_end(&b);
}

}  // namespace quillet::shell
