/*
 * Hands links and files to the desktop through GIO and restarts the process. open_url checks a URL
 * with is_openable_url before giving it to the default handler. reveal_item builds a URI with
 * file_uri, calls ShowItems on the session bus, and falls back to launching the folder's URI.
 * save_arguments stores argv under a mutex so that restart can later be given saved_arguments();
 * errors come back as GError message text.
 */
#include "quillet/platform/opener.hpp"

#include <gio/gio.h>

#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace quillet::platform {

namespace {

std::string lower_scheme(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return "";
    std::string scheme;
    for (char c : url.substr(0, colon)) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.'))
            return "";
        scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    return scheme;
}

// Owns the GError a GIO call fills through &error and frees it at scope end; text() gives "unknown
// error" when no error was set.
struct GErrorText {
    GError* error = nullptr;
    ~GErrorText() {
        if (error) g_error_free(error);
    }
    std::string text() const { return error && error->message ? error->message : "unknown error"; }
};

std::mutex args_mutex;
std::vector<std::string> args;  // guarded by args_mutex until set

}  // namespace

bool is_openable_url(std::string_view url) {
    for (char c : url)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    const std::string scheme = lower_scheme(url);
    if (scheme.empty()) return false;
    const auto rest = url.substr(scheme.size() + 1);
    if (scheme == "http" || scheme == "https") return rest.size() > 2 && rest.starts_with("//") && rest[2] != '/';
    if (scheme == "mailto" || scheme == "tel") return !rest.empty();
    return false;
}

std::expected<void, std::string> open_url(std::string_view url) {
    if (!is_openable_url(url)) return std::unexpected(std::string("refused URL"));
    GErrorText e;
    const std::string u(url);
    if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &e.error)) return std::unexpected(e.text());
    return {};
}

std::string file_uri(const std::filesystem::path& path) {
    // '/' is kept so the separators stay; every other byte outside the unreserved set becomes %XX,
    // e.g. a space (0x20) gives "%20" and '$' gives "%24".
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : path.string()) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::expected<void, std::string> reveal_item(const std::filesystem::path& path, std::chrono::milliseconds limit) {
    if (!path.is_absolute()) return std::unexpected(std::string("not an absolute path"));
    GErrorText e;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e.error);
    std::string failure;
    if (bus) {
        const std::string uri = file_uri(path);
        const gchar* uris[] = {uri.c_str(), nullptr};
        // The arguments are a one-element URI list and an empty startup id; limit becomes the call
        // timeout in milliseconds.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
            static_cast<gint>(limit.count()), nullptr, &e.error);
        // The bus reference is released whether or not the call returned a reply.
        g_object_unref(bus);
        if (reply) {
            g_variant_unref(reply);
            return {};
        }
    }
    // The text of whichever step failed: getting the bus, or the ShowItems call.
    failure = e.text();
    // No file manager on the bus: open the folder itself.
    GErrorText e2;
    const std::string folder = file_uri(path.parent_path());
    if (g_app_info_launch_default_for_uri(folder.c_str(), nullptr, &e2.error)) return {};
    // Both failures are reported together, the bus error first.
    return std::unexpected(failure + "; " + e2.text());
}

void save_arguments(int argc, char** argv) {
    std::lock_guard lock(args_mutex);
    args.assign(argv, argv + argc);
}

std::vector<std::string> saved_arguments() {
    std::lock_guard lock(args_mutex);
    return args;
}

std::string restart(const std::vector<std::string>& arguments, const std::filesystem::path& program) {
    std::vector<char*> argv;
    std::vector<std::string> copy = arguments;
    // execv needs at least argv[0], so "quillet" takes its place when nothing was saved.
    if (copy.empty()) copy.push_back("quillet");
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The new program starts with its three streams only: whatever a library opened without
    // close-on-exec closes with the exec (and stays open here should the exec fail).
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // When close_range cannot mark the descriptors, each number from 3 up to the open-file
        // limit, or 65536 when the limit is unknown, gets FD_CLOEXEC one by one; numbers where
        // F_GETFD fails are not open and are skipped.
        const long open_max = ::sysconf(_SC_OPEN_MAX);
        for (int fd = 3; fd < (open_max > 0 ? open_max : 1 << 16); ++fd) {
            const int flags = ::fcntl(fd, F_GETFD);
            if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    ::execv(program.c_str(), argv.data());
    // Reached only when execv fails; errno is read here, before any other call can change it.
    return std::string("restart: ") + std::strerror(errno);
}

}  // namespace quillet::platform
