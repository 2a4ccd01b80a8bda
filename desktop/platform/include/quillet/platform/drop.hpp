// Files dragged onto the window and the native file choosers: the `text/uri-list` of a drop
// turned into local paths, drop positions in physical pixels, and case-insensitive glob patterns
// for the choosers' filters (GTK 3 globs are case-sensitive, cameras write upper-case names).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::platform {

// The local paths of a `text/uri-list` text in order: "file:" URIs with an empty or "localhost"
// host, percent-decoded; comments, other schemes, other hosts and names holding NUL are dropped.
std::vector<std::filesystem::path> paths_from_uri_list(std::string_view uri_list);

// A position in page (logical) pixels scaled to physical pixels, as the page expects drops.
struct Position {
    double x = 0;
    double y = 0;
};
Position to_physical(Position logical, double scale_factor);

// "*.[mM][oO][vV]" for "mov": every ASCII letter as a bracket of both cases, glob characters
// taken literally.
std::string case_insensitive_glob(std::string_view extension);

}  // namespace quillet::platform
