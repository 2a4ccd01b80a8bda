#include "media/types.hpp"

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
    };
    return std::visit(Visitor{}, v_);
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
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        size_t len = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        }
        // Maximal-subpart replacement: one U+FFFD per invalid lead or broken sequence.
        size_t k = 1;
        bool ok = len != 0;
        for (; ok && k < len; ++k) {
            if (i + k >= n || (p[i + k] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            const unsigned char cc = p[i + k];
            if (k == 1) {
                if (c == 0xE0 && cc < 0xA0) {
                    ok = false;
                    break;
                }
                if (c == 0xED && cc > 0x9F) {
                    ok = false;
                    break;
                }
                if (c == 0xF0 && cc < 0x90) {
                    ok = false;
                    break;
                }
                if (c == 0xF4 && cc > 0x8F) {
                    ok = false;
                    break;
                }
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (!ok) {
            out += "\xEF\xBF\xBD";
            i += (len == 0) ? 1 : k;
            continue;
        }
        out.append(in.substr(i, len));
        i += len;
    }
    return out;
}

}  // namespace media
