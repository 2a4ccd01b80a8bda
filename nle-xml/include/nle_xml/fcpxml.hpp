// FCPXML 1.10 writer, for Final Cut Pro. Takes a timeline (seconds, rates as fractions) and
// returns the whole document as text; times in the document are whole frames of the timeline
// rate written as rational seconds ("1001/30000s"). Pure and infallible: every input gives a
// document, and the caller's timeline is not modified.
#pragma once

#include <string>

#include "nle_xml/timeline.hpp"

namespace nle_xml::fcpxml {

// Export switches.
struct Options {
    bool multicam = false;  // also a multicam clip with one angle per track
};

// The document for `timeline`.
std::string write(const Timeline& timeline, Options options);

}  // namespace nle_xml::fcpxml
