/*
 * Tests the self-update path: parsing and checking minisign keys and signatures made by the
 * minisign command, comparing semantic versions, and the updater's check and download_and_install
 * against a loopback HTTPS server that serves a manifest and a package. The minisign_files fixture
 * makes two key pairs and a package file in a temporary folder, and sign runs minisign to write
 * pkg.minisig beside the package. The updater fixture builds on it: publish signs the current
 * package, copies it into the served folder, writes a manifest pointing at it and aims
 * config.endpoint at that manifest, so tests call publish before check or install.
 */
#include "https_server_util.hpp"

#include "quillet/update/minisign.hpp"
#include "quillet/update/updater.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::shell;

// Creates the parent folders first, so tests can write into folders that do not exist yet; the
// text is written byte for byte.
void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Keys and signatures made by Debian's minisign, the reference for the format.
class minisign_files : public ::testing::Test {
  protected:
    // Key a is the one the verifier trusts; key b only makes signatures that must be refused.
    void SetUp() override {
        keygen("a");
        keygen("b");
        write_text(dir.path() / "pkg", "new program build\n");
    }
    // -W makes keys without a password, so signing never prompts; output is silenced, and shell
    // fails the test on a nonzero exit.
    void keygen(const std::string& name) {
        shell(fmt::format("minisign -G -W -p {} -s {} >/dev/null 2>&1", testing::quoted(dir.path() / (name + ".pub")),
                          testing::quoted(dir.path() / (name + ".key"))));
    }
    // Signs pkg with the key; gives the signature file's text.
    std::string sign(const std::string& key, const std::string& comment, bool legacy = false) {
        // Every signature goes to the same file, so each call overwrites the last one; callers
        // keep the returned text.
        const auto sig = dir.path() / "pkg.minisig";
        // -l picks the legacy form instead of the prehashed one, and -t sets the trusted comment,
        // quoted like a path so tabs and spaces survive the shell.
        shell(fmt::format("minisign -S -W {} -s {} -m {} -x {} -t {} >/dev/null 2>&1", legacy ? "-l" : "",
                          testing::quoted(dir.path() / (key + ".key")), testing::quoted(dir.path() / "pkg"),
                          testing::quoted(sig), testing::quoted(fs::path(comment))));
        return testing::read_text(sig);
    }
    // Parses a .pub file and records a test failure when it does not parse.
    minisign::PublicKey key(const std::string& name) {
        auto k = minisign::parse_public_key(testing::read_text(dir.path() / (name + ".pub")));
        EXPECT_TRUE(k) << k.error();
        return *k;
    }
    testing::TempDir dir;
};

// A good signature, a legacy one and one made with key b are created first; the cases then alter
// these or the file and check the exact error text.
TEST_F(minisign_files, verifies_both_forms_and_refuses_every_tampering) {
    const std::string good = sign("a", "version:1.2.0\tfile:pkg");
    const std::string legacy = sign("a", "version:1.2.0", true);
    const std::string other_key = sign("b", "version:1.2.0");
    // Switches one character between A and B at the given column of the given 0-based line, which
    // keeps the text valid base64 but changes its decoded bytes.
    auto flip_line = [](std::string text, size_t line, size_t index) {
        size_t pos = 0;
        for (size_t i = 0; i < line; ++i) pos = text.find('\n', pos) + 1;
        char& c = text[pos + index];
        c = c == 'A' ? 'B' : 'A';
        return text;
    };
    // Replaces only the first occurrence; used to change the trusted comment without signing
    // again.
    auto replace = [](std::string text, const std::string& from, const std::string& to) {
        return text.replace(text.find(from), from.size(), to);
    };
    struct Case {
        const char* name;
        std::string sig;
        bool flip_file;
        std::string error;  // empty: verifies
    };
    const std::vector<Case> cases = {
        {"prehashed", good, false, ""},
        {"legacy", legacy, false, ""},
        {"flipped file byte", good, true, "the signature does not match the file"},
        {"another key", other_key, false, "the signature was made with another key"},
        // Key id bytes 2..9 of the decoded signature line; base64 characters 3..12 carry them.
        {"another key id", flip_line(good, 1, 5), false, "the signature was made with another key"},
        {"edited trusted comment", replace(good, "version:1.2.0", "version:9.9.9"), false,
         "the trusted comment was changed"},
        {"flipped signature", flip_line(good, 1, 40), false, "the signature does not match the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The package differs by one letter for this case only and is restored at the end of the
        // loop pass, so later cases see the original bytes.
        if (c.flip_file) write_text(dir.path() / "pkg", "new program bujld\n");
        auto sig = minisign::parse_signature(c.sig);
        ASSERT_TRUE(sig) << sig.error();
        auto r = minisign::verify_file(key("a"), *sig, dir.path() / "pkg");
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            // A verified result is the trusted comment, and its version field must be the signed
            // one.
            EXPECT_EQ(minisign::comment_field(*r, "version"), "1.2.0");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
        if (c.flip_file) write_text(dir.path() / "pkg", "new program build\n");
    }
}

// A key is accepted as the whole .pub file, as its second line alone, and as the whole file in
// base64; a signature also as its whole file in base64.
TEST_F(minisign_files, reads_keys_and_signatures_in_every_form) {
    const std::string pub = testing::read_text(dir.path() / "a.pub");
    // Everything after the first newline: the key line without the untrusted comment.
    const std::string line = pub.substr(pub.find('\n') + 1);
    auto b64 = [](const std::string& s) {
        // A temporary file named by process id, encoded by the base64 tool with line wrapping
        // turned off.
        const std::string tmp = fmt::format("/tmp/qt-b64-{}", ::getpid());
        write_text(tmp, s);
        FILE* p = ::popen(("base64 -w0 " + tmp).c_str(), "r");
        std::string out;
        char buf[256];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
        fs::remove(tmp);
        return out;
    };
    for (const std::string& text : {pub, line, b64(pub)}) {
        auto k = minisign::parse_public_key(text);
        ASSERT_TRUE(k) << text;
        EXPECT_EQ(k->key, key("a").key);
    }
    const std::string sig = sign("a", "version:1.2.0");
    auto from_b64 = minisign::parse_signature(b64(sig));
    ASSERT_TRUE(from_b64);
    EXPECT_TRUE(minisign::verify_file(key("a"), *from_b64, dir.path() / "pkg"));
    // Empty text, a comment followed by a very short line, text that is not base64, and a comment
    // with no following line are refused by both parsers.
    for (const std::string bad : {"", "untrusted comment: x\nRWQ=\n", "garbage", "untrusted comment: x\n"}) {
        EXPECT_FALSE(minisign::parse_public_key(bad)) << bad;
        EXPECT_FALSE(minisign::parse_signature(bad)) << bad;
    }
    // Fields may be separated by tabs or spaces and are matched by their whole name, so myversion
    // is not version and gives an empty string.
    EXPECT_EQ(minisign::comment_field("timestamp:1\tfile:x version:2.0.0", "version"), "2.0.0");
    EXPECT_EQ(minisign::comment_field("myversion:2.0.0", "version"), "");
}

// compare_versions gives -1, 0 or 1 for the order of a and b, and nullopt when either side is not
// a valid version.
TEST(update_versions, semantic_precedence) {
    struct Case {
        const char* a;
        const char* b;
        std::optional<int> cmp;
    };
    // Number parts compare as numbers (2 before 10), a leading v is allowed, a pre-release sorts
    // before its release, numeric pre-release parts sort before alphanumeric ones, build metadata
    // is ignored, and missing parts, leading zeros or letters make a version invalid.
    const std::vector<Case> cases = {
        {"1.1.6", "1.1.6", 0},
        {"1.2.0", "1.10.0", -1},
        {"v1.2.0", "1.2.0", 0},
        {"1.2.0-rc.1", "1.2.0", -1},
        {"1.2.0-rc.2", "1.2.0-rc.10", -1},
        {"1.2.0-alpha", "1.2.0-1", 1},
        {"1.2.0+build.5", "1.2.0", 0},
        {"2.0.0", "1.99.99", 1},
        {"1.2", "1.2.0", std::nullopt},
        {"01.2.0", "1.2.0", std::nullopt},
        {"", "1.0.0", std::nullopt},
        {"1.2.x", "1.2.0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(update::compare_versions(c.a, c.b), c.cmp) << c.a << " vs " << c.b;
}

// The whole road against a loopback HTTPS server: manifest, download, verification, install.
class updater : public minisign_files {
  protected:
    // The server serves the www folder over HTTPS with a certificate kept in the temporary folder;
    // config trusts that certificate through ca_file, trusts key a, and claims to be 1.1.6 on
    // linux-x86_64.
    void SetUp() override {
        minisign_files::SetUp();
        server = std::make_unique<testing::HttpsServer>(www(), dir.path());
        ASSERT_GT(server->port(), 0) << "no test server";
        config.public_key = testing::read_text(dir.path() / "a.pub");
        config.current_version = "1.1.6";
        config.platform = "linux-x86_64";
        config.ca_file = server->certificate();
        // The installed program the updater may replace; its text shows whether an install
        // happened.
        write_text(target(), "old program\n");
    }
    fs::path www() const { return dir.path() / "www"; }
    fs::path target() const { return dir.path() / "apps" / "Quillet.AppImage"; }
    // Publishes pkg with its signature under a manifest offering `version`.
    void publish(const std::string& version, const std::string& signed_comment, const std::string& name = "m.json") {
        // Signs the current pkg again, so publish must follow any change to pkg, and pkg.minisig
        // then holds the signature for this offer.
        const std::string sig = sign("a", signed_comment);
        fs::copy_file(dir.path() / "pkg", www() / "Quillet.AppImage", fs::copy_options::overwrite_existing);
        // The manifest carries the signature inline for each platform; only linux-x86_64 is
        // listed, matching config.platform.
        nlohmann::json m = {
            {"version", version},
            {"notes", "Faster sync"},
            {"pub_date", "2026-12-01T00:00:00Z"},
            {"platforms", {{"linux-x86_64", {{"url", server->url("Quillet.AppImage")}, {"signature", sig}}}}}};
        write_text(www() / name, m.dump());
        config.endpoint = server->url(name);
    }
    std::unique_ptr<testing::HttpsServer> server;
    update::UpdateConfig config;
};

// Only 1.2.0 is newer than 1.1.6, so check gives an offer for it and an empty result for the equal
// and older versions.
TEST_F(updater, check_answers_only_newer_versions) {
    fs::create_directories(www());
    struct Case {
        const char* version;
        bool offered;
    };
    for (const Case c : {Case{"1.2.0", true}, Case{"1.1.6", false}, Case{"1.0.9", false}}) {
        publish(c.version, std::string("version:") + c.version);
        auto r = update::check(config);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->has_value(), c.offered) << c.version;
        if (c.offered) {
            EXPECT_EQ((*r)->version, "1.2.0");
            EXPECT_EQ((*r)->body, "Faster sync");
            EXPECT_EQ((*r)->url, server->url("Quillet.AppImage"));
        }
    }
    // Truncated JSON and a missing manifest are errors, an empty endpoint means no check at all,
    // and a plain-HTTP endpoint is refused.
    write_text(www() / "bad.json", "{\"version\": ");
    config.endpoint = server->url("bad.json");
    EXPECT_FALSE(update::check(config));
    config.endpoint = server->url("missing.json");
    EXPECT_FALSE(update::check(config));
    config.endpoint = "";
    auto none = update::check(config);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value()) << "no channel, no check";
    config.endpoint = fmt::format("http://127.0.0.1:{}/m.json", server->port());
    EXPECT_FALSE(update::check(config)) << "plain http refused";
}

TEST_F(updater, stalled_server_hits_the_time_limit) {
    // A socket listening on a loopback port the kernel picks completes the TCP handshake but never
    // speaks TLS, so only the manifest timeout can end the check.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(s, 4), 0);  // accepts connections in the kernel, never answers
    // Reads back the port that bind picked for port 0.
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    config.endpoint = fmt::format("https://127.0.0.1:{}/m.json", ntohs(addr.sin_port));
    config.manifest_timeout = std::chrono::milliseconds(300);
    auto r = update::check(config);
    ::close(s);
    ASSERT_FALSE(r);
    // The failure is reported under the download: prefix.
    EXPECT_NE(r.error().find("download:"), std::string::npos) << r.error();
}

TEST_F(updater, install_replaces_the_program_only_after_verification) {
    fs::create_directories(www());
    // Counts entries beside the target other than the target itself, so any partial download or
    // temporary file left behind shows up.
    auto leftovers = [&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(target().parent_path())) n += e.path() != target();
        return n;
    };
    struct Case {
        const char* name;
        const char* offered;
        const char* signed_comment;
        std::function<void()> tamper;
        bool installs;
    };
    // Four refusals (signed version differs from the offer, signed version not newer than 1.1.6,
    // no version at all, package changed after signing) come before the one good install, so the
    // old program must survive each of them.
    const std::vector<Case> cases = {
        {"signed version differs from the offer", "1.2.0", "version:1.1.0", {}, false},
        {"signed version older than running", "1.1.5", "version:1.1.5", {}, false},
        {"no version in the trusted comment", "1.2.0", "timestamp:1", {}, false},
        {"package changed after signing", "1.2.0", "version:1.2.0",
         [&] { write_text(www() / "Quillet.AppImage", "evil program\n"); }, false},
        {"good", "1.2.0", "version:1.2.0", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        publish(c.offered, c.signed_comment);
        // Tampering after publish changes the served package but not its signature.
        if (c.tamper) c.tamper();
        update::UpdateOffer offer;
        offer.version = c.offered;
        offer.url = server->url("Quillet.AppImage");
        // The offer carries the signature that publish has just written, apart from the manifest.
        offer.signature = testing::read_text(dir.path() / "pkg.minisig");
        auto r = update::download_and_install(config, offer, target());
        EXPECT_EQ(r.has_value(), c.installs) << (r ? "" : r.error());
        EXPECT_EQ(testing::read_text(target()), c.installs ? "new program build\n" : "old program\n");
        EXPECT_EQ(leftovers(), 0) << "the download is removed";
    }
    // After the good install the target can be run by its owner.
    EXPECT_EQ(fs::status(target()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

// With package_max_bytes at 8, the 18-byte package is refused during the download and the old
// program stays in place.
TEST_F(updater, size_cap_and_install_target) {
    fs::create_directories(www());
    publish("1.2.0", "version:1.2.0");
    update::UpdateOffer offer;
    offer.version = "1.2.0";
    offer.url = server->url("Quillet.AppImage");
    offer.signature = testing::read_text(dir.path() / "pkg.minisig");
    config.package_max_bytes = 8;
    auto r = update::download_and_install(config, offer, target());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "download: larger than 8 bytes");
    EXPECT_EQ(testing::read_text(target()), "old program\n");

    // Builds an environment lookup that answers only APPIMAGE, so install_target sees just that
    // variable.
    auto env_with = [](std::optional<std::string> appimage) {
        return [appimage](std::string_view name) -> std::optional<std::string> {
            return name == "APPIMAGE" ? appimage : std::nullopt;
        };
    };
    // An absolute path to an existing regular file is the target; no variable, a relative path, a
    // folder or a symlink all give the same refusal.
    EXPECT_EQ(update::install_target(env_with(target().string())).value_or(""), target());
    const std::string system = "updates come through the system's package manager";
    EXPECT_EQ(update::install_target(env_with(std::nullopt)).error(), system);
    EXPECT_EQ(update::install_target(env_with("relative/x")).error(), system);
    EXPECT_EQ(update::install_target(env_with(dir.path().string())).error(), system) << "a folder";
    fs::create_symlink(target(), dir.path() / "link");
    EXPECT_EQ(update::install_target(env_with((dir.path() / "link").string())).error(), system) << "a link";
}

}  // namespace
}  // namespace quillet
