// Self-update: the update manifest fetched over HTTPS, the entry of this platform, a semantic
// version comparison with the running version, and the package downloaded beside the program,
// verified with minisign and only then put in place. Every download has a time limit and a size
// cap. Only a program that is one user-writable file (an AppImage, $APPIMAGE) is replaced; a
// system package is updated by the system's package manager. Errors are display texts.
//
// The manifest: {"version", "notes", "pub_date", "platforms": {"linux-x86_64": {"url",
// "signature"}}}, the signature being the minisign signature file or its base64 form. Its trusted
// comment carries "version:X.Y.Z"; the manifest itself is not signed, so the package is accepted
// only when that signed version is the offered one and newer than the running one (no downgrade
// under a new number).
#pragma once

#include "quillet/state/paths.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::update {

struct UpdateConfig {
    std::string endpoint;                          // https URL of the manifest; empty: no update channel
    std::string public_key;                        // minisign public key (key file text or its base64 forms)
    std::string current_version;                   // the running version
    std::string platform;                          // manifest key of this machine ("linux-x86_64")
    std::optional<std::filesystem::path> ca_file;  // trusted certificates besides the system's (tests)
    std::chrono::milliseconds manifest_timeout{30'000};
    std::chrono::milliseconds download_timeout{15 * 60'000};
    uint64_t manifest_max_bytes = 1 << 20;
    uint64_t package_max_bytes = uint64_t{1} << 30;
};

// The configuration of this build (endpoint and key from the build settings; both may be empty).
UpdateConfig configured();

// "linux-x86_64", "linux-aarch64", ... for the machine the program was built for.
std::string platform_key();

struct UpdateOffer {
    std::string version;
    std::string date;
    std::string body;
    std::string url;
    std::string signature;
    nlohmann::json raw;  // the manifest entry as read
};

// Compares two versions by semantic-version precedence ("1.2.0" < "1.10.0", "1.2.0-rc.1" <
// "1.2.0"; a leading "v" and build metadata ignored); none when either cannot be read.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The offer of a manifest's text for the platform when it is newer than current; none when it
// is not. Fails on a malformed manifest or one without an entry for the platform.
std::expected<std::optional<UpdateOffer>, std::string> parse_manifest(std::string_view text, std::string_view platform,
                                                                      std::string_view current_version);

// Fetches and reads the manifest; none without an endpoint or without a newer version.
std::expected<std::optional<UpdateOffer>, std::string> check(const UpdateConfig& config);

// The program file an update may replace: $APPIMAGE when it names a regular file the user can
// write. Otherwise "updates come through the system's package manager".
std::expected<std::filesystem::path, std::string> install_target(const EnvLookup& env);

// Downloads the offer beside target, verifies it, then replaces target with it (mode 0755). The
// target is left untouched on every failure, and the download removed.
std::expected<void, std::string> download_and_install(const UpdateConfig& config, const UpdateOffer& offer,
                                                      const std::filesystem::path& target);

}  // namespace quillet::update
