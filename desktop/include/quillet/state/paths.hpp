// The per-user folders the application uses, from the XDG base-directory variables, and the
// guard for ids that are joined into paths. Environment access goes through an injectable
// lookup so that tests decide every variable.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

// The application identifier; the data folder is named after it.
inline constexpr std::string_view app_identifier = "dev.quillet.desktop";

// Looks up an environment variable; absent when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
// The process environment.
EnvLookup process_env();

// The platform folders; documents and cache are absent when they cannot be determined.
struct UserDirs {
    std::filesystem::path data_dir;                  // $XDG_DATA_HOME/dev.quillet.desktop
    std::optional<std::filesystem::path> documents;  // XDG_DOCUMENTS_DIR of user-dirs.dirs, else ~/Documents
    std::optional<std::filesystem::path> cache;      // $XDG_CACHE_HOME, else ~/.cache
};

// Resolves the folders from the environment (XDG_DATA_HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME,
// HOME); relative XDG values are ignored as the XDG rules say. Fails with
// "could not resolve the application data folder" when neither XDG_DATA_HOME nor HOME is set.
// Reads $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config) for the documents folder.
std::expected<UserDirs, std::string> user_dirs(const EnvLookup& env);

// The editor hand-off folder, <data home>/Quillet/PremiereOutbox; the data home is the parent of
// the application data folder.
std::filesystem::path outbox_folder(const UserDirs& dirs);

// The value of XDG_DOCUMENTS_DIR in the text of a user-dirs.dirs file, with "$HOME" expanded;
// absent when the line is missing, malformed or names a relative folder.
std::optional<std::filesystem::path> documents_from_user_dirs(std::string_view file_text,
                                                              const std::filesystem::path& home);

// True for a canonical UUID text: 36 characters, lower-case hex digits with hyphens at
// positions 8, 13, 18 and 23. Only such ids may be joined into paths.
bool is_row_id(std::string_view id);

}  // namespace quillet
