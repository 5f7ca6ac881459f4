#!/usr/bin/env python3
"""End-to-end check of scripts/run --screenshot: runs it with a HOME of its own and the app's --home
in a folder of its own, then checks that the picture is a 320 x 480 PNG with more than 16 colours,
that the stand-in and the demo cameras it started are gone, that the terminal heard only the start
lines and the run's results (the log goes to a file under the app's home, which the first start line
names), that the log file holds no "err:" line, that what the desktop lacks was told in one info
line, and that the app wrote nothing into HOME. Further arguments go to scripts/run; with --settings the picture must show the settings' light
navigation bar (the device list's bar is dark); with --live (run on a display: xvfb-run -a) the
picture's non-black region around the centre must be 16:9 within 2 px and the centres of its
seven upper bars must match the first frame of the demo camera's video as ffmpeg decodes it,
scaled to the same size and turned into RGB by the view's colour program, within 24 per channel.
"--add-camera SN" hands scripts/run the QR picture it draws for that free demo camera
(BUILD_DIR/demo_qr/SN.png) and checks that scripts/run printed its path and that the app read the
camera's id and password from it. With --live Garden the camera plays over the utp tunnel (the
stand-in gives Garden the mutp demo camera). With --snapshot (and --live) the picture must show the
snapshot viewer with a frame of the demo media (its upper bars, within 24 per channel of ffmpeg's
decode, JPEG in between) and the snapshot saved as a PNG of the same frame under the app's home.
Usage: e2e_check.py SOURCE_DIR BUILD_DIR PNG [scripts/run options]"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib


def png_pixels(path):
    """(width, height, rows of pixel tuples) of an 8-bit, non-interlaced RGB or RGBA PNG."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, head = 8, b"", None
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    w, h, depth, colour, _, _, interlace = head
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError("unexpected PNG form %r" % (head,))
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = w * bpp
    prev = bytearray(stride)
    rows = []
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(w)])
        prev = line
    return w, h, rows


def dark(p):
    return max(p) <= 40


def live_check(rows, w, h, media):
    """Finds the picture by walking out of the window's centre until the letterbox's black, then
    compares the upper bars with ffmpeg's decode of the first frame. An error text, or None."""
    cx, cy = w // 2, h // 2
    if dark(rows[cy][cx]):
        return "the centre of the window is black: no picture"
    # The widest run over a few rows above the centre: one of them crosses the upper bars, none
    # of which is black (the middle band's are).
    left, right = cx, cx - 1
    for y in range(cy - 60, cy + 1, 10):
        if dark(rows[y][cx]):
            continue
        a = cx
        while a > 0 and not dark(rows[y][a - 1]):
            a -= 1
        b = cx
        while b + 1 < w and not dark(rows[y][b + 1]):
            b += 1
        if b - a > right - left:
            left, right = a, b
    pw = right - left + 1
    # Down a column through the first bar, whose three bands are none of them black.
    x = left + pw // 14
    top = cy
    while top > 0 and not dark(rows[top - 1][x]):
        top -= 1
    bottom = cy
    while bottom + 1 < h and not dark(rows[bottom + 1][x]):
        bottom += 1
    ph = bottom - top + 1
    print("e2e: the picture is %d x %d at (%d, %d)" % (pw, ph, left, top))
    if abs(ph - pw * 9 / 16) > 2:
        return "the picture is %d x %d, not 16:9 within 2 px" % (pw, ph)
    # The reference: ffmpeg's decode of the first frame, scaled alike, in ffmpeg's own RGB
    # (-pix_fmt rgb24: limited-range BT.601, the colours the media view draws).
    def decode(fmt, size):
        r = subprocess.run(["ffmpeg", "-v", "error", "-i", media, "-frames:v", "1", "-vf", "scale=%d:%d" % (pw, ph),
                            "-pix_fmt", fmt, "-f", "rawvideo", "-"], capture_output=True)
        if r.returncode != 0 or len(r.stdout) != size:
            raise RuntimeError("ffmpeg could not decode %s: %s" % (media, r.stderr.decode(errors="replace")))
        return r.stdout
    try:
        rgb = decode("rgb24", pw * ph * 3)
    except RuntimeError as e:
        return str(e)

    y = ph // 3
    for i in range(7):
        bx = (2 * i + 1) * pw // 14
        want = tuple(rgb[(y * pw + bx) * 3:(y * pw + bx) * 3 + 3])
        got = rows[top + y][left + bx]
        print("e2e: bar %d: %r, ffmpeg's RGB %r" % (i, got, want))
        if max(abs(a - b) for a, b in zip(got, want)) > 24:
            return "bar %d is %r where ffmpeg's decode gives %r" % (i, got, want)
    return None


# What the terminal may hear: scripts/run's start lines, the app's two start lines, the run's results,
# and a build's progress when scripts/run had something to build.
TERMINAL = re.compile(r"^(Demo account: |Stand-in cloud service: |Demo camera: |Demo camera of Garden: mutp://"
                      r"|Demo cameras' password: "
                      r"|QR code of |mlibcam: log in |info: mlibcam runs without |mlibcam: wrote "
                      r"|mlibcam: first picture |mlibcam: played |mlibcam: saved the snapshot as "
                      r"|mlibcam: the add-camera screen reads |scripts/run: configuring |\[\d+/\d+\] |ninja: )")


def bars_check(rows, left, top, pw, ph, media, what):
    """The seven upper bars of a picture at (left, top), pw x ph, against ffmpeg's RGB decode of the
    media's first frame scaled alike (JPEG and a second scaling lie between): an error text, or None."""
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", media, "-frames:v", "1", "-vf", "scale=%d:%d" % (pw, ph),
                        "-pix_fmt", "rgb24", "-f", "rawvideo", "-"], capture_output=True)
    if r.returncode != 0 or len(r.stdout) != pw * ph * 3:
        return "ffmpeg could not decode %s: %s" % (media, r.stderr.decode(errors="replace"))
    y = ph // 3
    for i in range(7):
        bx = (2 * i + 1) * pw // 14
        want = tuple(r.stdout[(y * pw + bx) * 3:(y * pw + bx) * 3 + 3])
        got = rows[top + y][left + bx]
        print("e2e: %s bar %d: %r, ffmpeg's %r" % (what, i, got, want))
        if max(abs(a - b) for a, b in zip(got, want)) > 24:
            return "%s: bar %d is %r where ffmpeg's decode gives %r" % (what, i, got, want)
    return None


def main():
    src, build, png = sys.argv[1:4]
    extra = sys.argv[4:]
    # A fresh build folder has no folder for the pictures yet (the app writes only the file).
    os.makedirs(os.path.dirname(os.path.abspath(png)), exist_ok=True)
    adding = None
    if "--add-camera" in extra:
        # The picture scripts/run draws for that camera before the app starts (an old one goes first).
        at = extra.index("--add-camera")
        adding = extra[at + 1]
        picture = os.path.join(os.path.abspath(build), "demo_qr", adding + ".png")
        if os.path.exists(picture):
            os.remove(picture)
        extra = extra[:at] + ["--add-camera", picture] + extra[at + 2:]
    if os.path.exists(png):
        os.remove(png)
    env = dict(os.environ)
    # The compiler cache stays where it is when HOME moves.
    cache = subprocess.run(["ccache", "--get-config", "cache_dir"], capture_output=True, text=True)
    if cache.returncode == 0 and cache.stdout.strip():
        env["CCACHE_DIR"] = cache.stdout.strip()
    home = tempfile.mkdtemp(prefix="mlibcam-e2e-home-")
    app_home = tempfile.mkdtemp(prefix="mlibcam-e2e-app-")
    env["HOME"] = home
    for var in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "printf_ex"):
        env.pop(var, None)
    log_text, saved = "", None
    try:
        run = subprocess.run([os.path.join(src, "scripts", "run"), "--screenshot", png, "--build-dir", build,
                              "--home", app_home] + extra, capture_output=True, text=True, timeout=600, env=env)
        left = sorted(os.path.relpath(os.path.join(d, f), home) for d, dirs, files in os.walk(home)
                      for f in files + dirs)
        named = [l[len("mlibcam: log in "):].split(" (")[0].split("; ")[0] for l in run.stdout.splitlines()
                 if l.startswith("mlibcam: log in ")]
        log_file = named[0] if len(named) == 1 else None
        if log_file and os.path.isfile(log_file) and log_file.startswith(app_home + "/log/"):
            log_text = open(log_file, errors="replace").read()
        saved_at = [l[len("mlibcam: saved the snapshot as "):] for l in run.stdout.splitlines()
                    if l.startswith("mlibcam: saved the snapshot as ")]
        if len(saved_at) == 1 and saved_at[0].startswith(app_home + "/Pictures/") and os.path.isfile(saved_at[0]):
            saved = png_pixels(saved_at[0])
    finally:
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(app_home, ignore_errors=True)
    sys.stdout.write(run.stdout)
    sys.stderr.write(run.stderr)
    if run.returncode != 0:
        print("e2e: scripts/run exited with %d; the end of the app's log:" % run.returncode)
        print("\n".join(log_text.splitlines()[-60:]))
        return 1
    lines = (run.stdout + run.stderr).splitlines()
    stray = [l for l in lines if not TERMINAL.match(l)]
    if stray:
        print("e2e: the terminal heard more than the start lines and the results:\n" + "\n".join(stray))
        return 1
    if not log_text:
        print("e2e: no log file under the app's home named by its start line")
        return 1
    errors = [l for l in log_text.splitlines() if l.startswith("err:") or " err: " in l]
    if errors:
        print("e2e: a good run logged errors:\n" + "\n".join(errors))
        return 1
    lacks = [l for l in lines if "push notifications" in l or "XDG_RUNTIME_DIR" in l or "sound" in l.lower()]
    if len(lacks) != 1 or not lacks[0].startswith("info: "):
        print("e2e: what the desktop lacks is not one info line:\n" + "\n".join(lacks))
        return 1
    if left:
        print("e2e: the app wrote into HOME: %s" % ", ".join(left))
        return 1
    for name, head in (("stand-in", "Stand-in cloud service:"), ("demo camera", "Demo camera:"),
                       ("mutp demo camera", "Demo camera of Garden:")):
        pid = None
        for line in run.stdout.splitlines():
            if line.startswith(head) and "(pid " in line:
                pid = int(line.rsplit("(pid ", 1)[1].rstrip(")"))
        if pid is None:
            print("e2e: scripts/run named no %s" % name)
            return 1
        try:
            os.kill(pid, 0)
            print("e2e: the %s (pid %d) is still running" % (name, pid))
            return 1
        except ProcessLookupError:
            pass
    if adding:
        drawn = [l for l in run.stdout.splitlines() if l.startswith("QR code of ") and "(%s)" % adding in l]
        if len(drawn) != 1:
            print("e2e: scripts/run printed no QR code of %s" % adding)
            return 1
        if "mlibcam: the add-camera screen reads the camera %s and its password" % adding not in lines:
            print("e2e: the add-camera screen did not read %s from its QR code" % adding)
            return 1
    w, h, rows = png_pixels(png)
    colours = {p for r in rows for p in r}
    print("e2e: %s is %d x %d with %d colours" % (png, w, h, len(colours)))
    media = os.path.join(build, "demo_media", "demo.h264")
    if "--snapshot" in extra:
        # The viewer: the picture in the 16:9 box across the width, centred under the bar.
        why = bars_check(rows, 0, (h - w * 9 // 16) // 2, w, w * 9 // 16, media, "the snapshot viewer")
        if not why and not saved:
            why = "no snapshot saved under the app's home"
        if not why:
            sw, sh, srows = saved
            print("e2e: the saved snapshot is %d x %d" % (sw, sh))
            why = "the saved snapshot is %d x %d, not 640 x 360" % (sw, sh) if (sw, sh) != (640, 360) else \
                bars_check(srows, 0, 0, sw, sh, media, "the saved snapshot")
        if why:
            print("e2e: " + why)
            return 1
    elif "--live" in extra:
        why = live_check(rows, w, h, media)
        if why:
            print("e2e: " + why)
            return 1
    if "--settings" in extra:
        bar = rows[4][w - 6]
        print("e2e: the bar's top right corner is %r" % (bar,))
        if min(bar) < 180:
            print("e2e: the picture does not show the settings")
            return 1
    return 0 if (w, h) == (320, 480) and len(colours) > 16 else 1


if __name__ == "__main__":
    sys.exit(main())
