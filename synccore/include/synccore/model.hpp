// The records that cross the engine's boundary or pass between its stages. Time base:
// 62.5 feature frames per second (8000 Hz audio, hop 128). Offsets and positions are seconds
// as 32-bit floats; recording times and clock arithmetic are seconds as 64-bit floats.
// Inside the engine a clip is its position in the input (clip number); tracks are 0-based.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace synccore {

// Feature frames per second of every series.
inline constexpr float frames_per_second = 62.5f;

// One clip as the sync job hands it to the engine.
struct ClipInput {
    std::optional<double> recorded_s;  // recording start, seconds on a clock common to all clips
    std::optional<uint32_t> folder;    // label of the clip's parent folder (absent compares as 0)
    std::string id;                    // database row id, copied into the results
    std::vector<float> features;       // onset-envelope series, 62.5 frames/s
    std::vector<float> rms;            // RMS level of the same frames
    uint32_t track = 0;                // virtual track number, 0-based
    uint32_t order_key = 0;            // order key for group numbering
    std::optional<uint16_t> phase;     // event phase 1..12, absent for none
};

// Thresholds and switches of one run (defaults are the values the sync job passes).
struct SyncOptions {
    float min_clip_s = 3.0f;               // shorter clips are TooShort
    float min_overlap_s = 4.0f;            // minimum overlap for a lag to be scored, seconds
    float min_confidence = 6.0f;           // confidence >= this
    float min_significance = 3.0f;         // confidence - sqrt(2 ln max(n_lags, 2)) >= this
    float min_peak_ratio = 1.1f;           // confidence >= this * max(second peak, 0)
    float min_noise_span_s = 10.0f;        // noise_lags >= this * 62.5
    float guided_min_significance = 3.0f;  // min_significance of clock-guided re-matches
    bool drift_correction = false;         // run the drift stage
    bool clock_offsets = true;             // run the clock-guided re-matching
    bool clock_model = true;               // use the clock model
    bool split_lanes = false;              // take apart tracks whose clips the sound puts on several clocks
};

// Outcome of one clip (the application stores it as the clip's sync status).
enum class ClipStatus : uint8_t { Synced = 0, ByClock = 1, Failed = 2, TooShort = 3, NoAudio = 4 };

// "Synced", "ByClock", ... (the words of the report).
const char* clip_status_name(ClipStatus s);

struct ClipResult {
    std::optional<uint32_t> group;    // group of the final placement, absent when unplaced
    std::string id;                   // copy of the clip's id
    std::optional<float> offset_s;    // start on the common timeline (Synced, ByClock)
    std::optional<float> confidence;  // best honoured audio edge's confidence (Synced only)
    ClipStatus status = ClipStatus::Failed;
};

struct PairResult {
    std::string a_id;
    std::string b_id;
    float offset_s = 0;  // start of b minus start of a, seconds
    float confidence = 0;
    bool accepted = false;
    // The match passed the acceptance tests (accepted before the placement's verdict): a match
    // the placement left unhonoured still tells where its two clips' sounds meet.
    bool passed = false;
};

struct TrackDrift {
    uint32_t track = 0;      // the virtual track measured
    uint32_t reference = 0;  // the reference track of the track's group
    float ppm = 0;           // drift of track against reference, parts per million
};

struct SyncResult {
    std::vector<ClipResult> clips;  // one per input clip, input order
    std::vector<PairResult> pairs;  // matched pairs, then guided re-matches, then twins
    std::vector<TrackDrift> drift;  // ascending by track
    uint32_t groups = 0;            // groups of the final placement
    // Per input clip, the track the run placed it on: its own, or a new one (numbered after the
    // input's tracks) where split_lanes took its track apart. Drift and clip results use these.
    std::vector<uint32_t> tracks;
    bool cancelled = false;  // cancel flag seen after the pair correlation
};

// Progress of the pair correlation: (done, total) clip pairs.
using ProgressFn = std::function<void(uint64_t done, uint64_t total)>;
// Set by the job to ask the run to stop; the engine only reads it.
using CancelFlag = std::atomic<bool>;

namespace correlate {
// One measured alignment of two feature series.
struct Match {
    uint64_t n_lags = 0;       // scored lags (in a window search: inside the window)
    uint64_t noise_lags = 0;   // scored lags more than 125 lags from the peak
    float offset_s = 0;        // refined peak lag / 62.5: start of b minus start of a
    float confidence = 0;      // peak score / noise level
    float corr_per_frame = 0;  // raw correlation at the peak / max(overlap, 1)
    float overlap_s = 0;       // overlap at the peak, seconds
    float second_peak = 0;     // highest noise score / noise level, 0 without noise lags
};
}  // namespace correlate

namespace graph {
// An edge of the match graph: an audio match or a clock edge.
struct Edge {
    uint32_t a = 0;         // clip number of the first clip (series a)
    uint32_t b = 0;         // clip number of the second clip (series b)
    correlate::Match m;     // the match; clock edges carry only offset_s
    bool honoured = true;   // the placement agrees with the edge
    bool by_clock = false;  // made by the clock model, not by sound
    // Audio edges: index of the pair result that created the edge, so that only that
    // result takes the edge's final verdict. Absent for clock edges.
    std::optional<uint32_t> pair;
};
}  // namespace graph

}  // namespace synccore
