// Hand-built clips and placements for the clock model and layout tests.
#pragma once

#include <optional>
#include <vector>

#include "synccore/graph.hpp"
#include "synccore/model.hpp"

namespace synccore::test {

struct ClockShoot {
    std::vector<ClipInput> clips;
    graph::Placement placement;
    std::vector<float> durations;
    std::vector<bool> excluded;

    // Adds a clip; offset and group are both given or both absent. Returns its clip number.
    uint32_t add(uint32_t track, std::optional<double> recorded_s, std::optional<float> offset_s,
                 std::optional<uint32_t> group, float duration_s = 10.0f,
                 std::optional<uint32_t> folder = std::nullopt) {
        ClipInput c;
        c.recorded_s = recorded_s;
        c.folder = folder;
        c.id = "c" + std::to_string(clips.size());
        c.track = track;
        c.order_key = static_cast<uint32_t>(clips.size());
        clips.push_back(std::move(c));
        placement.offsets.push_back(offset_s);
        placement.groups.push_back(group);
        if (group && *group >= placement.group_count) placement.group_count = *group + 1;
        durations.push_back(duration_s);
        excluded.push_back(false);
        return static_cast<uint32_t>(clips.size() - 1);
    }

    // Adds a placed clip whose recorder clock reads main_s and whose offset is main_s + residual_s.
    uint32_t add_tied(uint32_t track, double main_s, double residual_s, uint32_t group, float duration_s = 10.0f,
                      std::optional<uint32_t> folder = std::nullopt) {
        return add(track, main_s, static_cast<float>(main_s + residual_s), group, duration_s, folder);
    }
};

}  // namespace synccore::test
