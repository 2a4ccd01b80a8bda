// The rows the database layer returns and the interface receives as JSON. Field names are the
// column names; JSON objects keep the field order below, write absent values as null and
// booleans as true/false. Durations and offsets are seconds, drift parts per million,
// sizes bytes.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// What a track or a clip holds; stored and sent as "video" or "audio".
enum class ClipKind : uint8_t { Video, Audio };
// Where the sync left a clip; stored and sent as "unsynced", "synced", "by_clock", "failed",
// "too_short" or "no_audio".
enum class SyncStatus : uint8_t { Unsynced, Synced, ByClock, Failed, TooShort, NoAudio };

// The stored text of a value (empty for a value outside the enum, which the database refuses).
std::string_view to_text(ClipKind kind);
std::string_view to_text(SyncStatus status);
// The value a stored text names; none for any other text.
std::optional<ClipKind> parse_clip_kind(std::string_view text);
std::optional<SyncStatus> parse_sync_status(std::string_view text);
// Placed on the common timeline: synced by sound or by clock (the clips with an offset).
bool is_placed(SyncStatus status);

struct ProjectRow {
    std::string id;
    std::string name;
    std::optional<std::string> file_path;
    bool drift_correction = true;
    std::optional<std::string> temp_dir;
};

struct TrackRow {
    std::string id;
    std::string project_id;
    std::string name;
    ClipKind kind = ClipKind::Video;
    std::string source_kind;  // "folder", "card_avchd", ...
    std::optional<std::string> source_path;
    int64_t sort_order = 0;
    bool muted = false;
    double volume = 1.0;  // 0..1
    std::optional<std::string> color;
};

struct ClipRow {
    std::string id;
    std::string track_id;
    std::string file_path;
    std::string display_name;
    ClipKind kind = ClipKind::Video;
    double duration_s = 0;
    std::optional<int64_t> fps_num;
    std::optional<int64_t> fps_den;
    bool fps_assumed = false;
    std::optional<int64_t> sample_rate;  // Hz
    std::optional<int64_t> channels;
    bool has_audio = true;
    bool has_video_preview = false;
    int64_t width = 0;   // pixels
    int64_t height = 0;  // pixels
    int64_t sort_order = 0;
    SyncStatus sync_status = SyncStatus::Unsynced;
    std::optional<double> sync_offset_s;  // start on the common timeline
    std::optional<double> sync_confidence;
    std::optional<std::string> sync_group_id;
    std::optional<double> drift_ppm;
    bool drift_corrected = false;
    std::optional<std::string> drift_audio_path;
    std::optional<std::string> drift_error;  // why a due correction could not be written
    bool prepared = false;                   // a 'features' temp_file row exists for the clip
    std::optional<std::string> recorded_at;
    std::optional<int64_t> file_size;  // bytes
};

struct ExportRow {
    std::string id;
    std::string project_id;
    std::string format;
    std::string options;  // stored JSON text of the export options, passed on unparsed
    std::string output_dir;
    std::vector<std::string> output_paths;  // empty when the stored text is not a string array
    std::string status;                     // "running", "done" or "failed"
    std::optional<std::string> error;
    std::string created_at;
};

// A clip whose analysis has not been recorded yet.
struct PendingClip {
    std::string id;
    std::string file_path;
    double duration_s = 0;
};

// JSON objects of the rows (found by nlohmann's ADL conversion: `ordered_json j = rows;`).
void to_json(nlohmann::ordered_json& j, const ProjectRow& r);
void to_json(nlohmann::ordered_json& j, const TrackRow& r);
void to_json(nlohmann::ordered_json& j, const ClipRow& r);
void to_json(nlohmann::ordered_json& j, const ExportRow& r);

}  // namespace quillet
