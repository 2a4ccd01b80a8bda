/*
 * Converts enum values to and from the text stored in the database, and turns row structs into
 * JSON. Each enum has a table of value and text pairs. Writing indexes the table by the enum's
 * underlying value, and reading searches it by text. Static assertions keep table order equal to
 * enum order, which the indexed lookup depends on. The to_json overloads use ordered_json, so keys
 * come out in the order they are assigned, and empty optionals become JSON null.
 */
#include "quillet/database/rows.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace quillet {

namespace {

// One stored text of an enum; each table lists every value once, in the enum's order.
template <class E>
struct NamedValue {
    E value;
    std::string_view text;
};

constexpr std::array<NamedValue<ClipKind>, 2> clip_kinds{{
    {ClipKind::Video, "video"},
    {ClipKind::Audio, "audio"},
}};

constexpr std::array<NamedValue<SyncStatus>, 6> sync_statuses{{
    {SyncStatus::Unsynced, "unsynced"},
    {SyncStatus::Synced, "synced"},
    {SyncStatus::ByClock, "by_clock"},
    {SyncStatus::Failed, "failed"},
    {SyncStatus::TooShort, "too_short"},
    {SyncStatus::NoAudio, "no_audio"},
}};

// Checks that each entry's underlying value equals its position. For example, swapping the Synced
// and ByClock entries fails the build instead of making text_of return "by_clock" for Synced.
template <class E, std::size_t N>
constexpr bool in_enum_order(const std::array<NamedValue<E>, N>& table) {
    for (std::size_t i = 0; i < N; ++i)
        if (std::to_underlying(table[i].value) != i) return false;
    return true;
}
static_assert(in_enum_order(clip_kinds));
static_assert(in_enum_order(sync_statuses));

template <class E, std::size_t N>
std::string_view text_of(const std::array<NamedValue<E>, N>& table, E value) {
    // The position is the enum's underlying value. A value outside the table, such as one cast
    // from an out-of-range integer, yields an empty view rather than reading past the array.
    const auto i = static_cast<std::size_t>(std::to_underlying(value));
    return i < N ? table[i].text : std::string_view();
}

template <class E, std::size_t N>
std::optional<E> value_of(const std::array<NamedValue<E>, N>& table, std::string_view text) {
    // The match is exact and case-sensitive, so "Synced" or " synced" gives nullopt.
    const auto it = std::ranges::find(table, text, &NamedValue<E>::text);
    if (it == table.end()) return std::nullopt;
    return it->value;
}

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
    // Returning nullptr makes the optional's absence an explicit JSON null instead of an omitted
    // key.
    if (!v) return nullptr;
    return *v;
}

}  // namespace

std::string_view to_text(ClipKind kind) {
    return text_of(clip_kinds, kind);
}

std::string_view to_text(SyncStatus status) {
    return text_of(sync_statuses, status);
}

std::optional<ClipKind> parse_clip_kind(std::string_view text) {
    return value_of(clip_kinds, text);
}

std::optional<SyncStatus> parse_sync_status(std::string_view text) {
    return value_of(sync_statuses, text);
}

// Agrees with the clip table's offset_iff_placed CHECK: these are the only two statuses whose rows
// carry a sync_offset_s.
bool is_placed(SyncStatus status) {
    return status == SyncStatus::Synced || status == SyncStatus::ByClock;
}

void to_json(nlohmann::ordered_json& j, const ProjectRow& r) {
    j = nlohmann::ordered_json::object();
    j["id"] = r.id;
    j["name"] = r.name;
    j["file_path"] = or_null(r.file_path);
    j["drift_correction"] = r.drift_correction;
    j["temp_dir"] = or_null(r.temp_dir);
}

void to_json(nlohmann::ordered_json& j, const TrackRow& r) {
    j = nlohmann::ordered_json::object();
    j["id"] = r.id;
    j["project_id"] = r.project_id;
    j["name"] = r.name;
    j["kind"] = to_text(r.kind);
    j["source_kind"] = r.source_kind;
    j["source_path"] = or_null(r.source_path);
    j["sort_order"] = r.sort_order;
    j["muted"] = r.muted;
    j["volume"] = r.volume;
    j["color"] = or_null(r.color);
}

// Writes a chosen subset of fields rather than every clip column. "prepared" is a field of the row
// struct and is not a column of the clip table in the schema.
void to_json(nlohmann::ordered_json& j, const ClipRow& r) {
    j = nlohmann::ordered_json::object();
    j["id"] = r.id;
    j["track_id"] = r.track_id;
    j["file_path"] = r.file_path;
    j["display_name"] = r.display_name;
    j["kind"] = to_text(r.kind);
    j["duration_s"] = r.duration_s;
    j["fps_num"] = or_null(r.fps_num);
    j["fps_den"] = or_null(r.fps_den);
    j["fps_assumed"] = r.fps_assumed;
    j["sample_rate"] = or_null(r.sample_rate);
    j["channels"] = or_null(r.channels);
    j["has_audio"] = r.has_audio;
    j["has_video_preview"] = r.has_video_preview;
    j["width"] = r.width;
    j["height"] = r.height;
    j["sort_order"] = r.sort_order;
    j["sync_status"] = to_text(r.sync_status);
    j["sync_offset_s"] = or_null(r.sync_offset_s);
    j["sync_confidence"] = or_null(r.sync_confidence);
    j["sync_group_id"] = or_null(r.sync_group_id);
    j["drift_ppm"] = or_null(r.drift_ppm);
    j["drift_corrected"] = r.drift_corrected;
    j["drift_audio_path"] = or_null(r.drift_audio_path);
    j["drift_error"] = or_null(r.drift_error);
    j["prepared"] = r.prepared;
    j["recorded_at"] = or_null(r.recorded_at);
    j["file_size"] = or_null(r.file_size);
}

void to_json(nlohmann::ordered_json& j, const ExportRow& r) {
    j = nlohmann::ordered_json::object();
    j["id"] = r.id;
    j["project_id"] = r.project_id;
    j["format"] = r.format;
    j["options"] = r.options;
    j["output_dir"] = r.output_dir;
    j["output_paths"] = r.output_paths;
    j["status"] = r.status;
    j["error"] = or_null(r.error);
    j["created_at"] = r.created_at;
}

}  // namespace quillet
