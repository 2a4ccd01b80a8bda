// Test helpers for the WAV/AIFF/PCM tests: a per-test temporary folder and builders of
// hand-made RIFF and AIFF files.
#pragma once

#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace wavtest {

using Bytes = std::vector<unsigned char>;

// A fresh folder for one test and process, removed afterwards.
struct TempDir : scratch::ScratchDir {
    TempDir() : ScratchDir("quillet-m1") {}
};

inline void append(Bytes& b, std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
}
inline void le(Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
inline void be(Bytes& b, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// One RIFF chunk: id, little-endian size (given, or the body's), body, pad byte when odd.
inline Bytes chunk(std::string_view id, const Bytes& body, int64_t size = -1) {
    Bytes b;
    append(b, id);
    le(b, size < 0 ? body.size() : static_cast<uint64_t>(size), 4);
    b.insert(b.end(), body.begin(), body.end());
    if (body.size() % 2) b.push_back(0);
    return b;
}

// A plain "fmt " body: tag, channels, rate, bits (block align and byte rate derived).
inline Bytes fmt_body(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    Bytes b;
    const uint32_t align = channels * ((bits + 7u) / 8u);
    le(b, tag, 2);
    le(b, channels, 2);
    le(b, rate, 4);
    le(b, rate * align, 4);
    le(b, align, 2);
    le(b, bits, 2);
    return b;
}

// "RIFF" (or another magic) + size + "WAVE" + chunks.
inline Bytes riff(const std::vector<Bytes>& chunks, std::string_view magic = "RIFF") {
    Bytes body;
    append(body, "WAVE");
    for (const auto& c : chunks) body.insert(body.end(), c.begin(), c.end());
    Bytes b;
    append(b, magic);
    le(b, body.size(), 4);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// One AIFF chunk: id, big-endian size, body, pad byte when odd.
inline Bytes aiff_chunk(std::string_view id, const Bytes& body, int64_t size = -1) {
    Bytes b;
    append(b, id);
    be(b, size < 0 ? body.size() : static_cast<uint64_t>(size), 4);
    b.insert(b.end(), body.begin(), body.end());
    if (body.size() % 2) b.push_back(0);
    return b;
}

inline Bytes form(std::string_view type, const std::vector<Bytes>& chunks) {
    Bytes body;
    append(body, type);
    for (const auto& c : chunks) body.insert(body.end(), c.begin(), c.end());
    Bytes b;
    append(b, "FORM");
    be(b, body.size(), 4);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

inline void write_file(const std::filesystem::path& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline Bytes read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline std::filesystem::path fixture(std::string_view name) {
    return std::filesystem::path(QUILLET_FIXTURE_DIR) / "media-wav" / name;
}

}  // namespace wavtest
