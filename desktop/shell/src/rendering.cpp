#include "rendering.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <system_error>

namespace quillet::shell {

namespace {

std::string lower(std::string_view text) {
    std::string v(text);
    std::ranges::transform(v, v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return v;
}

// Mesa's reading of a boolean variable: "1", "y", "yes" and "true" in any case.
bool mesa_true(std::string_view value) {
    constexpr std::array<std::string_view, 4> yes{"1", "y", "yes", "true"};
    return std::ranges::find(yes, lower(value)) != yes.end();
}

// The variable, if any, with which Mesa is told to render in software.
std::optional<std::string> mesa_told_software(const EnvLookup& env) {
    if (const auto v = env("LIBGL_ALWAYS_SOFTWARE"); v && mesa_true(*v)) return "LIBGL_ALWAYS_SOFTWARE=" + *v;
    // Mesa compares these names as they are written.
    constexpr std::array<std::pair<std::string_view, std::string_view>, 5> named{{
        {"GALLIUM_DRIVER", "llvmpipe"},
        {"GALLIUM_DRIVER", "softpipe"},
        {"GALLIUM_DRIVER", "swr"},
        {"MESA_LOADER_DRIVER_OVERRIDE", "swrast"},
        {"MESA_LOADER_DRIVER_OVERRIDE", "kms_swrast"},
    }};
    for (const auto& [name, driver] : named)
        if (const auto v = env(name); v && *v == driver) return fmt::format("{}={}", name, driver);
    return std::nullopt;
}

bool openable_render_node(const std::filesystem::path& dri_dir) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("renderD") && ::access(it->path().c_str(), R_OK | W_OK) == 0) return true;
    }
    return false;
}

// Whether a GL renderer's name is one of a rasteriser that runs on the processor: Mesa's (a
// virtual GPU over a host's llvmpipe names it too), Google's, and Microsoft's under WSL.
bool software_renderer(std::string_view renderer) {
    constexpr std::array<std::string_view, 8> software{
        "llvmpipe",
        "softpipe",
        "lavapipe",
        "swrast",
        "software rasterizer",
        "software renderer",
        "basic render driver",
        "swiftshader",  //
    };
    const std::string name = lower(renderer);
    return std::ranges::any_of(software, [&](std::string_view s) { return name.find(s) != std::string::npos; });
}

}  // namespace

RenderingChoice choose_rendering(const std::filesystem::path& dri_dir, const EnvLookup& env,
                                 const GlRendererQuery& gl_renderer) {
    if (const auto told = mesa_told_software(env)) return {true, *told + " asks Mesa for software GL"};
    if (!openable_render_node(dri_dir))
        return {true, fmt::format("no render node this program may open in {}", dri_dir.string())};
    const auto renderer = gl_renderer();
    if (!renderer) return {true, "no GL context on the display"};
    if (software_renderer(*renderer))
        return {true, fmt::format("GL on the display renders in software ({})", *renderer)};
    return {false, fmt::format("GL on the display renders on {}", *renderer)};
}

}  // namespace quillet::shell
