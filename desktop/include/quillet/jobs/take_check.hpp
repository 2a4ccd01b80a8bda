// Which synced clips are not one unbroken take: each is checked along its whole length against the
// clips of other devices it overlaps most on the engine's timeline (synced, in its group). Where
// its sound steps forward against them (those of them that face it on both sides of the step,
// mostly), it lacks sound the others heard (a dropout, a pause in one file): it is placed by its
// longest piece and places no other clip. A step back is the other clip's own. Times are seconds of
// the clip's own sound.
#pragma once

#include "quillet/jobs/drift_plan.hpp"
#include "quillet/jobs/job.hpp"

#include <synccore/model.hpp>
#include <synccore/takes.hpp>

#include <cstddef>
#include <span>
#include <vector>

namespace quillet::jobs {

// A run clip that is not one unbroken take.
struct BrokenTake {
    size_t clip = 0;                           // index in the run's clips
    std::vector<synccore::takes::Jump> jumps;  // where its sound jumps forward, and by how much
    synccore::takes::Piece kept;               // its longest piece
    size_t partner = 0;                        // the clip it was checked against
    float ppm = 0;                             // its drift against that clip
};

// The broken takes among the run's synced clips, in clip order; the checks run through `runner`
// (each clip alone, so the answer is the same whatever the threads).
std::vector<BrokenTake> broken_takes(std::span<const synccore::ClipInput> inputs, const synccore::SyncResult& result,
                                     const PartRunner& runner = run_parts_here);

// The piece that places a broken take in the drift plan: its longest, with its steps added up.
KeptPiece kept_piece(const BrokenTake& b);

}  // namespace quillet::jobs
