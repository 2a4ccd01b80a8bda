#include "rendering.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <system_error>

namespace quillet::shell {

namespace {

// Mesa's reading of a boolean variable: "1", "y", "yes" and "true" in any case.
bool mesa_true(std::string_view value) {
    std::string v(value);
    std::ranges::transform(v, v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    constexpr std::array<std::string_view, 4> yes{"1", "y", "yes", "true"};
    return std::ranges::find(yes, v) != yes.end();
}

}  // namespace

bool gpu_renders(const std::filesystem::path& dri_dir, const EnvLookup& env) {
    if (const auto software = env("LIBGL_ALWAYS_SOFTWARE"); software && mesa_true(*software)) return false;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("renderD") && ::access(it->path().c_str(), R_OK | W_OK) == 0) return true;
    }
    return false;
}

}  // namespace quillet::shell
