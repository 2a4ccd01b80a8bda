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
std::vector<float> recording(const testsig::Bursts& x, double rate,
                             std::initializer_list<std::pair<double, double>> parts, uint32_t seed) {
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
    struct Case {
        const char* name;
        std::vector<float> partner, take;
        std::vector<float> jumps;  // jump_s of each step; the step lies 90 s into the take
        std::size_t longest;       // piece
    };
    const Case cases[] = {
        {"unbroken", recording(x, 1.0, {{0.0, 250.0}}, 1), recording(x, rate, {{10.0, 230.0}}, 2), {}, 0},
        {"a dropout of 0.5 s",
         recording(x, 1.0, {{0.0, 250.0}}, 1),
         recording(x, rate, {{10.0, 100.0}, {100.5, 230.0}}, 2),
         {0.5f},
         1},
        {"a pause of 20 s",
         recording(x, 1.0, {{0.0, 250.0}}, 1),
         recording(x, rate, {{10.0, 100.0}, {120.0, 240.0}}, 2),
         {20.0f},
         1},
        // The partner lost the half second: seen from the take its sound jumps back.
        {"the partner's dropout",
         recording(x, 1.0, {{0.0, 100.0}, {100.5, 250.0}}, 1),
         recording(x, rate, {{10.0, 230.0}}, 2),
         {-0.5f},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto take = features::envelope(c.take), partner = features::envelope(c.partner);
        const auto r = takes::check(take.features, take.rms, partner.features, partner.rms, 10.0f);
        ASSERT_TRUE(r);
        EXPECT_NEAR(r->ppm, -300.0f, 15.0f);  // the feature fit of the longest piece
        ASSERT_EQ(r->jumps.size(), c.jumps.size());
        ASSERT_EQ(r->pieces.size(), c.jumps.size() + 1);
        for (std::size_t k = 0; k < c.jumps.size(); ++k) {
            EXPECT_NEAR(r->jumps[k].jump_s, c.jumps[k], 0.01f);
            EXPECT_NEAR(r->jumps[k].at_s, 90.0f * rate, 1.5f);
        }
        const auto& longest = takes::longest(*r);
        EXPECT_EQ(&longest, &r->pieces[c.longest]);
        // The longest piece lines up where its sound is: the take's first frame would face the
        // partner at 10 s, moved by the step before it.
        EXPECT_NEAR(longest.intercept_s, 10.0f + (c.longest == 1 ? c.jumps[0] : 0.0f), 0.008f);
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

}  // namespace
}  // namespace synccore
