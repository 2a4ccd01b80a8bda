// The walk that places clips through drifting ones, on engine results built by hand: which clip a
// drifting clip's position comes from, how a chain through it follows its rate, which matches and
// clips it does not walk through, and which clips stay out of the answer.
#include "quillet/jobs/drift_placement.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillet::jobs {
namespace {

struct Clip {
    std::string id;
    float engine_s;  // where the engine placed it
    double length_s;
    bool anchored = false;  // on its group's reference clock
    synccore::ClipStatus status = synccore::ClipStatus::Synced;
};

struct Match {
    size_t a, b;
    float confidence;
    bool accepted = true;
    std::optional<float> offset_s = std::nullopt;  // the match's own offset, when not the engine's placement's
};

struct Case {
    const char* name;
    std::vector<Clip> clips;
    std::vector<Match> matches;
    std::vector<DriftCorrection> corrections;
    std::vector<std::pair<size_t, double>> placed;  // what the walk gives
    std::vector<bool> broken = {};                  // clips that are not one unbroken take
};

// Clip k aligned `at` by the fits of its partners, the first `followed` of them agreeing.
DriftCorrection aligned(size_t k, float ppm, float at, std::vector<std::pair<size_t, float>> partners,
                        size_t followed = 1) {
    return {k, ppm, at, false, std::move(partners), DriftPlacedBy::alignment, followed};
}

// A recorder R (anchored, 0-300 s) and a camera D 100 ppm fast (engine: 100-300 s) whose fit
// against R puts its first sample at 100.01 s.
const DriftCorrection camera_on_recorder = aligned(1, 100.0f, 100.01f, {{0, 100.01f}});
// D's sound at time t of the engine's placement now lies at 100.01 + (t - 100) / 1.0001.
double camera_at(double t) {
    return 100.01 + (t - 100.0) / 1.0001;
}

TEST(drift_placement, chains_through_a_drifting_clip_follow_its_rate_and_its_fits) {
    const Case cases[] = {
        {"a clip reached only through the drifting clip's tail moves with its sound at the middle of their "
         "overlap (275 s)",
         {{"R", 0, 300, true}, {"D", 100, 200}, {"C", 250, 100}},
         {{0, 1, 20}, {1, 2, 10}},
         {camera_on_recorder},
         {{1, 100.01}, {2, 250 + camera_at(275) - 275}}},
        {"a clip the engine placed through another drifting clip (C placed 30 ms late) takes its match's own offset "
         "with the clip it is reached from",
         {{"R", 0, 300, true}, {"D", 100, 200}, {"C", 250.03f, 40}},
         {{0, 1, 20}, {0, 2, 15, true, 250.0f}, {1, 2, 10}},
         {camera_on_recorder},
         {{1, 100.01}, {2, 250.0}}},
        {"a drifting clip waits for a partner (R2) rather than take the stronger match's middle",
         {{"R", 0, 300, true}, {"D", 100, 200}, {"R2", 50, 250}},
         {{0, 1, 20}, {0, 2, 10}, {1, 2, 5}},
         {aligned(1, 100.0f, 100.02f, {{2, 100.02f}})},
         {{1, 100.02}}},
        {"a partner reached from its drifting clip sits where their fit puts it",
         {{"R", 0, 300, true}, {"D", 100, 200}, {"P", 150, 100}},
         {{0, 1, 20}, {1, 2, 10}},
         {aligned(1, 100.0f, 100.02f, {{2, 150.5f}})},
         // D has no reached partner: its sound at the middle of R-D (200 s) stays where R has it.
         {{1, 200 - 100 / 1.0001}, {2, 150 + (200 - 100 / 1.0001) - 150.5}}},
        {"clips that neither move nor drift, unaccepted matches and unsynced clips stay out",
         {{"R", 0, 300, true},
          {"D", 100, 200},
          {"S", 20, 60},
          {"U", 250, 100},
          {"F", 260, 50, false, synccore::ClipStatus::Failed}},
         {{0, 1, 20}, {0, 2, 15}, {1, 3, 10, false}, {1, 4, 10}},
         {camera_on_recorder},
         {{1, 100.01}}},
        {"a partner whose fit disagrees with the others places only itself",
         {{"R", 0, 300, true}, {"D", 100, 200}, {"P", 150, 100}},
         {{0, 1, 20}, {1, 2, 10}},
         {aligned(1, 100.0f, 100.01f, {{0, 100.01f}, {2, 100.03f}})},
         {{1, 100.01}, {2, 150 + 100.01 - 100.03}}},
        {"a match the placement does not follow (cut as a conflict) is not walked",
         {{"R", 0, 300, true}, {"D", 100, 200}, {"C", 250, 40}},
         {{0, 1, 20}, {1, 2, 15, true, 162.0f}, {0, 2, 10}},
         {camera_on_recorder},
         {{1, 100.01}}},
        {"a take whose sound jumps is placed by its fit but places no other clip",
         {{"R", 0, 300, true}, {"B", 100, 200}, {"C", 250, 100}},
         {{0, 1, 20}, {1, 2, 10}},
         {aligned(1, 0.0f, 100.5f, {{0, 100.5f}})},
         {{1, 100.5}},
         {false, true, false}},
        {"a take whose sound jumps places the clips its longest piece was aligned with, by their fits",
         {{"R", 0, 300, true}, {"B", 100, 200}, {"C", 250, 100}, {"E", 120, 20}},
         {{0, 1, 20}, {1, 2, 10}, {1, 3, 15}},
         {aligned(1, 0.0f, 100.5f, {{0, 100.5f}, {2, 100.52f}})},
         {{1, 100.5}, {2, 250 + 100.5 - 100.52}},
         {false, true, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<synccore::ClipInput> inputs;
        synccore::SyncResult result;
        std::vector<bool> anchored;
        for (const auto& clip : c.clips) {
            synccore::ClipInput in;
            in.id = clip.id;
            in.features.resize(static_cast<size_t>(clip.length_s * synccore::frames_per_second));
            inputs.push_back(std::move(in));
            synccore::ClipResult r;
            r.id = clip.id;
            r.status = clip.status;
            if (clip.status == synccore::ClipStatus::Synced) r.offset_s = clip.engine_s;
            result.clips.push_back(r);
            anchored.push_back(clip.anchored);
        }
        for (const auto& m : c.matches)
            result.pairs.push_back({c.clips[m.a].id, c.clips[m.b].id,
                                    m.offset_s.value_or(c.clips[m.b].engine_s - c.clips[m.a].engine_s), m.confidence,
                                    m.accepted});
        const auto placed = placed_through(inputs, result, anchored, c.corrections, c.broken);
        ASSERT_EQ(placed.size(), c.placed.size());
        for (size_t k = 0; k < placed.size(); ++k) {
            EXPECT_EQ(placed[k].first, c.placed[k].first);
            EXPECT_NEAR(placed[k].second, c.placed[k].second, 1e-4) << c.clips[placed[k].first].id;
        }
    }
}

TEST(drift_placement, a_shown_drifting_clip_lines_up_at_its_middle) {
    // 100 ppm fast over 200 s: its middle (100 s of its sound) is 10 ms early at its first sample's
    // placement, so the first sample moves back by that.
    EXPECT_NEAR(middle_placement(100.0, 200.0, 100.0), 100.0 - 100.0 * (1.0 - 1.0 / 1.0001), 1e-9);
    EXPECT_EQ(middle_placement(5.0, 60.0, 0.0), 5.0);
}

}  // namespace
}  // namespace quillet::jobs
