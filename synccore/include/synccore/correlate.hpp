// Cross-correlation of two feature series (62.5 frames per second) and the search for the lag
// at which series b best matches series a. Lags and overlaps are whole frames; a lag L puts
// frame 0 of b at frame L of a, so a positive lag means b starts later. Offsets in the result
// are seconds (lag / 62.5). No match is an absent result; nothing here fails otherwise.
// Pure functions, safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "synccore/fft.hpp"
#include "synccore/model.hpp"

namespace synccore::correlate {

// Lags farther than this from the peak form the noise statistics.
inline constexpr int64_t noise_exclusion_lags = 125;
// Frames of a kept on each side of a window search's lags (30 s).
inline constexpr int64_t window_margin_frames = 1875;

// la + lb - 1 entries; entry i is lag i - (lb - 1): sum over m of a[m + L] * b[m].
// Empty when either series is empty.
std::vector<float> xcorr(std::span<const float> a, std::span<const float> b);

// Best lag over every lag whose overlap reaches min_overlap_frames; absent when no lag does.
std::optional<Match> best_match(std::span<const float> a, std::span<const float> b, uint64_t min_overlap_frames);

// Best lag inside the inclusive window lo_lag..hi_lag (frames); offset_s is measured on the
// whole of a. Absent for an empty window, short series or no lag with enough overlap.
std::optional<Match> best_match_in(std::span<const float> a, std::span<const float> b, uint64_t min_overlap_frames,
                                   int64_t lo_lag, int64_t hi_lag);

// Both clips of a pair this long (4 minutes) or longer are matched along their overlap too, where
// their match as a whole leaves doubt.
inline constexpr int64_t drift_check_frames = 15000;
// The most drift between two clips that a match along the overlap looks for: seconds per second
// (1,500 ppm).
inline constexpr double max_drift_ratio = 1.5e-3;

struct Workspace;

// a's transform, as the pair correlation keeps it: `points` complex values (at least the length
// of a plus that of b less one), a zero-padded to them.
struct SeriesSpectrum {
    const fft::Complex* values = nullptr;
    std::size_t points = 0;
};

// A long pair matched along its overlap, so that neither drift nor a partial repeat can decide
// it: windows of b (60 s each, 4 to 16 spread over b; with b's RMS series, over its stretches
// with sound), each searched over the whole of a, vote for a line of lags (the offset at each
// point of b, drifting by up to max_drift_ratio); b from the first to the last window on the line,
// brought to a's clock about the middle of the overlap, is then matched against a as a whole, its
// offset the start of b as the middle of the overlap lines it up (a take whose sound jumps is
// matched by the piece most windows follow). With a's transform given, a is not transformed again
// for any of them. Absent when the windows that match somewhere facing a under the line are not
// mostly on it, when the drift over the overlap stays under two frames (the whole-clip match
// already holds), or when the straightened match peaks elsewhere.
std::optional<Match> along_overlap(std::span<const float> a, std::span<const float> b, uint64_t min_overlap_frames,
                                   Workspace& ws, SeriesSpectrum a_spectrum = {}, std::span<const float> b_rms = {});
// The same with b's windows its loudest on a grid of 15 s, none overlapping another (b's RMS
// series required): a pair whose peak as a whole is too weak, where b hears the event only in a
// few short stretches and its room tone may not stand out; each window on the line is then a
// stretch lined up alone.
std::optional<Match> along_stretches(std::span<const float> a, std::span<const float> b, uint64_t min_overlap_frames,
                                     Workspace& ws, SeriesSpectrum a_spectrum, std::span<const float> b_rms);

}  // namespace synccore::correlate
