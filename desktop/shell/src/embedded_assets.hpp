// The page's files as the build embeds them: each a Brotli stream (no header) under its path
// ("/index.html", "/assets/..."), and the hashes of index.html's inline scripts in the form
// "'sha256-<base64>'". The table is generated at build time.
#pragma once

#include <string_view>
#include <vector>

namespace quillet::shell {

struct EmbeddedAsset {
    std::string_view path;    // "/index.html", "/assets/index-....js"
    std::string_view brotli;  // compressed bytes
};

// Every embedded file, sorted by path.
const std::vector<EmbeddedAsset>& embedded_assets();
// The inline-script hashes of index.html (empty when the page has no inline script).
const std::vector<std::string_view>& page_script_hashes();

}  // namespace quillet::shell
