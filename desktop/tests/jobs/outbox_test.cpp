// The editor hand-off folder: entry names, the manifest, pruning to the 30 newest and the
// clean-up of a failed push.
#include "quillet/jobs/outbox.hpp"

#include "db_test_util.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace quillet::outbox {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The milliseconds are zero-padded to 13 digits so that name order matches time order; a 14-digit
// time is written in full.
TEST(outbox_stem, time_first_with_thirteen_digits) {
    EXPECT_EQ(entry_stem(1700000000000, "Shoot"), "1700000000000_Shoot");
    EXPECT_EQ(entry_stem(999, "Shoot"), "0000000000999_Shoot");
    EXPECT_EQ(entry_stem(12345678901234, "x"), "12345678901234_x");
}

// push writes an XML copy and a manifest beside it and returns the copy's path. The manifest is
// pretty-printed with sorted keys and holds the raw project name, JSON-escaped, while the file
// names use the sanitized one.
TEST(outbox_push, writes_the_xml_copy_and_its_manifest) {
    TempDir dir;
    const fs::path box = dir.path() / "a" / "PremiereOutbox";
    const std::string xml = "<xmeml version=\"4\"/>\n";
    auto copy = push(box, "Say \"hi\"\\", "Say _hi__", xml, "/exports/Say _hi__.xml", 1700000000000);
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ(*copy, box / "1700000000000_Say _hi__.xml");
    EXPECT_EQ(testing::read_text(*copy), xml);
    const std::string manifest = testing::read_text(box / "1700000000000_Say _hi__.json");
    EXPECT_EQ(manifest,
              "{\n"
              "  \"created_ms\": 1700000000000,\n"
              "  \"export_path\": \"/exports/Say _hi__.xml\",\n"
              "  \"imported_ms\": null,\n"
              "  \"project\": \"Say \\\"hi\\\"\\\\\",\n"
              "  \"version\": 1,\n"
              "  \"xml\": \"" +
                  copy->string() +
                  "\"\n"
                  "}");
    EXPECT_EQ(nlohmann::json::parse(manifest)["project"], "Say \"hi\"\\");
    // The manifest goes through a ".json.tmp" file renamed into place, and none is left after
    // success.
    EXPECT_FALSE(fs::exists(box / "1700000000000_Say _hi__.json.tmp"));
}

TEST(outbox_push, fails_without_a_folder_and_removes_what_it_wrote) {
    // Without a folder, push fails with this message and writes nothing.
    EXPECT_EQ(push(std::nullopt, "P", "P", "<x/>", "/e/P.xml", 5).error(), "no user data dir");

    TempDir dir;
    // A folder standing where the manifest goes makes the final rename fail.
    fs::create_directories(dir.path() / "0000000000005_P.json" / "inside");
    auto r = push(dir.path(), "P", "P", "<x/>", "/e/P.xml", 5);
    ASSERT_FALSE(r);
    // After the failed rename, both the XML copy and the temporary manifest are removed.
    EXPECT_FALSE(fs::exists(dir.path() / "0000000000005_P.xml"));
    EXPECT_FALSE(fs::exists(dir.path() / "0000000000005_P.json.tmp"));

    const fs::path blocked = testing::write_file(dir.path() / "file", 1);
    // A regular file on the folder's path makes creating the folder fail.
    EXPECT_FALSE(push(blocked / "box", "P", "P", "<x/>", "/e/P.xml", 5));
}

// With kept_entries at 30, thirty pushes fill the box; the 31st removes both files of the oldest
// entry and leaves every non-entry file alone.
TEST(outbox_prune, the_31st_push_removes_the_oldest_entry_only) {
    TempDir dir;
    const fs::path box = dir.path();
    testing::write_file(box / "notes.txt", 1);
    testing::write_file(box / "0000000000000_old.json.tmp", 1);  // leftovers are never removed
    for (uint64_t ms = 1000; ms < 1030; ++ms) ASSERT_TRUE(push(box, "P", "P", "<x/>", "/e/P.xml", ms));
    EXPECT_TRUE(fs::exists(box / "0000000001000_P.xml"));
    ASSERT_TRUE(push(box, "P", "P", "<x/>", "/e/P.xml", 1030));
    EXPECT_FALSE(fs::exists(box / "0000000001000_P.xml"));
    EXPECT_FALSE(fs::exists(box / "0000000001000_P.json"));
    EXPECT_TRUE(fs::exists(box / "0000000001001_P.json"));
    EXPECT_TRUE(fs::exists(box / "0000000001030_P.json"));
    EXPECT_TRUE(fs::exists(box / "notes.txt"));
    EXPECT_TRUE(fs::exists(box / "0000000000000_old.json.tmp"));
    std::size_t manifests = 0;
    // One manifest per kept entry, so the count of manifests equals kept_entries.
    for (const auto& e : fs::directory_iterator(box)) manifests += e.path().extension() == ".json";
    EXPECT_EQ(manifests, kept_entries);
}

TEST(outbox_prune, a_stray_manifest_takes_part_in_the_order) {
    TempDir dir;
    for (uint64_t ms = 100; ms < 130; ++ms) ASSERT_TRUE(push(dir.path(), "P", "P", "<x/>", "/e/P.xml", ms));
    // This stem sorts before every pushed one, so prune drops it first and the thirty pushed
    // entries all stay.
    testing::write_file(dir.path() / "0000000000050_x.json", 1);  // older than all, without its XML
    prune(dir.path());
    EXPECT_FALSE(fs::exists(dir.path() / "0000000000050_x.json"));
    EXPECT_TRUE(fs::exists(dir.path() / "0000000000100_P.json"));
}

}  // namespace
}  // namespace quillet::outbox
