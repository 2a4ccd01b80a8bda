// How the web view renders on this machine. WebKit composites its page through GL; where that GL
// renders in software (Mesa's llvmpipe and the like), every frame costs far more than WebKit's own
// software painting (measured at 1280x800 under load: a change reached the screen seconds later).
// So the window keeps WebKit's default (compositing) only where GL really runs on a GPU.
#pragma once

#include "quillet/state/paths.hpp"

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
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

// How long the window waits for GL's answer before it paints in software. Loading the display's
// driver took 60-120 ms under Xvfb and up to 0.8 s beside a busy process per core; a stalled
// driver or a remote X server that never answers must not keep the page away.
inline constexpr std::chrono::milliseconds gl_answer_limit{2000};

// The rendering path, chosen by choose_rendering on a thread of its own from the moment it is made,
// while the state and the services start and the window appears. Nothing waits for it: the choice
// is handed to the main loop.
class RenderingProbe {
  public:
    RenderingProbe(std::filesystem::path dri_dir, EnvLookup env, GlRendererQuery gl_renderer);
    RenderingProbe(const RenderingProbe&) = delete;
    RenderingProbe& operator=(const RenderingProbe&) = delete;

    // Calls `chosen` once, with the choice: at once when it is made already, else from `context`'s
    // loop once it is made, or with software painting when the question has not answered within
    // `limit` of the probe's start (the question is then left to itself). Logs the choice. Called
    // once, on the thread that runs `context`.
    void when_chosen(GMainContext* context, std::chrono::milliseconds limit,
                     std::function<void(const RenderingChoice&)> chosen);

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace quillet::shell
