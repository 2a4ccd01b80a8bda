// FCP7 interchange XML (xmeml version 4) writer, for Premiere Pro and DaVinci Resolve. Takes a
// timeline (seconds, rates as fractions) and returns the whole document as text; positions in
// the document are frames at the sequence rate. Pure and infallible: every input gives a
// document, and the caller's timeline is not modified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nle_xml/timeline.hpp"

namespace nle_xml::fcp7 {

// Export switches.
struct Options {
    bool color_unsynced = false;   // label unsynced clipitems "Rose", clock-placed ones "Mango"
    bool unsynced_to_end = false;  // move unsynced clips behind all other material
    bool replaced_audio = false;   // add a second sequence "{name} replaced" with recorder sound
};

// One clip as it appears in one sequence.
struct Placed {
    const Clip* clip = nullptr;                 // the timeline clip (the video clip when replaced)
    std::size_t track = 0;                      // index of the clip's timeline track
    std::uint64_t sequence = 1;                 // 1 main sequence, 2 replaced-audio sequence
    const Clip* audio_source = nullptr;         // recorder clip whose sound replaces the clip's own
    std::uint32_t channels = 0;                 // audio channels placed: 0, 1 or 2
    bool has_video = false;                     // a video clipitem is placed
    std::size_t video_track = 0;                // 1-based video track of the video clipitem
    std::size_t video_clip_index = 0;           // 1-based position in that track
    std::size_t audio_track = 0;                // 1-based audio track of channel 1 (channel 2 is next)
    std::vector<std::size_t> audio_clip_index;  // 1-based position per channel in its track
};

// The document for `timeline`.
std::string write(const Timeline& timeline, Options options);

}  // namespace nle_xml::fcp7
