/*
 * Works out when a media file was recorded and whether it is a proxy copy. The time comes from the
 * first usable of three sources: the container's creation time, a "20YYMMDD_HHMMSS" stamp in the
 * file name, or the modification time minus the duration. That last source is marked with a
 * leading "~" as an estimate. stated_span accepts only the first two sources, and is_proxy looks
 * at parent folder names and the end of the stem.
 */
#include "quillet/recording_time.hpp"

#include "quillet/digit_text.hpp"
#include "quillet/iso_time.hpp"
#include "quillet/path_text.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <media/types.hpp>
#include <synccore/numeric.hpp>

#include <array>
#include <cmath>
#include <string_view>

namespace quillet {

namespace {

using jobs::is_digit;

// The first 15-byte window "20YYMMDD_HHMMSS" of the name, as "YYYY-MM-DDTHH:MM:SS".
std::optional<std::string> date_in_name(std::string_view name) {
    for (size_t i = 0; i + 15 <= name.size(); ++i) {
        const std::string_view w = name.substr(i, 15);
        // Only the shape is checked, not the ranges, so "20991399_999999" also passes. Example:
        // "IMG_20230415_093012.mp4" gives "2023-04-15T09:30:12".
        bool ok = w[0] == '2' && w[1] == '0' && w[8] == '_';
        for (size_t k = 2; ok && k < 15; ++k)
            if (k != 8 && !is_digit(w[k])) ok = false;
        if (ok)
            return fmt::format("{}-{}-{}T{}:{}:{}", w.substr(0, 4), w.substr(4, 2), w.substr(6, 2), w.substr(9, 2),
                               w.substr(11, 2), w.substr(13, 2));
    }
    return std::nullopt;
}

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::optional<std::string> recorded_at_of(const std::filesystem::path& path,
                                          const std::optional<std::string>& creation_time, double duration_s) {
    if (creation_time && creation_time->size() >= 19) {
        const std::string_view year = std::string_view(*creation_time).substr(0, 4);
        // Creation times in the years 0000 or 1904 are passed over in favour of the name and
        // file-time sources.
        if (year != "0000" && year != "1904") return creation_time;
    }
    const auto name = file_name_of(path);
    if (!name) return std::nullopt;
    if (auto t = date_in_name(media::utf8_lossy(*name))) return t;

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
    // The modification time is taken as the end of the recording: mtime 1000.5 s with a 30 s
    // duration gives a start of 970.5 s.
    const double mtime_s = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    const double t = mtime_s - synccore::num::fmax(duration_s, 0.0);  // NaN subtracts nothing
    return "~" + jobs::unix_to_iso(t);
}

std::optional<StatedSpan> stated_span(const std::filesystem::path& path,
                                      const std::optional<std::string>& creation_time, double duration_s) {
    if (!std::isfinite(duration_s) || duration_s < 0) return std::nullopt;
    const auto at = recorded_at_of(path, creation_time, duration_s);
    // Estimated starts ("~") yield no span, so only a stated creation time or a name stamp produce
    // one. A negative, infinite or NaN duration was already refused above.
    if (!at || at->starts_with('~')) return std::nullopt;
    const auto start_s = jobs::parse_iso(*at);
    if (!start_s) return std::nullopt;
    return StatedSpan{*start_s, *start_s + duration_s};
}

bool is_proxy(const std::filesystem::path& path) {
    static constexpr std::array<std::string_view, 3> folders = {"proxy", "proxies", "proxy media"};
    auto parts = path_components(path);
    // The file's own name is dropped here, so a file named "proxy.mov" is judged only by its stem
    // below.
    if (!parts.empty()) parts.pop_back();  // the parent's components
    for (const auto& part : parts) {
        const std::string p = ascii_lower(media::utf8_lossy(part));
        for (auto f : folders)
            if (p == f) return true;
    }
    const auto stem = file_stem_of(path);
    if (!stem) return false;
    const std::string s = ascii_lower(media::utf8_lossy(*stem));
    // Example: "clip_Proxy.mov" lowers to the stem "clip_proxy" and counts as a proxy; "proxyclip"
    // does not.
    return s.size() >= 6 && (ends_with(s, "_proxy") || ends_with(s, "-proxy") || ends_with(s, " proxy"));
}

}  // namespace quillet
