// Takes checked along their whole length against a partner: an unbroken take is one piece; a
// dropout or a pause in it is a step forward to the partner's sound where its sound jumps, found
// within a second or so; the partner's own dropout is a step back.
#include "synccore/takes.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "signal_gen.hpp"
#include "synccore/features.hpp"

namespace synccore {
namespace {

// The sound's stretches [from, to) one after the other, recorded on a clock `rate` times as fast.
std::vector<float> recording(const testsig::Bursts& x, double rate, const std::vector<std::pair<double, double>>& parts,
                             uint32_t seed) {
    std::vector<float> out;
    for (const auto& [from, to] : parts) {
        const auto s = x.render(8000.0 * rate, to - from, from);
        out.insert(out.end(), s.begin(), s.end());
    }
    const auto hiss = testsig::noise(out.size(), seed);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] += 0.01f * hiss[i];
    return out;
}

TEST(takes, a_step_in_a_take_is_found_where_its_sound_jumps_and_by_how_much) {
    const testsig::Bursts x(260.0, 21);
    const double rate = 1.0 - 300e-6;  // the take's clock
    using Parts = std::vector<std::pair<double, double>>;
    const Parts whole{{0.0, 250.0}};
    struct Case {
        const char* name;
        Parts partner, take;                         // stretches of the sound each recorded
        std::vector<std::pair<float, float>> jumps;  // each step's second of the sound before it and jump_s
        std::size_t longest;                         // piece
    };
    const Case cases[] = {
        {"unbroken", whole, {{10.0, 230.0}}, {}, 0},
        {"a dropout of 0.5 s", whole, {{10.0, 100.0}, {100.5, 230.0}}, {{90.0f, 0.5f}}, 1},
        {"a pause of 20 s", whole, {{10.0, 100.0}, {120.0, 240.0}}, {{90.0f, 20.0f}}, 1},
        // The partner lost the half second: seen from the take its sound jumps back.
        {"the partner's dropout", {{0.0, 100.0}, {100.5, 250.0}}, {{10.0, 230.0}}, {{90.0f, -0.5f}}, 1},
        // About as many windows on either side of a step within the drift fit's reach lean its line
        // across the step, so that the take's stretches slant off it: the 50 ms read as no step,
        // and two breaks gave no check at all (no piece on the fit's line).
        {"a dropout of 50 ms halfway", whole, {{10.0, 120.0}, {120.05, 240.0}}, {{110.0f, 0.05f}}, 1},
        {"two breaks", whole, {{10.0, 80.0}, {80.3, 160.0}, {163.0, 245.0}}, {{70.0f, 0.3f}, {149.7f, 3.0f}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto take = features::envelope(recording(x, rate, c.take, 2));
        const auto partner = features::envelope(recording(x, 1.0, c.partner, 1));
        const auto r = takes::check(take.features, take.rms, partner.features, partner.rms, 10.0f);
        ASSERT_TRUE(r);
        EXPECT_NEAR(r->ppm, -300.0f, 25.0f);  // the pieces' slope, their windows' lags a frame apart
        ASSERT_EQ(r->jumps.size(), c.jumps.size());
        ASSERT_EQ(r->pieces.size(), c.jumps.size() + 1);
        float before = 0.0f;  // sound lost before the longest piece
        for (std::size_t k = 0; k < c.jumps.size(); ++k) {
            EXPECT_NEAR(r->jumps[k].jump_s, c.jumps[k].second, 0.01f);
            EXPECT_NEAR(r->jumps[k].at_s, c.jumps[k].first * rate, 1.5f);
            if (k < c.longest) before += c.jumps[k].second;
        }
        const auto& longest = takes::longest(*r);
        EXPECT_EQ(&longest, &r->pieces[c.longest]);
        // The longest piece lines up where its sound is: the take's first frame would face the
        // partner at 10 s, moved by the steps before it.
        EXPECT_NEAR(longest.intercept_s, 10.0f + before, 0.008f);
    }
}

// A take that heard a minute of the sound played again (music its partner heard the first time,
// while the partner heard other sound meanwhile) is one unbroken take: the stretch that matches the
// partner elsewhere lies between two longer ones on the take's line, and reads as no step.
TEST(takes, sound_heard_twice_is_no_step) {
    const testsig::Bursts x(270.0, 23);
    const auto partner = features::envelope(recording(x, 1.0, {{0.0, 260.0}}, 1));
    const auto take = features::envelope(recording(x, 1.0, {{10.0, 100.0}, {20.0, 80.0}, {160.0, 250.0}}, 2));
    const auto r = takes::check(take.features, take.rms, partner.features, partner.rms, 10.0f);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->jumps.empty()) << r->jumps.size() << " steps, the first " << r->jumps[0].jump_s << " s";
    EXPECT_EQ(r->pieces.size(), 1u);
}

// A lavalier 300 ppm slow that hears its partner's sound in three 30 s stretches nine minutes
// apart, only hiss between them, is one unbroken take: the few windows in each stretch tell their
// own slope too roughly to read the drift between them as steps (two of 0.1 s were read).
TEST(takes, short_stretches_far_apart_on_one_line_are_no_steps) {
    const double rate = 1.0 - 300e-6;
    const testsig::Bursts x(1220.0, 27);
    const auto partner = features::envelope(recording(x, 1.0, {{0.0, 1220.0}}, 1));
    auto lavalier = x.render(8000.0 * rate, 1200.0, 10.0);
    const auto hiss = testsig::noise(lavalier.size(), 2);
    for (std::size_t i = 0; i < lavalier.size(); ++i) {
        const double t = 10.0 + static_cast<double>(i) / (8000.0 * rate);  // of the sound
        if (!(t >= 60.0 && t < 90.0) && !(t >= 600.0 && t < 630.0) && !(t >= 1140.0 && t < 1170.0)) lavalier[i] = 0.0f;
        lavalier[i] += 0.03f * hiss[i];
    }
    const auto take = features::envelope(lavalier);
    const auto r = takes::check(take.features, take.rms, partner.features, partner.rms, 10.0f);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->jumps.empty()) << r->jumps.size() << " steps, the first " << r->jumps[0].jump_s << " s";
    EXPECT_EQ(r->pieces.size(), 1u);
}

}  // namespace
}  // namespace synccore
