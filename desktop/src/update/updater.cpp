/*
 * Checks for application updates and installs them. check fetches a JSON manifest over HTTPS, and
 * parse_manifest compares its semantic version with the running one and takes this platform's URL
 * and signature. download_and_install writes the package to a hidden file beside the target,
 * verifies its minisign signature and the version in the signed comment, then makes the file
 * executable and renames it over the target. install_target allows this only for a writable
 * AppImage named by APPIMAGE. Both downloads go through fetch, whose Sink enforces a size cap.
 */
#include "quillet/update/updater.hpp"

#include "quillet/file_io.hpp"
#include "quillet/update/minisign.hpp"
#include "quillet/version.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <charconv>
#include <mutex>
#include <vector>

#ifndef QUILLET_UPDATE_ENDPOINT
#define QUILLET_UPDATE_ENDPOINT ""
#endif
#ifndef QUILLET_UPDATE_PUBKEY
#define QUILLET_UPDATE_PUBKEY ""
#endif

namespace quillet::update {

namespace fs = std::filesystem;

// Endpoint and key are the strings compiled in through the macros. The platform comes from
// platform_key.
UpdateConfig configured() {
    UpdateConfig c;
    c.endpoint = QUILLET_UPDATE_ENDPOINT;
    c.public_key = QUILLET_UPDATE_PUBKEY;
    c.current_version = std::string(app_version);
    c.platform = platform_key();
    return c;
}

std::string platform_key() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__i386__)
    return "linux-i686";
#elif defined(__arm__)
    return "linux-armv7";
#else
    return "linux-unknown";
#endif
}

namespace {

// After a successful parse, core always holds exactly three numbers.
struct Version {
    std::vector<uint64_t> core;    // major, minor, patch
    std::vector<std::string> pre;  // pre-release identifiers
};

// Rejects an empty string, a leading zero such as "01", any non-digit and values beyond uint64,
// which from_chars reports as out of range.
std::optional<uint64_t> number(std::string_view s) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and an empty string gives one empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t pos = 0;
    for (;;) {
        const auto end = s.find(sep, pos);
        parts.push_back(s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return parts;
}

// Trace for "v1.2.3-rc.1+build5": the "v" is dropped, then "+build5" is cut off without being
// checked, then pre is ["rc","1"] and core is [1,2,3]. Both "1.2" and "1.2.3-" (an empty
// identifier) are rejected.
std::optional<Version> parse_version(std::string_view s) {
    if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
    if (const auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
    Version v;
    std::string_view core = s;
    // Only the first dash separates core from pre-release, so any later dashes stay inside the
    // identifiers.
    if (const auto dash = s.find('-'); dash != std::string_view::npos) {
        core = s.substr(0, dash);
        for (auto id : split(s.substr(dash + 1), '.')) {
            if (id.empty()) return std::nullopt;
            v.pre.emplace_back(id);
        }
    }
    const auto parts = split(core, '.');
    if (parts.size() != 3) return std::nullopt;
    for (auto p : parts) {
        auto n = number(p);
        if (!n) return std::nullopt;
        v.core.push_back(*n);
    }
    return v;
}

int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // A version without a pre-release ranks above one with a pre-release, so 1.0.0 is greater than
    // 1.0.0-rc.1.
    if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
    // Trace: ["rc","2"] against ["rc","10"] gives equal "rc", then 2 < 10, so -1. Non-numeric
    // identifiers compare bytewise. When one list is a prefix of the other, the shorter list ranks
    // lower, so ["alpha"] is less than ["alpha","1"].
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const auto na = number(a[i]);
        const auto nb = number(b[i]);
        if (na && nb) {
            if (*na != *nb) return *na < *nb ? -1 : 1;
        } else if (na || nb) {
            return na ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
        } else if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// curl's global setup runs lazily, once per process, on the first fetch.
void curl_ready() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A non-null text selects string mode; otherwise fd is written. cap must be set, because with cap
// 0 any non-empty body fails.
struct Sink {
    std::string* text = nullptr;  // either a text
    int fd = -1;                  // or a file
    uint64_t written = 0;
    uint64_t cap = 0;
    bool over_cap = false;
    bool write_failed = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    // The cap is checked before anything is stored, so no byte past it is kept. Returning a count
    // other than n makes curl stop the transfer, and the flag lets fetch report the reason.
    if (sink->written + n > sink->cap) {
        sink->over_cap = true;
        return 0;  // aborts the transfer, also for bodies sent without a length
    }
    if (sink->text) {
        sink->text->append(data, n);
    } else {
        if (file_io::write_all(sink->fd, data, n) != 0) {
            sink->write_failed = true;
            return 0;
        }
    }
    sink->written += n;
    return n;
}

// The download's sockets are close-on-exec like every descriptor of ours: a program started
// meanwhile (ffmpeg for an import) must not hold the connection.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// One HTTPS GET with a time limit and a size cap; redirects only to HTTPS.
std::expected<void, std::string> fetch(const std::string& url, const UpdateConfig& config,
                                       std::chrono::milliseconds limit, Sink& sink) {
    if (!url.starts_with("https://")) return std::unexpected(fmt::format("not an https URL: {}", url));
    curl_ready();
    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected(std::string("download: cannot start"));
    struct Cleanup {
        CURL* c;
        ~Cleanup() { curl_easy_cleanup(c); }
    } cleanup{curl};
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Both the first request and every redirect are limited to HTTPS, at most 5 hops. FAILONERROR
    // turns HTTP error statuses into failures instead of saving error pages.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    // Stops curl from using signals for its timeouts, which is required when curl runs in a
    // multithreaded program.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    // The connect limit is the smaller of the whole limit and 15 seconds.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<int64_t>(limit.count(), 15'000)));
    // Rejects a body early when the server announces a length above the cap; on_data catches
    // bodies sent without a length.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.cap));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Quillet updater");
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    // When no CA file is set, curl uses its default certificate store.
    if (config.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, config.ca_file->c_str());
    const CURLcode rc = curl_easy_perform(curl);
    // The sink flags are checked before the generic code, because both stops inside on_data end as
    // a curl write error and only the flags tell them apart.
    if (sink.over_cap || rc == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(fmt::format("download: larger than {} bytes", sink.cap));
    if (sink.write_failed) return std::unexpected(std::string("download: cannot write the file"));
    if (rc != CURLE_OK) return std::unexpected(fmt::format("download: {}", error[0] ? error : curl_easy_strerror(rc)));
    return {};
}

// A missing or non-string value gives "", which callers treat as absent.
std::string text_field(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Returns -1, 0 or 1, or nullopt when either side does not parse. For example, "1.2.10" against
// "v1.2.9" gives 1, and "1.2.3+a" against "1.2.3+b" gives 0.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    const auto va = parse_version(a);
    const auto vb = parse_version(b);
    if (!va || !vb) return std::nullopt;
    for (size_t i = 0; i < 3; ++i)
        if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
    return compare_pre(va->pre, vb->pre);
}

std::expected<std::optional<UpdateOffer>, std::string> parse_manifest(std::string_view text, std::string_view platform,
                                                                      std::string_view current_version) {
    // Parses without exceptions: a syntax error yields a discarded value instead of throwing.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::unexpected(std::string("malformed update manifest"));
    UpdateOffer offer;
    offer.version = text_field(j, "version");
    // An unparsable current_version also lands in the malformed-manifest error.
    const auto cmp = compare_versions(offer.version, current_version);
    if (!cmp) return std::unexpected(fmt::format("malformed update manifest: version \"{}\"", offer.version));
    // A version that is not newer gives an empty offer before platforms are read, so an up-to-date
    // client never fails on a missing platform entry.
    if (*cmp <= 0) return std::optional<UpdateOffer>{};
    const auto platforms = j.find("platforms");
    if (platforms == j.end() || !platforms->is_object())
        return std::unexpected(std::string("malformed update manifest: no platforms"));
    const auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end() || !entry->is_object())
        return std::unexpected(fmt::format("no update for {}", platform));
    offer.url = text_field(*entry, "url");
    offer.signature = text_field(*entry, "signature");
    if (offer.url.empty() || offer.signature.empty())
        return std::unexpected(std::string("malformed update manifest: entry without url or signature"));
    offer.date = text_field(j, "pub_date");
    offer.body = text_field(j, "notes");
    // raw keeps the whole parsed manifest alongside the extracted fields.
    offer.raw = j;
    return std::optional<UpdateOffer>(std::move(offer));
}

std::expected<std::optional<UpdateOffer>, std::string> check(const UpdateConfig& config) {
    // An empty endpoint means no update check is made and no network is used.
    if (config.endpoint.empty()) return std::optional<UpdateOffer>{};
    std::string text;
    Sink sink;
    sink.text = &text;
    sink.cap = config.manifest_max_bytes;
    if (auto r = fetch(config.endpoint, config, config.manifest_timeout, sink); !r) return std::unexpected(r.error());
    return parse_manifest(text, config.platform, config.current_version);
}

// Only an absolute APPIMAGE path naming a regular file qualifies, and lstat makes a symbolic link
// fail. Both the file and its folder must be writable, since the download file is created in that
// folder. Every refusal gives the same package-manager message.
std::expected<fs::path, std::string> install_target(const EnvLookup& env) {
    const std::string system_package = "updates come through the system's package manager";
    const auto appimage = env("APPIMAGE");
    if (!appimage || appimage->empty() || (*appimage)[0] != '/') return std::unexpected(system_package);
    struct stat st {};
    if (::lstat(appimage->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(system_package);
    if (::access(appimage->c_str(), W_OK) != 0 || ::access(fs::path(*appimage).parent_path().c_str(), W_OK) != 0)
        return std::unexpected(system_package);
    return fs::path(*appimage);
}

std::expected<void, std::string> download_and_install(const UpdateConfig& config, const UpdateOffer& offer,
                                                      const fs::path& target) {
    // The key and signature are parsed before anything is downloaded, so a bad configuration fails
    // without network traffic.
    const auto key = minisign::parse_public_key(config.public_key);
    if (!key) return std::unexpected(std::string("no valid update key is configured"));
    const auto sig = minisign::parse_signature(offer.signature);
    if (!sig) return std::unexpected(sig.error());

    // Example: target /home/u/App.AppImage in process 4242 gives
    // /home/u/.App.AppImage.update-4242, which keeps the download on the target's file system.
    const fs::path part = target.parent_path() / fmt::format(".{}.update-{}", target.filename().string(), ::getpid());
    // The name carries this process's id: what stands there is an earlier process's leftover, and
    // only its name goes; the download is then written into a new file, never through a link.
    (void)::unlink(part.c_str());
    file_io::Fd fd = file_io::open_file(part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600);
    if (!fd) return std::unexpected(fmt::format("cannot write beside {}", target.string()));
    Sink sink;
    sink.fd = fd.get();
    sink.cap = config.package_max_bytes;
    auto fetched = fetch(offer.url, config, config.download_timeout, sink);
    // The descriptor is closed before verify_file reopens the path. Its result is taken even after
    // a failed fetch, and every later failure removes the partial file through fail.
    const bool closed = fd.close() == 0;
    auto fail = [&](std::string message) -> std::expected<void, std::string> {
        std::error_code ec;
        fs::remove(part, ec);
        return std::unexpected(std::move(message));
    };
    if (!fetched) return fail(fetched.error());
    if (!closed) return fail("download: cannot write the file");

    const auto comment = minisign::verify_file(*key, *sig, part);
    if (!comment) return fail(comment.error());
    // The signed version must equal the offered one and be newer than the running one, so a
    // correctly signed package with any other version is refused. A missing version field gives
    // "", which does not parse and fails too.
    const std::string signed_version = minisign::comment_field(*comment, "version");
    const auto same = compare_versions(signed_version, offer.version);
    const auto newer = compare_versions(signed_version, config.current_version);
    if (!same || *same != 0 || !newer || *newer <= 0)
        return fail(
            fmt::format("the signed package is version \"{}\", not the offered {}", signed_version, offer.version));
    // Made executable before the rename, so the target is never replaced by a file that cannot
    // run.
    if (::chmod(part.c_str(), 0755) != 0) return fail("cannot make the update executable");
    // rename_over returns an errno value, and 0 means success.
    if (const int err = file_io::rename_over(part, target))
        return fail(fmt::format("cannot replace {}: {}", target.string(),
                                std::error_code(err, std::generic_category()).message()));
    return {};
}

}  // namespace quillet::update
