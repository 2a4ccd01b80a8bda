#include "quillet/database/rows.hpp"

namespace quillet {

namespace {

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
    if (!v) return nullptr;
    return *v;
}

}  // namespace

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
    j["kind"] = r.kind;
    j["source_kind"] = r.source_kind;
    j["source_path"] = or_null(r.source_path);
    j["sort_order"] = r.sort_order;
    j["muted"] = r.muted;
    j["volume"] = r.volume;
    j["color"] = or_null(r.color);
}

void to_json(nlohmann::ordered_json& j, const ClipRow& r) {
    j = nlohmann::ordered_json::object();
    j["id"] = r.id;
    j["track_id"] = r.track_id;
    j["file_path"] = r.file_path;
    j["display_name"] = r.display_name;
    j["kind"] = r.kind;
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
    j["sync_status"] = r.sync_status;
    j["sync_offset_s"] = or_null(r.sync_offset_s);
    j["sync_confidence"] = or_null(r.sync_confidence);
    j["sync_group_id"] = or_null(r.sync_group_id);
    j["drift_ppm"] = or_null(r.drift_ppm);
    j["drift_corrected"] = r.drift_corrected;
    j["drift_audio_path"] = or_null(r.drift_audio_path);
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
