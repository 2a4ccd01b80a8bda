#include "media/types.hpp"

#include <utf8/utf8.hpp>

#include <fmt/format.h>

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
    };
    return std::visit(Visitor{}, v_);
}

MediaError MediaError::disk_full(const std::filesystem::path& folder) {
    return io(fmt::format("No space left on device: {}", utf8_lossy(folder.native())));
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
