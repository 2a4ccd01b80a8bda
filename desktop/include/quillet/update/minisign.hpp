// Minisign signatures (Ed25519 over libsodium): public keys, signature files, and verification
// of a file against both. Both forms are accepted: "ED" (the file pre-hashed with BLAKE2b-512,
// minisign's default) and the legacy "Ed" (the file's bytes signed directly). The trusted comment
// is covered by the global signature, so what it says (a version) can be relied on once verified.
// Errors are display texts.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillet::minisign {

struct PublicKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = true;  // "ED"; false for the legacy "Ed"
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<uint8_t, 64> global_signature{};
};

// A public key from the key file's text (comment line and base64 line), its base64 line alone,
// or the base64 form of the whole key file.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// A signature from the signature file's text, or the base64 form of the whole file (as update
// manifests carry it).
std::expected<Signature, std::string> parse_signature(std::string_view text);

// Checks the file against the signature and the key: the key id, the signature of the content,
// and the global signature over the trusted comment. Gives the trusted comment.
std::expected<std::string, std::string> verify_file(const PublicKey& key, const Signature& sig,
                                                    const std::filesystem::path& file);

// The value of a "name:value" field of a trusted comment (fields separated by tabs or spaces),
// or "" when absent.
std::string comment_field(std::string_view trusted_comment, std::string_view name);

}  // namespace quillet::minisign
