/*
 * Parses minisign public keys and signatures and checks a file against them with libsodium. Both
 * parsers take either the plain text, which starts with an untrusted-comment line, or that text
 * base64-encoded. In each decoded key or signature, a two-letter algorithm tag comes first, then
 * an 8-byte key id. verify_file checks the file signature: over a BLAKE2b-512 digest for the
 * prehashed form, over the raw bytes otherwise. It then checks the global signature over the
 * signature plus the trusted comment, and returns that comment for comment_field to read.
 */
#include "quillet/update/minisign.hpp"

#include "quillet/file_io.hpp"

#include <sodium.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace quillet::minisign {

namespace {

// sodium_init runs once through the static initialiser, and later calls reuse its result.
bool sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

// The text length is an upper bound for the decoded size. No characters are ignored, so whitespace
// or any other stray character inside the base64 makes decoding fail.
std::optional<std::string> from_base64(std::string_view text) {
    std::string out(text.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Splits on newlines and strips one trailing carriage return per line. A final newline does not
// add an empty last line, while "a\n\nb" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// The text itself when it has comment lines, else its base64 decoding when that has them.
std::optional<std::string> file_text(std::string_view text) {
    text = trim(text);
    if (text.starts_with(untrusted_prefix)) return std::string(text);
    auto decoded = from_base64(text);
    if (decoded && trim(*decoded).starts_with(untrusted_prefix)) return std::string(trim(*decoded));
    return std::nullopt;
}

}  // namespace

// Accepts either a whole key file, whose second line holds the base64, or that base64 line on its
// own. It decodes to 42 bytes: "Ed", an 8-byte key id and a 32-byte Ed25519 key.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
    std::string b64(trim(text));
    if (auto file = file_text(text)) {
        const auto lines = lines_of(*file);
        if (lines.size() < 2) return std::unexpected(std::string("invalid public key"));
        b64 = std::string(trim(lines[1]));
    }
    const auto raw = from_base64(b64);
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return std::unexpected(std::string("invalid public key"));
    PublicKey k;
    std::copy_n(raw->data() + 2, 8, k.key_id.begin());
    std::copy_n(raw->data() + 10, 32, k.key.begin());
    return k;
}

// Expected lines: 0 is the untrusted comment; 1 is base64 of 74 bytes (a tag, an 8-byte key id and
// a 64-byte signature); 2 is the trusted comment; 3 is base64 of the 64-byte global signature. The
// tag "ED" marks a prehashed signature and "Ed" a raw one.
std::expected<Signature, std::string> parse_signature(std::string_view text) {
    const auto file = file_text(text);
    if (!file) return std::unexpected(std::string("invalid signature"));
    const auto lines = lines_of(*file);
    if (lines.size() < 4 || !lines[2].starts_with(trusted_prefix))
        return std::unexpected(std::string("invalid signature"));
    const auto raw = from_base64(trim(lines[1]));
    if (!raw || raw->size() != 74 || (*raw)[0] != 'E' || ((*raw)[1] != 'D' && (*raw)[1] != 'd'))
        return std::unexpected(std::string("invalid signature"));
    Signature s;
    s.prehashed = (*raw)[1] == 'D';
    std::copy_n(raw->data() + 2, 8, s.key_id.begin());
    std::copy_n(raw->data() + 10, 64, s.signature.begin());
    // Kept untrimmed, because the global signature covers exactly these bytes. lines_of has
    // already removed any carriage return.
    s.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    const auto global = from_base64(trim(lines[3]));
    if (!global || global->size() != 64) return std::unexpected(std::string("invalid signature"));
    std::copy_n(global->data(), 64, s.global_signature.begin());
    return s;
}

// The key ids are compared first, so signing with another key gives its own message before the
// file is read. The file is read in 1 MiB chunks.
std::expected<std::string, std::string> verify_file(const PublicKey& key, const Signature& sig,
                                                    const std::filesystem::path& file) {
    if (!sodium_ready()) return std::unexpected(std::string("signature check unavailable"));
    if (sig.key_id != key.key_id) return std::unexpected(std::string("the signature was made with another key"));
    const file_io::Fd fd = file_io::open_file(file, O_RDONLY);
    if (!fd) return std::unexpected(std::string("cannot read the downloaded file"));

    std::vector<unsigned char> buf(1 << 20);
    bool ok = false;
    if (sig.prehashed) {
        crypto_generichash_state st;
        // No key and a 64-byte output give BLAKE2b-512, which is the digest the prehashed form
        // signs.
        crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
        for (;;) {
            const ssize_t n = file_io::read_some(fd.get(), buf.data(), buf.size());
            if (n < 0) return std::unexpected(std::string("cannot read the downloaded file"));
            if (n == 0) break;
            crypto_generichash_update(&st, buf.data(), static_cast<size_t>(n));
        }
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash_final(&st, digest, sizeof digest);
        ok = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data()) == 0;
    } else {
        // The legacy form signs the whole content, so it must be held at once; such packages are
        // small or old, and the download's size cap bounds this.
        std::vector<unsigned char> all;
        for (;;) {
            const ssize_t n = file_io::read_some(fd.get(), buf.data(), buf.size());
            if (n < 0) return std::unexpected(std::string("cannot read the downloaded file"));
            if (n == 0) break;
            all.insert(all.end(), buf.begin(), buf.begin() + n);
        }
        ok = crypto_sign_verify_detached(sig.signature.data(), all.data(), all.size(), key.key.data()) == 0;
    }
    if (!ok) return std::unexpected(std::string("the signature does not match the file"));
    // The global signature covers the 64 signature bytes followed by the trusted-comment bytes, in
    // that order.
    std::vector<unsigned char> signed_comment(sig.signature.begin(), sig.signature.end());
    signed_comment.insert(signed_comment.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                    key.key.data()) != 0)
        return std::unexpected(std::string("the trusted comment was changed"));
    // The comment is returned only after both signatures check out.
    return sig.trusted_comment;
}

// Fields are space- or tab-separated name:value tokens, and the first match wins. For example,
// "file:x version:1.2.3" with name "version" gives "1.2.3". "ver" does not match "version:",
// because the character after the name must be ':'. A missing field gives "".
std::string comment_field(std::string_view trusted_comment, std::string_view name) {
    size_t pos = 0;
    while (pos < trusted_comment.size()) {
        const auto end = trusted_comment.find_first_of(" \t", pos);
        const auto field =
            trusted_comment.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
            return std::string(field.substr(name.size() + 1));
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return "";
}

}  // namespace quillet::minisign
