// A clip's drift-corrected sound as the sync writes it: a 24-bit WAV in the project's temporary
// folder, flushed to the disk before it takes its name, and recorded with its size and
// modification time. A later sync keeps it, and an export copies or reads it, only while it is
// whole (its header's lengths agree with its size) and still the file written (the recorded size
// and time hold): a file cut short by a crash, half copied, overwritten or deleted since is never
// shipped as the corrected sound. Rates are Hz; errors are media errors.
#pragma once

#include "quillet/database/db.hpp"

#include <media/tool_set.hpp>
#include <media/types.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillet::jobs {

// The file's size and modification time now; none when it cannot be read.
std::optional<db::WrittenFile> written_now(const std::filesystem::path& path);

// Why the corrected file at `path` cannot be used: "missing", "cut short or not a whole WAV file"
// or "changed since it was written"; none when it is whole and, when recorded is given, of the
// recorded size and time (a file recorded without its time is judged by its header alone).
std::optional<std::string> corrected_file_fault(const std::filesystem::path& path,
                                                const std::optional<db::WrittenFile>& recorded);

// Writes the corrected sound of `source` (resampled by factor, at rate_hz) to `target`: under a
// partial name beside it, flushed to the disk, then renamed over it; gives the file as written.
// A failure leaves neither the partial file nor a new target.
media::Result<db::WrittenFile> write_corrected_file(const media::Tools& tools, const std::filesystem::path& source,
                                                    uint32_t rate_hz, double factor,
                                                    const std::filesystem::path& target);

// The name of a corrected file's partial copy while it is written: "{name}.part{pid}-{n}.wav"
// beside it, which the next sync removes when a killed run left it.
std::filesystem::path corrected_partial_path(const std::filesystem::path& target);

}  // namespace quillet::jobs
