// The checks a path given to a command passes before anything reads it: a NUL refused (the
// system would cut the path there), and for the import, texts that are not UTF-8 refused (they
// could never be stored or exported as they are) and what is neither a readable file nor a
// readable folder left out with the reason. Nothing here writes.
#pragma once

#include <media/files.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// The catalogue key "err.nul_in_path" for a text holding a NUL.
std::expected<void, std::string> check_path(std::string_view text);
std::expected<void, std::string> check_paths(const std::vector<std::string>& texts);

struct UnusablePath {
    std::string text;      // the path, invalid UTF-8 replaced
    std::string_view why;  // "missing", "unreadable" or "not a file or folder"
};

struct ImportPaths {
    std::vector<std::string> usable;            // readable files and folders, in the given order
    std::vector<UnusablePath> unusable;         // in the given order
    std::vector<media::SkippedEntry> not_utf8;  // reason NotUtf8, in the given order
};

// Sorts the import's paths (already free of NUL) into those it reads and those it leaves out.
// A path too long for the system is missing.
ImportPaths sort_import_paths(const std::vector<std::string>& paths);

}  // namespace quillet
