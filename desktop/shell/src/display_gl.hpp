// The renderer GL really gives on the window's display, asked through EGL.
#pragma once

#include "rendering.hpp"

#include <gdk/gdk.h>

namespace quillet::shell {

// A question for the display GTK opened (X11 or Wayland), to be asked on any thread: it makes a
// connection of its own to that display (by the name GTK opened it under, which --display may set
// apart from the environment's), a GL context there, reads its renderer's name and closes
// everything again. It answers nothing on another window system or where no context can be made.
// Made on the main thread, which owns GDK.
GlRendererQuery display_gl_query(GdkDisplay* display);

}  // namespace quillet::shell
