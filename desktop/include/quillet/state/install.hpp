// The managed ffmpeg/ffprobe copy under <data dir>/components/ffmpeg: download over HTTPS with
// /usr/bin/curl, unpack with /usr/bin/unzip into <data dir>/components/ffmpeg-download, check
// the new pair, then put it in place of the old one. Progress goes out as "job:progress" events
// (fractions 0..1, kind and phase "ffmpeg") and the end as "job:done"; no job row is written.
// Errors are display texts; a failed install leaves the previous managed copy working.
#pragma once

#include "quillet/events.hpp"
#include "quillet/state/tools.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

class AppState;

// Largest archive curl may fetch, and the stall rule: fewer than stall_bytes_per_s bytes per
// second for stall_s seconds ends the download.
inline constexpr uint64_t max_download_bytes = 256ull << 20;
inline constexpr int stall_bytes_per_s = 1024;
inline constexpr int stall_s = 60;

// The whole download of one archive may take at most this long.
inline constexpr std::chrono::minutes download_time_limit{30};

// Bounds of one install's downloads: the size cap also holds for bodies sent without a length
// (the partial file is watched while curl runs), and the time limit ends a server that trickles.
struct DownloadLimits {
    uint64_t max_bytes = max_download_bytes;
    std::chrono::milliseconds time_limit = download_time_limit;
};

// The curl arguments for one archive: HTTPS only, also after redirects, quiet but with errors,
// failing on HTTP errors, with the size cap (for bodies of a stated length) and the stall limit.
std::vector<std::string> curl_args(const std::string& url, const std::filesystem::path& out,
                                   uint64_t max_bytes = max_download_bytes);

// Downloads, unpacks, checks and installs the plan's programs, reporting progress 0, 0.32, 0.4,
// 0.72, 0.9 for two files. Fails with "FFmpeg can't be installed automatically on this system"
// without a plan, "an FFmpeg install is already running" while another runs in this process,
// "download: ..." / "unzip: ..." when a program fails, "download: the archive is larger than {}
// bytes" and "download: not finished within {} s" past the limits (the partial file is
// removed), "unzip: the archive holds an entry that is not a regular file: {}" for links and
// other special entries, "{} not found in the download", "the downloaded FFmpeg does not run",
// or a file system error text.
std::expected<void, std::string> install_ffmpeg(const std::filesystem::path& data_dir, EventSink& sink,
                                                std::string_view install_id, const std::optional<DownloadPlan>& plan,
                                                std::chrono::milliseconds probe_limit = std::chrono::seconds(10),
                                                const DownloadLimits& limits = {});

// The pool body of the install command: install, refresh the state's tools whatever happened,
// then send "job:done" (kind "ffmpeg", ok, error, cancelled false). Never throws.
void install_ffmpeg_task(AppState& state, EventSink& sink, const std::string& install_id) noexcept;

// Deletes <data dir>/components/ffmpeg; succeeds when it is not there. Fails with the file
// system's error text. The staging folder is left alone.
std::expected<void, std::string> remove_managed_ffmpeg(const std::filesystem::path& data_dir);

// The first regular file called `name` under `folder`, depth first in directory order; links
// are neither followed nor returned; unreadable folders are skipped.
std::optional<std::filesystem::path> find_file(const std::filesystem::path& folder, std::string_view name);

// Runs the program to its end; fails with "{label}: {system error}" when it cannot start, or
// "{label}: {last stderr line}" ("failed" when stderr is empty) when it does not exit with 0.
std::expected<void, std::string> run_checked(const std::filesystem::path& program, const std::vector<std::string>& args,
                                             std::string_view label);

// Sends "job:progress" for the install: kind and phase "ffmpeg", vars null.
void emit_install_progress(EventSink& sink, std::string_view install_id, std::string_view key, double fraction);

}  // namespace quillet
