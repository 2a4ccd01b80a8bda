#include "quillet/commands/numbered_folders.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace quillet {
namespace fs = std::filesystem;

bool folders_overlap(const std::vector<std::vector<StatedSpan>>& spans) {
    // In order of start, a recording overlaps an earlier one of another folder by most with the
    // latest end that folder reached so far.
    std::vector<std::pair<StatedSpan, size_t>> all;
    for (size_t folder = 0; folder < spans.size(); ++folder)
        for (const auto& s : spans[folder]) all.emplace_back(s, folder);
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.first.start_s < b.first.start_s; });
    std::vector<std::optional<double>> latest_end_s(spans.size());
    for (const auto& [s, folder] : all) {
        for (size_t other = 0; other < spans.size(); ++other) {
            if (other == folder || !latest_end_s[other]) continue;
            if (std::min(*latest_end_s[other], s.end_s) - s.start_s > overlap_margin_s) return true;
        }
        latest_end_s[folder] = std::max(latest_end_s[folder].value_or(s.end_s), s.end_s);
    }
    return false;
}

namespace {

// `picked` indexes into `files`; the pieces index into `files` too.
void take_apart_into(const ImportGroup& g, const std::vector<SpannedFile>& files, const std::vector<size_t>& picked,
                     bool taken_apart, std::vector<GroupPiece>& out) {
    auto piece = [&](std::string name, std::string source_kind, std::vector<size_t> indexes, bool apart) {
        std::vector<fs::path> paths;
        for (size_t i : indexes) paths.push_back(files[i].path);
        out.push_back({ImportGroup{std::move(name), std::move(source_kind), g.source_path, std::move(paths)},
                       std::move(indexes), apart});
    };
    auto whole = [&] { piece(g.name, g.source_kind, picked, taken_apart); };
    if (g.parts.empty()) return whole();
    std::map<fs::path, size_t> part_of;
    for (size_t p = 0; p < g.parts.size(); ++p)
        for (const auto& f : g.parts[p].files) part_of.emplace(f, p);
    std::vector<std::vector<size_t>> in_part(g.parts.size());
    std::vector<std::vector<StatedSpan>> spans(g.parts.size());
    std::vector<size_t> loose;
    for (size_t i : picked) {
        const auto it = part_of.find(files[i].path);
        if (it == part_of.end()) {
            loose.push_back(i);
            continue;
        }
        in_part[it->second].push_back(i);
        if (files[i].span) spans[it->second].push_back(*files[i].span);
    }
    // Parts that recorded one after another may still each join devices that recorded at once
    // (each day's folder holding two cameras' cards): the group is then no one device either, and
    // each part is written as it would be were it dropped alone.
    const bool overlap = folders_overlap(spans);
    std::vector<GroupPiece> inner;
    size_t parts_with_files = 0;
    for (size_t p = 0; p < g.parts.size(); ++p) {
        if (in_part[p].empty()) continue;
        ++parts_with_files;
        take_apart_into(g.parts[p], files, in_part[p], overlap, inner);
    }
    if (!overlap && inner.size() == parts_with_files) return whole();
    if (!loose.empty()) piece(g.name, "folder", std::move(loose), false);
    for (auto& p : inner) out.push_back(std::move(p));
}

}  // namespace

std::vector<GroupPiece> take_apart(const ImportGroup& g, const std::vector<SpannedFile>& files) {
    std::vector<size_t> all(files.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    std::vector<GroupPiece> out;
    take_apart_into(g, files, all, false, out);
    return out;
}

}  // namespace quillet
