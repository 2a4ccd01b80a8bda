/*
 * Checks the media file helpers: extension lookup in the shared extension table, the recursive
 * media walk with and without skip reasons, camera card layout detection and the source-kind text.
 * Each test builds a fresh folder tree with TempTree, fills it with files, folders, symlinks or
 * fifos, and runs one function on it. Results are turned into paths relative to the tree root with
 * '/' separators, so expectations are plain strings in the exact order the walk returns. The
 * permission test runs its listing in a child process through EXPECT_EXIT, so giving up root
 * rights there leaves the rest of the test process untouched.
 */
#include "media/files.hpp"

#include "media/audio_decode.hpp"
#include "media/extensions.hpp"

#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A folder tree made for one test.
class TempTree : public scratch::ScratchDir {
  public:
    TempTree() : ScratchDir("quillet-files") {}
    // Every helper below builds its paths under this folder.
    const fs::path& root() const { return path(); }
    // Creates an empty file (and its parent folders) at root/rel.
    fs::path file(const std::string& rel) const {
        const fs::path p = root() / rel;
        // create_directories makes every missing parent in one call, so a path like
        // "1/2/3/4/5/6/7/8/deep8.mov" needs no separate folder setup; parents that already exist
        // are left alone.
        fs::create_directories(p.parent_path());
        // Despite the comment above, the file gets one byte 'x', so it is a non-empty regular
        // file. The temporary stream closes at the end of this statement, so the file is complete
        // before the path is returned.
        std::ofstream(p).put('x');
        return p;
    }
    // Creates the folder with any missing parents and returns its full path; an existing folder is
    // left as it is.
    fs::path dir(const std::string& rel) const {
        fs::create_directories(root() / rel);
        return root() / rel;
    }
};

// Keeps the input order and turns each path into text relative to root, so a test can compare both
// the set and the order the walk produced. A path outside root would come out with ".." parts.
std::vector<std::string> relative(const std::vector<fs::path>& paths, const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.lexically_relative(root).generic_string());
    return out;
}

}  // namespace

// Each row pairs a path with whether is_media_ext should accept it; case is ignored, and only the
// last extension of the last path component counts.
TEST(media_files, is_media_ext_cases) {
    struct Case {
        const char* path;
        bool media;
    };
    const Case cases[] = {
        {"movie.Mp4", true},
        {"archive.tar.mov", true},  // the last extension decides
        {"/a/b/CLIP0001.MTS", true},
        {"take.FLAC", true},
        {"x.m2ts", true},
        {"..mov", true},  // a dot before the only extension dot is part of the stem
        {"README", false},
        {".mov", false},   // hidden name, no extension
        {"clip.", false},  // empty extension
        {"clip.mov.txt", false},
        {"clip.mo\xFF", false},      // not UTF-8
        {"clip.m\xC3\xB6v", false},  // UTF-8 but not a media extension
        {"folder.mov/", false},      // no file name
    };
    // The path is streamed into the failure message so a failing row names itself.
    for (const auto& c : cases) EXPECT_EQ(media::is_media_ext(c.path), c.media) << c.path;
}

// Every row of the table is taken by the walk in any case, and exactly the sound files go to the
// system audio decoders.
TEST(media_files, the_extension_table_drives_the_walk_and_the_audio_decoders) {
    // For every table row, both the stored extension and its upper-case form must find that same
    // row, count as media and reach the audio decoders only when the row's kind is Audio.
    for (const auto& row : media::media_extensions) {
        std::string upper(row.ext);
        // toupper gets the byte as unsigned char because a negative char value is not a valid
        // argument to it.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (const std::string& name : {"take." + std::string(row.ext), "TAKE." + upper}) {
            const media::MediaExtension* found = media::media_extension(name);
            // Pointer equality: the lookup must return the table row itself, so a duplicate row
            // for the same extension would make this fail.
            ASSERT_EQ(found, &row) << name;
            EXPECT_TRUE(media::is_media_ext(name)) << name;
            // For an Audio row, both "take.<ext>" and "TAKE.<EXT>" must give back exactly the
            // row's stored text. For any other kind the optional must differ from it, which an
            // empty result satisfies.
            EXPECT_EQ(media::audio_decode::handled_extension(name) == std::optional<std::string>(std::string(row.ext)),
                      row.kind == media::MediaKind::Audio)
                << name;
        }
    }
    // An extension with no row and a name made only of a dot plus extension both give nullptr,
    // matching the ".mov" case in the table test.
    EXPECT_EQ(media::media_extension("clip.txt"), nullptr);
    EXPECT_EQ(media::media_extension(".wav"), nullptr);
}

// Hidden files, anything under a hidden folder such as .cache, anything under a folder named
// exactly SyncTemp and non-media names are all left out. The rest come back sorted: "clip.MOV",
// "sub/a.wav", "synctemp2/kept.wav".
TEST(media_files, collect_skips_hidden_temp_and_other_files) {
    TempTree t;
    t.file("clip.MOV");
    t.file(".hidden.mov");
    t.file("notes.txt");
    t.file("SyncTemp/inner.mov");
    t.file("synctemp2/kept.wav");  // only the exact temp name is skipped
    t.file(".cache/x.mov");
    t.file("sub/a.wav");
    EXPECT_EQ(relative(media::collect_media(t.root()), t.root()),
              (std::vector<std::string>{"clip.MOV", "sub/a.wav", "synctemp2/kept.wav"}));
}

// A file eight folders below the start is still listed; one nine folders down is not.
TEST(media_files, collect_reads_eight_levels_below_the_folder) {
    TempTree t;
    t.file("1/2/3/4/5/6/7/8/deep8.mov");
    t.file("1/2/3/4/5/6/7/8/9/deep9.mov");
    EXPECT_EQ(relative(media::collect_media(t.root()), t.root()),
              (std::vector<std::string>{"1/2/3/4/5/6/7/8/deep8.mov"}));
}

TEST(media_files, collect_sorts_by_components_as_bytes) {
    TempTree t;
    // "A/10.mov" before "A/2.mov" shows that names compare byte by byte, not as numbers.
    for (const char* f : {"A/B/1.mov", "A/2.mov", "A/10.mov", "A-B/x.mov", "\xC3\xA9.wav", "z.wav"}) t.file(f);
    // "A" sorts before "A-B" by component although "A-B/" < "A/" as whole strings;
    // the byte 0xC3 sorts after "z".
    EXPECT_EQ(relative(media::collect_media(t.root()), t.root()),
              (std::vector<std::string>{"A/10.mov", "A/2.mov", "A/B/1.mov", "A-B/x.mov", "z.wav", "\xC3\xA9.wav"}));
}

// Walking "real", the folder link is followed and its file is listed under the link's path
// "real/link/b.mov", not under the target's path.
TEST(media_files, collect_follows_links_and_tolerates_missing_folder) {
    TempTree t;
    t.file("real/a.mov");
    t.file("elsewhere/b.mov");
    fs::create_directory_symlink(t.root() / "elsewhere", t.root() / "real" / "link");
    fs::create_symlink(t.root() / "real" / "a.mov", t.root() / "file_link.mov");
    EXPECT_EQ(relative(media::collect_media(t.root() / "real"), t.root()),
              (std::vector<std::string>{"real/a.mov", "real/link/b.mov"}));
    // Walking the whole tree, "elsewhere" is read through its real path, so the link to it adds
    // nothing. The file link "file_link.mov" is still listed beside "real/a.mov", so only folders
    // are read once.
    EXPECT_EQ(relative(media::collect_media(t.root()), t.root()),
              (std::vector<std::string>{"elsewhere/b.mov", "file_link.mov", "real/a.mov"}));
    // A start folder that does not exist gives an empty list instead of an error.
    EXPECT_TRUE(media::collect_media(t.root() / "missing").empty());
}

// Hostile folder shapes: every walk ends, reads each folder once and names what it left out.
TEST(media_files, list_media_names_what_it_skips) {
    using R = media::SkipReason;
    // One folder shape: make builds it, files and skipped hold the expected results relative to
    // the tree root, and start picks the folder walked; an empty start means the root.
    struct Case {
        const char* shape;
        std::function<void(const TempTree&)> make;
        std::vector<std::string> files;
        std::vector<std::pair<std::string, R>> skipped;
        const char* start = "";  // the folder walked, below the tree's root
    };
    // Creates a folder link at root/at pointing to root/target, making its parents first; an empty
    // target points at the tree root.
    const auto link = [](const TempTree& t, const char* target, const char* at) {
        fs::create_directories((t.root() / at).parent_path());
        fs::create_directory_symlink(t.root() / target, t.root() / at);
    };
    const Case cases[] = {
        {"fifo and device under media names",
         [](const TempTree& t) {
             t.file("a.wav");
             // A fifo with a media name is reported as NotRegular and is not listed as a file.
             ASSERT_EQ(::mkfifo((t.root() / "x.wav").c_str(), 0600), 0);
             // A link to a device is judged by what it points to, so a media name over /dev/null
             // is also NotRegular. The skipped list is sorted, so "null.mov" comes before "x.wav".
             fs::create_symlink("/dev/null", t.root() / "null.mov");
             ASSERT_EQ(::mkfifo((t.root() / "pipe.txt").c_str(), 0600), 0);  // not a media name: silent
         },
         {"a.wav"},
         {{"null.mov", R::NotRegular}, {"x.wav", R::NotRegular}}},
        {"three links to their own folder",
         [&](const TempTree& t) {
             t.file("sub/a.wav");
             // All three links lead back to "sub", which is already being read, so each is
             // reported as Revisited and the walk still ends.
             for (const char* l : {"sub/l1", "sub/l2", "sub/l3"}) link(t, "sub", l);
         },
         {"sub/a.wav"},
         {{"sub/l1", R::Revisited}, {"sub/l2", R::Revisited}, {"sub/l3", R::Revisited}}},
        {"link to the parent",
         [&](const TempTree& t) {
             t.file("a.wav");
             t.file("sub/b.wav");
             // "sub/up" points at the root, which the walk has already read.
             link(t, "", "sub/up");
         },
         {"a.wav", "sub/b.wav"},
         {{"sub/up", R::Revisited}}},
        {"link to the parent of the folder walked",
         [&](const TempTree& t) {
             t.file("a.wav");
             t.file("sub/b.wav");
             // The walk starts at "sub", so the root was never read, yet "sub/up" is still
             // Revisited and "a.wav" is missing. A link to a folder above the start counts as
             // already seen, so the walk never climbs out of its start.
             link(t, "", "sub/up");
         },
         {"sub/b.wav"},
         {{"sub/up", R::Revisited}},
         "sub"},
        {"the real folder wins over a link listed before it",
         [&](const TempTree& t) {
             t.file("z_real/x.wav");
             // "a_link" sorts before "z_real", yet the file is listed under the real path and the
             // link is the one reported. Which path wins does not depend on listing order.
             link(t, "z_real", "a_link");
         },
         {"z_real/x.wav"},
         {{"a_link", R::Revisited}}},
        {"dangling links",
         [](const TempTree& t) {
             // A dangling link with a media name is reported as NotRegular.
             fs::create_symlink(t.root() / "nowhere.wav", t.root() / "gone.wav");
             // A dangling link with no media name is not reported at all.
             fs::create_symlink(t.root() / "nowhere", t.root() / "gone");
         },
         {},
         {{"gone.wav", R::NotRegular}}},
        {"files below the depth limit",
         [](const TempTree& t) {
             t.file("1/2/3/4/5/6/7/8/deep8.mov");
             t.file("1/2/3/4/5/6/7/8/9/deep9.mov");
             // Files below the depth limit are still found and reported as TooDeep with their full
             // paths. By component order "10" sorts before "deep9.mov" because '1' is below 'd'.
             // The text file at level nine is not reported.
             t.file("1/2/3/4/5/6/7/8/9/10/11/12/deep12.wav");
             t.file("1/2/3/4/5/6/7/8/9/notes.txt");
         },
         {"1/2/3/4/5/6/7/8/deep8.mov"},
         {{"1/2/3/4/5/6/7/8/9/10/11/12/deep12.wav", R::TooDeep}, {"1/2/3/4/5/6/7/8/9/deep9.mov", R::TooDeep}}},
        {"names that are not UTF-8",
         [](const TempTree& t) {
             t.file("ok.wav");
             // A file whose own name is not UTF-8 is reported as NotUtf8.
             t.file("bad\xFF.wav");
             // A non-UTF-8 folder name is reported through the media file inside it, as
             // "dir\xFE/inner.mov", not as the folder alone.
             t.file("dir\xFE/inner.mov");
         },
         {"ok.wav"},
         {{"bad\xFF.wav", R::NotUtf8}, {"dir\xFE/inner.mov", R::NotUtf8}}},
    };
    // Each shape gets a fresh tree, and SCOPED_TRACE puts the shape's text on every failure inside
    // the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape);
        TempTree t;
        c.make(t);
        const auto listing = media::list_media(t.root() / c.start);
        EXPECT_EQ(relative(listing.files, t.root()), c.files);
        std::vector<std::pair<std::string, R>> skipped;
        // Skip entries become (relative path, reason) pairs, so path and reason are checked
        // together and in order.
        for (const auto& e : listing.skipped)
            skipped.emplace_back(e.path.lexically_relative(t.root()).generic_string(), e.reason);
        EXPECT_EQ(skipped, c.skipped);
    }
}

// Root reads every folder: the listing runs in a child, which as root first gives up root's rights
// for those of the user nobody.
TEST(media_files, list_media_names_unreadable_folders) {
    TempTree t;
    t.file("locked/a.wav");
    t.file("b.wav");
    // The root gets mode 0755 so the listing can enter it even as the user nobody, while "locked"
    // gets no permission bits at all and cannot be listed.
    fs::permissions(t.root(), fs::perms(0755));
    fs::permissions(t.root() / "locked", fs::perms::none);
    // The child exits with 2 if it cannot give up root, with 1 if the listing differs, and with 0
    // if it matches. Its stderr must also contain the counts. Groups and the group id are dropped
    // before the user id because a process that is no longer root cannot change them afterwards.
    EXPECT_EXIT(
        {
            constexpr uid_t nobody = 65534;
            if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0))
                std::_Exit(2);
            const auto listing = media::list_media(t.root());
            const bool ok = relative(listing.files, t.root()) == std::vector<std::string>{"b.wav"} &&
                            listing.skipped.size() == 1 && listing.skipped[0].path == t.root() / "locked" &&
                            listing.skipped[0].reason == media::SkipReason::Unreadable;
            std::fprintf(stderr, "%zu files, %zu skipped\n", listing.files.size(), listing.skipped.size());
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "1 files, 1 skipped");
    // Without this the tree would keep a folder whose owner can neither list nor delete its
    // entries.
    fs::permissions(t.root() / "locked", fs::perms::owner_all);
}

// Each case builds folders, then files, in a fresh tree and expects a card kind or none. The
// marker names are looked up without regard to case and only at the top level.
TEST(media_files, detect_card_layouts) {
    using media::CardKind;
    struct Case {
        std::vector<std::string> dirs;
        std::vector<std::string> files;
        std::optional<CardKind> kind;
    };
    const Case cases[] = {
        {{"PRIVATE/AVCHD/BDMV/STREAM"}, {}, CardKind::Avchd},
        {{"BDMV/STREAM"}, {}, CardKind::Avchd},
        {{"AVCHD/BDMV"}, {}, CardKind::Avchd},
        {{"CONTENTS/VIDEO", "DCIM"}, {}, CardKind::P2},  // P2 wins over DCIM
        {{"CONTENTS/AUDIO"}, {}, CardKind::P2},
        {{"BPAV/CLPR"}, {}, CardKind::Xdcam},
        {{"XDROOT/Clip"}, {}, CardKind::Xdcam},
        {{"CONTENTS/CLIPS001"}, {}, CardKind::CanonXf},
        {{"CLIPS001", "DCIM"}, {}, CardKind::CanonXf},  // Canon XF before DCIM
        {{"DCIM/100CANON"}, {}, CardKind::Dcim},
        {{}, {"DCIM"}, CardKind::Dcim},          // a file named DCIM counts
        {{}, {"BDMV/STREAM"}, CardKind::Avchd},  // so does a file as the last part
        // Names differ only in case from what cameras write.
        {{"private/avchd"}, {}, CardKind::Avchd},
        {{"Contents/Video"}, {}, CardKind::P2},
        {{"xdroot/CLIP"}, {}, CardKind::Xdcam},
        {{"dcim"}, {}, CardKind::Dcim},
        // Not cards: partial markers, a file where a folder is needed.
        {{"PRIVATE", "CONTENTS", "BPAV"}, {}, std::nullopt},
        {{}, {"CONTENTS"}, std::nullopt},
        {{"Footage/DCIM"}, {}, std::nullopt},  // markers count only at the top
        {{}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        TempTree t;
        // Folders are made before files, so a file path such as "BDMV/STREAM" first gets its
        // parent folder created by file().
        for (const auto& d : c.dirs) t.dir(d);
        for (const auto& f : c.files) t.file(f);
        EXPECT_EQ(media::detect_card(t.root()), c.kind)
            << testing::PrintToString(c.dirs) << testing::PrintToString(c.files);
    }
}

// Markers reached through a folder link count: a link named BPAV to a folder holding CLPR makes an
// XDCAM card.
TEST(media_files, detect_card_follows_links_and_tolerates_missing_folder) {
    TempTree t;
    t.dir("elsewhere/CLPR");
    t.dir("card");
    fs::create_directory_symlink(t.root() / "elsewhere", t.root() / "card" / "BPAV");
    EXPECT_EQ(media::detect_card(t.root() / "card"), media::CardKind::Xdcam);
    fs::create_directory(t.root() / "broken");
    fs::create_symlink(t.root() / "nowhere", t.root() / "broken" / "DCIM");  // dangling: missing
    EXPECT_EQ(media::detect_card(t.root() / "broken"), std::nullopt);
    // A start folder that does not exist gives no card rather than an error.
    EXPECT_EQ(media::detect_card(t.root() / "missing"), std::nullopt);
}

// Each card kind maps to a fixed text; no card maps to "folder".
TEST(media_files, source_kind_texts) {
    using media::CardKind;
    EXPECT_EQ(media::source_kind(CardKind::Avchd), "card_avchd");
    EXPECT_EQ(media::source_kind(CardKind::P2), "card_p2");
    EXPECT_EQ(media::source_kind(CardKind::Xdcam), "card_xdcam");
    EXPECT_EQ(media::source_kind(CardKind::Dcim), "card_dcim");
    EXPECT_EQ(media::source_kind(CardKind::CanonXf), "card_canonxf");
    EXPECT_EQ(media::source_kind(std::nullopt), "folder");
}
