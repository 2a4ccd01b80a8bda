// A GL driver that never answers, for the window's test: loaded with LD_PRELOAD, it stands in for
// EGL's initialisation, which then waits for ever, as a stalled driver or a remote X server's
// does.
#include <EGL/egl.h>
#include <unistd.h>

EGLBoolean eglInitialize(EGLDisplay display, EGLint* major, EGLint* minor) {
    (void)display;
    (void)major;
    (void)minor;
    for (;;) pause();
}
