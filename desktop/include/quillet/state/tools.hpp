// Which ffmpeg and ffprobe the application uses: a path the user chose, the managed copy under
// the data folder, or one found in the standard folders or on PATH; what the interface is told
// about it (ToolStatus); and the download plan of the managed install. A program counts only
// when it answers "-version" with a version within a time limit. Nothing here fails: a tool that
// does not run is simply not chosen.
#pragma once

#include <media/tool_set.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet {

// Where ffmpeg came from.
enum class ToolSource { User, Managed, System, None };

// "User", "Managed", "System", "None" (for the log).
std::string_view log_name(ToolSource s);
// "user", "managed", "system", "none" (for the interface).
std::string_view json_text(ToolSource s);

// The located programs. ffprobe is only set next to a found ffmpeg; with source None both are
// absent.
struct Tools {
    std::optional<std::filesystem::path> ffprobe;
    std::optional<std::filesystem::path> ffmpeg;
    ToolSource source = ToolSource::None;

    // The two paths the media layer reads.
    media::Tools paths() const { return media::Tools{ffprobe, ffmpeg}; }
};

// Where the system search looks: the folders in order, then the entries of a PATH text.
struct ToolSearch {
    std::vector<std::filesystem::path> folders;
    std::optional<std::string> path_env;            // absent: PATH unset, adds nothing
    std::chrono::milliseconds probe_limit{10'000};  // per "-version" run

    // The standard folders and the process's PATH.
    static ToolSearch from_environment();
};

// The standard folders searched before PATH, in order.
const std::vector<std::filesystem::path>& standard_tool_folders();

// The version an "-version" run printed: the first word of the first line after an
// "ffmpeg version " or "ffprobe version " prefix; absent when the output has no non-blank text.
std::optional<std::string> parse_version(std::string_view stdout_bytes);

// Runs `program -version` (stdin empty, outputs captured) within `limit`; absent when it cannot
// start, fails, is killed at the limit, or prints no version.
std::optional<std::string> probe_version(const std::filesystem::path& program,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10));

// The ffmpeg path with the ffprobe beside it, when something exists there (not run).
Tools with_ffprobe(const std::filesystem::path& ffmpeg, ToolSource source);

// Chooses the programs: the preferred path, then <data dir>/components/ffmpeg/ffmpeg, then the
// search folders and PATH; the first that reports a version wins.
Tools locate_tools(const std::filesystem::path& data_dir, const std::optional<std::string>& preferred,
                   const ToolSearch& search);

// What the managed install fetches: (program name, https URL) for ffmpeg then ffprobe, and the
// texts shown to the user.
struct DownloadPlan {
    std::vector<std::pair<std::string, std::string>> files;
    std::string source;   // the server's host name
    std::string license;  // "GPL"
    std::string size;     // "≈ 60 MB"
};

// The download host this build was configured with.
std::string_view default_download_host();
// The architecture name of this machine in download paths ("amd64", "arm64"); absent for others.
std::optional<std::string_view> download_arch();

// The plan for this machine: URLs "<base>/redirect/latest/linux/<arch>/release/<name>.zip" with
// base "https://<default host>" or `base_url` (an https URL without a final slash, for tests).
// Absent on machines without builds, or when base_url is not https.
std::optional<DownloadPlan> download_plan(const std::optional<std::string>& base_url = std::nullopt);

// What the interface shows about ffmpeg.
struct ToolStatus {
    bool found = false;
    std::optional<std::string> path;     // lossy UTF-8
    std::optional<std::string> version;  // probe_version of the path, run now
    ToolSource source = ToolSource::None;
    bool has_ffprobe = false;
    bool can_install = false;
    std::optional<std::string> install_source;
    std::optional<std::string> install_license;
    std::optional<std::string> install_size;
};

// Builds the status from the tool paths, the source and the plan (runs ffmpeg -version).
ToolStatus ffmpeg_status_of(const media::Tools& paths, ToolSource source, const std::optional<DownloadPlan>& plan,
                            std::chrono::milliseconds probe_limit = std::chrono::seconds(10));

// The status as a JSON object with the fields in declaration order.
nlohmann::ordered_json to_json(const ToolStatus& s);

}  // namespace quillet
