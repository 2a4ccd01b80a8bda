#include "export_parts.hpp"

#include "quillet/jobs/export.hpp"
#include "quillet/path_text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace quillet::jobs {

namespace fs = std::filesystem;

namespace export_parts {

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::expected<ScratchFolder, std::string> ScratchFolder::make(const file_io::HeldFolder& folder,
                                                              std::string_view prefix, const fs::path& shown) {
    auto held = folder.make_unique_in(prefix, 0700);
    ScratchFolder made;
    made.folder_ = &folder;
    // Someone who can write the export folder may have put something else at the name since.
    if (!held && held.error() != ELOOP) return std::unexpected(file_io::io_error(shown, held.error()));
    if (held) made.held_ = std::move(*held);
    const struct stat& st = made.held_.status();
    if (!held || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        const fs::path at = held ? made.held_.shown() : folder.shown_at(std::string(prefix) + "XXXXXX");
        made.held_ = {};
        return std::unexpected(
            fmt::format("{}: the folder made for the export at {} was replaced", path_text(shown), path_text(at)));
    }
    return made;
}

ScratchFolder::~ScratchFolder() {
    if (!held_) return;
    // Only this process can have put anything in it.
    (void)held_.empty_out();
    // Where it was made, while it is still this folder; or where someone moved it, found through
    // the held descriptor and removed only while it is still this folder (and empty).
    if (folder_ != nullptr && folder_->remove_if_same(name(), held_.identity()) == 0) return;
    std::error_code ec;
    const fs::path now = fs::read_symlink(fmt::format("/proc/self/fd/{}", held_.fd()), ec);
    if (!ec && held_.is_at(now)) ::rmdir(now.c_str());
}

std::string MadeRecord::text() const {
    auto entry = [](const Entry& e) {
        nlohmann::json j{{"name", e.name}, {"dev", e.id.dev}, {"ino", e.id.ino}};
        if (e.id.born_ns) j["born_ns"] = *e.id.born_ns;
        return j;
    };
    nlohmann::json j;
    j["folder"] = entry(folder);
    if (own) j["own"] = entry(*own);
    j["files"] = nlohmann::json::array();
    for (const auto& f : files) j["files"].push_back(entry(f));
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<MadeRecord> MadeRecord::parse(std::string_view text) {
    try {
        const auto j = nlohmann::json::parse(text);
        auto entry = [](const nlohmann::json& e) {
            Entry out{e.at("name").get<std::string>(), {e.at("dev").get<uint64_t>(), e.at("ino").get<uint64_t>(), {}}};
            if (e.contains("born_ns")) out.id.born_ns = e.at("born_ns").get<int64_t>();
            return out;
        };
        MadeRecord made;
        made.folder = entry(j.at("folder"));
        if (j.contains("own")) made.own = entry(j.at("own"));
        for (const auto& f : j.at("files")) made.files.push_back(entry(f));
        return made;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

bool own_file_name(std::string_view name) {
    for (const std::string_view tail : {".trim.wav", ".sound.wav"})
        if (name.ends_with(tail)) return all_digits(name.substr(0, name.size() - tail.size()));
    if (!name.starts_with("part")) return false;
    name.remove_prefix(4);
    const auto dot = name.find('.');
    return all_digits(name.substr(0, dot)) && (dot == std::string_view::npos || dot + 1 < name.size());
}

namespace {

// Removes what a killed export recorded that it made, and only while each is what it made: its
// files in the folder (by inode), its own folder with the files of its own names in it. A folder
// that is no longer the one it wrote into is left alone.
void remove_what_it_made(const db::RunningExport& e) {
    if (!e.made) return;  // made nothing, or an earlier version's export: nothing known to be its
    const auto made = MadeRecord::parse(*e.made);
    if (!made) {
        spdlog::warn("export {}: what it made is not readable; nothing removed", e.id);
        return;
    }
    const auto folder = file_io::HeldFolder::open(e.output_dir);
    if (!folder || !folder->identity().same_as(made->folder.id)) {
        spdlog::warn("export {}: {} is not the folder it wrote into; nothing removed", e.id, path_text(e.output_dir));
        return;
    }
    for (const auto& f : made->files)
        if (folder->remove_if_same(f.name, f.id) == 0)
            spdlog::info("export {}: removed {}", e.id, path_text(folder->shown_at(f.name)));
    if (!made->own) return;
    const auto own_now = folder->identity_of(made->own->name);
    if (!own_now || !own_now->same_as(made->own->id)) return;
    const auto own = folder->open_in(made->own->name);
    if (!own || !own->identity().same_as(made->own->id)) return;
    for (const auto& name : own->names()) {
        const auto st = own->stat_of(name);
        const auto id = own->identity_of(name);
        if (own_file_name(name) && st && id && S_ISREG(st->st_mode)) (void)own->remove_if_same(name, *id);
    }
    (void)folder->remove_if_same(made->own->name, own->identity());
}

}  // namespace

}  // namespace export_parts

std::expected<void, std::string> recover_exports(AppState& state) {
    auto running = db::running_exports(state.db());
    if (!running) return std::unexpected(running.error());
    for (const auto& e : *running) export_parts::remove_what_it_made(e);
    return db::fail_leftover_exports(state.db());
}

}  // namespace quillet::jobs
