// Handing things to the desktop: web, mail and phone links to the system's handlers, a file shown
// in the file manager (D-Bus org.freedesktop.FileManager1.ShowItems, else its folder opened), and
// restarting the program. Nothing goes through a shell string. Errors are display texts.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::platform {

// True for http(s) URLs with a host, and mailto: and tel: links; the scheme in any case.
bool is_openable_url(std::string_view url);

// Opens an allowed URL with the system's handler; other URLs are refused ("refused URL").
std::expected<void, std::string> open_url(std::string_view url);

// "file://" URI of an absolute path, every byte outside the unreserved set percent-encoded.
std::string file_uri(const std::filesystem::path& path);

// Shows the file selected in the file manager over the session bus; when no file manager
// answers within the limit, opens the folder that holds it.
std::expected<void, std::string> reveal_item(const std::filesystem::path& path,
                                             std::chrono::milliseconds limit = std::chrono::seconds(5));

// The program's arguments as it was started, kept for a restart.
void save_arguments(int argc, char** argv);
std::vector<std::string> saved_arguments();

// Replaces the process with a new run of the program file (by default /proc/self/exe) with the
// arguments. Returns only on failure.
std::string restart(const std::vector<std::string>& arguments, const std::filesystem::path& program = "/proc/self/exe");

}  // namespace quillet::platform
