/*
 * Keeps a folder of exported XML files, each with a JSON manifest beside it. push writes the XML,
 * then the manifest under a .tmp name that is renamed to .json once complete; both files share a
 * stem of zero-padded creation time and base. A RemoveOnExit deletes whatever push created if it
 * returns early, and push calls prune last so that only the newest kept_entries stems stay.
 */
#include "quillet/jobs/outbox.hpp"

#include "quillet/file_io.hpp"
#include "quillet/path_text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utf8/utf8.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <system_error>
#include <vector>

namespace quillet::outbox {

namespace fs = std::filesystem;

uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before the epoch gives 0 rather than wrapping in the unsigned cast.
    if (since.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string entry_stem(uint64_t created_ms, std::string_view base) {
    // Padding to 13 digits makes name order follow time order: 42 becomes "0000000000042_base",
    // and prune's sort relies on this.
    return fmt::format("{:013}_{}", created_ms, base);
}

std::string manifest_json(uint64_t created_ms, const fs::path& export_path, std::string_view project,
                          const fs::path& xml_path) {
    // nlohmann::json keeps its keys in ascending byte order.
    nlohmann::json m;
    m["created_ms"] = created_ms;
    m["export_path"] = path_text(export_path);
    m["imported_ms"] = nullptr;
    m["project"] = std::string(project);
    m["version"] = 1;
    m["xml"] = path_text(xml_path);
    // The replace handler swaps invalid UTF-8 for a replacement character instead of throwing.
    return m.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<fs::path, std::string> push(const std::optional<fs::path>& dir, std::string_view project,
                                          std::string_view base, std::string_view xml, const fs::path& export_path,
                                          uint64_t created_ms) {
    if (!dir) return std::unexpected(std::string("no user data dir"));
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return std::unexpected(ec.message());

    const std::string stem = entry_stem(created_ms, base);
    const fs::path xml_path = *dir / (stem + ".xml");
    const fs::path tmp_path = *dir / (stem + ".json.tmp");
    // Files added here are removed on every early return; keep() after the rename leaves them in
    // place.
    RemoveOnExit created;
    created.add(xml_path);
    if (auto w = write_text_file(xml_path, xml); !w) return std::unexpected(w.error());
    created.add(tmp_path);
    if (auto w = write_text_file(tmp_path, manifest_json(created_ms, export_path, project, xml_path)); !w)
        return std::unexpected(w.error());
    fs::rename(tmp_path, *dir / (stem + ".json"), ec);
    if (ec) return std::unexpected(ec.message());
    created.keep();
    // prune runs after keep(), so the new entry counts among those kept.
    prune(*dir);
    return xml_path;
}

void prune(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    std::vector<std::string> stems;
    constexpr std::string_view suffix = ".json";
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().native();
        // Leftover .json.tmp files do not end in .json and are skipped.
        if (!utf8::valid(name) || name.size() < suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        stems.push_back(name.substr(0, name.size() - suffix.size()));
    }
    // Newest first, so the stems from index kept_entries on are the oldest.
    std::sort(stems.begin(), stems.end(), std::greater<>());
    for (std::size_t i = kept_entries; i < stems.size(); ++i) {
        fs::remove(dir / (stems[i] + ".json"), ec);
        fs::remove(dir / (stems[i] + ".xml"), ec);
    }
}

}  // namespace quillet::outbox
