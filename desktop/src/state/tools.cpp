/*
 * Finds a working ffmpeg executable and reports what was found. locate_tools tries three kinds of
 * source in turn: a path the user chose, a copy under the app's data folder, then the fixed
 * folders followed by every PATH entry. It accepts the first candidate whose version probe
 * succeeds, and with_ffprobe then looks for ffprobe beside it. download_plan builds the two zip
 * URLs for this CPU. ffmpeg_status_of merges the found paths, a fresh version probe and the plan
 * into a ToolStatus, which to_json turns into JSON with a fixed key order.
 */
#include "quillet/state/tools.hpp"

#include "quillet/path_text.hpp"

#include <media/tools.hpp>
#include <media/types.hpp>

#include <fmt/format.h>
#include <cstdlib>

#ifndef QUILLET_FFMPEG_DOWNLOAD_HOST
#define QUILLET_FFMPEG_DOWNLOAD_HOST "ffmpeg.martin-riedl.de"
#endif

namespace quillet {

namespace fs = std::filesystem;

// Capitalised names for log lines, while json_text below gives the lowercase form for JSON. None,
// and any value outside the listed cases, falls through to "None".
std::string_view log_name(ToolSource s) {
    switch (s) {
        case ToolSource::User:
            return "User";
        case ToolSource::Managed:
            return "Managed";
        case ToolSource::System:
            return "System";
        case ToolSource::None:
            break;
    }
    return "None";
}

std::string_view json_text(ToolSource s) {
    switch (s) {
        case ToolSource::User:
            return "user";
        case ToolSource::Managed:
            return "managed";
        case ToolSource::System:
            return "system";
        case ToolSource::None:
            break;
    }
    return "none";
}

// The function-local static is built once, on the first call. Its order is the search order, and
// all these folders are tried before any PATH entry.
const std::vector<fs::path>& standard_tool_folders() {
    static const std::vector<fs::path> folders = {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin", "/usr/bin",
                                                  "/snap/bin"};
    return folders;
}

ToolSearch ToolSearch::from_environment() {
    ToolSearch s;
    s.folders = standard_tool_folders();
    // When PATH is unset, path_env stays empty and only the fixed folders are searched.
    if (const char* p = std::getenv("PATH")) s.path_env = std::string(p);
    return s;
}

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Exists without following a final link's target being required: a dangling link counts as
// absent, like a missing file.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

}  // namespace

std::optional<std::string> parse_version(std::string_view bytes) {
    const std::string text = media::utf8_lossy(bytes);
    if (text.empty()) return std::nullopt;
    std::string_view line = text;
    if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
    line = trim(line);
    for (std::string_view prefix : {"ffmpeg version ", "ffprobe version "}) {
        if (line.starts_with(prefix)) {
            line = trim(line.substr(prefix.size()));
            break;
        }
    }
    size_t end = 0;
    while (end < line.size() && !is_space(line[end])) ++end;
    // An empty version would mark a program that printed nothing useful as working.
    if (end == 0) return std::nullopt;
    return std::string(line.substr(0, end));
}

// A candidate counts only if it starts, exits with code 0 within the limit and prints a parsable
// version. A failure to start, a timeout or a nonzero code all give nullopt. The 64 KiB capture is
// far more than the first line needs.
std::optional<std::string> probe_version(const fs::path& program, std::chrono::milliseconds limit) {
    const std::vector<std::string> args = media::tools::version_args();
    auto run = media::tools::run_process(program, args, {.time_limit = limit, .capture_bytes = 64 * 1024});
    if (!run || run->timed_out || run->code != 0) return std::nullopt;
    return parse_version(run->stdout_bytes);
}

// ffprobe is looked for only in ffmpeg's own folder, under exactly that name. It is checked for
// existence but not probed, and when it is missing t.ffprobe stays empty.
Tools with_ffprobe(const fs::path& ffmpeg, ToolSource source) {
    Tools t;
    t.ffmpeg = ffmpeg;
    t.source = source;
    fs::path probe = ffmpeg;
    probe.replace_filename("ffprobe");
    if (path_exists(probe)) t.ffprobe = probe;
    return t;
}

Tools locate_tools(const fs::path& data_dir, const std::optional<std::string>& preferred, const ToolSearch& search) {
    // An empty preferred string counts as no preference. A preferred path that fails its probe
    // does not raise an error; the search falls through to the managed copy and then the system
    // folders.
    if (preferred && !preferred->empty() && probe_version(*preferred, search.probe_limit))
        return with_ffprobe(*preferred, ToolSource::User);

    // The managed copy is checked for existence first, so a missing copy costs no process start.
    const fs::path managed = data_dir / "components" / "ffmpeg" / "ffmpeg";
    if (path_exists(managed) && probe_version(managed, search.probe_limit))
        return with_ffprobe(managed, ToolSource::Managed);

    // PATH entries are appended after the fixed folders, so a folder named in both places is tried
    // twice when the first try fails.
    std::vector<fs::path> folders = search.folders;
    if (search.path_env) {
        // Splitting example: "/usr/bin::/bin" gives "/usr/bin", "." and "/bin". A PATH set to the
        // empty string gives a single ".".
        std::string_view rest = *search.path_env;
        for (;;) {
            const auto colon = rest.find(':');
            const std::string_view entry = rest.substr(0, colon);
            // An empty entry means the current folder in POSIX PATH rules.
            folders.emplace_back(entry.empty() ? std::string_view(".") : entry);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const auto& folder : folders) {
        const fs::path candidate = folder / "ffmpeg";
        if (path_exists(candidate) && probe_version(candidate, search.probe_limit))
            return with_ffprobe(candidate, ToolSource::System);
    }
    // A default Tools with no ffmpeg path tells callers that nothing usable was found.
    return Tools{};
}

std::string_view default_download_host() {
    return QUILLET_FFMPEG_DOWNLOAD_HOST;
}

// Downloads exist only for x86-64 and 64-bit ARM, so on any other CPU download_plan returns
// nullopt.
std::optional<std::string_view> download_arch() {
#if defined(__x86_64__)
    return "amd64";
#elif defined(__aarch64__)
    return "arm64";
#else
    return std::nullopt;
#endif
}

std::optional<DownloadPlan> download_plan(const std::optional<std::string>& base_url) {
    const auto arch = download_arch();
    if (!arch) return std::nullopt;
    const std::string base = base_url ? *base_url : fmt::format("https://{}", default_download_host());
    constexpr std::string_view scheme = "https://";
    if (!base.starts_with(scheme) || base.size() == scheme.size()) return std::nullopt;
    DownloadPlan plan;
    for (const char* name : {"ffmpeg", "ffprobe"})
        plan.files.emplace_back(name, fmt::format("{}/redirect/latest/linux/{}/release/{}.zip", base, *arch, name));
    // The host is everything after the scheme up to the first slash, or the whole rest when there
    // is no slash.
    std::string_view host = std::string_view(base).substr(scheme.size());
    plan.source = std::string(host.substr(0, host.find('/')));
    plan.license = "GPL";
    plan.size = "≈ 60 MB";
    return plan;
}

// Probes the version again rather than reusing an earlier result, so this costs one process run.
// found can be true while version is empty if the probe fails now. can_install depends only on
// whether a plan exists.
ToolStatus ffmpeg_status_of(const media::Tools& paths, ToolSource source, const std::optional<DownloadPlan>& plan,
                            std::chrono::milliseconds probe_limit) {
    ToolStatus s;
    s.found = paths.ffmpeg.has_value();
    if (paths.ffmpeg) {
        s.path = path_text(*paths.ffmpeg);
        s.version = probe_version(*paths.ffmpeg, probe_limit);
    }
    s.source = source;
    s.has_ffprobe = paths.ffprobe.has_value();
    if (plan) {
        s.can_install = true;
        s.install_source = plan->source;
        s.install_license = plan->license;
        s.install_size = plan->size;
    }
    return s;
}

// Absent optional strings become JSON null instead of being left out, so every key is always
// present. ordered_json keeps the keys in insertion order.
nlohmann::ordered_json to_json(const ToolStatus& s) {
    auto opt = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json j;
    j["found"] = s.found;
    j["path"] = opt(s.path);
    j["version"] = opt(s.version);
    j["source"] = json_text(s.source);
    j["has_ffprobe"] = s.has_ffprobe;
    j["can_install"] = s.can_install;
    j["install_source"] = opt(s.install_source);
    j["install_license"] = opt(s.install_license);
    j["install_size"] = opt(s.install_size);
    return j;
}

}  // namespace quillet
