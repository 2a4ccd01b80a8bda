// Test helpers for the tool and install tests: fake ffmpeg/ffprobe programs as small shell
// scripts, a checked shell run for preparing test files, and a state whose tool search sees only
// the folders a test names.
#pragma once

#include "quillet/state/state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quillet::testing {

// Script bodies of the fake programs.
inline constexpr const char* prints_version_71 = "echo 'ffmpeg version 7.1 Copyright (c) the authors'";
inline constexpr const char* prints_version_60 = "echo 'ffmpeg version 6.0 Copyright (c) the authors'";
inline constexpr const char* prints_probe_version = "echo 'ffprobe version 7.1 Copyright'";
inline constexpr const char* exits_1 = "echo 'ffmpeg version 7.1'; exit 1";
inline constexpr const char* prints_nothing = "exit 0";
inline constexpr const char* never_exits = "exec sleep 1000";

// Writes "#!/bin/sh\n<body>\n" to path (folders created), mode 0755 unless not executable.
inline std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body,
                                          bool executable = true) {
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << "#!/bin/sh\n" << body << "\n";
    }
    std::filesystem::permissions(path, executable ? std::filesystem::perms(0755) : std::filesystem::perms(0644),
                                 std::filesystem::perm_options::replace);
    return path;
}

// Quotes a path for a shell command line.
inline std::string quoted(const std::filesystem::path& p) {
    std::string out = "'";
    for (char c : p.string()) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Runs a preparation command; the test fails when it does not succeed.
inline void shell(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A tool search over the given folders only, without PATH. Probes keep the program's own limit: a
// real ffmpeg starting cold on a busy machine takes seconds to print its version.
inline ToolSearch search_in(std::vector<std::filesystem::path> folders,
                            std::optional<std::string> path_env = std::nullopt) {
    ToolSearch s;
    s.folders = std::move(folders);
    s.path_env = std::move(path_env);
    return s;
}

}  // namespace quillet::testing
