/*
 * Reads TrackPatch and ExportOptions records from nlohmann JSON, and writes export options and
 * info records back out. Reading accepts either an object keyed by field name or an array in field
 * order. Every refusal is a text built by invalid_type or invalid_length, with float_text and
 * unexpected_text spelling the offending value. Each field goes through a per-type reader:
 * read_optional turns null into absent, and assign stores a good value or hands the error up, so
 * the first bad field ends the read. The writers use ordered_json, so keys come out in the order
 * they are set.
 */
#include "quillet/records.hpp"

#include <fmt/format.h>
#include <media/types.hpp>
#include <utf8/quoted.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace quillet {

namespace {

using json = nlohmann::json;
template <class T>
using Read = std::expected<T, std::string>;

// A float as the JSON reader names it: shortest round-trip digits in plain decimal notation
// (never an exponent), with ".0" on whole numbers ("2.0", "0.5", "100000000000000000000.0",
// "0.00000015").
std::string float_text(double x) {
    if (!std::isfinite(x)) return std::isnan(x) ? "NaN" : (x < 0 ? "-inf" : "inf");
    // 64 bytes are ample for the shortest scientific form of any finite double.
    char buf[64];
    // Scientific form yields the shortest round-trip digits plus an exponent, for example
    // "1.5e-07". The branches below then place the point: digits "15", exponent -7, kk -6.
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
    std::string out;
    if (s.front() == '-') {
        out.push_back('-');
        s.remove_prefix(1);
    }
    const auto e = s.find('e');
    std::string digits;
    for (char c : s.substr(0, e))
        if (c != '.') digits.push_back(c);
    const int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
    const int length = static_cast<int>(digits.size());
    const int kk = exp + 1;  // position of the decimal point after the first digit
    // Whole numbers: "2e+00" has one digit and kk 1, so it becomes "2" followed by ".0"; "1e+20"
    // gets twenty zeros appended before ".0".
    if (length <= kk) {
        out += digits;
        out.append(static_cast<size_t>(kk - length), '0');
        out += ".0";
    } else if (0 < kk) {
        out += digits.substr(0, static_cast<size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<size_t>(kk));
    } else {
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    }
    return out;
}

// What a JSON value is, in the words of the reader's refusal texts.
std::string unexpected_text(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<uint64_t>());
        case json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<int64_t>());
        case json::value_t::number_float:
            return fmt::format("floating point `{}`", float_text(v.get<double>()));
        case json::value_t::string:
            return "string " + utf8::debug_quoted(v.get_ref<const std::string&>());
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        // Any other type, which nlohmann uses for binary and discarded values, is named a byte
        // array.
        default:
            return "byte array";
    }
}

std::string invalid_type(const json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected);
}
std::string invalid_length(size_t len, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", len, expected);
}

Read<std::string> read_string(const json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Read<bool> read_bool(const json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

Read<double> read_f64(const json& v) {
    // Integers are accepted as floats too; a uint64 above 2^53 loses its low digits in the
    // conversion.
    if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
    if (v.is_number_float()) return v.get<double>();
    return std::unexpected(invalid_type(v, "f64"));
}

Read<int64_t> read_i64(const json& v) {
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        // Unsigned values above INT64_MAX are refused with an "invalid value" text rather than an
        // "invalid type" one.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", u));
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::unexpected(invalid_type(v, "i64"));
}

// null reads as absent for every optional field.
template <class T>
Read<std::optional<T>> read_optional(const json& v, Read<T> (*read)(const json&)) {
    if (v.is_null()) return std::optional<T>{};
    auto r = read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
}

// On failure the error moves into err and the field keeps its earlier value; every caller then
// returns that error at once.
template <class T>
bool assign(std::optional<std::string>& err, T& field, Read<T>&& r) {
    if (!r) {
        err = std::move(r.error());
        return false;
    }
    field = std::move(*r);
    return true;
}

// Reads TrackPatch field `index` (0 name, 1 muted, 2 volume, 3 sort_order).
bool read_patch_field(TrackPatch& p, int index, const json& v, std::optional<std::string>& err) {
    switch (index) {
        case 0:
            return assign(err, p.name, read_optional<std::string>(v, read_string));
        case 1:
            return assign(err, p.muted, read_optional<bool>(v, read_bool));
        case 2:
            return assign(err, p.volume, read_optional<double>(v, read_f64));
        // Index 3, and any larger index, reads sort_order.
        default:
            return assign(err, p.sort_order, read_optional<int64_t>(v, read_i64));
    }
}

// Reads ExportOptions field `index` (0..3 the switches, 4 output_dir).
bool read_options_field(ExportOptions& o, int index, const json& v, std::optional<std::string>& err) {
    switch (index) {
        case 0:
            return assign(err, o.replaced_audio, read_bool(v));
        case 1:
            return assign(err, o.multicam, read_bool(v));
        case 2:
            return assign(err, o.color_unsynced, read_bool(v));
        case 3:
            return assign(err, o.unsynced_to_end, read_bool(v));
        // Index 4, and any larger index, reads output_dir, the only optional field of the options.
        default:
            return assign(err, o.output_dir, read_optional<std::string>(v, read_string));
    }
}

constexpr std::string_view patch_keys[] = {"name", "muted", "volume", "sort_order"};
constexpr std::string_view options_keys[] = {"replaced_audio", "multicam", "color_unsynced", "unsynced_to_end",
                                             "output_dir"};

// Index of `key` in `keys`, or -1 for a key the record does not have (ignored).
template <size_t N>
int key_index(const std::string_view (&keys)[N], std::string_view key) {
    for (size_t i = 0; i < N; ++i)
        if (keys[i] == key) return static_cast<int>(i);
    return -1;
}

std::string lossy(const std::filesystem::path& p) {
    return media::utf8_lossy(p.native());
}

}  // namespace

std::string invalid_type_text(const json& v, std::string_view expected) {
    return invalid_type(v, expected);
}

std::expected<TrackPatch, std::string> read_track_patch(const json& v) {
    TrackPatch p;
    std::optional<std::string> err;
    // Keys missing from the object leave TrackPatch's default values in place.
    if (v.is_object()) {
        // Keys in the object's (ascending) order; the first refused one ends the reading.
        for (const auto& [key, value] : v.items()) {
            const int i = key_index(patch_keys, key);
            if (i >= 0 && !read_patch_field(p, i, value, err)) return std::unexpected(*err);
        }
        return p;
    }
    if (v.is_array()) {
        const size_t n = v.size();
        for (size_t i = 0; i < 4; ++i) {
            // The array must hold all four fields. A shorter one is refused at the first missing
            // index, after the earlier fields have already been read.
            if (i >= n) return std::unexpected(invalid_length(n, "struct TrackPatch with 4 elements"));
            if (!read_patch_field(p, static_cast<int>(i), v[i], err)) return std::unexpected(*err);
        }
        // Extra elements are refused only after the four fields have read cleanly, so a bad
        // field's error wins over the length error.
        if (n > 4) return std::unexpected(invalid_length(n, "fewer elements in array"));
        return p;
    }
    return std::unexpected(invalid_type(v, "struct TrackPatch"));
}

std::expected<ExportOptions, std::string> read_export_options(const json& v) {
    ExportOptions o;
    std::optional<std::string> err;
    if (v.is_object()) {
        for (const auto& [key, value] : v.items()) {
            const int i = key_index(options_keys, key);
            if (i >= 0 && !read_options_field(o, i, value, err)) return std::unexpected(*err);
        }
        return o;
    }
    if (v.is_array()) {
        const size_t n = v.size();
        // Unlike TrackPatch, a shorter array is accepted here and leaves the remaining options at
        // their defaults; an empty array gives default options.
        for (size_t i = 0; i < n && i < 5; ++i)
            if (!read_options_field(o, static_cast<int>(i), v[i], err)) return std::unexpected(*err);
        if (n > 5) return std::unexpected(invalid_length(n, "fewer elements in array"));
        return o;
    }
    return std::unexpected(invalid_type(v, "struct ExportOptions"));
}

std::string export_options_json(const ExportOptions& o) {
    nlohmann::ordered_json j;
    j["replaced_audio"] = o.replaced_audio;
    j["multicam"] = o.multicam;
    j["color_unsynced"] = o.color_unsynced;
    j["unsynced_to_end"] = o.unsynced_to_end;
    // An absent output_dir is written as JSON null, which read_export_options reads back as
    // absent.
    j["output_dir"] = o.output_dir ? nlohmann::ordered_json(*o.output_dir) : nullptr;
    // Compact output (indent -1), with non-ASCII text kept as is. Invalid UTF-8 in output_dir is
    // replaced instead of making dump throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json to_json(const CacheInfo& c) {
    nlohmann::ordered_json j;
    j["entries"] = c.entries;
    j["bytes"] = c.bytes;
    j["path"] = lossy(c.path);
    return j;
}

nlohmann::ordered_json to_json(const AppInfo& a) {
    nlohmann::ordered_json j;
    j["appDir"] = lossy(a.app_dir);
    j["engine"] = engine_version;
    // A missing ffmpeg path becomes null. Paths are written as lossy UTF-8, so any path can be
    // shown.
    j["ffmpeg"] = a.ffmpeg ? nlohmann::ordered_json(lossy(*a.ffmpeg)) : nullptr;
    j["version"] = app_version;
    return j;
}

}  // namespace quillet
