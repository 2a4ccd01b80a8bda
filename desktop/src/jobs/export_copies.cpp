#include "export_parts.hpp"

#include "quillet/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

namespace quillet::jobs::export_parts {

namespace fs = std::filesystem;

namespace {

// The numbering of a name "{head}{tail}" (1) or "{head} ({n}){tail}" (n from 2 on, written
// without leading zeros), the names the export gives; none for any other name.
std::optional<uint64_t> numbering(std::string_view name, std::string_view head, std::string_view tail) {
    if (!name.starts_with(head) || !name.ends_with(tail) || name.size() < head.size() + tail.size())
        return std::nullopt;
    std::string_view middle = name.substr(head.size(), name.size() - head.size() - tail.size());
    if (middle.empty()) return 1;
    if (!middle.starts_with(" (") || !middle.ends_with(")")) return std::nullopt;
    middle = middle.substr(2, middle.size() - 3);
    if (middle.empty() || middle.front() == '0') return std::nullopt;
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(middle.data(), middle.data() + middle.size(), n);
    if (ec != std::errc() || end != middle.data() + middle.size() || n < 2) return std::nullopt;
    return n;
}

// The entry of the held folder opened as a regular file of this user (never a link, never waited
// on) and its size; none when it cannot be opened so.
std::optional<std::pair<file_io::Fd, uint64_t>> open_own_regular(const file_io::HeldFolder& folder,
                                                                 const std::string& name) {
    file_io::Fd fd(sysio::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
    return std::pair{std::move(fd), static_cast<uint64_t>(st.st_size)};
}

// Whether both open files hold the same bytes, read block by block; false on any read error.
bool same_bytes(int a, int b, uint64_t size) {
    constexpr uint64_t block = 1 << 20;
    std::vector<unsigned char> x(static_cast<std::size_t>(std::min(size, block)));
    std::vector<unsigned char> y(x.size());
    for (uint64_t at = 0; at < size; at += block) {
        const auto n = static_cast<std::size_t>(std::min(block, size - at));
        if (file_io::read_at(a, at, x.data(), n) != 0 || file_io::read_at(b, at, y.data(), n) != 0) return false;
        if (!std::equal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), y.begin())) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> same_file_in(const file_io::HeldFolder& folder, std::string_view head, std::string_view tail,
                                        int source, const std::set<std::string>& listed) {
    struct stat src {};
    if (::fstat(source, &src) != 0 || !S_ISREG(src.st_mode)) return std::nullopt;
    std::vector<std::pair<uint64_t, std::string>> named;
    for (auto& name : folder.names())
        if (auto n = numbering(name, head, tail); n && listed.contains(name)) named.emplace_back(*n, std::move(name));
    std::sort(named.begin(), named.end());
    const auto size = static_cast<uint64_t>(src.st_size);
    for (const auto& [n, candidate] : named) {
        auto other = open_own_regular(folder, candidate);
        if (other && other->second == size && same_bytes(source, other->first.get(), size)) return candidate;
    }
    return std::nullopt;
}

}  // namespace quillet::jobs::export_parts
