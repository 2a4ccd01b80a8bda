#!/usr/bin/env python3
# Watches the X screen of one soak run (started inside the run's X server, ended by the soak):
# when the program's window is first mapped, when it is first painted, and when each value of the
# driver's marker first reaches the screen. The marker is two pixels at the page's top-left corner,
# a count and its complement (soak/driver.js), so a value is read only once both are on the screen.
# Writes one line per finding, times in wall-clock ms:
#   ready T | mapped T | painted T DRAWN | marker T VALUE
# "ready" comes once the screen as it was before the program has been read: start the program
# after it.
# where DRAWN counts the pixels of the window's first frame, in a box around its middle, that
# differ from the colour most of the box has: the start's placeholder (name and arc) or nothing.
# With FIRST_FRAME, that frame is saved there as a PNG.
#   python3 screen.py OUT [FIRST_FRAME]
import collections
import ctypes
import struct
import sys
import time
import zlib

x11 = ctypes.CDLL('libX11.so.6')
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XGetImage.restype = ctypes.c_void_p
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                          ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
x11.XGetPixel.restype = ctypes.c_ulong
x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
x11.XDestroyImage.argtypes = [ctypes.c_void_p]
x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                           ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                           ctypes.POINTER(ctypes.c_uint)]
x11.XFree.argtypes = [ctypes.c_void_p]


class WindowAttributes(ctypes.Structure):
    _fields_ = [('x', ctypes.c_int), ('y', ctypes.c_int), ('width', ctypes.c_int), ('height', ctypes.c_int),
                ('border_width', ctypes.c_int), ('depth', ctypes.c_int), ('visual', ctypes.c_void_p),
                ('root', ctypes.c_ulong), ('c_class', ctypes.c_int), ('bit_gravity', ctypes.c_int),
                ('win_gravity', ctypes.c_int), ('backing_store', ctypes.c_int), ('backing_planes', ctypes.c_ulong),
                ('backing_pixel', ctypes.c_ulong), ('save_under', ctypes.c_int), ('colormap', ctypes.c_ulong),
                ('map_installed', ctypes.c_int), ('map_state', ctypes.c_int), ('all_event_masks', ctypes.c_long),
                ('your_event_mask', ctypes.c_long), ('do_not_propagate_mask', ctypes.c_long),
                ('override_redirect', ctypes.c_int), ('screen', ctypes.c_void_p)]


# A window that goes between the listing and the look at it is an error to ignore, not the end.
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
ignore_errors = ERROR_HANDLER(lambda _display, _event: 0)
x11.XSetErrorHandler.argtypes = [ERROR_HANDLER]
x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(WindowAttributes)]
ZPIXMAP = 2
ALL_PLANES = 0xFFFFFFFF
IS_VIEWABLE = 2
# Pixels read from the top-left corner: the marker is 2 CSS px wide, 4 screen pixels at scale 2.
STRIP = 8


def now_ms():
    return int(time.time() * 1000)


class Image(ctypes.Structure):
    _fields_ = [('width', ctypes.c_int), ('height', ctypes.c_int), ('xoffset', ctypes.c_int), ('format', ctypes.c_int),
                ('data', ctypes.c_void_p), ('byte_order', ctypes.c_int), ('bitmap_unit', ctypes.c_int),
                ('bitmap_bit_order', ctypes.c_int), ('bitmap_pad', ctypes.c_int), ('depth', ctypes.c_int),
                ('bytes_per_line', ctypes.c_int), ('bits_per_pixel', ctypes.c_int)]


def write_png(path, image):
    """Writes a 32-bit little-endian (BGRX) XImage as an RGB PNG."""
    width, height, stride = image.width, image.height, image.bytes_per_line
    data = ctypes.string_at(image.data, stride * height)
    rows = bytearray()
    for y in range(height):
        line = data[y * stride:y * stride + width * 4]
        rgb = bytearray(width * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
        rows += b'\0' + rgb

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0))
                + chunk(b'IDAT', zlib.compress(bytes(rows), 1)) + chunk(b'IEND', b''))


def main():
    out = open(sys.argv[1], 'w', buffering=1)
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit('screen.py: no display')
    root = x11.XDefaultRootWindow(display)
    x11.XSetErrorHandler(ignore_errors)

    def pixels(x, y, width, height):
        image = x11.XGetImage(display, root, x, y, width, height, ALL_PLANES, ZPIXMAP)
        if not image:
            return None
        out = [x11.XGetPixel(image, i, j) & 0xFFFFFF for j in range(height) for i in range(width)]
        x11.XDestroyImage(image)
        return out

    def strip():
        return pixels(0, 0, STRIP, 1)

    def window_mapped():
        root_ret, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not x11.XQueryTree(display, root, ctypes.byref(root_ret), ctypes.byref(parent), ctypes.byref(children),
                              ctypes.byref(count)):
            return False
        found = None
        for i in range(count.value):
            a = WindowAttributes()
            if x11.XGetWindowAttributes(display, children[i], ctypes.byref(a)) and a.map_state == IS_VIEWABLE \
                    and not a.override_redirect and a.width > 100:
                found = (a.x, a.y, a.width, a.height)
        if children:
            x11.XFree(children)
        return found

    def first_frame(window):
        x, y, width, height = window
        box_w, box_h = min(width, 240), min(height, 120)
        box = pixels(x + (width - box_w) // 2, y + (height - box_h) // 2, box_w, box_h) or []
        most = collections.Counter(box).most_common(1)
        drawn = sum(1 for p in box if p != most[0][0]) if most else 0
        if len(sys.argv) > 2:
            image = x11.XGetImage(display, root, x, y, width, height, ALL_PLANES, ZPIXMAP)
            if image:
                if ctypes.cast(image, ctypes.POINTER(Image)).contents.bits_per_pixel == 32:
                    write_png(sys.argv[2], ctypes.cast(image, ctypes.POINTER(Image)).contents)
                x11.XDestroyImage(image)
        return drawn

    first = strip()
    out.write(f'ready {now_ms()}\n')
    window = None
    painted = False
    shown = None
    while True:
        p = strip()
        t = now_ms()
        if p is None:
            continue
        if not window:
            window = window_mapped()
            if window:
                out.write(f'mapped {t}\n')
        if not painted and window and p != first:
            painted = True
            out.write(f'painted {t} {first_frame(window)}\n')
        v = p[0]
        rest = next((q for q in p if q != v), None)
        if rest == v ^ 0xFFFFFF and v != shown:
            shown = v
            out.write(f'marker {t} {v}\n')
        time.sleep(0.002)


if __name__ == '__main__':
    main()
