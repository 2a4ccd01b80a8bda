/*
 * Turns the build's embedded Brotli table into answers for page requests, and writes the page's
 * content-security policy. Both lookups share page_path, which drops any query or fragment and
 * maps the root to index.html. decompress_all fills a path-keyed map once and names each MIME type
 * as find_asset does. find_page_file then answers from that map by copying the bytes. find_asset
 * instead searches the compressed table and decompresses on each call.
 */
#include "assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace quillet::shell {

std::string mime_for_path(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".map", "application/json"},
    }};
    // An extension counts only when the last dot comes after the last slash: "/a.b/c" gives
    // octet-stream, while "/x.JS" gives ".JS".
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    std::string ext(path.substr(dot));
    // Lowercased so that ".JS" or ".PNG" matches the table's lowercase keys.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, m] : types)
        if (e == ext) return std::string(m);
    return "application/octet-stream";
}

std::optional<std::string> brotli_decompress(std::string_view compressed, size_t max_bytes) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::nullopt;
    std::string out;
    size_t avail_in = compressed.size();
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
    std::array<uint8_t, 64 * 1024> buf;
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // All input is supplied on the first call, so the loop runs only while output space ran short.
    // A NEEDS_MORE_INPUT result means a truncated stream and ends in nullopt below.
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        size_t avail_out = buf.size();
        uint8_t* next_out = buf.data();
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        const size_t produced = buf.size() - avail_out;
        // Checked before appending, so out never exceeds max_bytes. A stream one byte over the cap
        // fails even on its last chunk.
        if (out.size() + produced > max_bytes) {
            r = BROTLI_DECODER_RESULT_ERROR;
            break;
        }
        out.append(reinterpret_cast<const char*>(buf.data()), produced);
    }
    BrotliDecoderDestroyInstance(st);
    // Trailing bytes after the stream mean the table is not what the build wrote.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

namespace {

// The table's path a request names.
std::string_view page_path(std::string_view request_path) {
    // "/a.js?v=2#x" gives "/a.js". "?x" leaves an empty path, which becomes "/index.html".
    std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
    return path.empty() || path == "/" ? "/index.html" : path;
}

}  // namespace

std::optional<PageFiles> decompress_all(std::span<const EmbeddedAsset> table) {
    PageFiles files;
    for (const auto& a : table) {
        auto bytes = brotli_decompress(a.brotli);
        if (!bytes) return std::nullopt;
        // emplace keeps the first entry when two table rows share a path.
        files.emplace(std::string(a.path), ServedAsset{mime_for_path(a.path), std::move(*bytes)});
    }
    return files;
}

std::optional<ServedAsset> find_page_file(const PageFiles& files, std::string_view request_path) {
    // The map's std::less<> comparator lets the string_view key be looked up without building a
    // std::string.
    const auto it = files.find(page_path(request_path));
    if (it == files.end()) return std::nullopt;
    return it->second;
}

std::optional<ServedAsset> find_asset(std::span<const EmbeddedAsset> table, std::string_view request_path) {
    const std::string_view path = page_path(request_path);
    // Linear search over the table, then a full decompression for this request.
    const auto it = std::find_if(table.begin(), table.end(), [&](const EmbeddedAsset& a) { return a.path == path; });
    if (it == table.end()) return std::nullopt;
    auto bytes = brotli_decompress(it->brotli);
    if (!bytes) return std::nullopt;
    return ServedAsset{mime_for_path(path), std::move(*bytes)};
}

std::string content_security_policy(std::span<const std::string_view> script_hashes, std::string_view media_origin) {
    // Each hash is appended after a space, giving "'self' <hash1> <hash2>".
    std::string script_src = "'self'";
    for (auto h : script_hashes) {
        script_src += ' ';
        script_src += h;
    }
    std::string p;
    p += "default-src 'self'; ";
    p += "script-src " + script_src + "; ";
    // Components set inline styles; styles cannot run code.
    p += "style-src 'self' 'unsafe-inline'; ";
    p += "img-src 'self' data: blob:; ";
    p += "font-src 'self' data:; ";
    // The media origin is inserted as given, so media loads only from that one loopback origin.
    p += "media-src " + std::string(media_origin) + "; ";
    p += "connect-src 'self'; ";
    p += "object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
    return p;
}

}  // namespace quillet::shell
