#!/usr/bin/env python3
"""Draws the app's own bundle pictures as PNG files (standard library only, so that the
pictures can be made again anywhere): camera_logo.png, the placeholder of a recording whose
thumbnail has not arrived yet (and the device list's camera without thumbnail); the state dots
status_green.png, status_red.png and status_yellow.png; qrcode.png, the sign-in screen's QR
button; lan.png, the network picture of the offline help board. Usage: scripts/gen_bundle_images.py [output folder]
(default: app/bundle).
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


if __name__ == "__main__":
    main()
