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
#include <vector>

namespace probe_test {

// A generated media file of the probe fixture set.
inline std::filesystem::path fixture(std::string_view name) {
    return std::filesystem::path(QUILLET_FIXTURE_DIR) / "probe" / name;
}

// The programs as Debian installs them.
inline media::Tools system_tools() {
    return {"/usr/bin/ffprobe", "/usr/bin/ffmpeg"};
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An executable shell script standing in for a program: it saves its arguments, one a line, in
// "<path>.args" and then runs `body`.
inline std::filesystem::path fake_program(const std::filesystem::path& path, std::string_view body) {
    write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n" + std::string(body));
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// How two decodings of the same sound differ: the lag (in samples, within +-max_lag) at which
// they match best, the gain that maps `a` onto `b` there (least squares), and the RMS of what is
// left of the difference relative to the RMS of the scaled `a`. Compared over the common length.
struct Agreement {
    int lag = 0;
    double gain = 0;
    double relative_rms_diff = 1;
};

inline Agreement compare(std::span<const float> a, std::span<const float> b, int max_lag = 40) {
    Agreement best;
    for (int lag = -max_lag; lag <= max_lag; ++lag) {
        double ab = 0, aa = 0, bb = 0;
        for (size_t i = static_cast<size_t>(std::max(0, -lag)); i < a.size(); ++i) {
            const size_t j = i + static_cast<size_t>(lag);
            if (j >= b.size()) break;
            ab += double(a[i]) * double(b[j]);
            aa += double(a[i]) * double(a[i]);
            bb += double(b[j]) * double(b[j]);
        }
        if (aa == 0) continue;
        const double gain = ab / aa;
        // |b - g a|^2 = bb - ab^2 / aa at the best gain.
        const double residual = std::sqrt(std::max(0.0, bb - ab * gain) / (gain * gain * aa));
        if (residual < best.relative_rms_diff) best = {lag, gain, residual};
    }
    return best;
}

// RMS of each consecutive window of `window` samples (a last partial window is dropped).
inline std::vector<float> rms_envelope(std::span<const float> s, size_t window) {
    std::vector<float> out;
    for (size_t start = 0; start + window <= s.size(); start += window) {
        double sum = 0;
        for (size_t i = start; i < start + window; ++i) sum += double(s[i]) * double(s[i]);
        out.push_back(static_cast<float>(std::sqrt(sum / double(window))));
    }
    return out;
}

}  // namespace probe_test
