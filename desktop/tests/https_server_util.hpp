// A loopback HTTPS server for tests (tests/state/https_test_server.py) serving the files of a
// folder, with a self-signed certificate made by openssl for 127.0.0.1. The server ends when the
// object goes (its standard input closes), so it never outlives the test.
#pragma once

#include "db_test_util.hpp"
#include "tool_test_util.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace quillet::testing {

class HttpsServer {
  public:
    // Serves root; certificate and key go into work.
    HttpsServer(const std::filesystem::path& root, const std::filesystem::path& work) {
        cert_ = work / "cert.pem";
        const auto key = work / "key.pem";
        shell(
            fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                        "-keyout {} -out {} -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                        ">/dev/null 2>&1",
                        quoted(key), quoted(cert_)));
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string script = std::string(QUILLET_SOURCE_DIR) + "/desktop/tests/state/https_test_server.py";
        // Debian's interpreter when present: wrappers on PATH can take seconds to start.
        const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
        std::vector<std::string> args = {python, script, root.string(), cert_.string(), key.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        if (rc != 0) pid_ = -1;
        std::string line;
        char c;
        while (rc == 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        if (!line.empty()) port_ = std::stoi(line);
    }
    ~HttpsServer() {
        if (in_ >= 0) ::close(in_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    int port() const { return port_; }
    const std::filesystem::path& certificate() const { return cert_; }
    std::string url(const std::string& path) const { return fmt::format("https://127.0.0.1:{}/{}", port_, path); }

  private:
    std::filesystem::path cert_;
    pid_t pid_ = -1;
    int in_ = -1;
    int port_ = 0;
};

}  // namespace quillet::testing
