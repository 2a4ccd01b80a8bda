#include "media/files.hpp"

#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A folder tree made for one test.
class TempTree : public scratch::ScratchDir {
public:
    TempTree() : ScratchDir("quillet-files") {}
    const fs::path& root() const { return path(); }
    // Creates an empty file (and its parent folders) at root/rel.
    fs::path file(const std::string& rel) const {
        const fs::path p = root() / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p).put('x');
        return p;
    }
    fs::path dir(const std::string& rel) const {
        fs::create_directories(root() / rel);
        return root() / rel;
    }
};

std::vector<std::string> relative(const std::vector<fs::path>& paths, const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.lexically_relative(root).generic_string());
    return out;
}

}  // namespace

TEST(media_files, is_media_ext_cases) {
    struct Case { const char* path; bool media; };
    const Case cases[] = {
        {"movie.Mp4", true},
        {"archive.tar.mov", true},       // the last extension decides
        {"/a/b/CLIP0001.MTS", true},
        {"take.FLAC", true},
        {"x.m2ts", true},
        {"..mov", true},                 // a dot before the only extension dot is part of the stem
        {"README", false},
        {".mov", false},                 // hidden name, no extension
        {"clip.", false},                // empty extension
        {"clip.mov.txt", false},
        {"clip.mo\xFF", false},          // not UTF-8
        {"clip.m\xC3\xB6v", false},      // UTF-8 but not a media extension
        {"folder.mov/", false},          // no file name
    };
    for (const auto& c : cases) EXPECT_EQ(media::is_media_ext(c.path), c.media) << c.path;
}

TEST(media_files, collect_skips_hidden_temp_and_other_files) {
    TempTree t;
    t.file("clip.MOV");
    t.file(".hidden.mov");
    t.file("notes.txt");
    t.file("SyncTemp/inner.mov");
    t.file("synctemp2/kept.wav");        // only the exact temp name is skipped
    t.file(".cache/x.mov");
    t.file("sub/a.wav");
    EXPECT_EQ(relative(media::collect_media(t.root()), t.root()),
              (std::vector<std::string>{"clip.MOV", "sub/a.wav", "synctemp2/kept.wav"}));
}

TEST(media_files, collect_reads_eight_levels_below_the_folder) {
    TempTree t;
    t.file("1/2/3/4/5/6/7/8/deep8.mov");
    t.file("1/2/3/4/5/6/7/8/9/deep9.mov");
    EXPECT_EQ(relative(media::collect_media(t.root()), t.root()),
              (std::vector<std::string>{"1/2/3/4/5/6/7/8/deep8.mov"}));
}

TEST(media_files, collect_sorts_by_components_as_bytes) {
    TempTree t;
    for (const char* f : {"A/B/1.mov", "A/2.mov", "A/10.mov", "A-B/x.mov", "\xC3\xA9.wav", "z.wav"}) t.file(f);
    // "A" sorts before "A-B" by component although "A-B/" < "A/" as whole strings;
    // the byte 0xC3 sorts after "z".
    EXPECT_EQ(relative(media::collect_media(t.root()), t.root()),
              (std::vector<std::string>{"A/10.mov", "A/2.mov", "A/B/1.mov", "A-B/x.mov", "z.wav",
                                        "\xC3\xA9.wav"}));
}

TEST(media_files, collect_follows_links_and_tolerates_missing_folder) {
    TempTree t;
    t.file("real/a.mov");
    fs::create_directory_symlink(t.root() / "real", t.root() / "link");
    fs::create_symlink(t.root() / "nowhere.mov", t.root() / "dangling.mov");  // still a media name
    EXPECT_EQ(relative(media::collect_media(t.root()), t.root()),
              (std::vector<std::string>{"dangling.mov", "link/a.mov", "real/a.mov"}));
    EXPECT_TRUE(media::collect_media(t.root() / "missing").empty());
    // A link back to an ancestor stops at the depth limit instead of looping.
    fs::create_directory_symlink(t.root(), t.root() / "real" / "loop");
    EXPECT_EQ(media::collect_media(t.root()).size(), 61u);
}

TEST(media_files, detect_card_layouts) {
    using media::CardKind;
    struct Case { std::vector<std::string> dirs; std::vector<std::string> files; std::optional<CardKind> kind; };
    const Case cases[] = {
        {{"PRIVATE/AVCHD/BDMV/STREAM"}, {}, CardKind::Avchd},
        {{"BDMV/STREAM"}, {}, CardKind::Avchd},
        {{"AVCHD/BDMV"}, {}, CardKind::Avchd},
        {{"CONTENTS/VIDEO", "DCIM"}, {}, CardKind::P2},          // P2 wins over DCIM
        {{"CONTENTS/AUDIO"}, {}, CardKind::P2},
        {{"BPAV/CLPR"}, {}, CardKind::Xdcam},
        {{"XDROOT/Clip"}, {}, CardKind::Xdcam},
        {{"CONTENTS/CLIPS001"}, {}, CardKind::CanonXf},
        {{"CLIPS001", "DCIM"}, {}, CardKind::CanonXf},          // Canon XF before DCIM
        {{"DCIM/100CANON"}, {}, CardKind::Dcim},
        {{}, {"DCIM"}, CardKind::Dcim},                          // a file named DCIM counts
        {{}, {"BDMV/STREAM"}, CardKind::Avchd},                  // so does a file as the last part
        // Names differ only in case from what cameras write.
        {{"private/avchd"}, {}, CardKind::Avchd},
        {{"Contents/Video"}, {}, CardKind::P2},
        {{"xdroot/CLIP"}, {}, CardKind::Xdcam},
        {{"dcim"}, {}, CardKind::Dcim},
        // Not cards: partial markers, a file where a folder is needed.
        {{"PRIVATE", "CONTENTS", "BPAV"}, {}, std::nullopt},
        {{}, {"CONTENTS"}, std::nullopt},
        {{"Footage/DCIM"}, {}, std::nullopt},                    // markers count only at the top
        {{}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        TempTree t;
        for (const auto& d : c.dirs) t.dir(d);
        for (const auto& f : c.files) t.file(f);
        EXPECT_EQ(media::detect_card(t.root()), c.kind) << testing::PrintToString(c.dirs)
                                                        << testing::PrintToString(c.files);
    }
}

TEST(media_files, detect_card_follows_links_and_tolerates_missing_folder) {
    TempTree t;
    t.dir("elsewhere/CLPR");
    t.dir("card");
    fs::create_directory_symlink(t.root() / "elsewhere", t.root() / "card" / "BPAV");
    EXPECT_EQ(media::detect_card(t.root() / "card"), media::CardKind::Xdcam);
    fs::create_directory(t.root() / "broken");
    fs::create_symlink(t.root() / "nowhere", t.root() / "broken" / "DCIM");  // dangling: missing
    EXPECT_EQ(media::detect_card(t.root() / "broken"), std::nullopt);
    EXPECT_EQ(media::detect_card(t.root() / "missing"), std::nullopt);
}

TEST(media_files, source_kind_texts) {
    using media::CardKind;
    EXPECT_EQ(media::source_kind(CardKind::Avchd), "card_avchd");
    EXPECT_EQ(media::source_kind(CardKind::P2), "card_p2");
    EXPECT_EQ(media::source_kind(CardKind::Xdcam), "card_xdcam");
    EXPECT_EQ(media::source_kind(CardKind::Dcim), "card_dcim");
    EXPECT_EQ(media::source_kind(CardKind::CanonXf), "card_canonxf");
    EXPECT_EQ(media::source_kind(std::nullopt), "folder");
}
