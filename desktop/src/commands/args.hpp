// Reading a command's arguments from its JSON object, key by key. Every reader fails with the
// refusal text "invalid args `{key}` for command `{command}`: {reason}", where the reason is
// "command {command} missing required key {key}" or the JSON reader's text for the value.
#pragma once

#include "quillet/records.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::commands {

class Args {
  public:
    // args is the call's argument object; anything else reads as an empty object.
    Args(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

    template <class T>
    using Read = std::expected<T, std::string>;

    // A JSON string; null is refused.
    Read<std::string> text(std::string_view key) const;
    // A JSON string or null; a missing key counts as null.
    Read<std::optional<std::string>> optional_text(std::string_view key) const;
    // true or false; null is refused.
    Read<bool> flag(std::string_view key) const;
    // An array of strings.
    Read<std::vector<std::string>> texts(std::string_view key) const;
    Read<TrackPatch> patch(std::string_view key) const;
    Read<ExportOptions> options(std::string_view key) const;

  private:
    // The key's value, or the missing-key refusal.
    Read<const nlohmann::json*> value(std::string_view key) const;
    std::string refusal(std::string_view key, std::string_view reason) const;

    std::string_view command_;
    const nlohmann::json& args_;
};

}  // namespace quillet::commands
