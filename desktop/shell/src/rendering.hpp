// How the web view renders on this machine. WebKit composites its page through GL; without a GPU
// that GL is Mesa's software rasteriser, and every frame then costs far more than WebKit's own
// software painting (measured at 1280x800 under load: a change reached the screen seconds later).
// So the window composites only where a GPU renders.
#pragma once

#include "quillet/state/paths.hpp"

#include <filesystem>

namespace quillet::shell {

// Whether GL on this machine runs on a GPU: a DRM render node (renderD*) in dri_dir that this
// process may open, and Mesa not told to render in software (LIBGL_ALWAYS_SOFTWARE in env, read
// as Mesa reads it). A GPU driver provides a render node; a virtual display, a remote
// session or a container without the device has none, and Mesa then falls back to llvmpipe.
bool gpu_renders(const std::filesystem::path& dri_dir, const EnvLookup& env);

}  // namespace quillet::shell
