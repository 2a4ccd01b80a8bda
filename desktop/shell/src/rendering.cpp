#include "rendering.hpp"

#include "main_loop.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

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

// What the question's thread and the main loop share. The fields under `lock` are written by
// either; `delivered` and `timer` belong to the loop.
struct RenderingProbe::Shared {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::mutex lock;
    std::optional<RenderingChoice> answer;
    long asked_ms = 0;
    GMainContext* context = nullptr;
    std::function<void(const RenderingChoice&)> chosen;
    bool delivered = false;
    GSource* timer = nullptr;

    long elapsed_ms() const {
        return long(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    }

    // On the loop: the first of the answer and the limit decides; `how` says which, for the log.
    void deliver(const RenderingChoice& c, const std::string& how) {
        if (delivered) return;
        delivered = true;
        if (timer) {
            g_source_destroy(timer);
            g_source_unref(timer);
            timer = nullptr;
        }
        spdlog::info("rendering: {}: {} ({}, chosen {} ms after the question began)",
                     c.software ? "software painting, not composited" : "WebKit's default, composited", c.reason, how,
                     elapsed_ms());
        if (chosen) chosen(c);
    }

    // Hands the answer to the loop of `context`; never calls it here, on the question's thread.
    // post_to carries the hand-off under a mutex the thread sanitizer sees.
    static void post_answer(const std::shared_ptr<Shared>& self, GMainContext* context) {
        post_to(context, [self] {
            std::optional<RenderingChoice> c;
            long asked = 0;
            {
                std::lock_guard l(self->lock);
                c = self->answer;
                asked = self->asked_ms;
            }
            if (c) self->deliver(*c, fmt::format("asked in {} ms", asked));
        });
    }
};

RenderingProbe::RenderingProbe(std::filesystem::path dri_dir, EnvLookup env, GlRendererQuery gl_renderer)
    : shared_(std::make_shared<Shared>()) {
    // Detached: a driver that never answers keeps only this thread, which holds nothing the
    // program needs.
    std::thread([self = shared_, dri_dir = std::move(dri_dir), env = std::move(env),
                 gl_renderer = std::move(gl_renderer)] {
        RenderingChoice c;
        try {
            c = choose_rendering(dri_dir, env, gl_renderer);
        } catch (const std::exception& e) {
            c = {true, fmt::format("the question failed: {}", e.what())};
        }
        GMainContext* context = nullptr;
        {
            std::lock_guard l(self->lock);
            self->answer = std::move(c);
            self->asked_ms = self->elapsed_ms();
            context = self->context;
        }
        if (context) Shared::post_answer(self, context);
    }).detach();
}

void RenderingProbe::when_chosen(GMainContext* context, std::chrono::milliseconds limit,
                                 std::function<void(const RenderingChoice&)> chosen) {
    std::optional<RenderingChoice> answer;
    long asked = 0;
    {
        std::lock_guard l(shared_->lock);
        shared_->chosen = std::move(chosen);
        shared_->context = context;
        answer = shared_->answer;
        asked = shared_->asked_ms;
    }
    if (answer) {
        // Already made (the usual case, hidden behind the rest of the start): taken at once.
        shared_->deliver(*answer, fmt::format("asked in {} ms", asked));
        return;
    }
    const long left = std::max(0L, long(limit.count()) - shared_->elapsed_ms());
    struct Limit {
        std::shared_ptr<Shared> shared;
        long ms;
    };
    shared_->timer = g_timeout_source_new(guint(left));
    g_source_set_callback(
        shared_->timer,
        +[](gpointer data) -> gboolean {
            const auto& limit = *static_cast<Limit*>(data);
            // A driver that never answers, or a display that does not: the window paints in
            // software rather than wait for it. deliver releases this source.
            limit.shared->deliver({true, fmt::format("GL on the display did not answer within {} ms", limit.ms)},
                                  "the question left unanswered");
            return G_SOURCE_REMOVE;
        },
        new Limit{shared_, long(limit.count())}, +[](gpointer data) { delete static_cast<Limit*>(data); });
    g_source_attach(shared_->timer, context);
}

}  // namespace quillet::shell
