#!/usr/bin/env python3
"""Draws the app's own bundle pictures as PNG files (standard library only, so that the
pictures can be made again anywhere): camera_logo.png, the placeholder of a recording whose
thumbnail has not arrived yet. Usage: scripts/gen_bundle_images.py [output folder]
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


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "app", "bundle")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "camera_logo.png"), "wb") as fh:
        fh.write(png(96, 72, camera_logo))


if __name__ == "__main__":
    main()
