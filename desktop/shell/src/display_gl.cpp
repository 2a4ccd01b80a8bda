/*
 * Finds the renderer name GL reports on the display GTK uses, through EGL, on a connection of its
 * own. display_gl_query runs on the main thread and captures only the platform and a copy of the
 * display name. The returned callable can run anywhere: ask_on opens an X11 or Wayland connection,
 * and ask_renderer initialises EGL there. It makes an OpenGL ES 2 context current, surfaceless or
 * on a 1x1 pbuffer, and reads glGetString(GL_RENDERER). EglSession undoes the EGL steps on every
 * return before ask_on closes the connection.
 */
#include "display_gl.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#include <wayland-client.h>
#endif

#include <string>
#include <string_view>

namespace quillet::shell {

namespace {

constexpr unsigned gl_renderer_name = 0x1F01;  // GL_RENDERER
using GlGetString = const unsigned char* (*)(unsigned);

// Matches whole space-separated names only: "EGL_KHR_surfaceless" does not match
// "EGL_KHR_surfaceless_context". A null list gives false.
bool has_extension(const char* list, std::string_view name) {
    for (std::string_view rest = list ? list : ""; !rest.empty();) {
        const auto end = rest.find(' ');
        if (rest.substr(0, end) == name) return true;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return false;
}

// Everything made on the display, released on every path out; the display's connection and
// driver go with eglTerminate.
struct EglSession {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    EGLSurface surface = EGL_NO_SURFACE;
    bool initialized = false;
    EglSession() = default;
    EglSession(const EglSession&) = delete;
    EglSession& operator=(const EglSession&) = delete;
    ~EglSession() {
        if (initialized) {
            // The context is released from the thread before the context and surface are
            // destroyed.
            eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
            if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
            eglTerminate(display);
        }
        // Runs even when eglInitialize never succeeded, dropping this thread's EGL state either
        // way.
        eglReleaseThread();
    }
};

std::optional<std::string> ask_renderer(EGLenum platform, void* native) {
    EglSession s;
    s.display = eglGetPlatformDisplay(platform, native, nullptr);
    if (s.display == EGL_NO_DISPLAY) return std::nullopt;
    EGLint major = 0, minor = 0;
    if (!eglInitialize(s.display, &major, &minor)) return std::nullopt;
    // Set only after success, so the destructor never terminates a display that failed to
    // initialise.
    s.initialized = true;
    if (!eglBindAPI(EGL_OPENGL_ES_API)) return std::nullopt;
    // A context needs no surface where the driver allows it (nearly all do); else a 1x1 buffer.
    const bool surfaceless = has_extension(eglQueryString(s.display, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context");
    // A surface type of 0 requires no surface kind when surfaceless contexts are supported.
    // Otherwise the config must allow a pbuffer.
    const EGLint wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_SURFACE_TYPE,
                             surfaceless ? 0 : EGL_PBUFFER_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configs = 0;
    // At most one config is asked for, and configs < 1 means none matched.
    if (!eglChooseConfig(s.display, wanted, &config, 1, &configs) || configs < 1) return std::nullopt;
    // Client version 2 matches the ES2 renderable bit requested above.
    const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    s.context = eglCreateContext(s.display, config, EGL_NO_CONTEXT, version);
    if (s.context == EGL_NO_CONTEXT) return std::nullopt;
    if (!surfaceless) {
        const EGLint size[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
        s.surface = eglCreatePbufferSurface(s.display, config, size);
        if (s.surface == EGL_NO_SURFACE) return std::nullopt;
    }
    // When surfaceless, both draw and read are EGL_NO_SURFACE.
    if (!eglMakeCurrent(s.display, s.surface, s.surface, s.context)) return std::nullopt;
    // glGetString is fetched through EGL, so no GL library is linked. It needs the context made
    // current just above.
    const auto get_string = reinterpret_cast<GlGetString>(eglGetProcAddress("glGetString"));
    const unsigned char* name = get_string ? get_string(gl_renderer_name) : nullptr;
    if (!name) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(name));
}

// A connection of the query's own to the display named as GTK opened it (under --display it is
// not $DISPLAY), closed after EGL let it go.
std::optional<std::string> ask_on(EGLenum platform, const std::string& name) {
#ifdef GDK_WINDOWING_X11
    if (platform == EGL_PLATFORM_X11_KHR) {
        Display* x = XOpenDisplay(name.c_str());
        if (!x) return std::nullopt;
        auto renderer = ask_renderer(platform, x);
        // ask_renderer has already returned here, so its EglSession ran eglTerminate before the
        // connection closes.
        XCloseDisplay(x);
        return renderer;
    }
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (platform == EGL_PLATFORM_WAYLAND_KHR) {
        wl_display* w = wl_display_connect(name.c_str());
        if (!w) return std::nullopt;
        auto renderer = ask_renderer(platform, w);
        wl_display_disconnect(w);
        return renderer;
    }
#endif
    return std::nullopt;
}

}  // namespace

GlRendererQuery display_gl_query(GdkDisplay* display) {
    std::optional<EGLenum> platform;
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) platform = EGL_PLATFORM_X11_KHR;
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display)) platform = EGL_PLATFORM_WAYLAND_KHR;
#endif
    // Copied into a std::string for the closure, so no GDK-owned pointer is read on another
    // thread. An unnamed display makes the query answer nothing.
    const char* name = display ? gdk_display_get_name(display) : nullptr;
    return [platform, name = std::string(name ? name : "")]() -> std::optional<std::string> {
        if (!platform || name.empty()) return std::nullopt;
        return ask_on(*platform, name);
    };
}

}  // namespace quillet::shell
