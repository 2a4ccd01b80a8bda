#include "import_paths.hpp"

#include "quillet/file_io.hpp"
#include "quillet/path_text.hpp"

#include <media/types.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <system_error>

namespace quillet {
namespace fs = std::filesystem;

namespace {

// Why a path cannot be imported at all, or none when it is a readable file or folder.
std::optional<std::string_view> unusable_path(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    if (ec || !fs::exists(st)) return "missing";
    if (fs::is_directory(st)) {
        fs::directory_iterator it(p, ec);
        return ec ? std::optional<std::string_view>("unreadable") : std::nullopt;
    }
    if (!fs::is_regular_file(st)) return "not a file or folder";
    // O_NONBLOCK: the type was checked above, but the entry may have been swapped since.
    if (!file_io::open_file(p, O_RDONLY | O_NONBLOCK)) return "unreadable";
    return std::nullopt;
}

}  // namespace

std::expected<void, std::string> check_path(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("err.nul_in_path"));
    return {};
}

std::expected<void, std::string> check_paths(const std::vector<std::string>& texts) {
    for (const auto& t : texts) {
        if (auto ok = check_path(t); !ok) return ok;
    }
    return {};
}

ImportPaths sort_import_paths(const std::vector<std::string>& paths) {
    ImportPaths out;
    for (const auto& text : paths) {
        if (media::utf8_lossy(text) != text) {
            out.not_utf8.push_back({fs::path(text), media::SkipReason::NotUtf8});
        } else if (auto why = unusable_path(fs::path(text))) {
            out.unusable.push_back({path_text(fs::path(text)), *why});
        } else {
            out.usable.push_back(text);
        }
    }
    return out;
}

}  // namespace quillet
