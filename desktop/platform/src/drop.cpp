/*
 * Turns the text of a drop into local file paths, scales drop positions, and builds chooser globs
 * that match either letter case. paths_from_uri_list splits the text into trimmed lines and passes
 * each non-comment line to path_of. path_of checks the scheme and host, cuts any query or
 * fragment, and percent-decodes the rest. A line that fails any step is skipped rather than
 * failing the whole list, and no function here keeps state.
 */
#include "quillet/platform/drop.hpp"

#include <optional>

namespace quillet::platform {

namespace {

// Value of one hex digit in either case, or -1, which makes the caller reject the escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes "%XX" escapes; for "Day%201" hi is 2 and lo is 0, and 2*16+0 = 32 gives a space. Fewer
// than two characters after a '%', a non-hex digit, or an escape that decodes to NUL rejects the
// whole name, since a path cannot hold NUL.
std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hex_value(s[i + 1]);
        const int lo = hex_value(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        const char c = static_cast<char>(hi * 16 + lo);
        if (c == '\0') return std::nullopt;
        out += c;
        i += 2;
    }
    return out;
}

// The prefix must be passed in lower case; only the characters of s are folded before comparing.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != prefix[i]) return false;
    }
    return true;
}

std::optional<std::filesystem::path> path_of(std::string_view uri) {
    if (!starts_with_nocase(uri, "file:")) return std::nullopt;
    std::string_view rest = uri.substr(5);
    // A "//" after "file:" starts a host that runs up to the next slash; "file:/a" has no host and
    // goes straight to the leading-slash check.
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        const auto host = rest.substr(0, slash);
        // Together with the length check below, the host must be empty or exactly "localhost" in
        // any letter case; "localhostx" or "nas" drops the line.
        if (!host.empty() && !starts_with_nocase(host, "localhost")) return std::nullopt;
        if (!host.empty() && host.size() != 9) return std::nullopt;
        rest.remove_prefix(slash);
    }
    if (!rest.starts_with("/")) return std::nullopt;
    // A query or fragment is not part of a file name.
    if (const auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
    auto decoded = percent_decode(rest);
    if (!decoded || decoded->empty()) return std::nullopt;
    return std::filesystem::path(*decoded);
}

}  // namespace

std::vector<std::filesystem::path> paths_from_uri_list(std::string_view text) {
    std::vector<std::filesystem::path> paths;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without '\n' is still read: npos empties text and ends the loop after this
        // line.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        if (auto p = path_of(line)) paths.push_back(std::move(*p));
    }
    return paths;
}

Position to_physical(Position logical, double scale_factor) {
    // A scale of zero or below counts as 1, so {3, 4} at scale 0 stays {3, 4}; {10.5, 20} at scale
    // 2 gives {21, 40}.
    const double s = scale_factor > 0 ? scale_factor : 1.0;
    return Position{logical.x * s, logical.y * s};
}

std::string case_insensitive_glob(std::string_view extension) {
    std::string out = "*.";
    for (char c : extension) {
        if (c >= 'a' && c <= 'z') {
            out += '[';
            out += c;
            out += static_cast<char>(c - 32);
            out += ']';
        } else if (c >= 'A' && c <= 'Z') {
            out += '[';
            out += static_cast<char>(c + 32);
            out += c;
            out += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace quillet::platform
