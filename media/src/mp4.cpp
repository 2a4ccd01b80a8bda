// The MP4/QuickTime box walker: finds the movie box, reads it in one piece and parses the movie
// header and every track's sample tables from memory.
#include "mp4_bytes.hpp"
#include "rawio.hpp"

#include <fmt/format.h>
#include <fmt/std.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace media::mp4 {
namespace detail {

// The open failure is handed back as a bare error code; callers such as read_traks attach the path
// through io_error.
std::expected<File, std::error_code> File::open(const std::filesystem::path& path) {
    auto fd = rawio::open_read(path);
    if (!fd) return std::unexpected(fd.error());
    return File(std::move(*fd));
}

std::expected<uint64_t, std::error_code> File::size() const {
    return rawio::file_length(fd_.get());
}

// Succeeds only when every requested byte arrives, so box parsers never see a partly filled
// buffer. For example, asking for 8 bytes where only 5 remain before the file's end gives
// io_error.
std::expected<void, std::error_code> File::read_at(uint64_t offset, std::span<uint8_t> out) const {
    auto got = rawio::read_at(fd_.get(), offset, out.data(), out.size());
    if (!got) return std::unexpected(got.error());
    if (*got == out.size()) return {};
    // Stopped at the largest offset a file can have, or by the file's end.
    const bool beyond_any_file = offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - *got;
    return std::unexpected(std::make_error_code(beyond_any_file ? std::errc::invalid_seek : std::errc::io_error));
}

MediaError io_error(const std::filesystem::path& path, std::error_code ec) {
    return MediaError::parse(fmt::format("{}: {}", path.string(), ec.message()));
}

}  // namespace detail

using namespace detail;

// Splits a byte range into consecutive boxes and stops at the first impossible header, keeping the
// boxes before it. For example, in a 20-byte range holding a box of size 12 followed by one
// claiming size 30, only the first box (body of 4 bytes) is returned.
std::vector<Box> children(Bytes range) {
    std::vector<Box> out;
    size_t at = 0;
    // `at` only ever advances by a size no larger than `left`, so it never passes the end and this
    // subtraction cannot wrap.
    while (range.size() - at >= 8) {
        const size_t left = range.size() - at;
        const uint32_t size32 = be32(range, at);
        size_t header = 8;
        uint64_t size = size32;
        // A size of 0 means the box runs to the end of the range, which also ends the loop.
        if (size32 == 0) {
            size = left;
        } else if (size32 == 1) {
            if (left < 16) break;
            header = 16;
            size = be64(range, at + 8);
            // A 64-bit size must at least cover its own 16-byte header.
            if (size < 16 || size > left) break;
        } else if (size < 8 || size > left) {
            break;
        }
        // The cast is safe because size is at most `left`, which is a size_t.
        out.push_back({fourcc_at(range, at + 4), range.subspan(at + header, static_cast<size_t>(size) - header)});
        at += static_cast<size_t>(size);
    }
    return out;
}

// Only the first child of the type is returned; later duplicates are ignored.
std::optional<Bytes> find_child(Bytes range, FourCC type) {
    for (const Box& box : children(range))
        if (box.type == type) return box.body;
    return std::nullopt;
}

namespace {

// Entries of a sample table: entry count at count_at, entries of entry_len bytes from header_len,
// taken while they lie wholly inside the body. A body too short for its header gives no entries.
template <class Entry, class Decode>
std::vector<Entry> read_table(Bytes body, size_t header_len, size_t entry_len, Decode decode, size_t count_at = 4) {
    // The stated count is capped by what the body can hold. For example, an "stts" body of 100
    // bytes claiming 4 billion entries yields (100 - 8) / 8 = 11 entries, so the reserve stays
    // bounded by the body size.
    std::vector<Entry> out;
    // Every call here passes a header_len of at least count_at + 4, so this check also keeps the
    // count read inside the body.
    if (body.size() < header_len) return out;
    const uint64_t count = be32(body, count_at);
    const uint64_t fits = (body.size() - header_len) / entry_len;
    const size_t n = static_cast<size_t>(std::min(count, fits));
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(decode(header_len + i * entry_len));
    return out;
}

// Byte 0 is the version and bytes 4 to 7 hold the entry count. Version 1 entries are 20 bytes with
// 64-bit fields; any other version uses 12-byte entries with 32-bit fields.
std::vector<Edit> read_edits(Bytes elst) {
    if (elst.size() < 8 || be32(elst, 4) == 0) return {};
    if (elst[0] == 1)
        return read_table<Edit>(elst, 8, 20, [&](size_t at) {
            return Edit{be64(elst, at), static_cast<int64_t>(be64(elst, at + 8))};
        });
    return read_table<Edit>(elst, 8, 12, [&](size_t at) {
        // The media time goes through int32_t so that a stored 0xFFFFFFFF widens to -1, not
        // 4294967295.
        return Edit{be32(elst, at), static_cast<int64_t>(static_cast<int32_t>(be32(elst, at + 4)))};
    });
}

void read_sample_tables(Bytes stbl, Trak& trak) {
    std::optional<Bytes> stco;
    std::optional<Bytes> co64;
    for (const Box& box : children(stbl)) {
        const Bytes b = box.body;
        if (box.type == fourcc("stts")) {
            trak.stts = read_table<SttsEntry>(b, 8, 8, [&](size_t at) {
                return SttsEntry{be32(b, at), be32(b, at + 4)};
            });
        } else if (box.type == fourcc("stsc")) {
            trak.stsc = read_table<StscEntry>(b, 8, 12, [&](size_t at) {
                return StscEntry{be32(b, at), be32(b, at + 4)};
            });
        } else if (box.type == fourcc("stsz")) {
            if (b.size() < 12) continue;
            // The constant sample size is at offset 4 and the count at offset 8. The per-sample
            // size list starting at offset 12 is read only when the constant size is 0.
            trak.sample_size = be32(b, 4);
            trak.sample_count = be32(b, 8);
            if (trak.sample_size == 0)
                trak.sizes = read_table<uint32_t>(
                    b, 12, 4, [&](size_t at) { return be32(b, at); }, 8);
        } else if (box.type == fourcc("stco")) {
            // Only the first box of each offset kind is kept.
            if (!stco) stco = b;
        } else if (box.type == fourcc("co64")) {
            if (!co64) co64 = b;
        }
    }
    // "stco" wins when both kinds are present; its 32-bit offsets are widened to 64 bits.
    if (stco)
        trak.chunk_offsets = read_table<uint64_t>(*stco, 8, 4, [&](size_t at) { return uint64_t{be32(*stco, at)}; });
    else if (co64)
        trak.chunk_offsets = read_table<uint64_t>(*co64, 8, 8, [&](size_t at) { return be64(*co64, at); });
}

// One track, or none when a mandatory box is missing or "stsd" lists no entry.
std::optional<Trak> parse_trak(Bytes body) {
    // "edts" is optional, but a missing "mdia", "mdhd", "hdlr", "minf", "stbl" or "stsd" drops the
    // track.
    Trak trak;
    if (auto edts = find_child(body, fourcc("edts")))
        if (auto elst = find_child(*edts, fourcc("elst"))) trak.edits = read_edits(*elst);

    auto mdia = find_child(body, fourcc("mdia"));
    if (!mdia) return std::nullopt;
    auto mdhd = find_child(*mdia, fourcc("mdhd"));
    if (!mdhd) return std::nullopt;
    // Version 1 keeps the timescale at offset 20 and a 64-bit duration at 24; version 0 uses 12
    // and 16. An "mdhd" too short for its version leaves both fields as Trak initialises them.
    if (!mdhd->empty() && (*mdhd)[0] == 1) {
        if (mdhd->size() >= 32) {
            trak.timescale = be32(*mdhd, 20);
            trak.duration = be64(*mdhd, 24);
        }
    } else if (mdhd->size() >= 20) {
        trak.timescale = be32(*mdhd, 12);
        trak.duration = be32(*mdhd, 16);
    }
    auto hdlr = find_child(*mdia, fourcc("hdlr"));
    if (!hdlr) return std::nullopt;
    if (hdlr->size() >= 12) trak.handler = fourcc_at(*hdlr, 8);

    auto minf = find_child(*mdia, fourcc("minf"));
    if (!minf) return std::nullopt;
    auto stbl = find_child(*minf, fourcc("stbl"));
    if (!stbl) return std::nullopt;
    auto stsd = find_child(*stbl, fourcc("stsd"));
    if (!stsd) return std::nullopt;
    // An "stsd" shorter than 16 bytes keeps the track without an entry type. The stated entry
    // count is not consulted: entries are parsed as boxes after the 8-byte header.
    if (stsd->size() >= 16) {
        auto entries = children(stsd->subspan(8));
        if (entries.empty()) return std::nullopt;
        trak.entry_type = entries.front().type;
        // The entry is copied because `body` in read_traks is a local buffer destroyed when it
        // returns.
        trak.sample_entry.assign(entries.front().body.begin(), entries.front().body.end());
    }
    read_sample_tables(*stbl, trak);
    return trak;
}

}  // namespace

// A "trak" that parse_trak rejects is dropped without failing the movie. A later "mvhd" overwrites
// an earlier one.
std::optional<Movie> parse_moov(Bytes moov_body, uint64_t file_size) {
    Movie movie;
    movie.file_size = file_size;
    for (const Box& box : children(moov_body)) {
        const Bytes b = box.body;
        if (box.type == fourcc("mvex")) {
            // An "mvex" anywhere among the children refuses the whole movie, even after tracks
            // were parsed.
            return std::nullopt;  // fragmented: the samples live in movie fragments this reader skips
        } else if (box.type == fourcc("mvhd") && b.size() >= 32) {
            if (b[0] == 1) {
                movie.creation = be64(b, 4);
                movie.timescale = be32(b, 20);
                movie.duration = be64(b, 24);
            } else {
                movie.creation = be32(b, 4);
                movie.timescale = be32(b, 12);
                movie.duration = be32(b, 16);
            }
        } else if (box.type == fourcc("trak")) {
            if (auto trak = parse_trak(b)) movie.traks.push_back(std::move(*trak));
        }
    }
    return movie;
}

namespace {

// A file whose first box is none of these types is treated as not MP4/QuickTime, giving nullopt
// rather than an error.
constexpr std::array<FourCC, 8> first_box_types = {fourcc("ftyp"), fourcc("free"), fourcc("moov"), fourcc("mdat"),
                                                   fourcc("pnot"), fourcc("skip"), fourcc("uuid"), fourcc("wide")};

struct BoxHeader {
    FourCC type{};
    uint64_t size = 0;  // header included
    uint64_t header = 8;
};

// The header of the top-level box at offset: none when its size is impossible.
Result<std::optional<BoxHeader>> top_level_header(const File& file, const std::filesystem::path& path, uint64_t offset,
                                                  uint64_t file_size) {
    // The caller guarantees at least 8 bytes remain at `offset`, so the subtraction for a size of
    // 0 cannot wrap. A size larger than the file is passed on for the caller to judge.
    std::array<uint8_t, 16> raw{};
    if (auto r = file.read_at(offset, std::span(raw).first(8)); !r) return std::unexpected(io_error(path, r.error()));
    BoxHeader h{fourcc_at(raw, 4), be32(raw, 0), 8};
    if (h.size == 0) {
        h.size = file_size - offset;
    } else if (h.size == 1) {
        if (file_size - offset < 16) return std::nullopt;
        if (auto r = file.read_at(offset + 8, std::span(raw).subspan(8, 8)); !r)
            return std::unexpected(io_error(path, r.error()));
        h.size = be64(raw, 8);
        h.header = 16;
    }
    // This rejects 32-bit sizes 2 to 7 and 64-bit sizes under 16.
    if (h.size < h.header) return std::nullopt;
    return h;
}

}  // namespace

// Errors come back only for I/O failures; a malformed or unrecognised layout gives nullopt. The
// loop walks top-level boxes from offset 0 until it reaches the first "moov".
Result<std::optional<Movie>> read_traks(const std::filesystem::path& path) {
    auto file = File::open(path);
    if (!file) return std::unexpected(io_error(path, file.error()));
    auto file_size = file->size();
    if (!file_size) return std::unexpected(io_error(path, file_size.error()));
    if (*file_size < 8) return std::nullopt;

    uint64_t offset = 0;
    std::optional<BoxHeader> moov;
    while (*file_size - offset >= 8) {
        auto h = top_level_header(*file, path, offset, *file_size);
        if (!h) return std::unexpected(h.error());
        if (!*h) return std::nullopt;
        if (offset == 0 && std::ranges::find(first_box_types, (*h)->type) == first_box_types.end()) return std::nullopt;
        if ((*h)->type == fourcc("moov")) {
            moov = *h;
            break;
        }
        if ((*h)->size > *file_size - offset) return std::nullopt;  // runs past the end: nothing follows
        offset += (*h)->size;
    }
    if (!moov) return std::nullopt;
    // A movie box larger than the cap or than what the file still holds is refused before allocating.
    if (moov->size > max_moov_bytes || moov->size > *file_size - offset) return std::nullopt;

    // The body excludes the header; top_level_header ensured size >= header, so this cannot
    // underflow.
    std::vector<uint8_t> body(static_cast<size_t>(moov->size - moov->header));
    if (auto r = file->read_at(offset + moov->header, body); !r) return std::unexpected(io_error(path, r.error()));
    // parse_moov keeps only copies (tables and the sample entry), not views, so `body` may end
    // here.
    return parse_moov(bytes_of(body), *file_size);
}

}  // namespace media::mp4
