// Clock drift between two overlapping clips whose offset is known: the overlap is cut into
// 20 s windows every 10 s, each window's lag is re-measured, and a straight line is fitted to
// the deviations. Series are feature frames (62.5 per second); offsets and times are seconds;
// drift is parts per million. No measurement is an absent result; nothing here fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace synccore::drift {

// Drift under this many ppm is the same clock: neither reported nor corrected.
inline constexpr float same_clock_ppm = 20.0f;
// A fitted drift of same_clock_ppm or more counts only with an R² above this.
inline constexpr float min_drift_r_squared = 0.5f;
// A drift that is applied to the sound needs a standard error under this: a fit as uncertain as
// the band between one clock and a drifting one cannot tell them apart (a short overlap in loud
// or noisy sound, its windows scattered about the line).
inline constexpr float max_drift_error_ppm = same_clock_ppm;

// Frames of b searched on each side of a window of the estimate: 31 (half a second), more over a
// long overlap, where a clip lined up about its middle lies up to half its drift off at its ends
// (1,100 ppm of the overlap over two).
int64_t window_margin_frames(int64_t overlap_frames);

struct Estimate {
    uint64_t windows = 0;   // windows that measured a confident lag on the line (at least 3)
    float ppm = 0;          // slope of the fit x 1e6: positive when b's frames advance faster
    float r_squared = 0;    // quality of the fit, 0..1
    float intercept_s = 0;  // fitted start of b minus start of a, measured at b's first frame
    float ppm_error = 0;    // the slope's standard error x 1e6, from the windows' scatter about the line
    float span_s = 0;       // seconds between the first and the last window on the line
};

// Drift of b against a, given offset_s = start of b minus start of a. With the clips' RMS series
// (one level per frame, as the analysis gives them) only windows where both clips have sound are
// measured. The line is robust: windows far off the line most of them follow (a chance lag, a
// stretch of unrelated sound) are left out. Absent when the overlap is under 60 s or fewer than 3
// windows match with confidence above 5 and lie on the line.
std::optional<Estimate> estimate(std::span<const float> a, std::span<const float> b, float offset_s,
                                 std::span<const float> a_rms = {}, std::span<const float> b_rms = {});

// A drift measured on the audio itself.
struct Refined {
    uint64_t points = 0;     // windows kept by the fit
    double ppm = 0;          // as Estimate::ppm
    double intercept_s = 0;  // start of b minus start of a, at b's first sample
    double span_s = 0;       // b's seconds between the first and the last window measured
    double ppm_error = 0;    // ppm's standard error, from the kept windows' scatter (0 when the slope was given)
};

// Refines a drift found on the feature series by correlating the audio itself: one-second
// windows of b, every 2 s or more on a grid fixed by b's length (up to 200 of them), those where
// both clips have sound, each brought to a's clock at the line's rate, are matched sample by
// sample against a (mono, the same rate) within 25 ms of where the guess puts them, each peak
// interpolated between samples, and a line is fitted through the lags with outliers left out,
// the windows searched again closely about it while it moves. The guess is the Estimate's
// sense: b's first sample faces a at intercept_s, and b drifts by ppm; guesses a little apart
// give the same windows. Absent when fewer than 8 windows match clearly. Runs on the calling
// thread in a fixed order, so the result is the same everywhere.
std::optional<Refined> refine(std::span<const float> a, std::span<const float> b, double rate_hz, double intercept_s,
                              double ppm);

// A series read piece by piece, so that hours of audio need not be held: its length in samples,
// and read(from, count, out), which fills out with samples [from, from + count) (always within
// the length) and gives false when they cannot be read. Reads come from one thread at a time per
// call of refine or align; several calls may share a series when its read may run on any thread.
struct Series {
    std::int64_t size = 0;
    std::function<bool(std::int64_t from, std::size_t count, float* out)> read;
};
// Samples held in memory as a Series (they must outlive it).
Series in_memory(std::span<const float> samples);
// refine over series: the same result, reading only the windows it measures. Absent also when a
// read fails.
std::optional<Refined> refine(const Series& a, const Series& b, double rate_hz, double intercept_s, double ppm);

// How far from the guess refine and align search the first windows, seconds, unless told.
inline constexpr double guess_search_s = 0.025;

// Where b starts against a when b's clock is known to drift by ppm: refine's search with fewer
// windows (24 searched within search_s of the guess, down to 8 for the widest search; up to 48
// closely) and the slope held,
// only the intercept fitted (ppm in the result is the one given). Needs 4 windows, so a shorter
// overlap than refine's serves. Absent when they do not match clearly or a read fails. A wide
// search costs time in proportion: search_s seconds of lags for each of the 8 windows.
std::optional<Refined> align(const Series& a, const Series& b, double rate_hz, double intercept_s, double ppm,
                             double search_s = guess_search_s);

}  // namespace synccore::drift
