/*
 * Resolves the user's folders from an environment lookup: process_env reads variables through
 * getenv, and user_dirs builds the data, cache and documents folders from HOME and the XDG
 * variables through xdg_base. The documents folder comes from XDG_DOCUMENTS_DIR in user-dirs.dirs
 * and falls back to home's "Documents". outbox_folder is derived from the data folder, and
 * is_row_id checks the form of an id.
 */
#include "quillet/state/paths.hpp"

#include "quillet/file_io.hpp"

#include <cstdlib>
#include <sstream>

namespace quillet {

namespace fs = std::filesystem;

EnvLookup process_env() {
    // The environment is read at each call, not once; an unset variable gives nullopt, while a set
    // but empty one gives an empty string.
    return [](std::string_view name) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(name).c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

namespace {

// An XDG base folder: the variable when it holds an absolute path, else home joined with the
// default; absent without either.
std::optional<fs::path> xdg_base(const EnvLookup& env, std::string_view var, const std::optional<fs::path>& home,
                                 const fs::path& fallback) {
    // A relative value such as "foo" is ignored and falls through to home.
    if (auto v = env(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
    if (home) return *home / fallback;
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> documents_from_user_dirs(std::string_view text, const fs::path& home) {
    std::istringstream in{std::string(text)};
    std::string line;
    std::optional<fs::path> found;
    while (std::getline(in, line)) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
        if (line.compare(start, key.size(), key) != 0) continue;
        std::string value = line.substr(start + key.size());
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t'))
            value.pop_back();
        // Only a double-quoted value counts; a line with unquoted text is skipped.
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
        value = value.substr(1, value.size() - 2);
        constexpr std::string_view home_var = "$HOME";
        fs::path p;
        // "$HOME/Music" gives home/"Music" and "$HOME" alone gives home; "$HOMEX" is skipped
        // because what follows is not '/'.
        if (value.compare(0, home_var.size(), home_var) == 0) {
            std::string rest = value.substr(home_var.size());
            if (!rest.empty() && rest.front() != '/') continue;
            p = rest.empty() ? home : home / rest.substr(1);
        } else if (!value.empty() && value.front() == '/') {
            p = value;
        } else {
            continue;
        }
        found = p;  // the last assignment in the file wins, as in a shell
    }
    return found;
}

std::expected<UserDirs, std::string> user_dirs(const EnvLookup& env) {
    std::optional<fs::path> home;
    if (auto h = env("HOME"); h && !h->empty()) home = fs::path(*h);

    auto data = xdg_base(env, "XDG_DATA_HOME", home, ".local/share");
    // Fails only when HOME is unset or empty and XDG_DATA_HOME is not an absolute path.
    if (!data) return std::unexpected(std::string("could not resolve the application data folder"));

    UserDirs dirs;
    dirs.data_dir = *data / app_identifier;
    dirs.cache = xdg_base(env, "XDG_CACHE_HOME", home, ".cache");
    if (auto config = xdg_base(env, "XDG_CONFIG_HOME", home, ".config")) {
        const auto text = file_io::read_text_file(*config / "user-dirs.dirs");
        // $HOME expansion needs home, so without it the file is not parsed.
        if (text && home) dirs.documents = documents_from_user_dirs(*text, *home);
    }
    if (!dirs.documents && home) dirs.documents = *home / "Documents";
    return dirs;
}

fs::path outbox_folder(const UserDirs& dirs) {
    // A sibling of data_dir, so it sits under the same XDG data base.
    return dirs.data_dir.parent_path() / "Quillet" / "PremiereOutbox";
}

bool is_row_id(std::string_view id) {
    // The 8-4-4-4-12 layout with lowercase hex only; an uppercase id is refused.
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace quillet
