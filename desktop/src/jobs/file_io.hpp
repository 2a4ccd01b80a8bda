// Whole-file writes that a reader never sees half done: the bytes go to a temporary name in the
// same folder, which is then renamed over the target. Errors are display texts
// ("{path}: {system message}").
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::jobs::file_io {

// "{pid}-{n}", n counting the calls of this process: two writers never share a temporary name.
std::string unique_suffix();

// Writes bytes to temp (created or truncated, mode 0666 before the umask), flushes them to the
// device when sync_data is set, and renames temp to path. On an error the temporary file is
// removed and path is left as it was.
std::expected<void, std::string> write_replacing(const std::filesystem::path& path, const std::filesystem::path& temp,
                                                 const std::vector<unsigned char>& bytes, bool sync_data);

// The little-endian bytes of each value appended to out.
void append_u32(std::vector<unsigned char>& out, uint32_t value);
void append_u64(std::vector<unsigned char>& out, uint64_t value);
void append_f32(std::vector<unsigned char>& out, const std::vector<float>& values);

}  // namespace quillet::jobs::file_io
