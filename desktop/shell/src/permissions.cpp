/*
 * Builds the table of shell commands granted to the main window and checks each call from the page
 * against it. grants() holds the table as plugin names with their command lists.
 * granted_commands() turns these into flat "plugin:<plugin>|<command>" strings, sorted once on
 * first use. check_call() tests the window label, then the page origin, and then, for shell
 * commands only, searches the sorted list. Both tables are function-local statics, so they are
 * built on their first call and shared afterwards.
 */
#include "permissions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace quillet::shell {

namespace {

// One plugin's granted commands; the views point into string literals, so they stay valid for the
// whole run.
struct PluginGrant {
    std::string_view plugin;
    std::vector<std::string_view> commands;
};

// The resolved capability of the window "main": the shell core's default sets, window dragging,
// dialogs, reading the application's own folders, the opener, restart (not exit) and the updater.
const std::vector<PluginGrant>& grants() {
    // Order here does not matter, since granted_commands sorts the flattened names.
    static const std::vector<PluginGrant> table = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
          "supports_multiple_windows", "version"}},
        {"dialog", {"message", "open", "save"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"fs",
         {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
          "read_text_file_lines_next"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"process", {"restart"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"updater", {"check", "download", "download_and_install", "install"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name",
          "available_monitors",
          "current_monitor",
          "cursor_position",
          "get_all_windows",
          "inner_position",
          "inner_size",
          "internal_toggle_maximize",
          "is_always_on_top",
          "is_closable",
          "is_decorated",
          "is_enabled",
          "is_focused",
          "is_fullscreen",
          "is_maximizable",
          "is_maximized",
          "is_minimizable",
          "is_minimized",
          "is_resizable",
          "is_visible",
          "monitor_from_point",
          "outer_position",
          "outer_size",
          "primary_monitor",
          "scale_factor",
          "scene_identifier",
          "start_dragging",
          "theme",
          "title"}},
    };
    return table;
}

}  // namespace

// Each entry is the plugin and command joined as the page sends them, e.g. plugin "fs" with
// command "exists" gives "plugin:fs|exists".
const std::vector<std::string>& granted_commands() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& g : grants())
            for (auto c : g.commands) out.push_back(fmt::format("plugin:{}|{}", g.plugin, c));
        // check_call looks names up with binary_search, which needs this order; an unsorted list
        // could miss granted names.
        std::sort(out.begin(), out.end());
        return out;
    }();
    return names;
}

bool is_app_origin(std::string_view uri) {
    // "quillet://app" followed by the end, a path, a query or a fragment; not "quillet://app.evil".
    if (!uri.starts_with(app_origin)) return false;
    const std::string_view rest = uri.substr(app_origin.size());
    return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

std::expected<void, std::string> check_call(std::string_view name, const Caller& caller) {
    // The window check runs first, so a call from another window gets the window refusal even when
    // its origin is also wrong.
    if (caller.window_label != main_window_label)
        return std::unexpected(fmt::format("{} not allowed on window {}", name, caller.window_label));
    if (!is_app_origin(caller.page_uri))
        return std::unexpected(fmt::format("{} not allowed from {}", name, caller.page_uri));
    // Names without this prefix are application commands; once the window and origin checks pass,
    // they are allowed without a table lookup.
    if (name.starts_with("plugin:")) {
        const auto& g = granted_commands();
        // std::less<> compares the string_view name directly with the std::string entries, without
        // building a temporary string.
        if (!std::binary_search(g.begin(), g.end(), name, std::less<>{}))
            return std::unexpected(fmt::format("{} not allowed", name));
    }
    return {};
}

}  // namespace quillet::shell
