// The reading operations of the project database.
#include "db_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

namespace quillet::db {

namespace {

// A column of enumerated text read into its enum. A text outside the table (a database written
// by something else) fails the read with the column and the text rather than being guessed at.
template <class E>
sql::Result<void> parse_column(E& out, std::optional<E> (*parse)(std::string_view), std::string_view column,
                               const std::string& text) {
    const auto value = parse(text);
    if (!value)
        return std::unexpected(
            sql::Error{sql::mismatch_code, fmt::format("Unknown {} in the database: '{}'", column, text)});
    out = *value;
    return {};
}

// Columns hands out the row's values from left to right, so the reads must follow the SELECT's
// column order: id, name, file_path, drift_correction, temp_dir. A failed read is kept inside c
// and reported once, by columns_result.
sql::Result<void> read_row(sql::Columns& c, ProjectRow& r) {
    r.id = c.text();
    r.name = c.text();
    r.file_path = c.optional_text();
    r.drift_correction = c.boolean();
    r.temp_dir = c.optional_text();
    return detail::columns_result(c);
}

// The kind is read as text into a local and parsed only after every column has been read and c
// checked, so a column error is reported ahead of an unknown kind. The reads must keep the column
// order of query_tracks' SELECT.
sql::Result<void> read_row(sql::Columns& c, TrackRow& r) {
    r.id = c.text();
    r.project_id = c.text();
    r.name = c.text();
    const std::string kind = c.text();
    r.source_kind = c.text();
    r.source_path = c.optional_text();
    r.sort_order = c.integer();
    r.muted = c.boolean();
    r.volume = c.real();
    r.color = c.optional_text();
    if (!c) return std::unexpected(c.error());
    return parse_column(r.kind, parse_clip_kind, "track kind", kind);
}

// Follows the column order of clips_sql. The 25th column, the EXISTS test for a features file,
// lands in prepared. Kind and status are held as text and parsed after the column check, and an
// unknown kind is reported before an unknown status.
sql::Result<void> read_row(sql::Columns& c, ClipRow& r) {
    r.id = c.text();
    r.track_id = c.text();
    r.file_path = c.text();
    r.display_name = c.text();
    const std::string kind = c.text();
    r.duration_s = c.real();
    r.fps_num = c.optional_integer();
    r.fps_den = c.optional_integer();
    r.fps_assumed = c.boolean();
    r.sample_rate = c.optional_integer();
    r.channels = c.optional_integer();
    r.has_audio = c.boolean();
    r.has_video_preview = c.boolean();
    r.width = c.integer();
    r.height = c.integer();
    r.sort_order = c.integer();
    const std::string status = c.text();
    r.sync_offset_s = c.optional_real();
    r.sync_confidence = c.optional_real();
    r.sync_group_id = c.optional_text();
    r.drift_ppm = c.optional_real();
    r.drift_corrected = c.boolean();
    r.drift_audio_path = c.optional_text();
    r.drift_error = c.optional_text();
    r.prepared = c.boolean();
    r.recorded_at = c.optional_text();
    r.file_size = c.optional_integer();
    if (!c) return std::unexpected(c.error());
    if (auto k = parse_column(r.kind, parse_clip_kind, "clip kind", kind); !k) return k;
    return parse_column(r.sync_status, parse_sync_status, "sync status", status);
}

// The stored list of output paths; anything but a JSON array of strings gives an empty list.
std::vector<std::string> parse_paths(const std::string& text) {
    // With exceptions turned off, text that is not JSON parses to a discarded value instead of
    // throwing. That value is not an array, so it falls through to the empty list.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    std::vector<std::string> out;
    if (!j.is_array()) return out;
    for (const auto& e : j) {
        // One element that is not a string drops the whole list. For example, ["a.wav", 3] gives
        // an empty list, not ["a.wav"].
        if (!e.is_string()) return {};
        out.push_back(e.get<std::string>());
    }
    return out;
}

// The stored output_paths text goes into a local and is converted only after the column check. A
// malformed list never fails the row; it becomes an empty list. The status stays as plain text.
sql::Result<void> read_row(sql::Columns& c, ExportRow& r) {
    r.id = c.text();
    r.project_id = c.text();
    r.format = c.text();
    r.options = c.text();
    r.output_dir = c.text();
    const std::string paths = c.text();
    r.status = c.text();
    r.error = c.optional_text();
    r.created_at = c.text();
    if (!c) return std::unexpected(c.error());
    r.output_paths = parse_paths(paths);
    return {};
}

sql::Result<void> read_row(sql::Columns& c, PendingClip& r) {
    r.id = c.text();
    r.file_path = c.text();
    r.duration_s = c.real();
    return detail::columns_result(c);
}

// Runs a query with the project id as ?1 and maps every row; the first row that fails to
// convert ends the read with no partial list.
sql::Result<void> read_row(sql::Columns& c, ClipFileStamp& r) {
    // The stamp comes from the file_mtime column of clip_file_stamps' SELECT. Either it or the
    // size may be NULL and read as absent.
    r.id = c.text();
    r.file_path = c.text();
    r.file_size = c.optional_integer();
    r.stamp = c.optional_text();
    return detail::columns_result(c);
}

sql::Result<void> read_row(sql::Columns& c, RunningExport& r) {
    r.id = c.text();
    r.output_dir = c.text();
    r.made = c.optional_text();
    return detail::columns_result(c);
}

// written is filled only when both the size and the modification time are present. A clip with no
// matching temp_file row in corrected_files' LEFT JOIN leaves it empty.
sql::Result<void> read_row(sql::Columns& c, CorrectedFile& r) {
    r.clip_id = c.text();
    r.path = c.text();
    const auto size = c.optional_integer();
    const auto modified = c.optional_integer();
    if (size && modified) r.written = WrittenFile{*size, *modified};
    return detail::columns_result(c);
}

sql::Result<void> read_row(sql::Columns& c, AnalysisRecord& r) {
    // A stored checksum is the 64-bit value's bits.
    auto checksum = [](std::optional<int64_t> v) {
        // bit_cast keeps all 64 bits, so a stored -1 reads back as 18446744073709551615.
        // record_analysis_files applies the reverse cast when writing.
        return v ? std::optional<uint64_t>(std::bit_cast<uint64_t>(*v)) : std::nullopt;
    };
    r.clip_id = c.text();
    r.features_path = c.text();
    r.series_bytes = c.integer();
    r.series_checksum = checksum(c.optional_integer());
    // The peaks columns come from a LEFT JOIN, so a clip with no peaks row reads as an empty path,
    // zero bytes and no checksum.
    r.peaks_path = c.optional_text().value_or("");
    r.peaks_bytes = c.optional_integer().value_or(0);
    r.peaks_checksum = checksum(c.optional_integer());
    r.clip_duration_s = c.real();
    return detail::columns_result(c);
}

// Matches query_copy_facts' SELECT, which puts kind first and then path, display name, size and
// duration.
sql::Result<void> read_row(sql::Columns& c, CopyFacts& r) {
    const std::string kind = c.text();
    r.path = c.text();
    r.display_name = c.text();
    r.size_bytes = c.optional_integer();
    r.duration_s = c.real();
    if (!c) return std::unexpected(c.error());
    return parse_column(r.kind, parse_clip_kind, "clip kind", kind);
}

// The args bind positionally as ?1, ?2 and so on, in the order given; running_exports passes none.
// Stepping continues until the statement reports no further row, and each row is emplaced before
// read_row fills it.
template <class Row, class... Args>
sql::Result<std::vector<Row>> query_rows(sql::Connection& conn, std::string_view sql_text, const Args&... args) {
    auto st = conn.prepare(sql_text);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = st->bind_all(args...); !b) return std::unexpected(std::move(b.error()));
    std::vector<Row> rows;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return rows;
        sql::Columns c(*st);
        Row& r = rows.emplace_back();
        if (auto ok = read_row(c, r); !ok) return std::unexpected(std::move(ok.error()));
    }
}

// Rows come in track order and then in clip order within a track. The EXISTS column tells whether
// the clip has any features row in temp_file.
constexpr std::string_view clips_sql =
    "SELECT cl.id, cl.track_id, cl.file_path, cl.display_name, cl.kind, cl.duration_s, "
    "cl.fps_num, cl.fps_den, cl.fps_assumed, cl.sample_rate, cl.channels, cl.has_audio, "
    "cl.has_video_preview, cl.width, cl.height, cl.sort_order, cl.sync_status, "
    "cl.sync_offset_s, cl.sync_confidence, cl.sync_group_id, cl.drift_ppm, cl.drift_corrected, "
    "cl.drift_audio_path, cl.drift_error, "
    "EXISTS(SELECT 1 FROM temp_file tf WHERE tf.clip_id=cl.id AND tf.kind='features'), "
    "cl.recorded_at, cl.file_size "
    "FROM clip cl JOIN track t ON t.id=cl.track_id WHERE t.project_id=?1 "
    "ORDER BY t.sort_order, cl.sort_order";

}  // namespace

// It takes no lock itself, so import_clips can call it under its own lock and transaction, while
// project_copy_facts wraps it in locked. The rows come in no set order.
sql::Result<std::vector<CopyFacts>> detail::query_copy_facts(sql::Connection& c, std::string_view project_id) {
    return query_rows<CopyFacts>(c,
                                 "SELECT cl.kind, cl.file_path, cl.display_name, cl.file_size, cl.duration_s "
                                 "FROM clip cl JOIN track t ON t.id=cl.track_id WHERE t.project_id=?1",
                                 project_id);
}

Result<std::vector<CopyFacts>> project_copy_facts(DbAccess d, std::string_view project_id) {
    return detail::locked(d, [&](sql::Connection& c) { return detail::query_copy_facts(c, project_id); });
}

// Reports the first error the reader kept, or success if none was kept.
sql::Result<void> detail::columns_result(const sql::Columns& c) {
    if (!c) return std::unexpected(c.error());
    return {};
}

// Zero rows gives an error carrying the mismatch code and no_rows_text rather than an empty row.
// If more rows come back, only the first is returned.
sql::Result<ProjectRow> query_project(sql::Connection& c, std::string_view project_id) {
    auto rows = query_rows<ProjectRow>(c, "SELECT id,name,file_path,drift_correction,temp_dir FROM project WHERE id=?1",
                                       project_id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::unexpected(sql::Error{sql::mismatch_code, std::string(sql::no_rows_text)});
    return std::move(rows->front());
}

// Tracks with the same sort_order fall back to name order.
sql::Result<std::vector<TrackRow>> query_tracks(sql::Connection& c, std::string_view project_id) {
    return query_rows<TrackRow>(c,
                                "SELECT id,project_id,name,kind,source_kind,source_path,sort_order,"
                                "muted,volume,color FROM track WHERE project_id=?1 "
                                "ORDER BY sort_order, name",
                                project_id);
}

sql::Result<std::vector<ClipRow>> query_clips(sql::Connection& c, std::string_view project_id) {
    return query_rows<ClipRow>(c, clips_sql, project_id);
}

// Each public reader runs its query under the database mutex through locked, which turns an sql
// error into its message.
Result<ProjectRow> project(DbAccess d, std::string_view project_id) {
    return detail::locked(d, [&](sql::Connection& c) { return query_project(c, project_id); });
}

Result<std::vector<TrackRow>> tracks(DbAccess d, std::string_view project_id) {
    return detail::locked(d, [&](sql::Connection& c) { return query_tracks(c, project_id); });
}

Result<std::vector<ClipRow>> clips(DbAccess d, std::string_view project_id) {
    return detail::locked(d, [&](sql::Connection& c) { return query_clips(c, project_id); });
}

// The newest exports come first, by descending created_at.
Result<std::vector<ExportRow>> exports(DbAccess d, std::string_view project_id) {
    return detail::locked(d, [&](sql::Connection& c) {
        return query_rows<ExportRow>(c,
                                     "SELECT id,project_id,format,options,output_dir,output_paths,"
                                     "status,error,created_at FROM export WHERE project_id=?1 "
                                     "ORDER BY created_at DESC",
                                     project_id);
    });
}

// Not limited to one project: every export still marked running is returned.
Result<std::vector<RunningExport>> running_exports(DbAccess d) {
    return detail::locked(d, [&](sql::Connection& c) {
        return query_rows<RunningExport>(c, "SELECT id, output_dir, made FROM export WHERE status='running'");
    });
}

// Only clips with audio and no features row qualify. A clip with has_audio 0 never appears here,
// whatever its temp files are.
Result<std::vector<PendingClip>> clips_needing_features(DbAccess d, std::string_view project_id) {
    return detail::locked(d, [&](sql::Connection& c) {
        return query_rows<PendingClip>(
            c,
            "SELECT cl.id, cl.file_path, cl.duration_s FROM clip cl JOIN track t ON "
            "t.id=cl.track_id WHERE t.project_id=?1 AND cl.has_audio=1 AND NOT EXISTS(SELECT 1 "
            "FROM temp_file tf WHERE tf.clip_id=cl.id AND tf.kind='features')",
            project_id);
    });
}

Result<std::vector<ClipFileStamp>> clip_file_stamps(DbAccess d, std::string_view project_id) {
    return detail::locked(d, [&](sql::Connection& c) {
        return query_rows<ClipFileStamp>(
            c,
            "SELECT cl.id, cl.file_path, cl.file_size, cl.file_mtime FROM clip cl JOIN track t ON "
            "t.id=cl.track_id WHERE t.project_id=?1",
            project_id);
    });
}

// Returns every features row of the project, not only the newest. A clip with several rows gives
// several pairs, newest first within the clip, with rowid breaking ties of created_at.
Result<std::vector<std::pair<std::string, std::string>>> features_paths(DbAccess d, std::string_view project_id) {
    using Rows = std::vector<std::pair<std::string, std::string>>;
    return detail::locked(d, [&](sql::Connection& c) -> sql::Result<Rows> {
        auto st = c.prepare(
            "SELECT tf.clip_id, tf.path FROM temp_file tf JOIN clip cl ON cl.id=tf.clip_id JOIN track t "
            "ON t.id=cl.track_id WHERE t.project_id=?1 AND tf.kind='features' ORDER BY tf.clip_id, tf.created_at DESC, "
            "tf.rowid DESC");
        if (!st) return std::unexpected(std::move(st.error()));
        if (auto b = st->bind_all(project_id); !b) return std::unexpected(std::move(b.error()));
        Rows out;
        for (;;) {
            auto more = st->step();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) return out;
            sql::Columns col(*st);
            std::string id = col.text();
            std::string path = col.text();
            if (!col) return std::unexpected(col.error());
            out.emplace_back(std::move(id), std::move(path));
        }
    });
}

Result<std::vector<AnalysisRecord>> analysis_records(DbAccess d, std::string_view project_id) {
    // The peaks subquery picks at most one row, the newest peaks row of the clip, so the LEFT JOIN
    // cannot multiply the features rows.
    auto rows = detail::locked(d, [&](sql::Connection& c) {
        return query_rows<AnalysisRecord>(
            c,
            "SELECT f.clip_id, f.path, f.size_bytes, f.checksum, p.path, p.size_bytes, p.checksum, cl.duration_s FROM "
            "temp_file f "
            "JOIN clip cl ON cl.id=f.clip_id JOIN track t ON t.id=cl.track_id LEFT JOIN temp_file p ON p.rowid=("
            "SELECT rowid FROM temp_file WHERE clip_id=f.clip_id AND kind='peaks' ORDER BY created_at DESC, rowid "
            "DESC LIMIT 1) WHERE t.project_id=?1 AND f.kind='features' ORDER BY f.clip_id, f.created_at DESC, "
            "f.rowid DESC",
            project_id);
    });
    if (!rows) return rows;
    // The newest record of each clip.
    rows->erase(std::unique(rows->begin(), rows->end(),
                            [](const AnalysisRecord& a, const AnalysisRecord& b) { return a.clip_id == b.clip_id; }),
                rows->end());
    return rows;
}

// Only drift-corrected clips are returned. The temp_file join must match the clip's current
// drift_audio_path, so a row left for an older path leaves written empty.
Result<std::vector<CorrectedFile>> corrected_files(DbAccess d, std::string_view project_id) {
    return detail::locked(d, [&](sql::Connection& c) {
        return query_rows<CorrectedFile>(
            c,
            "SELECT cl.id, cl.drift_audio_path, tf.size_bytes, tf.modified_ns FROM clip cl JOIN track t ON "
            "t.id=cl.track_id LEFT JOIN temp_file tf ON tf.clip_id=cl.id AND tf.kind='drift_wav' AND "
            "tf.path=cl.drift_audio_path WHERE t.project_id=?1 AND cl.drift_corrected=1 ORDER BY cl.id",
            project_id);
    });
}

Result<nlohmann::json> prefs(DbAccess d) {
    return detail::locked(d, [&](sql::Connection& c) -> sql::Result<nlohmann::json> {
        // Every value is stored into the object as a JSON string, whatever its text holds. Keys
        // are taken as they are read, and a repeated key would keep the later row.
        auto st = c.prepare("SELECT key, value FROM preference");
        if (!st) return std::unexpected(std::move(st.error()));
        auto out = nlohmann::json::object();  // std::map underneath: ascending byte order
        for (;;) {
            auto more = st->step();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) return out;
            sql::Columns col(*st);
            std::string key = col.text();
            std::string value = col.text();
            if (!col) return std::unexpected(col.error());
            out[std::move(key)] = std::move(value);
        }
    });
}

namespace {

// The boolean answer of one "SELECT EXISTS(...)" with one text parameter.
Result<bool> exists(DbAccess d, const char* sql_text, std::string_view arg) {
    // An EXISTS select always yields exactly one row, so only step's error is tested, not whether
    // it found a row.
    return detail::locked(d, [&](sql::Connection& c) -> sql::Result<bool> {
        auto st = c.prepare(sql_text);
        if (!st) return std::unexpected(std::move(st.error()));
        if (auto b = st->bind(1, arg); !b) return std::unexpected(std::move(b.error()));
        auto row = st->step();
        if (!row) return std::unexpected(std::move(row.error()));
        sql::Columns col(*st);
        const bool found = col.boolean();
        if (!col) return std::unexpected(col.error());
        return found;
    });
}

}  // namespace

Result<bool> is_media_path(DbAccess d, std::string_view path) {
    // Every clip belongs to a track of a project (foreign keys), so no join is needed.
    return exists(d, "SELECT EXISTS(SELECT 1 FROM clip WHERE file_path=?1 OR drift_audio_path=?1)", path);
}

Result<bool> row_exists(DbAccess d, Table table, std::string_view id) {
    switch (table) {
        case Table::Project:
            return exists(d, "SELECT EXISTS(SELECT 1 FROM project WHERE id=?1)", id);
        case Table::Track:
            return exists(d, "SELECT EXISTS(SELECT 1 FROM track WHERE id=?1)", id);
        case Table::Clip:
            return exists(d, "SELECT EXISTS(SELECT 1 FROM clip WHERE id=?1)", id);
        case Table::Job:
            return exists(d, "SELECT EXISTS(SELECT 1 FROM job WHERE id=?1)", id);
    }
    // Reached only for a Table value outside the four enumerators, which reads as not found.
    return false;
}

}  // namespace quillet::db
