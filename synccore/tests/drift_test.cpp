#include "synccore/drift.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "signal_gen.hpp"
#include "synccore/features.hpp"

namespace synccore {
namespace {

using testsig::slice;

TEST(drift_estimate, needs_sixty_seconds_of_overlap) {
    struct Case {
        std::size_t frames;
        std::optional<uint64_t> windows;
    };
    const Case cases[] = {
        {3744, std::nullopt},  // 59.904 s
        {3750, 5u},            // exactly 60 s: windows at 0, 625, 1250, 1875 and 2500 frames
        {4374, 5u},            // one frame short of a sixth window
        {4375, 6u},
    };
    for (const auto& c : cases) {
        const auto a = testsig::noise(c.frames, 1);
        const auto r = drift::estimate(a, a, 0.0f);
        ASSERT_EQ(r.has_value(), c.windows.has_value()) << c.frames;
        if (!r) continue;
        EXPECT_EQ(r->windows, *c.windows) << c.frames;
        EXPECT_NEAR(r->ppm, 0.0f, 1.0f) << c.frames;
    }
}

TEST(drift_estimate, known_offsets_without_drift) {
    // a and b cut from one series: no drift, and the intercept is the offset itself.
    const auto base = testsig::noise(30000, 2);
    struct Case {
        const char* what;
        std::size_t a_from, b_from;
        float offset_s;  // start of b minus start of a
    };
    const Case cases[] = {
        {"same start", 0, 0, 0.0f},
        {"b starts 8 s later", 0, 500, 8.0f},
        {"b starts 3.2 s earlier", 200, 0, -3.2f},
    };
    for (const auto& c : cases) {
        const auto a = slice(base, c.a_from, 25000), b = slice(base, c.b_from, 25000);
        const auto r = drift::estimate(a, b, c.offset_s);
        ASSERT_TRUE(r) << c.what;
        EXPECT_GE(r->windows, 37u) << c.what;
        EXPECT_NEAR(r->ppm, 0.0f, 1.0f) << c.what;
        EXPECT_NEAR(r->intercept_s, c.offset_s, 0.002f) << c.what;
    }
}

TEST(drift_estimate, measures_a_planted_drift) {
    // One burst-rich sound recorded for ten minutes by a and by a second recorder b whose
    // clock runs 100 ppm fast and that starts 5 s into the sound: b's frames advance faster
    // than a's, which reads as +100 ppm; seen from b, a drifts by -100 ppm. (Sub-frame
    // refinement leans towards whole frames; over shorter takes that bias is a few ppm.)
    const testsig::Bursts sound(620.0, 3);
    const auto a = features::envelope(sound.render(8000.0, 610.0)).features;
    const auto b = features::envelope(sound.render(8000.0 * 1.0001, 600.0, 5.0)).features;
    struct Case {
        const char* what;
        const std::vector<float>& reference;
        const std::vector<float>& other;
        float offset_s;
        float ppm;
    };
    const Case cases[] = {
        {"fast recorder", a, b, 5.0f, 100.0f},
        {"slow recorder", b, a, -5.0f, -100.0f},
    };
    for (const auto& c : cases) {
        const auto r = drift::estimate(c.reference, c.other, c.offset_s);
        ASSERT_TRUE(r) << c.what;
        EXPECT_NEAR(r->ppm, c.ppm, 3.0f) << c.what;
        EXPECT_GT(r->r_squared, 0.95f) << c.what;
        EXPECT_NEAR(r->intercept_s, c.offset_s, 0.004f) << c.what;
        EXPECT_GE(r->windows, 55u) << c.what;
        EXPECT_LT(r->ppm_error, 3.0f) << c.what;
    }
}

TEST(drift_estimate, a_few_windows_locked_onto_chance_lags_cannot_throw_the_fit) {
    // Ten minutes of a recorder 300 ppm slow that hears the event only in four 40 s stretches,
    // its room tone (hiss and faint unrelated sound) elsewhere: a window over the room tone can
    // lock onto a chance lag, and a plain line through it was thrown thousands of ppm off with an
    // R² of 0.15. With the clips' levels the room tone is not measured at all.
    const testsig::Bursts sound(630.0, 4);
    auto a = sound.render(8000.0, 620.0);
    const auto hiss = testsig::noise(a.size(), 54);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] += 0.01f * hiss[i];
    const double rate = 1.0 - 300e-6;
    auto b = sound.render(8000.0 * rate, 600.0, 10.0);
    testsig::heard_only(b, 8000.0 * rate, 10.0, {{20.0, 40.0}, {170.0, 40.0}, {320.0, 40.0}, {470.0, 40.0}}, 11, 0.003f,
                        0.03f);
    const auto ea = features::envelope(a), eb = features::envelope(b);
    for (const bool levels : {false, true}) {
        const auto r = levels ? drift::estimate(ea.features, eb.features, 10.0f, ea.rms, eb.rms)
                              : drift::estimate(ea.features, eb.features, 10.0f);
        ASSERT_TRUE(r) << levels;
        EXPECT_NEAR(r->ppm, -300.0f, 5.0f) << levels;
        EXPECT_GT(r->r_squared, 0.95f) << levels;
        EXPECT_NEAR(r->intercept_s, 10.0f, 0.008f) << levels;  // half a frame
    }
}

TEST(drift_estimate, tells_how_far_its_figure_can_be_trusted) {
    // A camera 120 ppm fast, overlapping a recorder by 75 s: its clear sound measures the drift
    // closely; buried in noise, only a few windows still match, scattered far off their line,
    // and the figure's standard error (from that scatter) is of the size of its error.
    const testsig::Bursts sound(700.0, 11);
    const auto a = features::envelope(sound.render(8000.0, 400.0, 100.0)).features;
    const auto clear = sound.render(8000.0 * 1.00012, 200.0, 425.0);
    auto noisy = clear;
    const auto hiss = testsig::noise(noisy.size(), 8);
    for (std::size_t i = 0; i < noisy.size(); ++i) noisy[i] += 0.5f * hiss[i];
    const auto clear_fit = drift::estimate(a, features::envelope(clear).features, 325.0f);
    ASSERT_TRUE(clear_fit);
    EXPECT_NEAR(clear_fit->ppm, 120.0f, 10.0f);
    EXPECT_LT(clear_fit->ppm_error, 10.0f);
    const auto noisy_fit = drift::estimate(a, features::envelope(noisy).features, 325.0f);
    ASSERT_TRUE(noisy_fit);
    EXPECT_GT(std::fabs(noisy_fit->ppm - 120.0f), 20.0f);
    EXPECT_GT(noisy_fit->ppm_error, 20.0f);
    EXPECT_LT(std::fabs(noisy_fit->ppm - 120.0f), 3.0f * noisy_fit->ppm_error);
}

TEST(drift_refine, finds_the_drift_to_a_fraction_of_a_ppm_from_a_rough_guess) {
    // A 200 s take and a second recorder starting 20 s into it, its clock 120 ppm fast: the
    // guess is 25 ppm and 3 ms off (what the feature fit can leave). A fifth of b's seconds are
    // drowned in loud unrelated noise, which the fit must leave out.
    const testsig::Bursts sound(230.0, 5);
    const auto a = sound.render(8000.0, 200.0);
    auto b = sound.render(8000.0 * 1.00012, 150.0, 20.0);
    const auto hiss = testsig::noise(b.size(), 9);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] += 0.02f * hiss[i];
    auto drowned = b;
    for (std::size_t s = 0; s + 8000 <= drowned.size(); s += 5 * 8000)
        for (std::size_t i = s; i < s + 8000; ++i) drowned[i] = 3.0f * hiss[i];
    struct Case {
        const char* what;
        const std::vector<float>& reference;
        const std::vector<float>& other;
        double intercept_s, ppm;
    };
    const Case cases[] = {
        {"fast recorder", a, b, 20.0, 120.0},
        {"noisy seconds", a, drowned, 20.0, 120.0},
        {"slow recorder", b, a, -20.0 * 1.00012, -120.0 / 1.00012},
    };
    for (const auto& c : cases) {
        const auto r = drift::refine(c.reference, c.other, 8000.0, c.intercept_s + 0.003, c.ppm + 25.0);
        ASSERT_TRUE(r) << c.what;
        EXPECT_NEAR(r->ppm, c.ppm, 0.5) << c.what;
        EXPECT_NEAR(r->intercept_s, c.intercept_s, 0.0002) << c.what;
        EXPECT_GE(r->points, 30u) << c.what;
        EXPECT_LT(r->ppm_error, 0.5) << c.what;
    }
    // Unrelated sound, or a guess that puts b outside a, measures nothing.
    const auto other = testsig::Bursts(230.0, 6).render(8000.0, 150.0);
    EXPECT_FALSE(drift::refine(a, other, 8000.0, 20.0, 0.0));
    EXPECT_FALSE(drift::refine(a, b, 8000.0, 500.0, 0.0));
}

TEST(drift_refine, guesses_a_little_apart_measure_the_same_windows) {
    // What makes a device's rate the same whichever way its folders were listed: the engine's
    // offsets, and so the guesses, move a little with the order.
    const testsig::Bursts sound(200.0, 7);
    const auto a = sound.render(8000.0, 190.0);
    const auto b = sound.render(8000.0 * 1.00008, 120.0, 40.0);
    const auto first = drift::refine(a, b, 8000.0, 40.0 + 0.0004, 70.0);
    const auto second = drift::refine(a, b, 8000.0, 40.0 - 0.0011, 88.0);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->points, second->points);
    EXPECT_NEAR(first->ppm, second->ppm, 1e-6);
    EXPECT_NEAR(first->ppm, 80.0, 0.5);
}

TEST(drift_align, places_b_with_its_clock_known_over_a_short_overlap) {
    // 24 s of a camera 120 ppm fast at the end of a recorder take: enough to place it to a
    // fraction of a millisecond from a guess 12 ms off.
    const testsig::Bursts sound(160.0, 5);
    const auto a = sound.render(8000.0, 100.0);
    const auto b = sound.render(8000.0 * 1.00012, 60.0, 76.0);
    const auto series_a = drift::in_memory(a), series_b = drift::in_memory(b);
    const auto r = drift::align(series_a, series_b, 8000.0, 76.012, 120.0);
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->intercept_s, 76.0, 0.0002);
    EXPECT_EQ(r->ppm, 120.0);
    EXPECT_GE(r->points, 8u);
    // Unrelated sound aligns with nothing.
    const auto other = testsig::Bursts(160.0, 6).render(8000.0, 60.0);
    EXPECT_FALSE(drift::align(series_a, drift::in_memory(other), 8000.0, 76.0, 120.0));
    // A guess 90 ms off, as the whole-clip peak of a long drifting clip can be, is found only when
    // the search covers it.
    EXPECT_FALSE(drift::align(series_a, series_b, 8000.0, 76.09, 120.0));
    const auto wide = drift::align(series_a, series_b, 8000.0, 76.09, 120.0, 0.12);
    ASSERT_TRUE(wide);
    EXPECT_NEAR(wide->intercept_s, 76.0, 0.0002);
}

TEST(drift_align, windows_are_chosen_where_both_clips_have_sound) {
    // A lavalier 120 ppm fast on someone who speaks three times in eight minutes (20 s each), its
    // room tone elsewhere: evenly spread windows mostly fall on the room tone, which matches
    // nothing, and neither the placement nor the drift was found.
    const testsig::Bursts sound(560.0, 8);
    const auto a = sound.render(8000.0, 550.0);
    const double rate = 1.00012;
    auto b = sound.render(8000.0 * rate, 480.0, 40.0);
    testsig::heard_only(b, 8000.0 * rate, 40.0, {{100.0, 20.0}, {250.0, 20.0}, {430.0, 20.0}}, 9, 0.003f, 0.0f);
    const auto series_a = drift::in_memory(a), series_b = drift::in_memory(b);
    const auto placed = drift::align(series_a, series_b, 8000.0, 40.003, 120.0);
    ASSERT_TRUE(placed);
    EXPECT_NEAR(placed->intercept_s, 40.0, 0.0002);
    const auto measured = drift::refine(series_a, series_b, 8000.0, 40.003, 100.0);
    ASSERT_TRUE(measured);
    EXPECT_NEAR(measured->ppm, 120.0, 1.0);
    EXPECT_NEAR(measured->intercept_s, 40.0, 0.0002);
}

TEST(drift_align, short_stretches_far_apart_are_found) {
    // A lavalier 300 ppm slow that hears forty minutes of the event in three 30 s stretches, its
    // room tone too loud for its gate to tell from its sound: windows spread evenly fall between
    // the stretches, and it was not placed from a guess 5 ms off. Another event's sound in the
    // same stretches is placed nowhere.
    const std::vector<std::pair<double, double>> three{{240.0, 30.0}, {1220.0, 30.0}, {2040.0, 30.0}};
    const auto a = testsig::Bursts(2500.0, 9).render(8000.0, 2440.0);
    const auto series_a = drift::in_memory(a);
    struct Case {
        const char* what;
        uint32_t seed;
        std::optional<double> within_s;
    };
    const Case cases[] = {{"the event's stretches", 9, 0.0005}, {"another event's stretches", 10, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const double rate = 1.0 - 300e-6;
        auto b = testsig::Bursts(2500.0, c.seed).render(8000.0 * rate, 2400.0, 20.0);
        testsig::heard_only(b, 8000.0 * rate, 20.0, three, 12, 0.02f, 0.0f);
        const auto r = drift::align(series_a, drift::in_memory(b), 8000.0, 20.005, -300.0);
        ASSERT_EQ(r.has_value(), c.within_s.has_value());
        if (r) {
            EXPECT_NEAR(r->intercept_s, 20.0, *c.within_s);
        }
    }
}

TEST(drift_estimate, unrelated_material_or_offsets_outside_the_clips_give_nothing) {
    const auto a = testsig::noise(10000, 4), b = testsig::noise(10000, 5);
    EXPECT_FALSE(drift::estimate(a, b, 0.0f));  // no window is confident
    for (float offset : {200.0f, -200.0f, 1e30f, -1e30f, std::numeric_limits<float>::infinity()})
        EXPECT_FALSE(drift::estimate(a, a, offset)) << offset;
    EXPECT_FALSE(drift::estimate({}, a, 0.0f));
}

}  // namespace
}  // namespace synccore
