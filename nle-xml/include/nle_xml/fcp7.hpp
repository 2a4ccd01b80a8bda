// FCP7 interchange XML (xmeml version 4) writer, for Premiere Pro and DaVinci Resolve. Takes a
// timeline (seconds, rates as fractions) and returns the whole document as text; positions in
// the document are frames at the sequence rate. Pure and infallible: every input gives a
// document, and the caller's timeline is not modified.
#pragma once

#include <string>

#include "nle_xml/timeline.hpp"

namespace nle_xml::fcp7 {

// Export switches.
struct Options {
    bool color_unsynced = false;   // label unsynced clipitems "Rose", clock-placed ones "Mango"
    bool unsynced_to_end = false;  // move unsynced clips behind all other material
    bool replaced_audio = false;   // add a second sequence "{name} replaced" with recorder sound
};

// The document for `timeline`.
std::string write(const Timeline& timeline, Options options);

}  // namespace nle_xml::fcp7
