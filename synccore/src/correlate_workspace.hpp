// Working arrays of the correlation searches, reusable across calls on one thread (the drift
// windows and each correlation worker run many searches of similar size).
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "synccore/correlate.hpp"
#include "synccore/fft.hpp"

namespace synccore::correlate {

struct Workspace {
    std::vector<fft::Complex> fa, fb;  // transforms of a and b
    std::vector<float> corr;           // cross-correlation, one entry per lag
    std::vector<float> score;          // score per lag, -inf where not scored
    std::vector<double> sums;          // running sums of the scores (spread_confidence)
};

// xcorr into ws.corr.
void xcorr_into(std::span<const float> a, std::span<const float> b, Workspace& ws);

// The transform length of the correlation of series of la and lb frames (both at least 1).
std::size_t xcorr_points(std::size_t la, std::size_t lb);

// Shortest transform of a correlation computed in blocks.
inline constexpr std::size_t min_block_points = 4096;
// A long series against a much shorter one is correlated in blocks of the length this gives (four
// times the shorter, rounded up to a power of two), each transform covering its own stretch of
// the longer: memory follows the shorter series rather than both (an 8-hour recorder's full
// transform is 16 MB per worker), and the work falls too. 0 when the series are of similar length
// and one transform of both serves.
std::size_t block_points(std::size_t la, std::size_t lb);

// The forward transform of the series zero-padded to points elements, as xcorr_into makes it.
void spectrum(std::span<const float> series, std::size_t points, std::vector<fft::Complex>& out);

// best_match from the transforms of a and b at xcorr_points(la, lb): the same arithmetic on the
// same numbers as best_match, so the same result, bit for bit.
std::optional<Match> best_match_spectra(std::size_t la, std::size_t lb, uint64_t min_overlap_frames,
                                        const fft::Complex* fa, const fft::Complex* fb, Workspace& ws);

std::optional<Match> best_match(std::span<const float> a, std::span<const float> b, uint64_t min_overlap_frames,
                                Workspace& ws);

// The transforms of a long series' blocks, as a correlation in blocks against series of `against`
// frames makes them (block_points), kept for the next series of that length.
struct BlockSpectra {
    std::size_t points = 0, against = 0;
    std::vector<std::vector<fft::Complex>> blocks;  // in order, as far as they were needed
};

// best_match of a against b, where a is searched across for many b of one length (windows of a
// take against its whole partner): the same result, bit for bit, with a's block transforms made
// once into `kept` for all of them (a memory of a's length in complex values).
std::optional<Match> best_match_across(std::span<const float> a, std::span<const float> b, uint64_t min_overlap_frames,
                                       BlockSpectra& kept, Workspace& ws);

// best_match of a series of la frames, given by its transform, against b: b is transformed at
// the transform's points alone.
std::optional<Match> best_match_against(std::size_t la, SeriesSpectrum a, std::span<const float> b,
                                        uint64_t min_overlap_frames, Workspace& ws);

// How clearly the scores of the last search over every lag (ws.score) stand out when averaged
// over 16, 64 and 128 neighbouring lags: the highest confidence of those averages. A drift spreads
// a match over as many lags as it moves the clips over their overlap, so that its peak falls and
// its neighbours rise; a match without drift is one sharp peak, and noise averages away.
float spread_confidence(Workspace& ws);

std::optional<Match> best_match_in(std::span<const float> a, std::span<const float> b, uint64_t min_overlap_frames,
                                   int64_t lo_lag, int64_t hi_lag, Workspace& ws);

}  // namespace synccore::correlate
