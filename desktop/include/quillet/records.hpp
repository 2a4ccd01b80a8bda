// The small records that cross the command boundary besides the database rows: TrackPatch and
// ExportOptions read from command arguments, CacheInfo and AppInfo written as answers. Readers
// return the record or the JSON reader's refusal text ("invalid type: ..., expected ...").
#pragma once

#include "quillet/version.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

// The engine version every sync run stores (the application's is in version.hpp).
inline constexpr std::string_view engine_version = "0.4.0";

// A partial update of one track; an absent field leaves the track's value unchanged.
struct TrackPatch {
    std::optional<std::string> name;
    std::optional<bool> muted;
    std::optional<double> volume;  // 0..1; the database operation clamps it
    std::optional<int64_t> sort_order;
};

// The switches of one export.
struct ExportOptions {
    bool replaced_audio = false;
    bool multicam = false;
    bool color_unsynced = false;
    bool unsynced_to_end = false;
    std::optional<std::string> output_dir;  // absent or empty: the exports folder
};

// The answer of cache_info.
struct CacheInfo {
    uint64_t entries = 0;  // analysis-cache files
    uint64_t bytes = 0;    // their total size
    std::filesystem::path path;
};

// The answer of app_info.
struct AppInfo {
    std::filesystem::path app_dir;
    std::optional<std::filesystem::path> ffmpeg;  // the ffmpeg in use, absent when none is found
};

// The JSON reader's refusal of a value of the wrong type: "invalid type: {what v is}, expected
// {expected}" (v named as "null", "boolean `true`", "integer `5`", "string \"a\"", "sequence", ...).
std::string invalid_type_text(const nlohmann::json& v, std::string_view expected);

// Reads a TrackPatch from a JSON object or a 4-element array; fails with the refusal text.
std::expected<TrackPatch, std::string> read_track_patch(const nlohmann::json& v);
// Reads ExportOptions from a JSON object or an array of up to 5 elements; fails with the
// refusal text.
std::expected<ExportOptions, std::string> read_export_options(const nlohmann::json& v);
// The compact JSON text of ExportOptions: all five keys in field order, output_dir null when
// absent. Never fails (invalid UTF-8 is written as U+FFFD).
std::string export_options_json(const ExportOptions& o);

// {"entries","bytes","path"}, the path as lossy UTF-8.
nlohmann::ordered_json to_json(const CacheInfo& c);
// {"appDir","engine","ffmpeg","version"} (ascending key order); ffmpeg null when absent.
nlohmann::ordered_json to_json(const AppInfo& a);

}  // namespace quillet
