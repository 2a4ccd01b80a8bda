// The GTK window: one WebKit view showing the embedded page under quillet://app, the command
// bridge, the core's events, the loopback media server. `run_shell` is the whole program.
#pragma once

#include <filesystem>
#include <optional>

namespace quillet::shell {

struct ShellOptions {
    // Test-only: serve this folder's files in place of the embedded page and accept the
    // "test:" commands (emit an event, save a snapshot, finish with a status).
    std::optional<std::filesystem::path> test_page_dir;
    // Test-only: run this script in the real page, before the page's own scripts, and accept the
    // "test:" commands, including "test:key" and "test:click" (a key press or a click delivered
    // as GDK events), "test:resize" (the window's size) and "test:hold" (an answer held back for
    // a given time, as a chooser left open holds its command).
    std::optional<std::filesystem::path> test_driver;
};

// Runs the application; returns the process exit status.
int run_shell(int argc, char** argv, const ShellOptions& options);

}  // namespace quillet::shell
