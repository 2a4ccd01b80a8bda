// Event phases from folder names: recognises the part of an event day (getting ready,
// ceremony, first dance, ...) from multilingual keywords in a name, and the phase of a clip
// from the innermost folder of its path that names one. Phases are 1..12; 0 means none.
// Texts are UTF-8 (invalid bytes never match a keyword); nothing fails.
#pragma once

#include <cstdint>
#include <string_view>

namespace synccore::events {

// Phase named by one name (a folder name), 0 when none.
uint16_t from_name(std::string_view name);

// Phase of the innermost folder of a path (split at '/' and '\\') that has one; the last piece
// (the file name) is never examined. 0 when none.
uint16_t from_path(std::string_view path);

}  // namespace synccore::events
