#!/usr/bin/env python3
"""Draws the app's own bundle pictures as PNG files (standard library only, so that the
pictures can be made again anywhere): camera_logo.png, the placeholder of a recording whose
thumbnail has not arrived yet (and the device list's camera without thumbnail); the state dots
status_green.png, status_red.png and status_yellow.png; qrcode.png, the sign-in screen's QR
button; lan.png, the network picture of the offline help board; the settings pages' pictures:
navbar_bg.png (the bar behind their titles), left-arrow.png (the menu's back button),
tab_settings_selected.png (the settings tab), green.png (the mark of the joined Wi-Fi network),
imgOn.png and imgOff.png (a schedule's day switched on and off); the live screen's buttons
(micphone_mute.png, micphone_on3.png, speaker_mute.png, speaker_on2.png, live_snapshot.png,
live_record.png, live_image.png, live_wifi.png, live_video.png, live_more.png), its recording marks
(recording.png, recording2.png) and its tab pictures (tab_video.png, tab_video_selected.png); the
camera guides' pictures: bg.png and bg.jpg (the background of the server list and of the add-camera
screen's boards), btn_login.png (the boards' buttons), selectOn.png and selectOff.png (the "do not
remind me" box). Usage:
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


def jpeg(width, height, pixel):
    """Baseline JPEG bytes of a picture that is flat inside each 8 x 8 block: pixel(x, y) gives
    (r, g, b) and is read at each block's first pixel. Only the blocks' mean (DC) values are coded,
    with a quantisation of 1 and Huffman tables of our own (every DC size class 4 bits, the
    end-of-block code the only AC code)."""
    def segment(marker, data):
        return struct.pack(">BBH", 0xFF, marker, len(data) + 2) + data

    out = bytearray(b"\xff\xd8")
    out += segment(0xDB, bytes([0]) + bytes([1] * 64))
    out += segment(0xC0, struct.pack(">BHHB", 8, height, width, 3) + bytes([1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0]))
    out += segment(0xC4, bytes([0x00]) + bytes([0, 0, 0, 12] + [0] * 12) + bytes(range(12)))
    out += segment(0xC4, bytes([0x10]) + bytes([1] + [0] * 15) + bytes([0]))
    out += segment(0xDA, bytes([3, 1, 0x00, 2, 0x00, 3, 0x00, 0, 63, 0]))
    bits = []

    def put(value, n):
        bits.extend((value >> (n - 1 - i)) & 1 for i in range(n))

    previous = [0, 0, 0]
    for by in range(0, height, 8):
        for bx in range(0, width, 8):
            r, g, b = pixel(bx, by)
            ycc = (0.299 * r + 0.587 * g + 0.114 * b,
                   128 - 0.168736 * r - 0.331264 * g + 0.5 * b,
                   128 + 0.5 * r - 0.418688 * g - 0.081312 * b)
            for c in range(3):
                dc = int(round((ycc[c] - 128) * 8))  # the block's DC coefficient
                diff, previous[c] = dc - previous[c], dc
                size = abs(diff).bit_length()
                put(size, 4)
                if size:
                    put(diff if diff > 0 else diff + (1 << size) - 1, size)
                put(0, 1)  # end of block
    bits.extend([1] * (-len(bits) % 8))
    for i in range(0, len(bits), 8):
        byte = int("".join(map(str, bits[i:i + 8])), 2)
        out.append(byte)
        if byte == 0xFF:
            out.append(0)
    return bytes(out + b"\xff\xd9")


def background(x, y):
    """320 x 480: dark blue, lighter at the top."""
    t = y / 479.0
    return (int(38 - 22 * t), int(58 - 34 * t), int(82 - 46 * t), 255)


def login_button(x, y):
    """280 x 44: a green button with rounded corners, lighter at the top; white titles read on it
    at 3.5:1 or better."""
    r = 6.0
    cx = min(max(x + 0.5, r), 280 - r)
    cy = min(max(y + 0.5, r), 44 - r)
    if (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 > r * r:
        return (0, 0, 0, 0)
    t = y / 43.0
    return (int(44 - 24 * t), int(150 - 38 * t), int(80 - 24 * t), 255)


def select_box(on):
    """24 x 24: a box with a white rim, green with a white tick when on."""
    def pixel(x, y):
        if not (2 <= x < 22 and 2 <= y < 22) or ((x in (2, 21)) and (y in (2, 21))):
            return (0, 0, 0, 0)
        if x in (2, 3, 20, 21) or y in (2, 3, 20, 21):
            return (255, 255, 255, 255)
        if not on:
            return (255, 255, 255, 48)
        tick = (6 <= x <= 10 and abs((y - 12) - (x - 6)) <= 1) or (10 <= x <= 17 and abs((y - 16) + (x - 10)) <= 1)
        return (255, 255, 255, 255) if tick else (52, 168, 83, 255)
    return pixel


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


WHITE, CLEAR, RED, GREEN = (255, 255, 255, 255), (0, 0, 0, 0), (230, 40, 30, 255), (76, 217, 100, 255)


def ring(x, y, cx, cy, r0, r1):
    d2 = (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2
    return r0 ** 2 <= d2 <= r1 ** 2


def slash(x, y, width=1.6):
    """The diagonal from the top right to the bottom left of a 32 x 32 picture."""
    return abs((x + 0.5) + (y + 0.5) - 32) <= width * 1.41 and 4 <= x < 28


def microphone(on):
    def pixel(x, y):
        if not on and slash(x, y):
            return RED
        colour = GREEN if on else WHITE
        if 12 <= x < 20 and 4 <= y < 18 and not (y < 8 and (x - 16) ** 2 + (y - 8) ** 2 > 16) \
                and not (y >= 14 and (x - 16) ** 2 + (y - 14) ** 2 > 16):
            return colour
        if ring(x, y, 16, 14, 7, 8.6) and y >= 14:
            return colour
        if 15 <= x < 17 and 22 <= y < 27 or 11 <= x < 21 and 26 <= y < 28:
            return colour
        return CLEAR
    return pixel


def speaker(on):
    def pixel(x, y):
        if 5 <= x < 10 and 12 <= y < 20:
            return WHITE
        if 10 <= x < 17 and abs(y + 0.5 - 16) <= (x - 10) * 1.2 + 4:
            return WHITE
        if on and x >= 19 and (ring(x, y, 16, 16, 6, 7.5) or ring(x, y, 16, 16, 10, 11.5)):
            return WHITE
        if not on and 19 <= x < 29 and 11 <= y < 21 and (abs(x - 19 - (y - 11)) <= 1 or abs(x - 19 - (20 - y)) <= 1):
            return RED
        return CLEAR
    return pixel


def snapshot(x, y):
    if ring(x, y, 16, 17, 4, 6.5):
        return CLEAR
    if 4 <= x < 28 and 10 <= y < 26 or 11 <= x < 21 and 7 <= y < 10:
        return WHITE
    return CLEAR


def record(x, y):
    if ring(x, y, 16, 16, 0, 7):
        return RED
    if ring(x, y, 16, 16, 10, 12):
        return WHITE
    return CLEAR


def image_settings(x, y):
    """A round picture half light, half dark: brightness and contrast."""
    if ring(x, y, 16, 16, 9, 11):
        return WHITE
    if ring(x, y, 16, 16, 0, 9) and x < 16:
        return WHITE
    return CLEAR


def wifi(x, y):
    for r0, r1 in ((0, 2.5), (7, 9), (13, 15)):
        if ring(x, y, 16, 26, r0, r1) and abs(x + 0.5 - 16) <= (26 - y) * 1.0 + 0.5:
            return WHITE
    return CLEAR


def video(x, y):
    if 4 <= x < 22 and 9 <= y < 23:
        return WHITE
    if 22 <= x < 29 and abs(y + 0.5 - 16) <= (x - 21) * 0.9 + 1:
        return WHITE
    return CLEAR


def more(x, y):
    for cx in (8, 16, 24):
        if ring(x, y, cx, 16, 0, 2.6):
            return WHITE
    return CLEAR


def recording_dot(x, y):
    return RED if ring(x, y, 6, 6, 0, 5.5) else CLEAR


def recording_bar(x, y):
    """A red bar with three white marks, 36 x 12."""
    if 2 <= y < 10 and (9 <= x < 12 or 16 <= x < 19 or 23 <= x < 26):
        return WHITE
    return RED if 0 <= y < 12 and 0 <= x < 36 else CLEAR


def tab_video(colour):
    def pixel(x, y):
        if 3 <= x < 20 and 9 <= y < 21:
            return colour
        if 20 <= x < 27 and abs(y + 0.5 - 15) <= (x - 19) * 0.8 + 1:
            return colour
        return CLEAR
    return pixel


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
                               ("imgOn.png", (24, 24, img_on)), ("imgOff.png", (24, 24, img_off)),
                               ("bg.png", (320, 480, background)), ("btn_login.png", (280, 44, login_button)),
                               ("selectOn.png", (24, 24, select_box(True))),
                               ("selectOff.png", (24, 24, select_box(False)))):
        with open(os.path.join(out, name), "wb") as fh:
            fh.write(png(w, h, draw))
    with open(os.path.join(out, "bg.jpg"), "wb") as fh:
        fh.write(jpeg(320, 480, lambda x, y: background(x, y + 4)[:3]))
    pictures = (
        ("micphone_mute.png", 32, 32, microphone(False)),
        ("micphone_on3.png", 32, 32, microphone(True)),
        ("speaker_mute.png", 32, 32, speaker(False)),
        ("speaker_on2.png", 32, 32, speaker(True)),
        ("live_snapshot.png", 32, 32, snapshot),
        ("live_record.png", 32, 32, record),
        ("live_image.png", 32, 32, image_settings),
        ("live_wifi.png", 32, 32, wifi),
        ("live_video.png", 32, 32, video),
        ("live_more.png", 32, 32, more),
        ("recording.png", 12, 12, recording_dot),
        ("recording2.png", 36, 12, recording_bar),
        ("tab_video.png", 30, 30, tab_video((140, 140, 140, 255))),
        ("tab_video_selected.png", 30, 30, tab_video((0, 122, 255, 255))),
    )
    for name, w, h, pixel in pictures:
        with open(os.path.join(out, name), "wb") as fh:
            fh.write(png(w, h, pixel))


if __name__ == "__main__":
    main()
