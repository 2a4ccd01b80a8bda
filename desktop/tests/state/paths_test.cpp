/*
 * Tests the path helpers: resolving the user folders from environment variables and the
 * user-dirs.dirs file, placing the outbox, reading the documents line of that file, and deciding
 * which id text may be joined into a path. Environments are passed as lookup functions built from
 * maps, so the cases do not depend on the process's own variables.
 */
#include "quillet/state/paths.hpp"

#include "db_test_util.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace quillet {
namespace {

namespace fs = std::filesystem;

// Builds an EnvLookup over a fixed map. A name absent from the map gives nullopt, so an unset
// variable stays distinct from one set to an empty string, as the third case needs. std::less<>
// lets find take the string_view directly.
EnvLookup env_of(std::map<std::string, std::string, std::less<>> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(user_dirs, follow_the_xdg_variables_with_home_defaults) {
    testing::TempDir dir;
    const std::string home = (dir.path() / "home").string();
    // Each case gives an environment and the data and cache folders expected from it. Only the XDG
    // variables and HOME are consulted.
    struct Case {
        std::map<std::string, std::string, std::less<>> env;
        fs::path data, cache;
    } cases[] = {
        {{{"HOME", home}}, fs::path(home) / ".local/share/dev.quillet.desktop", fs::path(home) / ".cache"},
        {{{"HOME", home}, {"XDG_DATA_HOME", "/x/data"}, {"XDG_CACHE_HOME", "/x/cache"}},
         "/x/data/dev.quillet.desktop",
         "/x/cache"},
        // Relative values are invalid by the XDG rules and ignored.
        {{{"HOME", home}, {"XDG_DATA_HOME", "rel"}, {"XDG_CACHE_HOME", ""}},
         fs::path(home) / ".local/share/dev.quillet.desktop",
         fs::path(home) / ".cache"},
    };
    // Documents is checked against the HOME default in every case, because user-dirs.dirs is only
    // written after this loop.
    for (const auto& c : cases) {
        auto d = user_dirs(env_of(c.env));
        ASSERT_TRUE(d) << d.error();
        EXPECT_EQ(d->data_dir, c.data);
        EXPECT_EQ(d->cache, c.cache);
        EXPECT_EQ(d->documents, fs::path(home) / "Documents");  // no user-dirs.dirs
    }

    // With neither HOME nor XDG_DATA_HOME there is no data folder, so the call fails. With only
    // XDG_DATA_HOME it succeeds, but cache and documents, which fall back on HOME, are left empty.
    EXPECT_EQ(user_dirs(env_of({})).error(), "could not resolve the application data folder");
    auto no_home = user_dirs(env_of({{"XDG_DATA_HOME", "/x/data"}}));
    ASSERT_TRUE(no_home);
    EXPECT_FALSE(no_home->cache);
    EXPECT_FALSE(no_home->documents);

    fs::create_directories(fs::path(home) / ".config");
    // $HOME in the file's value is replaced by the HOME from the lookup, giving home/Dokumente.
    std::ofstream(fs::path(home) / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
    EXPECT_EQ(user_dirs(env_of({{"HOME", home}}))->documents, fs::path(home) / "Dokumente");
}

TEST(outbox_folder, lies_in_the_xdg_data_home) {
    UserDirs dirs;
    dirs.data_dir = "/home/u/.local/share/dev.quillet.desktop";
    // The outbox is a sibling under data_dir's parent, not inside data_dir:
    // /home/u/.local/share/dev.quillet.desktop gives /home/u/.local/share/Quillet/PremiereOutbox.
    EXPECT_EQ(outbox_folder(dirs), fs::path("/home/u/.local/share/Quillet/PremiereOutbox"));
}

TEST(documents_from_user_dirs, reads_the_documents_line) {
    struct Case {
        const char* text;
        std::optional<fs::path> expected;
    } cases[] = {
        {"# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", "/home/u/Docs"},
        {"XDG_DOCUMENTS_DIR=\"/srv/docs\"\r\n", "/srv/docs"},
        {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", "/home/u"},
        {"XDG_DOCUMENTS_DIR=\"$HOMEX/a\"\n", std::nullopt},  // not $HOME
        {"XDG_DOCUMENTS_DIR=\"relative\"\n", std::nullopt},
        {"XDG_DOCUMENTS_DIR=$HOME/Docs\n", std::nullopt},  // unquoted: malformed
        {"XDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"/a\"\nXDG_DOCUMENTS_DIR=\"/b\"\n", "/b"},  // the last one wins
    };
    // Each case passes /home/u as the value $HOME expands to. The streamed text names the failing
    // case.
    for (const auto& c : cases) EXPECT_EQ(documents_from_user_dirs(c.text, "/home/u"), c.expected) << c.text;
}

TEST(is_row_id, accepts_only_canonical_uuid_text) {
    struct Case {
        const char* id;
        bool ok;
    } cases[] = {
        {"0b9f6c1e-3d2a-4c5b-8e7f-1a2b3c4d5e6f", true},  {"0B9F6C1E-3D2A-4C5B-8E7F-1A2B3C4D5E6F", false},  // upper case
        {"0b9f6c1e3d2a-4c5b-8e7f-1a2b3c4d5e6f0", false},  // hyphens misplaced
        {"0b9f6c1e-3d2a-4c5b-8e7f-1a2b3c4d5e6", false},   // short
        {"../../../../../../../../../../../..", false},  {"0b9f6c1e-3d2a-4c5b-8e7f-1a2b3c4d5e/x", false}, {"", false},
    };
    // Only lower-case canonical UUID text passes, so traversal strings and ids containing a slash
    // are refused before any path is built from them.
    for (const auto& c : cases) EXPECT_EQ(is_row_id(c.id), c.ok) << c.id;
    // Ids made by new_id must pass the same check.
    EXPECT_TRUE(is_row_id(new_id()));
}

}  // namespace
}  // namespace quillet
