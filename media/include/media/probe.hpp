// What a media file holds: tries the built-in readers (WAV, AIFF, MP4/QuickTime, then the system
// audio decoders for common audio extensions) and falls back to ffprobe. Durations are seconds,
// rates Hz. Nothing is cached; calls may run on any number of threads at once.
#pragma once

#include "media/tool_set.hpp"
#include "media/types.hpp"

#include <filesystem>
#include <optional>

namespace media {

// The built-in answer when there is one, else ffprobe's (its errors: NeedsFfmpeg, Spawn,
// ToolFailed, Parse, NoStreams).
Result<Probe> probe(const Tools& tools, const std::filesystem::path& path);

// Why the file cannot be media, found without reading its content: NoStreams for an empty file
// or anything but a regular file (a folder, a FIFO, a device), Io with the system's reason when
// it cannot be opened; none for a regular file of some length that can be read. probe and
// extract_pcm refuse such files before any external program runs.
std::optional<MediaError> unusable_file(const std::filesystem::path& path);

// The first built-in reader's answer, none when no reader accepts the file. Never fails: a
// reader's I/O error counts as that reader not accepting the file.
std::optional<Probe> probe_native(const std::filesystem::path& path);

}  // namespace media
