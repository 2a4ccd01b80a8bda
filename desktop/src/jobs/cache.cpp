/*
 * Keeps a folder of clip analyses, each entry named by a key taken from the source file's bytes
 * and modification time, and reads, writes, prunes and clears those entries. source_key hashes
 * chunks of the source and appends its modification time. store writes a header of magic, version,
 * params, three counts, feature rate, payload checksum and duration, then the feature, rms and
 * peak floats, through a temporary name. load reads an entry back, checks it against the current
 * params and the clip, and deletes entries it rejects. prune trims the folder oldest-write-first
 * (load refreshes that time on each hit) and removes stale temporaries named by temp_name.
 */
#include "quillet/jobs/cache.hpp"

#include "quillet/file_io.hpp"
#include "quillet/path_text.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

namespace quillet::cache {
namespace {

namespace fs = std::filesystem;
using file_io::io_error;

// Two FNV-1a 64-bit states run side by side in fingerprint_of; the second starts from the basis
// with its 32-bit halves exchanged, so the two hashes of the same bytes differ.
constexpr uint64_t fnv_basis = 0xcbf29ce484222325ull;
constexpr uint64_t fnv_basis_swapped = 0x84222325cbf29ce4ull;
constexpr uint64_t fnv_prime = 0x100000001b3ull;

// A file larger than whole_file_max_bytes is sampled: head_max_bytes at the start and the end, and
// middle_max_bytes from the midpoint.
constexpr uint64_t head_max_bytes = 1u << 20;  // also the tail's
constexpr uint64_t middle_max_bytes = 256u << 10;
constexpr uint64_t whole_file_max_bytes = 2u << 20;  // hashed whole up to this size

// Every entry begins with these four bytes and then the version; read_entry rejects any other
// start.
constexpr char magic[4] = {'Q', 'C', 'A', '1'};
constexpr uint32_t version = 1;
constexpr double feature_rate_tolerance = 0.001;
constexpr double duration_tolerance_s = 0.05;

// FNV-1a: each byte is XORed into the state, and the state is then multiplied by the prime.
struct Fnv {
    uint64_t h;
    void bytes(const unsigned char* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            h ^= p[i];
            h *= fnv_prime;
        }
    }
    // Feeds the eight bytes least significant first, so the hash does not depend on the host's
    // byte order.
    void u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            const auto b = static_cast<unsigned char>(v >> (8 * i));
            bytes(&b, 1);
        }
    }
};

// Hashes each float's bit pattern low byte first, so 0.0 and -0.0 hash differently and the result
// is the same on any host.
void feed_floats(Fnv& f, const std::vector<float>& values) {
    for (float v : values) {
        const uint32_t bits = std::bit_cast<uint32_t>(v);
        for (int i = 0; i < 4; ++i) {
            const auto b = static_cast<unsigned char>(bits >> (8 * i));
            f.bytes(&b, 1);
        }
    }
}

// Least significant byte first, the order in which the header's fields are read.
uint32_t get_u32(const unsigned char* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
uint64_t get_u64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
struct Header {
    uint32_t sample_rate, peaks_per_sec, n_feat, n_rms, n_peaks;
    double feature_rate;
    uint64_t checksum;
    double duration_s;
};

// Whether the header fits params and the clip, every count checked in 64-bit arithmetic. The
// file length and checksum are checked by the caller.
bool header_acceptable(const Header& h, const AnalysisParams& params, double clip_duration_s) {
    // Sample rate and peak rate must match exactly; an entry made with other params is rejected,
    // and load then deletes it.
    if (h.sample_rate != params.sample_rate || h.peaks_per_sec != params.peaks_per_sec) return false;
    // The check is written as !(... <= ...) so that a NaN feature rate fails it too.
    if (!(std::fabs(h.feature_rate - double{params.feature_rate}) <= feature_rate_tolerance)) return false;
    if (h.n_feat != h.n_rms) return false;
    // A stored duration that is not a number would pass every comparison below.
    if (!std::isfinite(h.duration_s)) return false;
    // A clip duration of 0 or less means unknown and skips this check; a stored 60.03 s against a
    // clip of 60.00 s passes, and 60.10 s does not.
    if (clip_duration_s > 0 && std::fabs(h.duration_s - clip_duration_s) > duration_tolerance_s) return false;
    if (h.duration_s > 0) {
        // Bounds the counts by the stored length: 10 s at a feature rate of 100 allows at most
        // 10*100*1.1+8 = 1108 features; the peak count is halved before it is set against
        // peaks_per_sec.
        if (double(h.n_feat) > h.duration_s * double{params.feature_rate} * 1.1 + 8) return false;
        if (double(h.n_peaks / 2) > h.duration_s * double(h.peaks_per_sec) * 1.1 + 8) return false;
    }
    return true;
}

// The entry's series; rejected when the file is not an acceptable entry, unreadable when a read
// failed (the file is then left alone).
enum class Refusal { Rejected, Unreadable };
// Rejected tells load to delete the file; Unreadable tells it to leave the file for a later read.
std::expected<ClipAnalysis, Refusal> read_entry(int fd, uint64_t file_bytes, const AnalysisParams& params,
                                                double clip_duration_s) {
    const auto rejected = std::unexpected(Refusal::Rejected);
    const auto unreadable = std::unexpected(Refusal::Unreadable);
    if (file_bytes < header_bytes) return rejected;
    unsigned char head[header_bytes];
    if (file_io::read_at(fd, 0, head, header_bytes) != 0) return unreadable;
    if (std::memcmp(head, magic, 4) != 0 || get_u32(head + 4) != version) return rejected;
    // Offsets follow the order store appends: the counts at 16, 20 and 24, the feature rate at 28,
    // the checksum at 36 and the duration at 44, each double carried as its 64-bit pattern.
    Header h{get_u32(head + 8),  get_u32(head + 12),
             get_u32(head + 16), get_u32(head + 20),
             get_u32(head + 24), std::bit_cast<double>(get_u64(head + 28)),
             get_u64(head + 36), std::bit_cast<double>(get_u64(head + 44))};
    if (!header_acceptable(h, params, clip_duration_s)) return rejected;
    // At most 3 * 2^32 values: no overflow in 64 bits. Checked before anything is allocated.
    const uint64_t values = uint64_t{h.n_feat} + h.n_rms + h.n_peaks;
    // The length must be the header plus exactly four bytes per value, so a cut-off or padded file
    // is rejected before any read.
    if (file_bytes != header_bytes + 4 * values) return rejected;
    ClipAnalysis a;
    uint64_t offset = header_bytes;
    // The series lie back to back in this order, each one count floats long.
    for (auto [series, count] : {std::pair{&a.features, h.n_feat}, {&a.rms, h.n_rms}, {&a.peaks, h.n_peaks}}) {
        if (file_io::read_f32_at(fd, offset, count, *series) != 0) return unreadable;
        offset += 4 * uint64_t{count};
    }
    // The checksum of the values read must equal the stored one; a mismatch is treated as damage
    // and rejected.
    if (payload_checksum(a.features, a.rms, a.peaks) != h.checksum) return rejected;
    return a;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

namespace {

// h1 covers the size and the chunk bytes, and h2 covers the chunk bytes and each chunk's offset;
// the result is two 16-digit hex hashes and the decimal size.
std::expected<std::string, std::string> fingerprint_of(int fd, const struct stat& st, const fs::path& path) {
    const auto d = static_cast<uint64_t>(st.st_size);
    Fnv h1{fnv_basis};
    Fnv h2{fnv_basis_swapped};
    h1.u64(d);
    struct Chunk {
        uint64_t offset, max_bytes;
    };
    // A file up to the whole-file limit is one head chunk of all its bytes: an edit anywhere in
    // it changes the key.
    std::vector<Chunk> chunks{{0, d <= whole_file_max_bytes ? whole_file_max_bytes : head_max_bytes}};
    // A 10 MiB file reads 1 MiB at 0, 256 KiB at 5 MiB and 1 MiB at 9 MiB; the bytes in between
    // are not read.
    if (d > whole_file_max_bytes) {
        chunks.push_back({d / 2, middle_max_bytes});
        chunks.push_back({d - head_max_bytes, head_max_bytes});
    }
    // Sized to the largest chunk any file reads, so every n below fits.
    std::vector<unsigned char> buffer(std::min(d, whole_file_max_bytes));
    for (const Chunk& c : chunks) {
        // n never exceeds what remains after the offset, so a short chunk reads only to the end of
        // the file.
        const uint64_t n = std::min(d - c.offset, c.max_bytes);
        if (const int err = file_io::read_at(fd, c.offset, buffer.data(), n))
            return std::unexpected(io_error(path, err));
        h1.bytes(buffer.data(), n);
        h2.bytes(buffer.data(), n);
        h2.u64(c.offset);
    }
    return fmt::format("{:016x}{:016x}-{}", h1.h, h2.h, d);
}

}  // namespace

// Fingerprints the content only; source_key also adds the modification time.
std::expected<std::string, std::string> source_fingerprint(const fs::path& path) {
    const file_io::Fd f = file_io::open_regular(path);
    if (!f) return std::unexpected(io_error(path, errno));
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) return std::unexpected(io_error(path, errno));
    return fingerprint_of(f.get(), st, path);
}

std::expected<std::string, std::string> source_key(const fs::path& path) {
    const file_io::Fd f = file_io::open_regular(path);
    if (!f) return std::unexpected(io_error(path, errno));
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) return std::unexpected(io_error(path, errno));
    auto key = fingerprint_of(f.get(), st, path);
    if (!key) return key;
    // Appends the modification time as seconds, then nanoseconds zero-padded to nine digits: 12 s
    // and 5 ns add -12000000005.
    return fmt::format("{}-{}{:09}", *key, static_cast<int64_t>(st.st_mtim.tv_sec),
                       static_cast<int64_t>(st.st_mtim.tv_nsec));
}

// Empty vectors add nothing, so a caller can checksum one or two of the series by passing empty
// vectors for the rest.
uint64_t payload_checksum(const std::vector<float>& features, const std::vector<float>& rms,
                          const std::vector<float>& peaks) {
    Fnv f{fnv_basis};
    feed_floats(f, features);
    feed_floats(f, rms);
    feed_floats(f, peaks);
    return f.h;
}

std::optional<ClipAnalysis> load(const fs::path& folder, std::string_view key, const AnalysisParams& params,
                                 double clip_duration_s) {
    const fs::path path = folder / (std::string(key) + ".qca");
    // What is not a regular file (a FIFO, a device) is never waited on, and a link is never
    // followed (a hit sets the time of the file it reads): like an unreadable entry it is a miss
    // and stays, until a store renames an entry over it.
    const file_io::Fd f = file_io::open_regular(path, false);
    if (!f) return std::nullopt;
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) return std::nullopt;
    auto found = read_entry(f.get(), static_cast<uint64_t>(st.st_size), params, clip_duration_s);
    // Only a Rejected entry is removed; an Unreadable one stays for a later read.
    if (!found) {
        std::error_code ec;
        if (found.error() == Refusal::Rejected) fs::remove(path, ec);
        return std::nullopt;
    }
    // A hit counts as a recent use for pruning (the owner may set the time through any
    // descriptor); a failure here changes nothing else.
    (void)::futimens(f.get(), nullptr);
    return std::move(*found);
}

// The .qca.tmp infix is what is_temp_name, and so prune and clear, look for.
std::string temp_name(std::string_view key) {
    return fmt::format("{}.qca.tmp{}", key, file_io::unique_suffix());
}

std::expected<void, std::string> store(const fs::path& folder, std::string_view key, const AnalysisParams& params,
                                       const ClipAnalysis& analysis, double duration_s) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", path_text(folder), ec.message()));
    // The counts are stored in 32 bits; a longer series cannot be an entry.
    constexpr size_t max_count = UINT32_MAX;
    // Checked before the counts are narrowed to 32 bits below.
    if (analysis.features.size() > max_count || analysis.rms.size() > max_count || analysis.peaks.size() > max_count)
        return std::unexpected(std::string("analysis too long for the cache"));

    using namespace file_io;
    // The field order here is the order read_entry decodes, and the two must change together.
    std::vector<unsigned char> b;
    b.reserve(header_bytes + 4 * (analysis.features.size() + analysis.rms.size() + analysis.peaks.size()));
    b.insert(b.end(), magic, magic + 4);
    append_u32(b, version);
    append_u32(b, params.sample_rate);
    append_u32(b, params.peaks_per_sec);
    append_u32(b, static_cast<uint32_t>(analysis.features.size()));
    append_u32(b, static_cast<uint32_t>(analysis.rms.size()));
    append_u32(b, static_cast<uint32_t>(analysis.peaks.size()));
    append_u64(b, std::bit_cast<uint64_t>(double{params.feature_rate}));
    append_u64(b, payload_checksum(analysis.features, analysis.rms, analysis.peaks));
    append_u64(b, std::bit_cast<uint64_t>(duration_s));
    append_f32(b, analysis.features);
    append_f32(b, analysis.rms);
    append_f32(b, analysis.peaks);
    // Written under a temporary name in the same folder, which then replaces the entry named by
    // the key.
    return write_replacing(folder / (std::string(key) + ".qca"), folder / temp_name(key), b, true);
}

void prune(const fs::path& folder) {
    prune(folder, fs::file_time_type::clock::now());
}

// Gathers the .qca entries with their last write time and size, and removes old temporaries on the
// way; it then deletes the oldest entries until the total fits prune_limit_bytes.
void prune(const fs::path& folder, fs::file_time_type now) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    struct Entry {
        fs::file_time_type modified;
        uint64_t bytes;
        fs::path path;
    };
    std::vector<Entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        std::error_code e;
        const auto status = it->status(e);
        if (e) continue;
        auto modified = fs::last_write_time(path, e);
        // A time that cannot be read counts as the clock's epoch, so such a file sorts oldest and
        // a temporary with it is past its age.
        if (e) modified = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
        if (is_temp_name(name)) {
            const auto age_s = std::chrono::floor<std::chrono::seconds>(now - modified).count();
            if (age_s > temp_max_age_s) fs::remove(path, e);
            continue;
        }
        if (!ends_with(name, ".qca")) continue;
        // A .qca that is not a regular file counts as 0 bytes but stays in the list and is removed
        // in its turn.
        const uint64_t bytes = fs::is_regular_file(status) ? fs::file_size(path, e) : 0;
        if (e) continue;
        entries.push_back({modified, bytes, path});
    }
    uint64_t total = 0;
    for (const Entry& e : entries) total += e.bytes;
    // Oldest first; the stable sort keeps directory order among equal times.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
    for (const Entry& e : entries) {
        if (total <= prune_limit_bytes) break;
        std::error_code r;
        // A removal that fails leaves the total as it was, so the loop goes on to the next entry.
        if (fs::remove(e.path, r)) total -= e.bytes;
    }
}

std::expected<void, std::string> clear(const fs::path& folder) {
    std::error_code ec;
    (void)fs::status(folder, ec);
    // A folder whose status cannot be read, such as one that does not exist, has nothing to clear.
    if (ec) return {};
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", path_text(folder), ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(fmt::format("{}: {}", path_text(folder), ec.message()));
        const std::string name = it->path().filename().string();
        if (!ends_with(name, ".qca") && !is_temp_name(name)) continue;
        std::error_code r;
        fs::remove(it->path(), r);
        // The first removal that fails ends the clear and names that path; entries already removed
        // stay removed.
        if (r) return std::unexpected(fmt::format("{}: {}", path_text(it->path()), r.message()));
    }
    return {};
}

std::pair<uint64_t, uint64_t> stats(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return {0, 0};
    uint64_t count = 0, bytes = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // An entry whose size cannot be read is still counted but adds no bytes.
        if (it->path().extension() != ".qca") continue;
        ++count;
        std::error_code e;
        const auto size = fs::file_size(it->path(), e);
        if (!e) bytes += size;
    }
    return {count, bytes};
}

// The infix may stand anywhere in the name.
bool is_temp_name(std::string_view name) {
    return name.find(".qca.tmp") != std::string_view::npos;
}

}  // namespace quillet::cache
