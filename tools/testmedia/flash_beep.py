#!/usr/bin/env python3
"""Flash-and-beep media for tests of audio/video sync, and its measure.

  flash_beep.py make --video OUT.h264 --audio OUT.aac [--seconds S] [--fps F] [--rate R] [--at A]
      H.264 (Annex-B, baseline, no B-frames, a key frame a second) of a black picture with one white
      picture each second, at A s past the second (default 0.48: frame 12 of 25, away from the key
      frames), and AAC-LC mono (ADTS) of silence with a 40 ms beep of 1 kHz starting at the same
      instants. The two files last exactly S s (default 8), so a player that loops them keeps them
      together: S * F must be whole and S * R a whole number of 1024-sample frames. Decoded without
      an edit list, as players of ADTS and of RTP do, the beep starts on the white picture (the
      encoder's 1024 samples of delay are taken into account).

  flash_beep.py measure FILE [FILE...] [--settle S]
  flash_beep.py measure --log LOG [--settle S]
      Decodes a recording (any container ffmpeg reads), or reads the log of a player that printed
      what it played (ffplay -v info with -vf VIDEO_FILTER -af AUDIO_FILTER, see "filters"), and
      prints, by the time stamps:
        flash T     the first white picture of each flash (seconds)
        beep T      the start of each beep (seconds, 5 ms steps)
        offset MS   for each beep from half a second before the first flash (and from S s after
                    the first picture, default 0) to half a second after the last flash, its start
                    minus that of the nearest flash (milliseconds)
        flash_offset MS
                    for each flash from the same start on that lies within the sound (0.05 s from
                    its ends), the start of the nearest beep minus the flash's (milliseconds), or
                    "none" without any beep. A source whose time line steps back may end its old
                    line's pictures just before a flash whose beep it still sends: that beep has
                    no flash, and only its offset line shows it.
      Exit status 0, or 1 when the file cannot be read.
      Several files are decoded at the same time (4 at once); the lines of each follow a line
      "file FILE" and end with "status N" (its exit status, as above). The exit status is then 0.

  flash_beep.py filters
      Prints VIDEO_FILTER and AUDIO_FILTER, one a line: the filters that print each picture's mean
      luma and the sound's level in windows of 5 ms to the log.

Needs ffmpeg with libx264 and its native AAC encoder.
"""
import argparse
import concurrent.futures
import os
import subprocess
import sys
import tempfile


def make(args):
    frames = args.seconds * args.fps
    aac_frames = args.seconds * args.rate / 1024
    if abs(frames - round(frames)) > 1e-9 or abs(aac_frames - round(aac_frames)) > 1e-9:
        sys.exit("flash_beep: the duration must hold whole pictures and whole AAC frames")
    frames, aac_frames = int(round(frames)), int(round(aac_frames))
    flash_frame = int(round(args.at * args.fps))
    video = (
        "color=c=black:s=320x240:r={fps}:d={d},"
        "drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='eq(mod(n\\,{fps})\\,{f})'"
    ).format(fps=args.fps, d=args.seconds, f=flash_frame)
    # The beep is made 1024 samples early: the encoder delays what it is given by that much.
    delay = 1024.0 / args.rate
    start = flash_frame / float(args.fps)
    audio = (
        "aevalsrc='if(between(mod(t+{delay}\\,1)\\,{a}\\,{b})\\,0.8*sin(2*PI*1000*t)\\,0)':s={rate}:d={d}"
    ).format(delay=delay, a=start, b=start + 0.04, rate=args.rate, d=args.seconds + 1)
    subprocess.run(
        ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", video, "-f", "lavfi", "-i", audio,
         "-map", "0:v", "-frames:v", str(frames), "-c:v", "libx264", "-profile:v", "baseline", "-bf", "0",
         "-g", str(args.fps), "-keyint_min", str(args.fps), "-sc_threshold", "0", "-pix_fmt", "yuv420p",
         "-f", "h264", args.video,
         "-map", "1:a", "-c:a", "aac", "-b:a", "48k", "-ac", "1", "-frames:a", str(aac_frames), "-f", "adts",
         args.audio],
        check=True)


def metadata_lines(out):
    """(pts_time, value) of ffmpeg's metadata print lines."""
    pts, rows = None, []
    for line in out.splitlines():
        if line.startswith("frame:"):
            for part in line.split():
                if part.startswith("pts_time:"):
                    value = part.split(":", 1)[1]
                    pts = None if value == "NOPTS" else float(value)
        elif "=" in line and pts is not None:
            value = line.split("=", 1)[1]
            rows.append((pts, float("-inf") if value in ("-inf", "nan") else float(value)))
    return rows


def onsets(rows, above):
    """The first time of every run of rows whose value is above the threshold."""
    out, inside = [], False
    for t, v in rows:
        if v > above and not inside:
            out.append(t)
        inside = v > above
    return out


VIDEO_FILTER = "signalstats,metadata=print:key=lavfi.signalstats.YAVG"
AUDIO_FILTER = ("aresample=16000,asetnsamples=n=80,astats=metadata=1:reset=1,"
                "ametadata=print:key=lavfi.astats.Overall.RMS_level")


def log_lines(text, name):
    """The lines a filter instance ("Parsed_metadata_N" or "Parsed_ametadata_N") logged."""
    out = []
    for line in text.splitlines():
        if line.startswith("[" + name + "_") and "] " in line:
            out.append(line.split("] ", 1)[1])
    return "\n".join(out)


def measure(path, settle, log=None):
    """(exit status, lines) of the measure of a file or a player's log."""
    if log:
        try:
            with open(log, errors="replace") as f:
                text = f.read()
        except OSError:
            return 1, []
        pictures = metadata_lines(log_lines(text, "Parsed_metadata"))
        sound = metadata_lines(log_lines(text, "Parsed_ametadata"))
        if not pictures or not sound:
            return 1, []
        return 0, report(pictures, sound, settle)
    # One decode of both streams.
    with tempfile.TemporaryDirectory() as d:
        vfile, afile = os.path.join(d, "v.txt"), os.path.join(d, "a.txt")
        graph = "[0:v:0]{vf}:file={v}[v];[0:a:0]{af}:file={a}[a]".format(vf=VIDEO_FILTER, af=AUDIO_FILTER,
                                                                      v=vfile, a=afile)
        r = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-filter_complex", graph, "-map", "[v]", "-f",
                            "null", "-", "-map", "[a]", "-f", "null", "-"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode != 0 or not os.path.exists(vfile) or not os.path.exists(afile):
            return 1, []
        with open(vfile) as f:
            pictures = metadata_lines(f.read())
        with open(afile) as f:
            sound = metadata_lines(f.read())
    return 0, report(pictures, sound, settle)


def report(pictures, sound, settle):
    flashes = onsets(pictures, 128)
    beeps = onsets(sound, -30)
    out = ["flash %.3f" % t for t in flashes] + ["beep %.3f" % t for t in beeps]
    if not flashes:
        return out
    first = max(flashes[0] - 0.5, pictures[0][0] + settle)
    last = flashes[-1] + 0.5
    for t in beeps:
        if first <= t <= last:
            nearest = min(flashes, key=lambda f: abs(f - t))
            out.append("offset %.0f" % ((t - nearest) * 1000))
    for f in flashes:
        if sound and first <= f and sound[0][0] + 0.05 <= f <= sound[-1][0] - 0.05:
            if beeps:
                nearest = min(beeps, key=lambda b: abs(b - f))
                out.append("flash_offset %.0f" % ((nearest - f) * 1000))
            else:
                out.append("flash_offset none")
    return out


def measure_files(files, settle):
    """Measures one file as it always did, or several at once, each in its block."""
    if len(files) == 1:
        status, lines = measure(files[0], settle)
        for line in lines:
            print(line)
        return status
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda f: measure(f, settle), files))
    for path, (status, lines) in zip(files, results):
        print("file " + path)
        for line in lines:
            print(line)
        print("status %d" % status)
    return 0


def main():
    p = argparse.ArgumentParser(description="Flash-and-beep media for sync tests, and its measure.")
    sub = p.add_subparsers(dest="cmd", required=True)
    m = sub.add_parser("make")
    m.add_argument("--video", required=True)
    m.add_argument("--audio", required=True)
    m.add_argument("--seconds", type=float, default=8)
    m.add_argument("--fps", type=int, default=25)
    m.add_argument("--rate", type=int, default=16000)
    m.add_argument("--at", type=float, default=0.48)
    r = sub.add_parser("measure")
    r.add_argument("file", nargs="*")
    r.add_argument("--log")
    r.add_argument("--settle", type=float, default=0)
    sub.add_parser("filters")
    args = p.parse_args()
    if args.cmd == "make":
        make(args)
        return 0
    if args.cmd == "filters":
        print(VIDEO_FILTER)
        print(AUDIO_FILTER)
        return 0
    if bool(args.file) == (args.log is not None):
        p.error("measure takes FILEs or --log")
    if args.log is not None:
        status, lines = measure(None, args.settle, args.log)
        for line in lines:
            print(line)
        return status
    return measure_files(args.file, args.settle)


if __name__ == "__main__":
    sys.exit(main())
