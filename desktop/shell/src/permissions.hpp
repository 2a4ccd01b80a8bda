// What the page may call. The shell's own commands ("plugin:<plugin>|<command>") pass only when
// the permission table grants them to the calling window; the application's commands (names
// without the "plugin:" prefix) are outside the table. Every call must come from the window
// "main" while it shows the application's own origin. Refusals are texts for the page.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::shell {

// The only window label, and the only one the table grants to.
inline constexpr std::string_view main_window_label = "main";
// The page's origin under the shell's own scheme.
inline constexpr std::string_view app_scheme = "quillet";
inline constexpr std::string_view app_origin = "quillet://app";

// Who sends a call.
struct Caller {
    std::string_view window_label;  // the window the page runs in
    std::string_view page_uri;      // the web view's current URI
};

// Every granted shell command, "plugin:<plugin>|<command>", sorted.
const std::vector<std::string>& granted_commands();

// True when the URI is on the application's origin ("quillet://app/...").
bool is_app_origin(std::string_view uri);

// Whether the call may go on; otherwise the refusal text:
// "<name> not allowed on window <label>", "<name> not allowed from <origin>" or
// "<name> not allowed" (a shell command the table does not grant).
std::expected<void, std::string> check_call(std::string_view name, const Caller& caller);

}  // namespace quillet::shell
