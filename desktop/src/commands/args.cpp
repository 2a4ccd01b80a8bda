/*
 * Each reader looks its key up through value, checks or parses the JSON there, and turns any
 * failure into refusal's text, so every error names both the key and the command.
 */
#include "commands/args.hpp"

#include <fmt/format.h>

namespace quillet::commands {

using json = nlohmann::json;

std::string Args::refusal(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

Args::Read<const json*> Args::value(std::string_view key) const {
    if (args_.is_object()) {
        // The returned pointer points into the caller's JSON, so it is valid only while that
        // object lives; a non-object argument never finds a key and reads as missing.
        if (auto it = args_.find(key); it != args_.end()) return &*it;
    }
    return std::unexpected(refusal(key, fmt::format("command {} missing required key {}", command_, key)));
}

Args::Read<std::string> Args::text(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!(*v)->is_string()) return std::unexpected(refusal(key, invalid_type_text(**v, "a string")));
    return (*v)->get<std::string>();
}

Args::Read<std::optional<std::string>> Args::optional_text(std::string_view key) const {
    // An absent key, JSON null or a non-object argument all give an empty optional without error;
    // only a present non-null value goes through text, so a number here is refused.
    if (!args_.is_object() || !args_.contains(key) || args_.at(key).is_null()) return std::optional<std::string>{};
    auto t = text(key);
    if (!t) return std::unexpected(std::move(t.error()));
    return std::optional<std::string>(std::move(*t));
}

Args::Read<bool> Args::flag(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!(*v)->is_boolean()) return std::unexpected(refusal(key, invalid_type_text(**v, "a boolean")));
    return (*v)->get<bool>();
}

Args::Read<std::vector<std::string>> Args::texts(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!(*v)->is_array()) return std::unexpected(refusal(key, invalid_type_text(**v, "a sequence")));
    std::vector<std::string> out;
    out.reserve((*v)->size());
    for (const auto& e : **v) {
        // One non-string element refuses the whole array, and the strings already read are
        // dropped.
        if (!e.is_string()) return std::unexpected(refusal(key, invalid_type_text(e, "a string")));
        out.push_back(e.get<std::string>());
    }
    return out;
}

Args::Read<TrackPatch> Args::patch(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::unexpected(std::move(v.error()));
    // The parser's own error becomes the reason, so the caller still sees which key and command
    // failed.
    auto p = read_track_patch(**v);
    if (!p) return std::unexpected(refusal(key, p.error()));
    return std::move(*p);
}

Args::Read<ExportOptions> Args::options(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::unexpected(std::move(v.error()));
    auto o = read_export_options(**v);
    if (!o) return std::unexpected(refusal(key, o.error()));
    return std::move(*o);
}

}  // namespace quillet::commands
