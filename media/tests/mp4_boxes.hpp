// Builds MP4/QuickTime boxes in tests: what ffmpeg cannot write (64-bit offsets, PCM sample
// entries of every version, corrupt sizes) is made here byte by byte. All fields big-endian.
#pragma once

#include "media/mp4.hpp"
#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mp4_test {

using ByteVec = std::vector<uint8_t>;

// Appends big-endian fields.
class W {
  public:
    W& u8(uint64_t v) { return put(v, 1); }
    W& u16(uint64_t v) { return put(v, 2); }
    W& u32(uint64_t v) { return put(v, 4); }
    W& u64(uint64_t v) { return put(v, 8); }
    W& str(std::string_view s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    W& raw(const ByteVec& v) {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    W& zeros(size_t n) {
        b.insert(b.end(), n, 0);
        return *this;
    }
    ByteVec b;

  private:
    W& put(uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
};

// A box with a 32-bit size.
inline ByteVec box(std::string_view type, const ByteVec& body) {
    return W().u32(8 + body.size()).str(type).raw(body).b;
}
inline ByteVec boxes(std::initializer_list<ByteVec> parts) {
    ByteVec out;
    for (const ByteVec& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A sound sample entry body: version 0 (28 bytes), 1 (44 bytes, bytes per sample at 40) or
// 2 (64 bytes: f64 rate, u32 channels, bits and format flags), then the child boxes.
struct SoundEntry {
    uint16_t version = 0;
    uint32_t channels = 2;
    uint32_t bits = 16;
    double rate = 48000;
    uint32_t bytes_per_sample = 2;  // version 1
    uint32_t flags = 0;             // version 2
    ByteVec kids = {};
};
inline ByteVec sound_entry(const SoundEntry& s) {
    W w;
    w.zeros(6).u16(1).u16(s.version).zeros(6);
    if (s.version == 2) {
        w.u16(3).u16(16).u16(0xFFFE).u16(0).u32(0x00010000).u32(72);
        uint64_t rate_bits;
        std::memcpy(&rate_bits, &s.rate, 8);
        w.u64(rate_bits).u32(s.channels).u32(0x7F000000).u32(s.bits).u32(s.flags).u32(s.channels * s.bits / 8).u32(1);
    } else {
        w.u16(s.channels).u16(s.bits).u16(0).u16(0).u32(static_cast<uint32_t>(s.rate * 65536));
        if (s.version == 1)
            w.u32(1).u32(s.bytes_per_sample * s.channels).u32(s.bytes_per_sample * s.channels).u32(s.bytes_per_sample);
    }
    return w.raw(s.kids).b;
}

// A visual sample entry body: 78 bytes with the picture size at 24.
inline ByteVec video_entry(uint16_t width, uint16_t height) {
    return W().zeros(6).u16(1).zeros(16).u16(width).u16(height).zeros(50).b;
}

struct TrakSpec {
    std::string handler = "soun";
    std::string entry_type = "twos";
    ByteVec entry;  // sample entry body
    uint32_t timescale = 48000;
    uint64_t duration = 48000;
    std::vector<std::pair<uint32_t, uint32_t>> stts;
    std::vector<std::pair<uint32_t, uint32_t>> stsc;
    uint32_t sample_size = 0;
    uint32_t sample_count = 0;
    std::vector<uint32_t> sizes;
    std::vector<uint64_t> chunk_offsets;
    bool co64 = false;
    std::vector<std::pair<uint64_t, int64_t>> edits;
    uint8_t elst_version = 0;
    std::optional<ByteVec> stsd_body;  // replaces the one-entry "stsd" body
};

inline ByteVec trak_box(const TrakSpec& t) {
    W stts, stsc, stsz, stco, elst;
    stts.u32(0).u32(t.stts.size());
    for (auto [count, delta] : t.stts) stts.u32(count).u32(delta);
    stsc.u32(0).u32(t.stsc.size());
    for (auto [first, n] : t.stsc) stsc.u32(first).u32(n).u32(1);
    stsz.u32(0).u32(t.sample_size).u32(t.sample_size ? t.sample_count : t.sizes.size());
    for (uint32_t s : t.sizes) stsz.u32(s);
    stco.u32(0).u32(t.chunk_offsets.size());
    for (uint64_t o : t.chunk_offsets) t.co64 ? stco.u64(o) : stco.u32(o);
    elst.u8(t.elst_version).zeros(3).u32(t.edits.size());
    for (auto [seg, media] : t.edits)
        if (t.elst_version == 1)
            elst.u64(seg).u64(static_cast<uint64_t>(media)).u32(0x00010000);
        else
            elst.u32(seg).u32(static_cast<uint32_t>(media)).u32(0x00010000);
    const ByteVec stsd = box("stsd", t.stsd_body ? *t.stsd_body : W().u32(0).u32(1).raw(box(t.entry_type, t.entry)).b);
    const ByteVec stbl = box("stbl", boxes({stsd, box("stts", stts.b), box("stsc", stsc.b), box("stsz", stsz.b),
                                            box(t.co64 ? "co64" : "stco", stco.b)}));
    const ByteVec mdhd = box("mdhd", W().u32(0).u32(0).u32(0).u32(t.timescale).u32(t.duration).u32(0).b);
    const ByteVec hdlr = box("hdlr", W().u32(0).u32(0).str(t.handler).zeros(12).b);
    const ByteVec edts = t.edits.empty() ? ByteVec{} : box("edts", box("elst", elst.b));
    return box("trak", boxes({edts, box("mdia", boxes({mdhd, hdlr, box("minf", stbl)}))}));
}

inline ByteVec mvhd_box(uint32_t timescale, uint64_t duration, uint64_t creation = 0) {
    return box("mvhd", W().u32(0).u32(creation).u32(creation).u32(timescale).u32(duration).zeros(80).b);
}

// A whole movie file: "ftyp", then the movie box holding the given children.
inline ByteVec movie_file(const ByteVec& moov_children) {
    return boxes({box("ftyp", W().str("qt  ").u32(0).str("qt  ").b), box("moov", moov_children)});
}

// A scratch folder for one test and process, removed at the end of the test.
class TempDir : public scratch::ScratchDir {
  public:
    TempDir() : ScratchDir("quillet-mp4") {}
    // Writes bytes to a file of that name; a larger total size extends it sparsely.
    std::filesystem::path write(const std::string& name, const ByteVec& bytes, uint64_t total_size = 0) const {
        const auto p = path() / name;
        {
            std::ofstream f(p, std::ios::binary);
            f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        if (total_size > bytes.size()) std::filesystem::resize_file(p, total_size);
        return p;
    }
};

inline std::filesystem::path fixture(const std::string& name) {
    return std::filesystem::path(QUILLET_FIXTURE_DIR) / "mp4" / name;
}

}  // namespace mp4_test
