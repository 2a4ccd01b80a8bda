// FCPXML 1.10 writer, for Final Cut Pro. Takes a timeline (seconds, rates as fractions) and
// returns the whole document as text; times in the document are whole frames of the timeline
// rate written as rational seconds ("1001/30000s"). Pure and infallible: every input gives a
// document, and the caller's timeline is not modified.
#pragma once

#include <string>

#include "nle_xml/timeline.hpp"

namespace nle_xml::fcpxml {

// The document for `timeline`; with `multicam` it also holds a multicam clip with one angle
// per track.
std::string write(const Timeline& timeline, bool multicam);

}  // namespace nle_xml::fcpxml
