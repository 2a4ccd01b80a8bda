/*
 * Checks the page embedded in the program against its source folder. Each file on disk is found by
 * its URL path with the same bytes and MIME type, both in the compressed table and in the table
 * decompressed once. It also checks lookups with a query, a fragment, an unknown name and a dot
 * segment. The remaining tests cover the build's list of page inputs, MIME types by extension, the
 * refusal of bad brotli streams and the content security policy's script and media sources.
 */
#include "assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Reads in binary mode, so the bytes compare exactly with the embedded copy.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(embedded_page, every_file_round_trips_byte_for_byte_with_its_mime_type) {
    const fs::path root = QUILLET_PAGE_DIR;
    // served is the whole table decompressed once; the assert stops the test here if any entry
    // failed to decompress.
    const auto served = decompress_all(embedded_assets());
    ASSERT_TRUE(served);
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        ++files;
        // Disk paths become URL paths with a leading slash and forward slashes, e.g.
        // root/assets/a.js is looked up as /assets/a.js.
        const std::string path = "/" + fs::relative(e.path(), root).generic_string();
        const auto asset = find_asset(embedded_assets(), path);
        ASSERT_TRUE(asset) << path;
        EXPECT_EQ(asset->bytes, read_file(e.path())) << path;
        EXPECT_EQ(asset->mime, mime_for_path(path));
        // As served: decompressed once at start-up.
        const auto file = find_page_file(*served, path);
        ASSERT_TRUE(file) << path;
        EXPECT_EQ(file->bytes, asset->bytes) << path;
        EXPECT_EQ(file->mime, asset->mime);
    }
    // Every file was found above, so equal counts mean the table holds no entry without a file on
    // disk.
    EXPECT_EQ(embedded_assets().size(), files);
    // The bare root serves index.html with the HTML type.
    const auto index = find_asset(embedded_assets(), "/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->bytes, read_file(root / "index.html"));
    EXPECT_EQ(index->mime, "text/html; charset=utf-8");
    // A query and a fragment are ignored in the lookup, as the later find_page_file check on the
    // same path shows.
    EXPECT_TRUE(find_asset(embedded_assets(), "/index.html?lang=de#x"));
    EXPECT_FALSE(find_asset(embedded_assets(), "/no-such-file.js"));
    // A dot segment is refused even where it would resolve to an existing file.
    EXPECT_FALSE(find_asset(embedded_assets(), "/assets/../index.html"));
    EXPECT_EQ(find_page_file(*served, "/index.html?lang=de#x")->bytes, index->bytes);
    EXPECT_FALSE(find_page_file(*served, "/no-such-file.js"));
}

// A change anywhere in the page's sources (a catalogue, a component, a store) rebuilds the page
// that is embedded: the build's inputs cover every file of ui/ but its packages and its output.
TEST(embedded_page, build_depends_on_every_page_source) {
    const fs::path inputs_file = QUILLET_PAGE_INPUTS;
    // Skips rather than fails when the list of build inputs was never generated.
    if (!fs::exists(inputs_file)) GTEST_SKIP() << "the page is not built in this tree";
    std::set<fs::path> inputs;
    std::ifstream in(inputs_file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) inputs.insert(fs::path(line).lexically_normal());
    const fs::path ui = fs::path(QUILLET_SOURCE_DIR) / "ui";
    size_t checked = 0;
    for (auto it = fs::recursive_directory_iterator(ui); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        // Only the top-level node_modules and dist are left out; a folder with either name deeper
        // in ui/ is still checked.
        if (it.depth() == 0 && it->is_directory() && (name == "node_modules" || name == "dist")) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file()) continue;
        ++checked;
        EXPECT_TRUE(inputs.contains(it->path().lexically_normal()))
            << it->path() << " is not an input of the page's build";
    }
    // The catalogues and the components are among them.
    EXPECT_GT(checked, 50u);
    EXPECT_TRUE(inputs.contains((ui / "locales" / "de.ts").lexically_normal()));
}

TEST(assets, mime_types_by_extension) {
    for (const auto& [path, mime] : std::vector<std::pair<std::string, std::string>>{
             {"/index.html", "text/html; charset=utf-8"},
             {"/assets/index-DL1dqeZT.js", "text/javascript; charset=utf-8"},
             {"/assets/index-D-pBUfRy.css", "text/css; charset=utf-8"},
             {"/a/logo.SVG", "image/svg+xml"},  // case ignored
             {"/font.woff2", "font/woff2"},
             {"/assets.d/noext", "application/octet-stream"},  // a dot in a folder is no extension
             {"/x.unknown", "application/octet-stream"},
         })
        EXPECT_EQ(mime_for_path(path), mime) << path;
}

std::string compress(const std::string& raw) {
    // The encoder writes the compressed length back through size, so the buffer starts at the
    // worst case and is cut down afterwards.
    size_t size = BrotliEncoderMaxCompressedSize(raw.size()) + 16;
    std::string out(size, '\0');
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                      reinterpret_cast<const uint8_t*>(raw.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

TEST(assets, corrupt_oversized_or_trailing_streams_are_refused) {
    const std::string raw(200000, 'q');
    const std::string packed = compress(raw);
    EXPECT_EQ(brotli_decompress(packed), raw);
    // A cap one byte below the true length, 199999 here, must refuse the stream rather than return
    // a cut-off result.
    EXPECT_FALSE(brotli_decompress(packed, raw.size() - 1));               // over the cap
    EXPECT_FALSE(brotli_decompress(packed.substr(0, packed.size() / 2)));  // truncated
    EXPECT_FALSE(brotli_decompress(packed + "x"));                         // trailing bytes
    // Only the first three bytes of a valid stream, stored as the entry for index.html.
    const std::vector<EmbeddedAsset> table = {{"/index.html", std::string_view(packed).substr(0, 3)}};
    // The root resolves to index.html, whose entry cannot decompress, so nothing is served for it.
    EXPECT_FALSE(find_asset(table, "/"));  // a broken entry is not served
    EXPECT_FALSE(decompress_all(table));
}

TEST(assets, policy_names_script_hashes_and_only_the_media_server_for_media) {
    const std::vector<std::string_view> hashes = {"'sha256-AAAA'", "'sha256-BBBB'"};
    const std::string p = content_security_policy(hashes, "http://127.0.0.1:4567");
    EXPECT_NE(p.find("script-src 'self' 'sha256-AAAA' 'sha256-BBBB';"), std::string::npos) << p;
    EXPECT_NE(p.find("media-src http://127.0.0.1:4567;"), std::string::npos) << p;
    EXPECT_NE(p.find("default-src 'self';"), std::string::npos);
    EXPECT_NE(p.find("object-src 'none'"), std::string::npos);
    // Inline code runs only by hash.
    const auto script_src = p.substr(p.find("script-src"), p.find(';', p.find("script-src")) - p.find("script-src"));
    EXPECT_EQ(script_src.find("unsafe"), std::string::npos);
}

}  // namespace
}  // namespace quillet::shell
