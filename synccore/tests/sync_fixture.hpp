// Feature-level shoots for the run's tests: clips are slices of one seeded random "world"
// onset series (62.5 frames per second) plus a little noise, so every planted offset is a
// whole number of frames and known exactly. Also a builder for the run state of one stage.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "run_state.hpp"
#include "synccore/graph.hpp"
#include "synccore/model.hpp"

namespace synccore::shoot {

inline constexpr double fps = 62.5;
// One envelope frame, seconds: the precision a planted offset must be found to.
inline constexpr float frame_s = 1.0f / 62.5f;

// Sparse onsets with a short decay, standardised like an envelope (mean 0, spread 1).
inline std::vector<float> world(uint32_t seed, std::size_t frames) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uni(0.0f, 1.0f);
    std::vector<float> w(frames, 0.0f);
    float level = 0.0f;
    for (auto& v : w) {
        level *= 0.6f;
        if (uni(rng) < 0.12f) level += 0.5f + 3.0f * uni(rng);
        v = level;
    }
    double mean = 0, sq = 0;
    for (const float v : w) mean += v;
    mean /= static_cast<double>(frames);
    for (const float v : w) sq += (v - mean) * (v - mean);
    const double sd = std::sqrt(sq / static_cast<double>(frames));
    for (auto& v : w) v = static_cast<float>((v - mean) / sd);
    return w;
}

// A clip cut from world[start, start + frames), with noise of the given spread. When
// rate is not 1 the clip's own frames advance rate times faster than the world's
// (linear interpolation), which is how a drifting recorder looks.
inline ClipInput slice(const std::vector<float>& w, std::size_t start, std::size_t frames, uint32_t track,
                       std::string id, uint32_t noise_seed, float noise = 0.2f, double rate = 1.0) {
    ClipInput c;
    c.id = std::move(id);
    c.track = track;
    std::mt19937 rng(noise_seed);
    std::normal_distribution<float> gauss(0.0f, noise);
    c.features.resize(frames);
    for (std::size_t k = 0; k < frames; ++k) {
        const double pos = static_cast<double>(start) + static_cast<double>(k) / rate;
        const auto i0 = static_cast<std::size_t>(pos);
        const double f = pos - static_cast<double>(i0);
        const float v0 = i0 < w.size() ? w[i0] : 0.0f;
        const float v1 = i0 + 1 < w.size() ? w[i0 + 1] : 0.0f;
        c.features[k] = static_cast<float>(v0 * (1.0 - f) + v1 * f) + gauss(rng);
    }
    c.rms.assign(frames, 0.05f);
    return c;
}

// Seconds of a frame position.
inline double seconds(std::size_t frames) {
    return static_cast<double>(frames) / fps;
}

// A run state over the clips as the run sets it up before its stages: every clip usable,
// default options, no edges yet.
inline run::RunState state_of(const std::vector<ClipInput>& clips, SyncOptions options = {}) {
    run::RunState st;
    st.clips = clips;
    st.options = options;
    st.usable.assign(clips.size(), true);
    st.excluded.assign(clips.size(), false);
    for (std::size_t k = 0; k < clips.size(); ++k) {
        st.durations_s.push_back(static_cast<float>(clips[k].features.size()) / 62.5f);
        st.order_keys.emplace_back(static_cast<uint32_t>(k), clips[k].order_key);
    }
    st.min_overlap_frames = static_cast<uint64_t>(options.min_overlap_s * 62.5f);
    st.place({});
    return st;
}

// An audio edge with the given offset and confidence (the rest of the match zero).
inline graph::Edge edge(uint32_t a, uint32_t b, float offset_s, float confidence) {
    correlate::Match m;
    m.offset_s = offset_s;
    m.confidence = confidence;
    return run::audio_edge(a, b, m);
}

// A clip with only what the clock stages read: track, recording time and a flat series.
inline ClipInput timed_clip(std::string id, uint32_t track, std::optional<double> recorded_s,
                            float duration_s = 20.0f) {
    ClipInput c;
    c.id = std::move(id);
    c.track = track;
    c.recorded_s = recorded_s;
    c.features.assign(static_cast<std::size_t>(duration_s * 62.5f), 0.0f);
    c.rms.assign(c.features.size(), 0.05f);
    return c;
}

}  // namespace synccore::shoot
