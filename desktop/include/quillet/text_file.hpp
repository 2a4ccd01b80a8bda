// Files the jobs write: a whole text file in one call (timelines, manifests), and the clean-up
// of files a step made before it failed. Errors are the operating system's display text
// ("Permission denied").
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// Creates or truncates the file (mode 0666 before the umask) and writes every byte of text.
// On a failed write the partly written file is left; the caller decides whether to remove it.
std::expected<void, std::string> write_text_file(const std::filesystem::path& path, std::string_view text);

// Removes the listed files when it goes out of scope, unless keep() was called; removal
// failures are ignored.
class RemoveOnExit {
  public:
    RemoveOnExit() = default;
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;
    ~RemoveOnExit();

    void add(std::filesystem::path p) { paths_.push_back(std::move(p)); }
    void keep() { paths_.clear(); }

  private:
    std::vector<std::filesystem::path> paths_;
};

}  // namespace quillet
