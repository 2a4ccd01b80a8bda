// Helpers for the probing and extraction tests: the generated real media files
// (tests/fixtures/media-probe.sh), the system's ffmpeg and ffprobe, small file writers, and the
// comparison of two mono signals decoded by different routes.
#pragma once

#include "media/tool_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

namespace probe_test {

// A generated media file of the probe fixture set.
inline std::filesystem::path fixture(std::string_view name) {
    return std::filesystem::path(QUILLET_FIXTURE_DIR) / "probe" / name;
}

// The programs as Debian installs them.
inline media::Tools system_tools() { return {"/usr/bin/ffprobe", "/usr/bin/ffmpeg"}; }

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// How two decodings of the same sound differ: the lag (in samples, within +-max_lag) at which
// they match best, and the RMS of their difference at that lag relative to the RMS of `a`.
struct Agreement {
    int lag = 0;
    double relative_rms_diff = 1;
};

inline Agreement compare(std::span<const float> a, std::span<const float> b, int max_lag = 40) {
    Agreement best;
    double best_err = INFINITY;
    for (int lag = -max_lag; lag <= max_lag; ++lag) {
        double err = 0, energy = 0;
        size_t n = 0;
        for (size_t i = static_cast<size_t>(std::max(0, -lag)); i < a.size(); ++i) {
            const size_t j = i + static_cast<size_t>(lag);
            if (j >= b.size()) break;
            const double d = double(a[i]) - double(b[j]);
            err += d * d;
            energy += double(a[i]) * double(a[i]);
            ++n;
        }
        if (n == 0 || energy == 0) continue;
        if (err < best_err) {
            best_err = err;
            best = {lag, std::sqrt(err / energy)};
        }
    }
    return best;
}

}  // namespace probe_test
