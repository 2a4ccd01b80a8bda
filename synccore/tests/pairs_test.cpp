#include "synccore/pairs.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <bit>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include "signal_gen.hpp"
#include "synccore/correlate.hpp"
#include "synccore/fft.hpp"
#include "worker_pool.hpp"

namespace synccore {
namespace {

// Records every progress call and checks the invariants that hold whatever the timing.
struct ProgressLog {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    ProgressFn fn() {
        return [this](uint64_t done, uint64_t total) { calls.emplace_back(done, total); };
    }
    void expect_sound(uint64_t total, bool finished) const {
        ASSERT_FALSE(calls.empty());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].second, total);
            EXPECT_LE(calls[i].first, total);
            if (i > 0) {
                EXPECT_GE(calls[i].first, calls[i - 1].first) << "progress went back";
            }
        }
        if (finished) {
            EXPECT_EQ(calls.back(), std::make_pair(total, total));
        }
    }
};

// Clips of different lengths on alternating tracks, cut from one sound so that pairs match.
std::vector<ClipInput> clips(std::size_t n) {
    const auto base = testsig::noise(12000, 42);
    std::vector<ClipInput> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t from = 100 * i, len = 6000 - 500 * (i % 8);
        out[i].features.assign(base.begin() + long(from), base.begin() + long(from + len));
        out[i].track = uint32_t(i % 2);
    }
    return out;
}

std::vector<ClipPair> all_pairs(std::size_t n) {
    std::vector<ClipPair> p;
    for (uint32_t i = 0; i < n; ++i)
        for (uint32_t j = i + 1; j < n; ++j) p.emplace_back(i, j);
    return p;
}

TEST(correlation_workers, follow_pairs_and_processors) {
    struct Case {
        std::size_t pairs;
        std::optional<unsigned> processors;
        std::size_t workers;
    };
    const Case cases[] = {
        {0, 8u, 1},                                    // no pairs still one worker
        {1, 8u, 1},                                    // one pair on 8 processors
        {100, 32u, 16},                                // capped at 16
        {100, 8u, 8},         {100, std::nullopt, 4},  // unknown processor count
        {100, 0u, 4},                                  // a count of 0 is no answer either
        {3, std::nullopt, 3}, {5, 2u, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(correlation_workers(c.pairs, c.processors), c.workers)
            << c.pairs << " pairs, " << c.processors.value_or(999) << " processors";
}

TEST(correlation_workers, processor_count_is_known_here) {
    const auto n = processor_count();
    ASSERT_TRUE(n);
    EXPECT_GE(*n, 1u);
}

// Shared transforms give the same matches bit for bit as transforming both series of every
// pair, whether the cache keeps everything, evicts all the time, or keeps nothing; clips of
// several lengths give pairs of several transform lengths, and a clip shorter than the minimum
// overlap or empty gives no match.
TEST(correlate_pairs_parallel, shared_spectra_give_the_same_matches) {
    auto cl = clips(12);
    cl[5].features.resize(100);  // shorter than the minimum overlap
    cl[7].features.clear();
    const auto pairs = all_pairs(cl.size());
    std::vector<std::optional<correlate::Match>> serial;
    for (const auto& [i, j] : pairs) serial.push_back(correlate::best_match(cl[i].features, cl[j].features, 250));
    const std::size_t one_spectrum = 16384 * sizeof(fft::Complex);
    for (std::size_t cache : {std::size_t{0}, one_spectrum, 3 * one_spectrum, spectrum_cache_bytes}) {
        for (std::size_t workers : {1u, 4u}) {
            CancelFlag cancel{false};
            const auto got = correlate_pairs(
                cl, pairs, 250, workers, cancel, [](uint64_t, uint64_t) {}, cache);
            ASSERT_EQ(got.size(), pairs.size());
            for (std::size_t k = 0; k < pairs.size(); ++k) {
                ASSERT_EQ(got[k].has_value(), serial[k].has_value()) << k;
                if (!got[k]) continue;
                const correlate::Match &g = *got[k], &s = *serial[k];
                auto bits = [](float f) { return std::bit_cast<uint32_t>(f); };
                EXPECT_EQ(g.n_lags, s.n_lags);
                EXPECT_EQ(g.noise_lags, s.noise_lags);
                EXPECT_EQ(bits(g.offset_s), bits(s.offset_s)) << "pair " << k << ", cache " << cache;
                EXPECT_EQ(bits(g.confidence), bits(s.confidence)) << "pair " << k << ", cache " << cache;
                EXPECT_EQ(bits(g.corr_per_frame), bits(s.corr_per_frame));
                EXPECT_EQ(bits(g.overlap_s), bits(s.overlap_s));
                EXPECT_EQ(bits(g.second_peak), bits(s.second_peak));
            }
        }
    }
}

// Control-group quotas lower the worker count: the group's own and its parents', cgroup v2
// and v1, and a namespace whose group path is not visible under the mount.
TEST(correlation_workers, cgroup_quota_limits_processors) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("quillet-cpus-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const CpuRoots roots{root / "proc", root / "sys"};
    auto write = [&](const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    };
    const fs::path cg = roots.sys / "fs" / "cgroup";
    struct Case {
        const char* name;
        std::vector<std::pair<fs::path, std::string>> files;
        std::optional<unsigned> cpus;
    };
    const Case cases[] = {
        {"no cgroup file", {}, std::nullopt},
        {"v2 without a quota",
         {{roots.proc / "self/cgroup", "0::/app\n"}, {cg / "app/cpu.max", "max 100000\n"}},
         std::nullopt},
        {"v2 quota rounded up",
         {{roots.proc / "self/cgroup", "0::/app\n"}, {cg / "app/cpu.max", "250000 100000\n"}},
         3u},
        {"v2 parent's quota binds",
         {{roots.proc / "self/cgroup", "0::/a/b\n"},
          {cg / "a/cpu.max", "100000 100000\n"},
          {cg / "a/b/cpu.max", "max 100000\n"}},
         1u},
        {"v2 inside a namespace",
         {{roots.proc / "self/cgroup", "0::/not/here\n"}, {cg / "cpu.max", "400000 100000\n"}},
         4u},
        {"v1 combined controllers",
         {{roots.proc / "self/cgroup", "4:memory:/x\n2:cpu,cpuacct:/job\n"},
          {cg / "cpu,cpuacct/job/cpu.cfs_quota_us", "150000\n"},
          {cg / "cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
         2u},
        {"v1 no quota",
         {{roots.proc / "self/cgroup", "1:cpu:/\n"},
          {cg / "cpu/cpu.cfs_quota_us", "-1\n"},
          {cg / "cpu/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"garbage", {{roots.proc / "self/cgroup", "junk\n0::/\n"}, {cg / "cpu.max", "lots 0\n"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        fs::remove_all(root);
        for (const auto& [path, text] : c.files) write(path, text);
        EXPECT_EQ(cgroup_cpu_limit(roots), c.cpus) << c.name;
    }
    fs::remove_all(root);
}

TEST(correlate_pairs_parallel, results_are_in_pair_order_and_match_the_serial_search) {
    const auto cl = clips(8);
    const auto pairs = all_pairs(cl.size());
    std::vector<std::optional<correlate::Match>> serial;
    for (const auto& [i, j] : pairs) serial.push_back(correlate::best_match(cl[i].features, cl[j].features, 250));
    for (std::size_t workers : {1u, 3u, 100u}) {
        CancelFlag cancel{false};
        ProgressLog log;
        const auto got = correlate_pairs(cl, pairs, 250, workers, cancel, log.fn());
        ASSERT_EQ(got.size(), pairs.size());
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            ASSERT_EQ(got[k].has_value(), serial[k].has_value()) << k;
            if (!got[k]) continue;
            EXPECT_EQ(got[k]->offset_s, serial[k]->offset_s) << k;
            EXPECT_EQ(got[k]->confidence, serial[k]->confidence) << k;
        }
        log.expect_sound(pairs.size(), true);
        // Pair (i, j): clip j starts 100 * (j - i) frames after clip i.
        EXPECT_NEAR(got[0]->offset_s, 1.6f, 0.01f);
    }
}

TEST(correlate_pairs_parallel, no_pairs_reports_once_and_returns_nothing) {
    CancelFlag cancel{false};
    ProgressLog log;
    const auto got = correlate_pairs({}, {}, 250, correlation_workers(0, 8u), cancel, log.fn());
    EXPECT_TRUE(got.empty());
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0], std::make_pair(uint64_t{0}, uint64_t{0}));
}

TEST(correlate_pairs_parallel, cancelled_before_the_call_takes_no_pair) {
    const auto cl = clips(6);
    const auto pairs = all_pairs(cl.size());
    CancelFlag cancel{true};
    ProgressLog log;
    const auto got = correlate_pairs(cl, pairs, 250, 4, cancel, log.fn());
    ASSERT_EQ(got.size(), pairs.size());
    for (const auto& m : got) EXPECT_FALSE(m);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0], std::make_pair(uint64_t{0}, uint64_t(pairs.size())));
}

TEST(correlate_pairs_parallel, no_progress_after_the_cancel_is_seen) {
    // The callback cancels on its first call; whatever the workers finished meanwhile, the
    // call returns without another report, and finished pairs keep their results.
    const auto cl = clips(12);
    const auto pairs = all_pairs(cl.size());
    CancelFlag cancel{false};
    ProgressLog log;
    auto inner = log.fn();
    const auto got = correlate_pairs(cl, pairs, 250, 4, cancel, [&](uint64_t d, uint64_t t) {
        inner(d, t);
        cancel.store(true);
    });
    EXPECT_EQ(log.calls.size(), 1u);
    log.expect_sound(pairs.size(), false);
    EXPECT_EQ(got.size(), pairs.size());
}

TEST(worker_pool_parallel, every_item_runs_exactly_once) {
    for (std::size_t workers : {1u, 2u, 7u}) {
        std::vector<std::atomic<int>> runs(500);
        CancelFlag cancel{false};
        ProgressLog log;
        detail::run_items(runs.size(), workers, cancel, log.fn(), [&](std::size_t k) { runs[k]++; });
        for (std::size_t k = 0; k < runs.size(); ++k) EXPECT_EQ(runs[k].load(), 1) << k;
        log.expect_sound(runs.size(), true);
    }
}

// The workers finish every item between the first report and the first look at the count: the
// call still ends with the report of everything done (a race that a busy two-core machine hits).
TEST(worker_pool_parallel, items_finished_during_the_first_report_are_still_reported) {
    constexpr std::size_t count = 500;
    std::latch reporting(1), all_ran(count);
    CancelFlag cancel{false};
    ProgressLog log;
    auto inner = log.fn();
    detail::run_items(
        count, 3, cancel,
        [&](uint64_t d, uint64_t t) {
            inner(d, t);
            if (log.calls.size() > 1) return;
            reporting.count_down();
            all_ran.wait();
        },
        [&](std::size_t) {
            reporting.wait();
            all_ran.count_down();
        });
    log.expect_sound(count, true);
}

TEST(worker_pool_parallel, a_throwing_item_fails_the_call_after_all_workers_end) {
    std::atomic<int> started{0};
    CancelFlag cancel{false};
    ProgressLog log;
    EXPECT_THROW(detail::run_items(200, 4, cancel, log.fn(),
                                   [&](std::size_t k) {
                                       started++;
                                       if (k == 17) throw std::out_of_range("pair 17");
                                   }),
                 std::out_of_range);
    // Returning at all shows the workers were joined (a joinable std::thread would end the
    // process); the sanitizer runs check that none touches the call's state afterwards.
    EXPECT_LE(started.load(), 200);
    log.expect_sound(200, false);
}

TEST(worker_pool_parallel, a_failed_thread_start_joins_the_started_workers) {
    std::atomic<int> runs{0};
    int starts = 0;
    CancelFlag cancel{false};
    ProgressLog log;
    const detail::ThreadStarter start = [&](std::function<void()> body) {
        if (++starts == 3) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    };
    EXPECT_THROW(detail::run_items(
                     1000, 6, cancel, log.fn(), [&](std::size_t) { runs++; }, start),
                 std::system_error);
    EXPECT_EQ(starts, 3);
    EXPECT_TRUE(log.calls.empty());  // the failure came before any report
    EXPECT_LE(runs.load(), 1000);
}

TEST(worker_pool_parallel, a_throwing_progress_callback_still_joins_the_workers) {
    std::atomic<int> runs{0};
    CancelFlag cancel{false};
    EXPECT_THROW(detail::run_items(
                     1000, 3, cancel, [](uint64_t, uint64_t) { throw std::runtime_error("ui gone"); },
                     [&](std::size_t) { runs++; }),
                 std::runtime_error);
    EXPECT_LE(runs.load(), 1000);
}

}  // namespace
}  // namespace synccore
