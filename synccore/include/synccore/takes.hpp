// Whether a recording is one unbroken take, seen against a partner that heard the same event: a
// card that stalled a write loses a fraction of a second, a recorder paused and resumed into the
// same file skips what it did not hear; the sound on either side of such a step lines up with the
// partner by two parallel lines. Series are feature frames (62.5 per second) with their RMS
// levels; times are seconds. No finding is an absent result; nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace synccore::takes {

// Steps smaller than this are not told apart from the lines' scatter (two frames and a half: the
// pieces' means lie within a few milliseconds of their line, and a card that stalls loses 50 ms).
inline constexpr float min_jump_s = 0.04f;

// A stretch of the take whose sound lines up with the partner by one line.
struct Piece {
    float from_s = 0, to_s = 0;  // the take's own seconds
    // Where the take's first frame would face the partner (the partner's seconds from its start)
    // if the whole take lined up as this stretch does.
    float intercept_s = 0;
    uint32_t windows = 0;  // windows of the take that matched on its line
};

// Where a take's sound jumps: at its own second at_s, the sound goes on jump_s later in the
// partner's sound (positive: the take lacks what the partner heard meanwhile).
struct Jump {
    float at_s = 0;
    float jump_s = 0;
};

struct Check {
    float ppm = 0;               // the take's drift against the partner (positive: its frames run faster)
    float from_s = 0, to_s = 0;  // the stretch of the take that faces the partner, its own seconds
    std::vector<Piece> pieces;   // in the take's order; one for an unbroken take
    // Between each two pieces; only those where the take lacks sound the partner has (jump_s
    // positive) mean that the take is broken: a jump back is the partner's own lack.
    std::vector<Jump> jumps;
};

// The take checked against the partner along their whole overlap, offset_s = start of the take
// minus start of the partner (where the match of the two as a whole put it): windows of the take
// where both have sound, each matched near the line the drift fit gives, and where it lies off
// that line searched further (near a line found before, then across the whole partner). Stretches
// of at least four windows on one line are pieces. Absent when the overlap gives no drift fit (under
// 60 s, or no sound in common), or one that no piece follows (chance windows).
std::optional<Check> check(std::span<const float> take, std::span<const float> take_rms, std::span<const float> partner,
                           std::span<const float> partner_rms, float offset_s);

// The longest piece of the check.
const Piece& longest(const Check& c);

}  // namespace synccore::takes
