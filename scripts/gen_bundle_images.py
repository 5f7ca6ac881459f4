#!/usr/bin/env python3
"""Draws the app's own bundle pictures as PNG files (standard library only, so that the
pictures can be made again anywhere): camera_logo.png, the placeholder of a recording whose
thumbnail has not arrived yet (and the device list's camera without thumbnail); the state dots
status_green.png, status_red.png and status_yellow.png; qrcode.png, the sign-in screen's QR
button; lan.png, the network picture of the offline help board; the settings pages' pictures:
navbar_bg.png (the bar behind their titles), left-arrow.png (the menu's back button),
tab_settings_selected.png (the settings tab), green.png (the mark of the joined Wi-Fi network),
imgOn.png and imgOff.png (a schedule's day switched on and off). Usage:
scripts/gen_bundle_images.py [output folder] (default: app/bundle).
"""
import os
import struct
import sys
import zlib


def png(width, height, pixel):
    """PNG bytes of an RGBA picture; pixel(x, y) gives (r, g, b, a)."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter: none
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    head = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")


def camera_logo(x, y):
    """A grey camera on a light background, 96 x 72."""
    background = (236, 238, 240, 255)
    body = (96, 104, 112, 255)
    lens_ring = (200, 206, 212, 255)
    lens = (40, 48, 60, 255)
    cx, cy = 48, 40
    d2 = (x - cx) ** 2 + (y - cy) ** 2
    in_body = 14 <= x < 82 and 24 <= y < 58
    in_top = 36 <= x < 60 and 16 <= y < 24
    if in_body or in_top:
        if d2 <= 8 ** 2:
            return lens
        if d2 <= 13 ** 2:
            return lens_ring
        if 70 <= x < 76 and 28 <= y < 32:
            return (240, 200, 80, 255)  # the flash
        return body
    return background


def dot(colour):
    """An 8 x 8 round dot with a light rim."""
    def pixel(x, y):
        d2 = (x - 3.5) ** 2 + (y - 3.5) ** 2
        if d2 <= 2.6 ** 2:
            return colour + (255,)
        if d2 <= 3.9 ** 2:
            return (255, 255, 255, 200)
        return (0, 0, 0, 0)
    return pixel


def qrcode(x, y):
    """A 32 x 32 QR-like mark: three finder squares and a few modules, white on clear."""
    white, clear = (255, 255, 255, 255), (0, 0, 0, 0)
    m = 3  # pixels a module; 10 modules, 1 pixel margin
    mx, my = (x - 1) // m, (y - 1) // m
    if x < 1 or y < 1 or mx > 9 or my > 9:
        return clear
    for fx, fy in ((0, 0), (7, 0), (0, 7)):
        if fx <= mx < fx + 3 and fy <= my < fy + 3:
            return white if (mx - fx, my - fy) != (1, 1) else clear
    return white if (mx * 7 + my * 3) % 5 == 0 else clear


def lan(x, y):
    """A 100 x 50 picture: a camera and a router joined by a cable."""
    clear, grey, green, cable = (0, 0, 0, 0), (200, 206, 212, 255), (76, 217, 100, 255), (240, 240, 240, 255)
    if 6 <= x < 36 and 14 <= y < 34:
        return grey if not (16 <= x < 26 and 19 <= y < 29) else (40, 48, 60, 255)
    if 64 <= x < 94 and 20 <= y < 34:
        return grey if not (70 <= x < 88 and 26 <= y < 28) else green
    if 36 <= x < 64 and 23 <= y < 26:
        return cable
    return clear


def navbar_bg(x, y):
    """320 x 44: a light bar, darker towards its bottom edge."""
    v = 246 - (y * 22) // 44
    return (v, v, min(255, v + 4), 255) if y < 43 else (178, 178, 184, 255)


def left_arrow(x, y):
    """12 x 20: a blue chevron pointing left."""
    # Distance to the two strokes from (10, 1) to (2, 10) and from (2, 10) to (10, 19).
    def near(ax, ay, bx, by):
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x + 0.5 - ax) * dx + (y + 0.5 - ay) * dy) / float(dx * dx + dy * dy)))
        px, py = ax + t * dx, ay + t * dy
        return ((x + 0.5 - px) ** 2 + (y + 0.5 - py) ** 2) ** 0.5
    d = min(near(10, 1, 2, 10), near(2, 10, 10, 19))
    if d <= 1.2:
        return (0, 122, 255, 255)
    if d <= 1.8:
        return (0, 122, 255, 110)
    return (0, 0, 0, 0)


def gear(x, y):
    """30 x 30: a blue gear with eight teeth."""
    import math
    cx = cy = 14.5
    r = math.hypot(x - cx, y - cy)
    a = math.atan2(y - cy, x - cx)
    tooth = (math.cos(a * 8) > 0.3)
    outer = 13.5 if tooth else 10.5
    if r <= 4.0:
        return (0, 0, 0, 0)
    if r <= outer:
        return (0, 122, 255, 255)
    return (0, 0, 0, 0)


def green_mark(x, y):
    """16 x 16: a green disc with a white tick, the joined network's mark."""
    d2 = (x - 7.5) ** 2 + (y - 7.5) ** 2
    if d2 > 7.6 ** 2:
        return (0, 0, 0, 0)
    tick = (4 <= x <= 7 and abs((y - 8) - (x - 4)) <= 1) or (7 <= x <= 12 and abs((y - 11) + (x - 7)) <= 1)
    return (255, 255, 255, 255) if tick else (52, 199, 89, 255)


def img_on(x, y):
    """24 x 24: a green rounded box with a white tick."""
    inside = 2 <= x < 22 and 2 <= y < 22 and not ((x in (2, 21)) and (y in (2, 21)))
    if not inside:
        return (0, 0, 0, 0)
    tick = (6 <= x <= 10 and abs((y - 12) - (x - 6)) <= 1) or (10 <= x <= 17 and abs((y - 16) + (x - 10)) <= 1)
    return (255, 255, 255, 255) if tick else (52, 199, 89, 255)


def img_off(x, y):
    """24 x 24: an empty grey box."""
    inside = 2 <= x < 22 and 2 <= y < 22 and not ((x in (2, 21)) and (y in (2, 21)))
    if not inside:
        return (0, 0, 0, 0)
    border = x in (2, 3, 20, 21) or y in (2, 3, 20, 21)
    return (170, 170, 176, 255) if border else (255, 255, 255, 255)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "app", "bundle")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "camera_logo.png"), "wb") as fh:
        fh.write(png(96, 72, camera_logo))
    for name, colour in (("green", (60, 200, 80)), ("red", (220, 50, 40)), ("yellow", (240, 200, 40))):
        with open(os.path.join(out, "status_%s.png" % name), "wb") as fh:
            fh.write(png(8, 8, dot(colour)))
    with open(os.path.join(out, "qrcode.png"), "wb") as fh:
        fh.write(png(32, 32, qrcode))
    with open(os.path.join(out, "lan.png"), "wb") as fh:
        fh.write(png(100, 50, lan))
    for name, (w, h, draw) in (("navbar_bg.png", (320, 44, navbar_bg)), ("left-arrow.png", (12, 20, left_arrow)),
                               ("tab_settings_selected.png", (30, 30, gear)), ("green.png", (16, 16, green_mark)),
                               ("imgOn.png", (24, 24, img_on)), ("imgOff.png", (24, 24, img_off))):
        with open(os.path.join(out, name), "wb") as fh:
            fh.write(png(w, h, draw))


if __name__ == "__main__":
    main()
