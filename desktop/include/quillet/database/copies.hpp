// Copies of one recording in a project (a card and its backup in another folder). The import, the
// database's writes and the duplicates mask tell them by one test, on what a clip row records:
// kind, path and display name as text, size in bytes and duration in seconds as stored.
#pragma once

#include "quillet/database/db.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::db {

// What the copy test compares of a clip, as its row records it.
struct CopyFacts {
    ClipKind kind = ClipKind::Video;
    std::string path;                   // as text
    std::string display_name;           // the file name as text
    std::optional<int64_t> size_bytes;  // absent: unknown
    double duration_s = 0.001;          // as stored
};

// A duration as a clip row stores it: at least 0.001 s; NaN is stored as 0.001 s.
double stored_duration(double duration_s);

// The facts of a stored clip.
CopyFacts copy_facts(const ClipRow& clip);
// The facts of a clip as writing it would record them: its size as given, else read from the
// file now (unknown when it cannot be read).
CopyFacts copy_facts(const NewClip& clip);

// Whether two recordings are copies of one: the same kind, other paths, display names equal with
// ASCII letters compared case-blind, the same size unless either is unknown, and durations less
// than 0.05 s apart.
bool is_copy(const CopyFacts& a, const CopyFacts& b);

// The facts of every clip of the project, in no particular order.
Result<std::vector<CopyFacts>> project_copy_facts(DbAccess d, std::string_view project_id);

}  // namespace quillet::db
