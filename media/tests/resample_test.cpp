#include "media/resample.hpp"

#include "resample_kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <thread>

using media::resample::Resampler;

namespace {

std::vector<float> run(Resampler r, const std::vector<float>& in, std::size_t block) {
    std::vector<float> out;
    for (std::size_t i = 0; i < in.size(); i += block)
        r.push(std::span(in).subspan(i, std::min(block, in.size() - i)), out);
    r.finish(out);
    return out;
}

Resampler make(uint8_t quality, double in, double out) {
    auto r = Resampler::create(quality, in, out);
    if (!r) throw std::logic_error("resampler refused");
    return std::move(*r);
}

std::vector<float> sine(double freq_hz, double rate_hz, std::size_t n, float amplitude) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i)
        s[i] =
            amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * freq_hz * static_cast<double>(i) / rate_hz));
    return s;
}

// Output n by the plain formula: the f32 sum, in tap order, of one table row times the input
// window, the row chosen by the fraction rounded to the nearest phase; inputs outside `in` are 0.
float plain_output(const Resampler& r, const std::vector<float>& in, uint64_t n) {
    const double t = r.ratio() * static_cast<double>(n);
    const auto i = static_cast<int64_t>(std::floor(t));
    const auto p = static_cast<std::size_t>(std::round((t - static_cast<double>(i)) * r.phases()));
    const auto half = static_cast<int64_t>(r.half());
    const auto n_in = static_cast<int64_t>(in.size());
    float acc = 0.0f;
    for (std::size_t k = 0; k < r.taps(); ++k) {
        const int64_t s = i - half + 1 + static_cast<int64_t>(k);
        const float x = s >= 0 && s < n_in ? in[static_cast<std::size_t>(s)] : 0.0f;
        acc += r.table()[p * r.taps() + k] * x;
    }
    return acc;
}

// Random input with the values whose arithmetic differs most between careless paths: subnormals,
// signed zeros, a huge value, an infinity and a NaN late enough to leave most outputs finite.
std::vector<float> awkward_input(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> in(n);
    for (auto& x : in) x = dist(rng);
    in[101] = 1e-41f;
    in[102] = -0.0f;
    in[n / 4] = 3e38f;
    in[n - n / 20] = INFINITY;
    in[n - n / 40] = std::nanf("");
    return in;
}

// Switches the wide kernels back on when a test ends.
struct RestoreWide {
    ~RestoreWide() { media::resample::kernels::allow_wide_vectors(true); }
};

double rms(std::span<const float> s) {
    double sum = 0;
    for (float x : s) sum += double{x} * x;
    return std::sqrt(sum / static_cast<double>(s.size()));
}

}  // namespace

TEST(resampler, filter_sizes) {
    struct Case {
        uint8_t quality;
        double in;
        double out;
        std::size_t half;
        uint16_t phases;
    };
    const Case cases[] = {
        {0, 48000, 8000, 73, 512},  // 5.4 / 0.075 is slightly above 72
        {0, 44100, 8000, 67, 512},
        {0, 8000, 48000, 12, 512},  // upsampling: cutoff from the input rate
        {0, 1000, 1001, 12, 512},
        {1, 48004.8, 48000, 117, 2048},  // 100 ppm drift
        {1, 48000, 48000 * 1.0001, 116, 2048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const Resampler r = make(c.quality, c.in, c.out);
        EXPECT_EQ(r.half(), c.half);
        EXPECT_EQ(r.taps(), 2 * c.half);
        EXPECT_EQ(r.phases(), c.phases);
        EXPECT_EQ(r.table().size(), (std::size_t{c.phases} + 1) * 2 * c.half);
        // Every row sums to 1 so a constant passes with gain 1.
        for (std::size_t row = 0; row <= c.phases; row += 37) {
            double sum = 0;
            for (std::size_t k = 0; k < r.taps(); ++k) sum += r.table()[row * r.taps() + k];
            EXPECT_NEAR(sum, 1.0, 1e-5);
        }
    }
}

TEST(resampler, refuses_implausible_rates_and_qualities) {
    struct Case {
        uint8_t quality;
        double in;
        double out;
    };
    const Case cases[] = {
        {2, 48000, 8000},     {0, 0, 8000},        {0, 48000, 0},     {0, std::nan(""), 8000},
        {0, 48000, NAN},      {0, INFINITY, 8000}, {0, -48000, 8000}, {0, 999.9, 8000},
        {0, 1600000.5, 8000}, {1, 1600000, 1000},  // a quality-1 table this wide would need gigabytes
    };
    for (const auto& c : cases) EXPECT_FALSE(Resampler::create(c.quality, c.in, c.out)) << c.in << " -> " << c.out;
    EXPECT_TRUE(Resampler::create(0, 1600000, 1000));
}

TEST(resampler, equal_rates_pass_through_unchanged) {
    std::vector<float> in{0.1f, -0.2f, 0.3f, std::nanf(""), 1e-30f};
    const auto out = run(make(0, 48000, 48000 * (1 + 1e-13)), in, 2);
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i)
        EXPECT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(in[i]));
}

TEST(resampler, output_length_is_input_over_ratio_rounded_up) {
    struct Case {
        double in;
        double out;
        std::size_t n;
        std::size_t expected;
    };
    const Case cases[] = {
        {48000, 8000, 48000, 8000}, {48000, 8000, 48001, 8001}, {48000, 8000, 5, 1},
        {44100, 8000, 44100, 8000}, {8000, 48000, 1000, 6000},  {48000, 8000, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(run(make(0, c.in, c.out), std::vector<float>(c.n, 0.5f), 4096).size(), c.expected);
    }
}

// Output 0 is centred on input 0, so its window starts in the leading zeros.
TEST(resampler, first_output_sees_the_leading_zeros) {
    const Resampler r = make(0, 48000, 8000);
    std::vector<float> in(1000, 0.0f);
    in[0] = 1.0f;
    const auto out = run(r, in, 1000);
    EXPECT_EQ(out[0], r.table()[r.half() - 1]);
    // A constant signal is passed with gain 1 once the window is past the leading zeros.
    const auto flat = run(make(0, 48000, 8000), std::vector<float>(48000, 1.0f), 4800);
    for (std::size_t i = 20; i < flat.size() - 20; ++i) ASSERT_NEAR(flat[i], 1.0f, 1e-5f) << i;
}

TEST(resampler, block_size_does_not_change_the_output) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> in(50000);
    for (auto& x : in) x = dist(rng);
    for (const auto& [q, a, b] : {std::tuple{0, 48000.0, 8000.0}, std::tuple{1, 48004.8, 48000.0}}) {
        const auto whole = run(make(static_cast<uint8_t>(q), a, b), in, in.size());
        for (std::size_t block : {1u, 7u, 4096u, 4097u, 20000u}) {
            SCOPED_TRACE(block);
            EXPECT_EQ(run(make(static_cast<uint8_t>(q), a, b), in, block), whole);
        }
    }
}

TEST(resampler, passes_the_band_and_stops_aliases) {
    const auto pass = run(make(0, 48000, 8000), sine(1000, 48000, 48000, 0.5f), 4800);
    EXPECT_NEAR(rms(std::span(pass).subspan(100, 7800)), 0.5 / std::sqrt(2.0), 0.005);
    // 6 kHz would alias to 2 kHz at 8 kHz; the filter removes it.
    const auto stop = run(make(0, 48000, 8000), sine(6000, 48000, 48000, 0.5f), 4800);
    EXPECT_LT(rms(std::span(stop).subspan(100, 7800)), 0.5e-3);
}

TEST(resampler, history_stays_bounded) {
    Resampler r = make(0, 48000, 8000);
    std::vector<float> block(3000, 0.25f), out;
    for (int i = 0; i < 1000; ++i) {
        r.push(block, out);
        ASSERT_LT(r.history_len(), 4096u + 3000u + 2 * r.half() + 8);
    }
    EXPECT_EQ(out.size(), 3000u * 1000 / 6 - 12);  // latency of half = 73 input samples
    EXPECT_THROW(({
                     r.finish(out);
                     r.finish(out);
                 }),
                 std::logic_error);
}

// Each output is the f32 sum, in tap order, of one table row times the input window, with the
// row chosen by the fraction rounded to the nearest phase: checked bit for bit against that plain
// formula for the rate pairs files bring, through the baseline and the wide kernels.
TEST(resampler, matches_the_direct_formula_exactly) {
    const std::vector<float> in = awkward_input(20011, 5);
    ASSERT_EQ(in[5002], 3e38f);
    struct Pair {
        uint8_t quality;
        double in;
        double out;
    };
    const Pair pairs[] = {
        {0, 48000, 8000}, {0, 44100, 8000},  {0, 96000, 8000},        {0, 32000, 8000},    {0, 22050, 8000},
        {0, 88200, 8000}, {0, 192000, 8000}, {0, 176400, 8000},       {0, 16000, 8000},    {0, 11025, 8000},
        {0, 12000, 8000}, {0, 8000, 22050},  {0, 47952.047952, 8000}, {1, 48004.8, 48000}, {1, 44100, 44100 * 1.00003},
    };
    RestoreWide restore;
    for (const bool wide : {false, true}) {
        media::resample::kernels::allow_wide_vectors(wide);
        for (const auto& c : pairs) {
            SCOPED_TRACE(::testing::Message() << c.in << " -> " << c.out << (wide ? " wide" : " baseline"));
            const Resampler r = make(c.quality, c.in, c.out);
            const auto out = run(r, in, 3001);
            ASSERT_EQ(out.size(), static_cast<std::size_t>(std::ceil(static_cast<double>(in.size()) / r.ratio())));
            for (std::size_t n = 0; n < out.size(); ++n)
                ASSERT_EQ(std::bit_cast<uint32_t>(out[n]), std::bit_cast<uint32_t>(plain_output(r, in, n))) << n;
        }
    }
}

// Ratios of small whole numbers repeat their phases every P outputs (Q inputs); long blocks go
// through a kernel that computes many periods at once. Checked bit for bit against the plain
// formula from several first outputs (period and block boundaries), with blocks that end on, just
// before and just after a run of periods, up to the end of the input, baseline and wide.
TEST(resampler, repeating_ratios_match_the_direct_formula_exactly) {
    const std::vector<float> in = awkward_input(110017, 9);
    struct Pair {
        double in;
        double out;
        std::size_t period;
    };
    const Pair pairs[] = {
        {44100, 8000, 80},  {22050, 8000, 160}, {88200, 8000, 40},  {47952.047952047952, 8000, 1001},
        {11025, 8000, 320}, {8000, 22050, 441}, {176400, 8000, 20},
    };
    RestoreWide restore;
    for (const bool wide : {false, true}) {
        media::resample::kernels::allow_wide_vectors(wide);
        for (const auto& c : pairs) {
            const Resampler proto = make(0, c.in, c.out);
            ASSERT_EQ(proto.period_outputs(), c.period) << c.in;
            const std::size_t p = c.period;
            const std::size_t run16 =
                static_cast<std::size_t>(std::llround(16 * static_cast<double>(p) * proto.ratio()));
            const std::pair<uint64_t, std::size_t> cases[] = {
                {0, in.size()},
                {1, run16},
                {p - 1, run16 + 1},
                {p, run16 - 1},
                {16 * p + 3, 7 * run16 / 5},
                {proto.outputs_for(in.size()) - 17 * p, 4096},
            };
            for (const auto& [first, block] : cases) {
                SCOPED_TRACE(::testing::Message() << c.in << " -> " << c.out << " from " << first << " in blocks of "
                                                  << block << (wide ? " wide" : " baseline"));
                Resampler r = proto;
                const uint64_t from = r.start_at(first);
                std::vector<float> out;
                for (std::size_t i = from; i < in.size(); i += block)
                    r.push(std::span(in).subspan(i, std::min(block, in.size() - i)), out);
                r.finish(out);
                ASSERT_EQ(first + out.size(), r.outputs_for(in.size()));
                for (std::size_t j = 0; j < out.size(); ++j)
                    ASSERT_EQ(std::bit_cast<uint32_t>(out[j]), std::bit_cast<uint32_t>(plain_output(r, in, first + j)))
                        << first + j;
            }
        }
    }
}

// Every file of a shoot asks for the same rate pair: the table is built once and shared, also
// across threads.
TEST(resampler, threaded_creation_shares_one_table_per_rate_pair) {
    const auto first = make(0, 44100, 8000);
    std::vector<const float*> seen(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&seen, t] {
            auto r = Resampler::create(0, 44100, 8000);
            seen[t] = r ? r->table().data() : nullptr;
        });
    for (auto& t : threads) t.join();
    for (const float* p : seen) EXPECT_EQ(p, first.table().data());
    EXPECT_NE(make(0, 48000, 8000).table().data(), first.table().data());
}

// Channels of one file share one filter table: a copy holds the same coefficients, not a copy of
// them, and resamples exactly as a resampler of its own.
TEST(resampler, copies_share_the_table_and_match_a_fresh_one) {
    auto first = Resampler::create(1, 48004.8, 48000);
    ASSERT_TRUE(first);
    const Resampler copy = *first;
    EXPECT_EQ(copy.table().data(), first->table().data());
    auto fresh = Resampler::create(1, 48004.8, 48000);
    std::vector<float> in(5000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    std::vector<float> a, b;
    Resampler second = copy;
    second.push(in, a);
    second.finish(a);
    fresh->push(in, b);
    fresh->finish(b);
    EXPECT_EQ(a, b);
}
