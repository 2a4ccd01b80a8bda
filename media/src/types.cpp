#include "media/types.hpp"

#include <utf8/utf8.hpp>

#include <fmt/format.h>

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace media {

std::string MediaError::text() const {
    struct Visitor {
        std::string operator()(const Spawn& e) const {
            return fmt::format("could not run ffmpeg/ffprobe: {}", e.os_error);
        }
        std::string operator()(const ToolFailed& e) const {
            return fmt::format("tool exited with {}: {}", e.code, last_stderr_line(e.stderr_text));
        }
        std::string operator()(const NoStreams&) const { return "no usable audio or video stream"; }
        std::string operator()(const Parse& e) const { return fmt::format("could not parse tool output: {}", e.text); }
        std::string operator()(const NeedsFfmpeg&) const { return "needs_ffmpeg"; }
        std::string operator()(const Io& e) const { return e.text; }
        std::string operator()(const Cancelled&) const { return "cancelled"; }
    };
    return std::visit(Visitor{}, v_);
}

MediaError MediaError::disk_full(const std::filesystem::path& folder) {
    return io(fmt::format("No space left on device: {}", utf8_lossy(folder.native())));
}

namespace {

std::filesystem::path folder_of(const std::filesystem::path& output) {
    return output.has_parent_path() ? output.parent_path() : std::filesystem::path(".");
}

}  // namespace

MediaError MediaError::write_failed(const std::error_code& ec, const std::filesystem::path& output) {
    if (ec == std::errc::no_space_on_device || ec.value() == EDQUOT) return disk_full(folder_of(output));
    return io(fmt::format("{}: {}", utf8_lossy(output.native()), ec.message()));
}

MediaError MediaError::read_failed(const std::error_code& ec, const std::filesystem::path& input) {
    return io(fmt::format("{}: {}", utf8_lossy(input.native()), ec.message()));
}

MediaError MediaError::tool_write_failed(MediaError run_error, const std::filesystem::path& output) {
    const auto* failed = std::get_if<ToolFailed>(&run_error.v_);
    if (!failed) return run_error;
    // ffmpeg names the system's reason in some line (the last one may be a later consequence, such
    // as "Error initializing output stream"); a muxer that only says it failed leaves the folder's
    // free space to tell.
    const std::string_view said = failed->stderr_text;
    struct statvfs room {};
    const bool said_full = said.find(std::strerror(ENOSPC)) != std::string_view::npos ||
                           said.find(std::strerror(EDQUOT)) != std::string_view::npos;
    const bool no_room = ::statvfs(folder_of(output).c_str(), &room) == 0 && room.f_bavail == 0;
    if (said_full || no_room) return disk_full(folder_of(output));
    // The output it could not make, named with the system's reason (a read-only or missing
    // folder): the output's error, as a writer of ours gives it.
    for (const int err : {EROFS, EACCES, EPERM, ENOENT, ENOTDIR}) {
        const std::error_code ec(err, std::generic_category());
        if (said.find(fmt::format("{}: {}", utf8_lossy(output.native()), ec.message())) != std::string_view::npos)
            return write_failed(ec, output);
    }
    return run_error;
}

std::string last_stderr_line(std::string_view s) {
    if (s.empty()) return {};
    if (s.back() == '\n') {
        s.remove_suffix(1);
        if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    }
    // Only a "\r" right before a "\n" belongs to the line end; a bare one is text.
    const auto nl = s.rfind('\n');
    return std::string(nl == std::string_view::npos ? s : s.substr(nl + 1));
}

std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        const utf8::Scalar s = utf8::decode_at(in, i);
        // Maximal-subpart replacement: one U+FFFD per invalid lead or broken sequence.
        if (s.ok)
            out.append(in.substr(i, s.len));
        else
            out += "\xEF\xBF\xBD";
        i += s.len;
    }
    return out;
}

}  // namespace media
