// How the web view renders on this machine. WebKit composites its page through GL; where that GL
// renders in software (Mesa's llvmpipe and the like), every frame costs far more than WebKit's own
// software painting (measured at 1280x800 under load: a change reached the screen seconds later).
// So the window keeps WebKit's default (compositing) only where GL really runs on a GPU.
#pragma once

#include "quillet/state/paths.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::shell {

// The name of the renderer GL gives on the window's display (GL_RENDERER), or nothing where no GL
// context can be made there.
using GlRendererQuery = std::function<std::optional<std::string>()>;

struct RenderingChoice {
    bool software = true;  // WebKit's software painting, not composited
    std::string reason;    // in words, for the log
};

// Software painting where Mesa is told to render in software (its variables in env, read as Mesa
// reads them), where dri_dir holds no render node (renderD*) this process may open (WebKit's
// compositing renders on one, and without it Mesa falls back to software), and where GL on the
// display names a software renderer or gives no context. GL is asked last, only where the first
// two leave the choice open: the question loads the display's GL driver.
RenderingChoice choose_rendering(const std::filesystem::path& dri_dir, const EnvLookup& env,
                                 const GlRendererQuery& gl_renderer);

}  // namespace quillet::shell
