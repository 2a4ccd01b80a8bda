// Serving the page: looks a request path up in an asset table, decompresses the Brotli bytes
// and names the MIME type; builds the page's content-security policy. Sizes are bytes.
#pragma once

#include "embedded_assets.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::shell {

// One served file: the decompressed bytes and their MIME type.
struct ServedAsset {
    std::string mime;
    std::string bytes;
};

// Largest page file the shell decompresses; a bigger one is a build fault, not a page.
inline constexpr size_t max_asset_bytes = 64u << 20;

// The MIME type for a path's extension ("application/octet-stream" when unknown).
std::string mime_for_path(std::string_view path);

// The Brotli stream decompressed; absent when it is corrupt or larger than max_bytes.
std::optional<std::string> brotli_decompress(std::string_view compressed, size_t max_bytes = max_asset_bytes);

// The file for a request path: "/" and "" give "/index.html"; a query or fragment is ignored.
// Absent for an unknown path (the caller answers 404).
std::optional<ServedAsset> find_asset(std::span<const EmbeddedAsset> table, std::string_view request_path);

// Every file of a table decompressed, by path: the page's requests are answered from these, so
// that a request costs a copy and not a decompression (the main script's cost about 80 ms of the
// start). Absent when an entry does not decompress, which only a broken build can cause.
using PageFiles = std::map<std::string, ServedAsset, std::less<>>;
std::optional<PageFiles> decompress_all(std::span<const EmbeddedAsset> table);

// The file for a request path among those, as find_asset finds it.
std::optional<ServedAsset> find_page_file(const PageFiles& files, std::string_view request_path);

// The policy sent with every page file: scripts only from the page's own origin plus the
// given inline-script hashes, media only from the loopback media server's origin
// ("http://127.0.0.1:<port>"), no plug-ins, no framing, no form posts.
std::string content_security_policy(std::span<const std::string_view> script_hashes, std::string_view media_origin);

}  // namespace quillet::shell
