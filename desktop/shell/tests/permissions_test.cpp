/*
 * Tests the command gate `check_call` in three ways: the grant table's size and its exact-name
 * grants, refusal of any window other than "main", and refusal of the main window once its URI
 * leaves the app origin. `check_call` returns an expected-like value. On refusal its error names
 * the command and the cause.
 */
#include "permissions.hpp"

#include <gtest/gtest.h>

namespace quillet::shell {
namespace {

const Caller main_window{"main", "quillet://app/index.html"};

TEST(permissions, the_table_grants_exactly_the_resolved_commands) {
    EXPECT_EQ(granted_commands().size(), 110u);
    // The list mixes table entries with near misses. A trailing space or an upper-case plugin name
    // is refused, so names must match exactly. Names without the "plugin:" prefix pass without
    // being in the table.
    for (const auto& [name, granted] : std::vector<std::pair<std::string, bool>>{
             {"plugin:event|listen", true},
             {"plugin:event|unlisten", true},
             {"plugin:dialog|open", true},
             {"plugin:opener|reveal_item_in_dir", true},
             {"plugin:app|version", true},
             {"plugin:updater|check", true},
             {"plugin:updater|download_and_install", true},
             {"plugin:process|restart", true},
             {"plugin:window|start_dragging", true},  // granted beside the window defaults
             {"plugin:window|internal_toggle_maximize", true},
             {"plugin:fs|read_file", true},
             {"plugin:process|exit", false},  // exiting is not granted
             {"plugin:fs|write_file", false},
             {"plugin:fs|remove", false},
             {"plugin:fs|rename", false},
             {"plugin:shell|execute", false},
             {"plugin:window|set_title", false},
             {"plugin:dialog|open ", false},
             {"plugin:DIALOG|open", false},
             {"app_info", true},  // the application's own commands are outside the table
             {"media_add", true},
         }) {
        EXPECT_EQ(check_call(name, main_window).has_value(), granted) << name;
    }
    EXPECT_EQ(check_call("plugin:process|exit", main_window).error(), "plugin:process|exit not allowed");
}

TEST(permissions, another_window_is_refused_every_command) {
    const Caller other{"settings", "quillet://app/index.html"};
    // Every command the table grants is still refused for the settings window, so the window label
    // is checked on top of the table.
    for (const auto& name : granted_commands()) EXPECT_FALSE(check_call(name, other)) << name;
    // The error wording differs by cause: "not allowed" alone for a table refusal, "on window"
    // plus the label for the window, and "from" plus the URI for the origin.
    EXPECT_EQ(check_call("app_info", other).error(), "app_info not allowed on window settings");
}

TEST(permissions, a_call_while_the_view_is_off_the_app_origin_is_refused) {
    // A lookalike host beginning with "app", another host under the same scheme, loopback http and
    // an empty URI are all refused.
    for (const char* uri : {"https://example.com/", "quillet://app.example.com/", "quillet://other/index.html",
                            "about:blank", "file:///etc/passwd", "http://127.0.0.1:1420/", ""}) {
        EXPECT_FALSE(check_call("plugin:app|version", Caller{"main", uri})) << uri;
        EXPECT_FALSE(check_call("app_info", Caller{"main", uri})) << uri;
    }
    EXPECT_EQ(check_call("app_info", Caller{"main", "https://evil.test/"}).error(),
              "app_info not allowed from https://evil.test/");
    // The app origin holds with no path, and with a query and fragment.
    EXPECT_TRUE(check_call("app_info", Caller{"main", "quillet://app"}));
    EXPECT_TRUE(check_call("app_info", Caller{"main", "quillet://app/?x#y"}));
}

}  // namespace
}  // namespace quillet::shell
