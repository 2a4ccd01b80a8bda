#include "quillet/state/install.hpp"

#include "quillet/file_io.hpp"
#include "quillet/path_text.hpp"
#include "quillet/state/state.hpp"

#include <media/tools.hpp>
#include <media/types.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>

namespace quillet {

namespace fs = std::filesystem;

namespace {

constexpr const char* curl_program = "/usr/bin/curl";
constexpr const char* unzip_program = "/usr/bin/unzip";
constexpr std::string_view install_kind = "ffmpeg";

// Two installs would share the staging and target folders, so only one runs per process.
std::atomic<bool> install_running{false};

class InstallSlot {
  public:
    InstallSlot() : held_(!install_running.exchange(true)) {}
    ~InstallSlot() {
        if (held_) install_running.store(false);
    }
    InstallSlot(const InstallSlot&) = delete;
    InstallSlot& operator=(const InstallSlot&) = delete;
    bool held() const { return held_; }

  private:
    bool held_;
};

std::unexpected<std::string> fs_error(const std::error_code& ec) {
    return std::unexpected(ec.message());
}

// Refuses every unpacked entry that is not a folder or a regular file (links above all), so
// that nothing later reads or copies through a link out of the staging folder.
std::expected<void, std::string> check_unpacked(const fs::path& folder) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    if (ec) return std::unexpected(fmt::format("unzip: {}", ec.message()));
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(fmt::format("unzip: {}", ec.message()));
        const auto st = it->symlink_status(ec);
        if (ec) return std::unexpected(fmt::format("unzip: {}", ec.message()));
        if (!fs::is_directory(st) && !fs::is_regular_file(st))
            return std::unexpected(fmt::format("unzip: the archive holds an entry that is not a regular file: {}",
                                               path_text(it->path().lexically_relative(folder))));
    }
    if (ec) return std::unexpected(fmt::format("unzip: {}", ec.message()));
    return {};
}

// Moves a staged program to dest (copying when a rename cannot), then makes it executable.
std::expected<void, std::string> place_program(const fs::path& src, const fs::path& dest) {
    std::error_code ec;
    fs::remove(dest, ec);
    fs::rename(src, dest, ec);
    if (ec) {
        if (const int err = file_io::copy_new_file(src, dest))
            return fs_error(std::error_code(err, std::generic_category()));
    }
    fs::permissions(dest, fs::perms(0755), fs::perm_options::replace, ec);  // failure ignored
    return {};
}

// Puts the checked folder `ready` in place of `final_dir`, keeping the old copy until the new
// one is there and putting it back when the swap fails.
std::expected<void, std::string> swap_in(const fs::path& ready, const fs::path& final_dir) {
    const fs::path old = fs::path(final_dir).concat("-old");
    std::error_code ec;
    fs::remove_all(old, ec);
    ec.clear();
    const bool had_old = fs::exists(fs::symlink_status(final_dir, ec));
    if (had_old) {
        fs::rename(final_dir, old, ec);
        if (ec) return fs_error(ec);
    }
    fs::rename(ready, final_dir, ec);
    if (ec) {
        std::error_code back;
        if (had_old) fs::rename(old, final_dir, back);
        return fs_error(ec);
    }
    fs::remove_all(old, ec);  // failure ignored: the new copy is in place
    return {};
}

}  // namespace

std::vector<std::string> curl_args(const std::string& url, const fs::path& out, uint64_t max_bytes) {
    return {"-fsSL",
            "--proto",
            "=https",
            "--proto-redir",
            "=https",
            "--retry",
            "2",
            "--connect-timeout",
            "20",
            "--max-filesize",
            std::to_string(max_bytes),
            "--speed-limit",
            std::to_string(stall_bytes_per_s),
            "--speed-time",
            std::to_string(stall_s),
            "-o",
            out.string(),
            url};
}

std::optional<fs::path> find_file(const fs::path& folder, std::string_view name) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        std::error_code st_ec;
        const auto st = it->symlink_status(st_ec);
        if (st_ec) continue;
        if (fs::is_directory(st)) {
            if (auto found = find_file(it->path(), name)) return found;
        } else if (fs::is_regular_file(st) && it->path().filename() == name) {
            return it->path();
        }
    }
    return std::nullopt;
}

namespace {

// The outcome of a run as run_checked reports it.
std::expected<void, std::string> checked(const media::Result<media::tools::ProcessOutput>& run,
                                         std::string_view label) {
    if (!run) {
        // The run failed to start: the system's reason is the message.
        const auto* spawn = std::get_if<media::MediaError::Spawn>(&run.error().variant());
        return std::unexpected(fmt::format("{}: {}", label, spawn ? spawn->os_error : run.error().text()));
    }
    if (run->code != 0) {
        std::string line = media::last_stderr_line(media::utf8_lossy(run->stderr_bytes));
        return std::unexpected(fmt::format("{}: {}", label, line.empty() ? std::string("failed") : line));
    }
    return {};
}

// Fetches one archive to `zip` within the limits; a refused or failed download leaves no file.
std::expected<void, std::string> download(const std::string& url, const fs::path& zip, const DownloadLimits& limits) {
    // curl's own cap holds only when the server states a length, so the file is watched as well.
    const auto too_large = [&] {
        std::error_code ec;
        const auto size = fs::file_size(zip, ec);
        return !ec && size > limits.max_bytes;
    };
    const auto run = media::tools::run_watched(curl_program, curl_args(url, zip, limits.max_bytes),
                                               {.time_limit = limits.time_limit, .capture_bytes = 64 * 1024},
                                               [&] { return !too_large(); });
    std::expected<void, std::string> result;
    if (run && run->timed_out) {
        result = std::unexpected(fmt::format("download: not finished within {} s",
                                             std::chrono::duration<double>(limits.time_limit).count()));
    } else if ((run && run->stopped) || (run && run->code == 0 && too_large())) {
        result = std::unexpected(fmt::format("download: the archive is larger than {} bytes", limits.max_bytes));
    } else {
        result = checked(run, "download");
    }
    if (!result) {
        std::error_code ec;
        fs::remove(zip, ec);  // failure ignored
    }
    return result;
}

}  // namespace

std::expected<void, std::string> run_checked(const fs::path& program, const std::vector<std::string>& args,
                                             std::string_view label) {
    return checked(media::tools::run_process(program, args, {.time_limit = std::nullopt, .capture_bytes = 64 * 1024}),
                   label);
}

void emit_install_progress(EventSink& sink, std::string_view install_id, std::string_view key, double fraction) {
    emit(sink, JobProgressEvent{std::string(install_id), std::string(install_kind), std::string(install_kind), fraction,
                                std::string(key), nullptr});
}

std::expected<void, std::string> install_ffmpeg(const fs::path& data_dir, EventSink& sink, std::string_view install_id,
                                                const std::optional<DownloadPlan>& plan,
                                                std::chrono::milliseconds probe_limit, const DownloadLimits& limits) {
    if (!plan) return std::unexpected(std::string("FFmpeg can't be installed automatically on this system"));
    InstallSlot slot;
    if (!slot.held()) return std::unexpected(std::string("an FFmpeg install is already running"));

    const fs::path components = data_dir / "components";
    const fs::path final_dir = components / "ffmpeg";
    const fs::path staging = components / "ffmpeg-download";
    std::error_code ec;
    fs::remove_all(staging, ec);  // failure ignored
    ec.clear();
    if (fs::create_directories(staging, ec); ec) return fs_error(ec);

    const double n = static_cast<double>(plan->files.size());
    for (size_t i = 0; i < plan->files.size(); ++i) {
        const auto& [name, url] = plan->files[i];
        emit_install_progress(sink, install_id, "prog.ffmpegDownload", (static_cast<double>(i) / n) * 0.8);
        const fs::path zip = staging / fmt::format("{}.zip", name);
        if (auto r = download(url, zip, limits); !r) return r;

        emit_install_progress(sink, install_id, "prog.ffmpegExtract", ((static_cast<double>(i) + 0.8) / n) * 0.8);
        const fs::path unpacked = staging / name;
        if (fs::create_directories(unpacked, ec); ec) return fs_error(ec);
        // -n: never overwrite (and never ask); unzip strips "../" and leading "/" from names and
        // creates links last, so nothing is written outside the folder.
        if (auto r = run_checked(unzip_program, {"-q", "-n", zip.string(), "-d", unpacked.string()}, "unzip"); !r)
            return r;
        if (auto r = check_unpacked(unpacked); !r) return r;
    }
    emit_install_progress(sink, install_id, "prog.ffmpegExtract", 0.9);

    // Gather the pair in a folder of its own and check it before the installed copy is touched.
    const fs::path ready = staging / "ready";
    if (fs::create_directories(ready, ec); ec) return fs_error(ec);
    std::vector<std::pair<fs::path, fs::path>> moves;
    for (const char* name : {"ffmpeg", "ffprobe"}) {
        auto src = find_file(staging, name);
        if (!src || src->parent_path() == ready)
            return std::unexpected(fmt::format("{} not found in the download", name));
        moves.emplace_back(*src, ready / name);
    }
    for (const auto& [src, dest] : moves)
        if (auto r = place_program(src, dest); !r) return r;
    if (!probe_version(ready / "ffmpeg", probe_limit))
        return std::unexpected(std::string("the downloaded FFmpeg does not run"));

    if (auto r = swap_in(ready, final_dir); !r) return r;
    fs::remove_all(staging, ec);  // failure ignored
    return {};
}

void install_ffmpeg_task(AppState& state, EventSink& sink, const std::string& install_id) noexcept {
    std::expected<void, std::string> result;
    try {
        result =
            install_ffmpeg(state.data_dir(), sink, install_id, state.download_plan(), state.tool_search().probe_limit);
    } catch (const std::exception& e) {
        spdlog::error("ffmpeg install stopped by a panic: {}", e.what());
        result = std::unexpected(std::string("err.internal"));
    } catch (...) {
        spdlog::error("ffmpeg install stopped by a panic: unknown panic");
        result = std::unexpected(std::string("err.internal"));
    }
    if (!result) spdlog::warn("ffmpeg install {} failed: {}", install_id, result.error());
    try {
        state.refresh_tools();
    } catch (...) {
        // The old tool set stays; the install's own outcome is still reported below.
    }
    JobDoneEvent done;
    done.job_id = install_id;
    done.kind = std::string(install_kind);
    done.ok = result.has_value();
    if (!result) done.error = media::utf8_lossy(result.error());
    emit(sink, done);
}

std::expected<void, std::string> remove_managed_ffmpeg(const fs::path& data_dir) {
    const fs::path final_dir = data_dir / "components" / "ffmpeg";
    std::error_code ec;
    const bool present = fs::exists(fs::symlink_status(final_dir, ec));
    if (!present) return {};
    fs::remove_all(final_dir, ec);
    if (ec) return fs_error(ec);
    return {};
}

}  // namespace quillet
