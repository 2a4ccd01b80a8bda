#include "db_test_util.hpp"
#include "odd_files.hpp"

#include "quillet/jobs/cache.hpp"

#include <sysio/sysio.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* key = "00112233445566778899aabbccddeeff-1234";

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
fs::path write_pattern(const fs::path& p, size_t n, bool mod251) {
    std::string bytes(n, '\0');
    if (mod251)
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i % 251);
    write_bytes(p, bytes);
    return p;
}

// Ten seconds of analysis: 625 frames, 500 (min, max) pairs.
ClipAnalysis ten_seconds(float seed = 0) {
    ClipAnalysis a;
    for (int i = 0; i < 625; ++i) {
        a.features.push_back(seed + 0.001f * i);
        a.rms.push_back(seed + 0.5f);
    }
    for (int i = 0; i < 500; ++i) {
        a.peaks.push_back(-0.25f - seed);
        a.peaks.push_back(0.25f + seed);
    }
    return a;
}

bool same(const ClipAnalysis& a, const ClipAnalysis& b) {
    return a.features == b.features && a.rms == b.rms && a.peaks == b.peaks;
}

class analysis_cache : public ::testing::Test {
  protected:
    fs::path entry() const { return dir.path() / fmt::format("{}.qca", key); }
    testing::TempDir dir;
    AnalysisParams params;
};

// Expected keys computed apart from this code, by a few lines of Python over the same bytes:
//   h1 = fnv1a(0xcbf29ce484222325, pack('<Q', d)); h2 = 0x84222325cbf29ce4
//   chunks = ([(0, 1 MiB), (d // 2, 256 KiB), (d - 1 MiB, 1 MiB)] if d > 2 MiB else [(0, d)])
//   for o, m in chunks: b = data[o:o + min(d - o, m)]; h1 = fnv1a(h1, b); h2 = fnv1a(fnv1a(h2, b), pack('<Q', o))
TEST_F(analysis_cache, fingerprint_golden_keys) {
    struct Case {
        size_t bytes;
        bool mod251;
        const char* key;
    };
    const Case cases[] = {
        // The empty file: h2 has taken only the head's offset 0.
        {0, false, "a8c7f832281a39c5e2f51678cc7c2164-0"},
        // The largest file hashed whole.
        {2097152, false, "88c484b05c6172a561d9c7cdfe7c2164-2097152"},
        // One byte more adds the overlapping middle and tail chunks.
        {2097153, false, "4adfa2d439a3b6c44d28b01abacd3685-2097153"},
        {5000000, true, "bf8dfd80fcdf90bc03df15145bb2a0b0-5000000"},
    };
    for (const Case& c : cases) {
        const fs::path p = write_pattern(dir.path() / "src.bin", c.bytes, c.mod251);
        auto k = cache::source_fingerprint(p);
        ASSERT_TRUE(k) << k.error();
        EXPECT_EQ(*k, c.key) << c.bytes;
    }
    EXPECT_FALSE(cache::source_fingerprint(dir.path() / "missing.bin"));
}

// A file up to 2 MiB is hashed whole: a WAV of 1.5 MB whose tail changed past its first MiB
// (same size, same modification time) gets a key of its own, so never the old analysis. A
// larger file edited between the sampled chunks is told apart by its modification time.
TEST_F(analysis_cache, an_edit_past_the_first_mebibyte_or_between_chunks_changes_the_key) {
    auto edit_keeping_time = [](const fs::path& p, std::size_t at, bool keep_time) {
        struct stat before {};
        ASSERT_EQ(::stat(p.c_str(), &before), 0);
        std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(at));
        f.put('\x7f');
        f.close();
        if (keep_time) {
            const timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
        } else {
            const timespec times[2] = {before.st_atim, {before.st_mtim.tv_sec + 1, before.st_mtim.tv_nsec}};
            ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
        }
    };
    const fs::path wav = write_pattern(dir.path() / "take.wav", 1'500'000, true);
    const auto before = cache::source_key(wav);
    ASSERT_TRUE(before) << before.error();
    edit_keeping_time(wav, 1'400'000, true);
    const auto after = cache::source_key(wav);
    ASSERT_TRUE(after) << after.error();
    EXPECT_NE(*after, *before);
    EXPECT_NE(*cache::source_fingerprint(wav), before->substr(0, before->rfind('-')));

    const fs::path big = write_pattern(dir.path() / "long.wav", 5'000'000, true);
    const auto big_before = cache::source_key(big);
    ASSERT_TRUE(big_before);
    edit_keeping_time(big, 1'500'000, false);  // neither head, middle nor tail
    const auto big_after = cache::source_key(big);
    ASSERT_TRUE(big_after);
    EXPECT_NE(*big_after, *big_before);
    // The content part alone did not see it: the time is what tells them apart.
    EXPECT_EQ(big_after->substr(0, big_after->rfind('-')), big_before->substr(0, big_before->rfind('-')));
}

TEST_F(analysis_cache, payload_checksum_golden) {
    // fnv1a over pack('<6f', 1.0, -2.5, 0.5, 0.25, -1.0, 1.0), computed apart.
    EXPECT_EQ(cache::payload_checksum({1.0f, -2.5f}, {0.5f, 0.25f}, {-1.0f, 1.0f}), 0x295333cb4377666bull);
}

TEST_F(analysis_cache, store_writes_the_header_and_load_gives_it_back) {
    const ClipAnalysis a = ten_seconds();
    ASSERT_TRUE(cache::store(dir.path() / "sub" / "dir", key, params, a, 10.0));
    const std::string b = read_bytes(dir.path() / "sub" / "dir" / fmt::format("{}.qca", key));
    ASSERT_EQ(b.size(), 52u + 4 * (625 + 625 + 1000));
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    auto f64 = [&](size_t at) {
        double v;
        std::memcpy(&v, b.data() + at, 8);
        return v;
    };
    EXPECT_EQ(b.substr(0, 4), "QCA1");
    EXPECT_EQ(u32(4), 1u);
    EXPECT_EQ(u32(8), 8000u);
    EXPECT_EQ(u32(12), 50u);
    EXPECT_EQ(u32(16), 625u);
    EXPECT_EQ(u32(20), 625u);
    EXPECT_EQ(u32(24), 1000u);
    EXPECT_EQ(f64(28), 62.5);
    uint64_t sum;
    std::memcpy(&sum, b.data() + 36, 8);
    EXPECT_EQ(sum, cache::payload_checksum(a.features, a.rms, a.peaks));
    EXPECT_EQ(f64(44), 10.0);
    float first;
    std::memcpy(&first, b.data() + 52, 4);
    EXPECT_EQ(first, a.features[0]);

    auto back = cache::load(dir.path() / "sub" / "dir", key, params, 10.03);
    ASSERT_TRUE(back);
    EXPECT_TRUE(same(*back, a));
    // A clip duration of 0 skips the duration test.
    EXPECT_TRUE(cache::load(dir.path() / "sub" / "dir", key, params, 0));
    EXPECT_FALSE(cache::load(dir.path(), "absent", params, 0));
}

// A write, sync, close or rename that fails while an entry is stored (the seam makes the system
// call fail): the store fails naming the file, leaves no temporary file, and the entry stored
// before stays whole and loadable.
TEST_F(analysis_cache, a_failing_system_call_mid_store_keeps_the_earlier_entry) {
    const ClipAnalysis first = ten_seconds();
    ASSERT_TRUE(cache::store(dir.path(), key, params, first, 10.0));
    const std::string before = read_bytes(entry());
    struct Case {
        sysio::Call call;
        int err;
        std::string says;  // the file and the reason in the error
    };
    const std::string temp_dir = dir.path().string() + "/";
    const Case cases[] = {
        {sysio::Call::Write, EIO, "Input/output error"},
        {sysio::Call::Write, ENOSPC, "No space left on device: " + dir.path().string()},
        {sysio::Call::Sync, EIO, "Input/output error"},
        {sysio::Call::Close, EIO, "Input/output error"},
        {sysio::Call::Rename, EXDEV, "Invalid cross-device link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        std::expected<void, std::string> stored;
        {
            const sysio::FailFrom failing(c.call, 1, c.err);
            stored = cache::store(dir.path(), key, params, ten_seconds(1), 10.0);
        }
        ASSERT_FALSE(stored);
        EXPECT_NE(stored.error().find(c.says), std::string::npos) << stored.error();
        if (c.err != ENOSPC) {
            EXPECT_TRUE(stored.error().starts_with(temp_dir)) << stored.error();
        }
        EXPECT_EQ(read_bytes(entry()), before);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{entry().filename().string()});
        auto back = cache::load(dir.path(), key, params, 10.0);
        ASSERT_TRUE(back);
        EXPECT_TRUE(same(*back, first));
    }
}

TEST_F(analysis_cache, every_rejection_deletes_the_entry) {
    // Each case edits a good entry's bytes (or the load's arguments) and must miss and delete.
    auto put_u32 = [](std::string& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
    auto put_f64 = [](std::string& b, size_t at, double v) { std::memcpy(b.data() + at, &v, 8); };
    struct Case {
        const char* name;
        std::function<void(std::string&)> edit;
        double clip_duration_s = 10.0;
        AnalysisParams params{};
        ClipAnalysis stored = ten_seconds();
    };
    ClipAnalysis many_peaks = ten_seconds();
    many_peaks.peaks.resize(2 * 560, 0.5f);  // 560 pairs in 10 s: bound 558
    AnalysisParams other_rate;
    other_rate.sample_rate = 16000;
    AnalysisParams other_peaks;
    other_peaks.peaks_per_sec = 100;
    AnalysisParams other_feature_rate;
    other_feature_rate.feature_rate = 62.502f;
    const Case cases[] = {
        {"wrong sample rate", [](std::string&) {}, 10.0, other_rate},
        {"wrong peaks per second", [](std::string&) {}, 10.0, other_peaks},
        {"feature rate off by 0.002", [](std::string&) {}, 10.0, other_feature_rate},
        {"duration off by 0.06 s", [](std::string&) {}, 10.06},
        {"shorter than the header", [](std::string& b) { b.resize(51); }},
        {"bad magic", [](std::string& b) { b[3] = '2'; }},
        {"version 2", [&](std::string& b) { put_u32(b, 4, 2); }},
        {"feature rate not a number", [&](std::string& b) { put_f64(b, 28, std::nan("")); }},
        {"one byte too many", [](std::string& b) { b.push_back('\0'); }},
        {"counts whose byte length wraps in 32 bits to the file's",
         [&](std::string& b) {
             // 4 * (2 * 0xffffffff + 2252) is 9000 modulo 2^32; no duration, so only the
             // length check can refuse it.
             put_u32(b, 16, 0xffffffffu);
             put_u32(b, 20, 0xffffffffu);
             put_u32(b, 24, 2252);
             put_f64(b, 44, 0.0);
         },
         0},
        {"flipped payload byte", [](std::string& b) { b[52 + 4 * 700] ^= 0x01; }},
        {"n_feat differs from n_rms",
         [&](std::string& b) {
             put_u32(b, 16, 626);
             put_u32(b, 20, 624);
         }},
        {"features above the plausible bound", [&](std::string& b) { put_f64(b, 44, 1.0); }, 0},
        {"peaks above the plausible bound", [](std::string&) {}, 0, {}, many_peaks},
        {"stored duration not a number", [&](std::string& b) { put_f64(b, 44, std::nan("")); }},
        {"stored duration infinite", [&](std::string& b) { put_f64(b, 44, INFINITY); }, 0},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(cache::store(dir.path(), key, params, c.stored, 10.0));
        std::string b = read_bytes(entry());
        c.edit(b);
        write_bytes(entry(), b);
        EXPECT_FALSE(cache::load(dir.path(), key, c.params, c.clip_duration_s)) << c.name;
        EXPECT_FALSE(fs::exists(entry())) << c.name;
    }
}

// An entry that cannot be read is a miss, but nothing proves it corrupt: it stays.
TEST_F(analysis_cache, an_unreadable_entry_is_left_alone) {
    fs::create_directories(entry());
    EXPECT_FALSE(cache::load(dir.path(), key, params, 10.0));
    EXPECT_TRUE(fs::is_directory(entry()));
}

// What is not a regular file is never waited on: a source is refused, and an entry's name held
// by one is a miss that stays until a store puts an entry in its place (a folder cannot be).
TEST_F(analysis_cache, odd_files_are_refused_without_waiting) {
    for (const auto kind : testing::odd_files) {
        SCOPED_TRACE(testing::odd_file_name(kind));
        testing::HangGuard guard("analysis cache with " + testing::odd_file_name(kind) + " at the name");
        testing::make_odd_file(kind, dir.path() / "source.mov");
        guard.step("source_fingerprint");
        EXPECT_FALSE(cache::source_fingerprint(dir.path() / "source.mov"));
        guard.step("source_key");
        EXPECT_FALSE(cache::source_key(dir.path() / "source.mov"));
        testing::make_odd_file(kind, entry());
        guard.step("load");
        EXPECT_FALSE(cache::load(dir.path(), key, params, 10.0));
        EXPECT_TRUE(testing::something_at(entry()));
        const bool folder = kind == testing::OddFile::Folder;
        guard.step("store");
        EXPECT_EQ(cache::store(dir.path(), key, params, ten_seconds(), 10.0).has_value(), !folder);
        guard.step("load after the store");
        EXPECT_EQ(cache::load(dir.path(), key, params, 10.0).has_value(), !folder);
    }
}

// A link at an entry's name is never followed: a whole entry elsewhere is no hit there, and its
// time (which a hit sets) stays as it was.
TEST_F(analysis_cache, a_link_at_an_entry_name_is_a_miss_that_touches_nothing) {
    ASSERT_TRUE(cache::store(dir.path(), key, params, ten_seconds(), 10.0));
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::rename(entry(), elsewhere / "entry");
    const auto old = fs::file_time_type::clock::now() - 48h;
    fs::last_write_time(elsewhere / "entry", old);
    fs::create_symlink(elsewhere / "entry", entry());
    EXPECT_FALSE(cache::load(dir.path(), key, params, 10.0));
    EXPECT_EQ(fs::last_write_time(elsewhere / "entry"), old);
    ASSERT_TRUE(cache::store(dir.path(), key, params, ten_seconds(), 10.0));
    EXPECT_FALSE(fs::is_symlink(entry()));
    EXPECT_TRUE(cache::load(dir.path(), key, params, 10.0));
}

TEST_F(analysis_cache, a_hit_refreshes_the_modification_time) {
    ASSERT_TRUE(cache::store(dir.path(), key, params, ten_seconds(), 10.0));
    const auto old = fs::file_time_type::clock::now() - 48h;
    fs::last_write_time(entry(), old);
    ASSERT_TRUE(cache::load(dir.path(), key, params, 10.0));
    EXPECT_GT(fs::last_write_time(entry()), old + 47h);
}

TEST_F(analysis_cache, prune_keeps_young_temp_files_and_the_newest_gibibyte) {
    const auto now = fs::file_time_type::clock::now();
    auto sparse = [&](const std::string& name, uintmax_t bytes, fs::file_time_type modified) {
        const fs::path p = dir.path() / name;
        std::ofstream(p).close();
        fs::resize_file(p, bytes);  // sparse: no disk space used
        fs::last_write_time(p, modified);
        return p;
    };
    constexpr uintmax_t quarter = 256ull << 20;
    // 1.5 GiB of entries, oldest first e0 .. e5.
    std::vector<fs::path> entries;
    for (int i = 0; i < 6; ++i)
        entries.push_back(sparse(fmt::format("e{}.qca", i), quarter, now - std::chrono::hours(10 - i)));
    const fs::path t3601 = sparse("k.qca.tmp42-0", 10, now - 3601s);
    const fs::path t3600 = sparse("k.qca.tmp42-1", 10, now - 3600s);
    const fs::path future = sparse("k.qca.tmp42-2", 10, now + 100s);
    const fs::path other = sparse("notes.txt", quarter * 8, now - 1000h);  // not ours: ignored

    cache::prune(dir.path(), now);
    EXPECT_FALSE(fs::exists(entries[0]));
    EXPECT_FALSE(fs::exists(entries[1]));
    for (int i = 2; i < 6; ++i) EXPECT_TRUE(fs::exists(entries[i])) << i;
    EXPECT_FALSE(fs::exists(t3601));
    EXPECT_TRUE(fs::exists(t3600));
    EXPECT_TRUE(fs::exists(future));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_EQ(cache::stats(dir.path()), std::make_pair(uint64_t{4}, uint64_t{4 * quarter}));

    cache::prune(dir.path() / "missing");  // nothing to do, nothing thrown
}

TEST_F(analysis_cache, clear_and_stats) {
    const fs::path missing = dir.path() / "missing";
    EXPECT_TRUE(cache::clear(missing));
    EXPECT_EQ(cache::stats(missing), std::make_pair(uint64_t{0}, uint64_t{0}));

    ASSERT_TRUE(cache::store(dir.path(), "a-1", params, ten_seconds(), 10.0));
    ASSERT_TRUE(cache::store(dir.path(), "b-2", params, ClipAnalysis{}, 0.0));
    write_bytes(dir.path() / "c-3.qca.tmp99-7", "half");
    write_bytes(dir.path() / "keep.txt", "x");
    EXPECT_EQ(cache::stats(dir.path()), std::make_pair(uint64_t{2}, uint64_t{52 + 4 * 2250 + 52}));
    EXPECT_TRUE(cache::clear(dir.path()));
    EXPECT_EQ(cache::stats(dir.path()), std::make_pair(uint64_t{0}, uint64_t{0}));
    EXPECT_FALSE(fs::exists(dir.path() / "c-3.qca.tmp99-7"));
    EXPECT_TRUE(fs::exists(dir.path() / "keep.txt"));
}

TEST_F(analysis_cache, temp_names_are_unique_per_store) {
    const std::string a = cache::temp_name(key);
    const std::string b = cache::temp_name(key);
    EXPECT_NE(a, b);
    EXPECT_TRUE(cache::is_temp_name(a));
    EXPECT_EQ(a.rfind(fmt::format("{}.qca.tmp{}-", key, ::getpid()), 0), 0u);
    EXPECT_FALSE(cache::is_temp_name("x.qca"));
}

// Two threads store different analyses under one key while a third loads: once an entry exists
// every load finds a whole one (a half-written entry would fail its checksum, miss and be
// deleted), and no temporary file is left.
TEST_F(analysis_cache, same_key_stored_by_two_threads_threaded) {
    const ClipAnalysis a = ten_seconds(0), b = ten_seconds(1);
    ASSERT_TRUE(cache::store(dir.path(), key, params, a, 10.0));
    std::atomic<bool> stop{false};
    std::atomic<int> store_errors{0};
    auto writer = [&](const ClipAnalysis& x) {
        for (int i = 0; i < 40; ++i)
            if (!cache::store(dir.path(), key, params, x, 10.0)) ++store_errors;
    };
    int misses = 0, foreign = 0, loads = 0;
    std::thread reader([&] {
        while (!stop.load()) {
            auto got = cache::load(dir.path(), key, params, 10.0);
            ++loads;
            if (!got)
                ++misses;
            else if (!same(*got, a) && !same(*got, b))
                ++foreign;
        }
    });
    std::thread w1(writer, std::cref(a)), w2(writer, std::cref(b));
    w1.join();
    w2.join();
    stop = true;
    reader.join();
    EXPECT_EQ(store_errors.load(), 0);
    EXPECT_EQ(misses, 0) << "of " << loads << " loads";
    EXPECT_EQ(foreign, 0);
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(cache::is_temp_name(e.path().filename().string())) << e.path();
}

}  // namespace
}  // namespace quillet
