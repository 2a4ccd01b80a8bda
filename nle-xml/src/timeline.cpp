/*
 * Escapes text for XML, turns names into ASCII-only ids, builds file URLs from paths, shows source
 * timecodes as clock text, and packs clip intervals into lanes that do not overlap. Escaping and
 * sanitising both walk their input with the same scalar decoder, so a broken byte is handled alike
 * in each. Lane packing takes its intervals through a caller-given function (usually
 * plain_interval) and fills a caller-owned LaneSet, which can already hold intervals.
 */
#include "nle_xml/timeline.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <utf8/utf8.hpp>

#include "frames.hpp"

namespace nle_xml {
namespace {

// Decodes the next scalar value at `pos` and advances past it; a byte that does not start a
// valid, shortest-form sequence (surrogates and values above U+10FFFF included) is consumed
// alone and reads as U+FFFD: one replacement per byte of a broken sequence.
char32_t next_scalar(std::string_view s, std::size_t& pos) {
    const utf8::Scalar scalar = utf8::decode_at(s, pos);
    // A failed decode still moves one byte, so the loops that call this always make progress.
    pos += scalar.ok ? scalar.len : 1;
    return scalar.cp;
}

// Encodes one code point in one to four bytes, chosen by its range: U+00E9 gives 0xC3 (0xC0 | 0xE9
// >> 6) then 0xA9 (0x80 | 0x29).
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_ascii_alnum(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

// Writes one character per decoded scalar, not per byte: the two-byte "é" becomes a single "_",
// while each byte of a broken sequence gives its own "_".
std::string sanitize(std::string_view text, bool keep_dash) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = next_scalar(text, pos);
        // Only ASCII letters, digits and the dash pass, so the narrowing cast keeps their value.
        out.push_back(is_ascii_alnum(c) || (keep_dash && c == U'-') ? static_cast<char>(c) : '_');
    }
    return out;
}

}  // namespace

namespace {

// `attribute`: tab, line feed and carriage return become character references, since an XML
// reader turns them into spaces inside attribute values; in element content they are kept
// (tab, line feed) or dropped (carriage return).
std::string escape_text(std::string_view text, bool attribute) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = next_scalar(text, pos);
        switch (c) {
            case U'"':
                out += "&quot;";
                break;
            case U'&':
                out += "&amp;";
                break;
            case U'\'':
                out += "&apos;";
                break;
            case U'<':
                out += "&lt;";
                break;
            case U'>':
                out += "&gt;";
                break;
            case U'\t':
                out += attribute ? "&#9;" : "\t";
                break;
            case U'\n':
                out += attribute ? "&#10;" : "\n";
                break;
            case U'\r':
                if (attribute) out += "&#13;";
                break;
            default:
                // Other C0 controls and the two non-characters are not allowed in XML 1.0.
                if (c < 0x20 || c == 0xFFFE || c == 0xFFFF) break;
                append_utf8(out, c);
        }
    }
    return out;
}

}  // namespace

std::string escape(std::string_view text) {
    return escape_text(text, false);
}

std::string escape_attribute(std::string_view text) {
    return escape_text(text, true);
}

std::string sanitize_id(std::string_view text) {
    return sanitize(text, true);
}

std::string sanitize_alnum(std::string_view text) {
    return sanitize(text, false);
}

// Encodes byte by byte: a space gives "%20" and the UTF-8 "é" gives "%C3%A9"; `keep` leaves more
// ASCII characters as they are, and its non-ASCII bytes have no effect.
std::string file_url_keeping(std::string_view path, std::string_view keep) {
    std::string copy(path);
    std::replace(copy.begin(), copy.end(), '\\', '/');
    if (copy.size() >= 2 && copy[1] == ':') copy.insert(copy.begin(), '/');
    std::string out = "file://localhost";
    out.reserve(out.size() + copy.size() * 3);
    constexpr std::string_view unreserved = "-./:_~";
    for (const char ch : copy) {
        const auto b = static_cast<unsigned char>(ch);
        if (is_ascii_alnum(b) || unreserved.find(ch) != std::string_view::npos ||
            (b < 0x80 && keep.find(ch) != std::string_view::npos)) {
            out.push_back(ch);
        } else {
            fmt::format_to(std::back_inserter(out), "%{:02X}", b);
        }
    }
    return out;
}

std::string SourceTc::display() const {
    const std::uint64_t r = std::max<std::uint64_t>(fps, 1);
    std::uint64_t n = frames;
    // Drop-frame counts skip labels, so they are added back. At 30 fps: d = 2, t = 17982; frame
    // 1800 gives q = 0 and m = 1800, adds 2 * (1798 / 1798) = 2, and reads 00:01:00;02.
    if (drop_frame && r % 30 == 0) {
        const std::uint64_t d = r / 15;           // frames dropped per minute
        const std::uint64_t t = 600 * r - 9 * d;  // frames per ten minutes
        const std::uint64_t q = n / t;
        const std::uint64_t m = n % t;
        n += 9 * d * q;
        if (m > d) n += d * ((m - d) / (60 * r - d));
    }
    // Hours wrap at 24; a zero rate counts as 1 so the divisions stay defined.
    const std::uint64_t hours = (n / (3600 * r)) % 24;
    const std::uint64_t minutes = (n / (60 * r)) % 60;
    const std::uint64_t seconds = (n / r) % 60;
    const std::uint64_t frame = n % r;
    // The separator follows the drop-frame flag alone, even at rates where no frames were dropped.
    return fmt::format("{:02}:{:02}:{:02}{}{:02}", hours, minutes, seconds, drop_frame ? ';' : ':', frame);
}

// Longest intervals are placed first (ties by earlier start, then input order, since the sort is
// stable), each in the lowest lane where it overlaps nothing. Results come in that placement
// order, not in the order of `items`.
std::vector<std::pair<std::size_t, std::size_t>> pack_lanes(std::span<const std::size_t> items,
                                                            const std::function<LaneInterval(std::size_t)>& interval_of,
                                                            LaneSet& lanes) {
    struct Entry {
        std::size_t item;
        LaneInterval iv;
    };
    std::vector<Entry> order;
    order.reserve(items.size());
    for (const std::size_t item : items) order.push_back({item, interval_of(item)});
    std::stable_sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) {
        // Lengths compared in 128 bits: extreme frame numbers must not overflow.
        const __int128 la = static_cast<__int128>(a.iv.end) - a.iv.start;
        const __int128 lb = static_cast<__int128>(b.iv.end) - b.iv.start;
        if (la != lb) return la > lb;
        return a.iv.start < b.iv.start;
    });
    std::vector<std::pair<std::size_t, std::size_t>> result;
    result.reserve(order.size());
    for (const Entry& e : order) {
        std::size_t lane = 0;
        for (; lane < lanes.size(); ++lane) {
            const bool free = std::all_of(lanes[lane].begin(), lanes[lane].end(), [&](const LaneInterval& o) {
                // Intervals are half-open, so [0,10) and [10,20) can share a lane.
                return o.start >= e.iv.end || e.iv.start >= o.end;
            });
            if (free) break;
        }
        // No lane is free, so a new one is opened at the end.
        if (lane == lanes.size()) lanes.emplace_back();
        lanes[lane].push_back(e.iv);
        result.emplace_back(e.item, lane);
    }
    return result;
}

LaneInterval plain_interval(const Clip& clip, double fps) {
    const std::int64_t s = detail::frame_of(clip.start_s, fps);
    const std::int64_t length =
        detail::clip_frames(clip.start_s * fps, (clip.start_s + clip.duration_s) * fps, clip.duration_s * fps);
    // The interval is at least one frame long, so a zero-length clip still takes a lane: a clip at
    // 1.0 s with no duration at 25 fps gives [25,26).
    return {s, detail::add_sat(s, std::max<std::int64_t>(length, 1))};
}

}  // namespace nle_xml
