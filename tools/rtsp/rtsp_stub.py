#!/usr/bin/env python3
"""A scripted RTSP server for tests: fixed replies, then RTP made from an Annex-B and an ADTS file.

    rtsp_stub.py --port P --script script.json --log requests.log
                 [--h264 in.h264 --fps 25] [--aac in.aac] [--speed 4]
                 [--csrc N] [--ext WORDS] [--pad BYTES] [--aus-per-packet K] [--stap] [--mtu N]

The script is a list of steps, taken in order, one per request received:
    {"on": "DESCRIBE", "send": ["RTSP/1.0 200 OK\\r\\nCSeq: {cseq}\\r\\n..."], "split": "byte",
     "media": false, "transport": "..."}
Every text of "send" goes out in one segment (or byte by byte with "split": "byte"); an empty
"send" answers nothing (the reply went out ahead; "transport" then tells a SETUP's transport). Templates: {cseq} and {cseq+1} (the request's
CSeq and the next), {client_port_a}/{client_port_b} (from the request's Transport), {server_port_a}
and {server_port_b} (the stub's UDP pair), {port}, {sdp_len:NAME} and {sdp:NAME} (texts of the
script's "sdp" table). After the step marked "media", RTP flows: the first SETUP is the video
track, the second the audio track; a reply whose Transport says RTP/AVP/TCP makes the track
interleaved on the ids it names, else datagrams go to the client ports of that SETUP.

Every request is appended to the log as received. Prints "ready" once it listens; ends when the
client closes or after --timeout seconds.
"""
import argparse
import json
import random
import re
import socket
import struct
import sys
import time


def nal_units(data):
    out, i, start, n = [], 0, None, len(data)
    while i + 3 <= n:
        if data[i] == 0 and data[i + 1] == 0 and data[i + 2] == 1:
            if start is not None:
                end = i
                while end > start and data[end - 1] == 0:
                    end -= 1
                out.append(data[start:end])
            i += 3
            start = i
        else:
            i += 1
    if start is not None and start < n:
        out.append(data[start:])
    return [u for u in out if u]


def access_units(nals):
    aus, cur, has_slice = [], [], False
    for u in nals:
        t = u[0] & 0x1F
        slice_ = 1 <= t <= 5
        if (slice_ and has_slice and len(u) > 1 and u[1] & 0x80) or (not slice_ and has_slice and t in (6, 7, 8, 9)):
            aus.append(cur)
            cur, has_slice = [], False
        cur.append(u)
        has_slice = has_slice or slice_
    if cur:
        aus.append(cur)
    return aus


def adts_frames(data):
    out, i = [], 0
    while i + 7 <= len(data):
        length = ((data[i + 3] & 3) << 11) | (data[i + 4] << 3) | (data[i + 5] >> 5)
        header = 7 if data[i + 1] & 1 else 9
        if length < header or i + length > len(data):
            break
        out.append(data[i + header:i + length])
        i += length
    rate = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000][(data[2] >> 2) & 0xF]
    return out, rate


class Rtp:
    """One track's packet writer with the header options of the command line."""

    def __init__(self, pt, opts):
        self.pt, self.opts = pt, opts
        self.seq = random.randrange(65536)
        self.ssrc = random.randrange(1 << 32)

    def packet(self, ts, payload, marker):
        o = self.opts
        b0 = 0x80 | (o.csrc & 0xF) | (0x10 if o.ext is not None else 0) | (0x20 if o.pad else 0)
        h = struct.pack("!BBHII", b0, (0x80 if marker else 0) | self.pt, self.seq, ts & 0xFFFFFFFF, self.ssrc)
        h += b"".join(struct.pack("!I", 0x1000 + k) for k in range(o.csrc))
        if o.ext is not None:
            h += struct.pack("!HH", 0xBEDE, o.ext) + b"\xee" * (4 * o.ext)
        tail = b""
        if o.pad:
            tail = b"\x00" * (o.pad - 1) + bytes([o.pad])
        self.seq = (self.seq + 1) & 0xFFFF
        return h + payload + tail


def video_packets(rtp, au, ts, mtu, stap):
    out = []
    units = list(au)
    if stap:
        small = [u for u in units if (u[0] & 0x1F) in (7, 8)]
        if len(small) >= 2:
            agg = bytes([24 | (max(u[0] & 0x60 for u in small))]) + b"".join(struct.pack("!H", len(u)) + u for u in small)
            units = [u for u in units if (u[0] & 0x1F) not in (7, 8)]
            out.append((agg, not units))
    for k, u in enumerate(units):
        last_unit = k == len(units) - 1
        if len(u) <= mtu:
            out.append((u, last_unit))
            continue
        head, body, off = u[0], u[1:], 0
        while off < len(body):
            part = body[off:off + mtu - 2]
            s = 0x80 if off == 0 else 0
            off += len(part)
            e = 0x40 if off >= len(body) else 0
            out.append((bytes([(head & 0xE0) | 28, s | e | (head & 0x1F)]) + part, last_unit and bool(e)))
    return [rtp.packet(ts, p, m) for p, m in out]


def audio_packets(rtp, frames, ts, per_packet):
    out = []
    for i in range(0, len(frames), per_packet):
        group = frames[i:i + per_packet]
        hdr = struct.pack("!H", 16 * len(group)) + b"".join(struct.pack("!H", (len(f) << 3) & 0xFFFF) for f in group)
        out.append(rtp.packet(ts + 1024 * i, hdr + b"".join(group), True))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--script", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--h264")
    ap.add_argument("--aac")
    ap.add_argument("--fps", type=float, default=25)
    ap.add_argument("--speed", type=float, default=4)
    ap.add_argument("--csrc", type=int, default=0)
    ap.add_argument("--ext", type=int)
    ap.add_argument("--pad", type=int, default=0)
    ap.add_argument("--aus-per-packet", type=int, default=1)
    ap.add_argument("--stap", action="store_true")
    ap.add_argument("--mtu", type=int, default=1400)
    ap.add_argument("--timeout", type=float, default=30)
    o = ap.parse_args()
    script = json.load(open(o.script))
    steps, sdps = script["steps"], script.get("sdp", {})

    udp_rtp = udp_rtcp = None
    for p in range(20000 + 2 * random.randrange(10000), 65000, 2):
        try:
            a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            a.bind(("127.0.0.1", p))
            b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            b.bind(("127.0.0.1", p + 1))
            udp_rtp, udp_rtcp = a, b
            break
        except OSError:
            continue
    server_port = udp_rtp.getsockname()[1]

    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", o.port))
    ls.listen(4)
    print("ready", flush=True)
    ls.settimeout(o.timeout)
    conn, _ = ls.accept()
    conn.settimeout(0.05)
    log = open(o.log, "wb")
    deadline = time.time() + o.timeout
    buf = b""
    tracks = []  # per SETUP: ("udp", (port_a, port_b)) or ("tcp", (id_a, id_b))
    step = 0

    def subst(text, req_text):
        m = re.search(rb"CSeq:\s*(\d+)", req_text)
        cseq = int(m.group(1)) if m else 0
        cp = re.search(rb"client_port=(\d+)-(\d+)", req_text)
        values = {"cseq": str(cseq), "cseq+1": str(cseq + 1), "port": str(o.port),
                  "server_port_a": str(server_port), "server_port_b": str(server_port + 1),
                  "client_port_a": cp.group(1).decode() if cp else "0",
                  "client_port_b": cp.group(2).decode() if cp else "0"}
        for name, sdp in sdps.items():
            sdp = sdp.replace("{port}", str(o.port))
            values["sdp:" + name] = sdp
            values["sdp_len:" + name] = str(len(sdp.encode()))
        return re.sub(r"\{([^{}]+)\}", lambda mm: values.get(mm.group(1), mm.group(0)), text)

    def send_media():
        aus = access_units(nal_units(open(o.h264, "rb").read())) if o.h264 else []
        frames, rate = adts_frames(open(o.aac, "rb").read()) if o.aac else ([], 16000)
        vrtp, artp = Rtp(96, o), Rtp(97, o)
        vts0, ats0 = random.randrange(1 << 32), random.randrange(1 << 32)
        start = time.time()
        fi = 0
        # One round per video access unit (then rounds of audio alone), each with the audio
        # frames that fall before its end.
        rounds = max(len(aus), int(len(frames) * 1024 / rate * o.fps) + 1)
        for i in range(rounds):
            t = i / o.fps
            packets = []
            if i < len(aus):
                packets = [(0, p) for p in video_packets(vrtp, aus[i], vts0 + int(round(t * 90000)), o.mtu, o.stap)]
            end = t + 1 / o.fps
            group = []
            while fi < len(frames) and fi * 1024 / rate < end:
                group.append(frames[fi])
                fi += 1
                if len(group) == o.aus_per_packet:
                    packets += [(1, p) for p in audio_packets(artp, group, ats0 + 1024 * (fi - len(group)), o.aus_per_packet)]
                    group = []
            if group:
                packets += [(1, p) for p in audio_packets(artp, group, ats0 + 1024 * (fi - len(group)), o.aus_per_packet)]
            for track, p in packets:
                if track >= len(tracks):
                    continue
                kind, ids = tracks[track]
                if kind == "tcp":
                    conn.sendall(struct.pack("!BBH", 0x24, ids[0], len(p)) + p)
                else:
                    udp_rtp.sendto(p, ("127.0.0.1", ids[0]))
            delay = start + end / o.speed - time.time()
            if delay > 0:
                time.sleep(delay)

    media_due = False
    while time.time() < deadline:
        try:
            data = conn.recv(65536)
            if not data:
                break
            buf += data
        except socket.timeout:
            pass
        while b"\r\n\r\n" in buf:
            head, _, rest = buf.partition(b"\r\n\r\n")
            m = re.search(rb"Content-Length:\s*(\d+)", head, re.I)
            body_len = int(m.group(1)) if m else 0
            if len(rest) < body_len:
                break
            req = head + b"\r\n\r\n" + rest[:body_len]
            buf = rest[body_len:]
            log.write(req)
            log.flush()
            method = req.split(b" ", 1)[0].decode()
            if step >= len(steps):
                continue
            s = steps[step]
            step += 1
            if s.get("on") and s["on"] != method:
                print("unexpected %s (step %d wants %s)" % (method, step, s["on"]), flush=True)
            texts = [subst(t, req).encode() for t in s.get("send", [])]
            if method == "SETUP":
                reply = texts[0].decode() if texts else s.get("transport", "")
                tm = re.search(r"Transport:[^\r\n]*RTP/AVP/TCP[^\r\n]*interleaved=(\d+)-(\d+)", reply)
                cp = re.search(rb"client_port=(\d+)-(\d+)", req)
                if tm:
                    tracks.append(("tcp", (int(tm.group(1)), int(tm.group(2)))))
                else:
                    tracks.append(("udp", (int(cp.group(1)), int(cp.group(2))) if cp else (0, 0)))
            for t in texts:
                if s.get("split") == "byte":
                    for k in range(len(t)):
                        conn.sendall(t[k:k + 1])
                        time.sleep(0.001)
                else:
                    conn.sendall(t)
            if s.get("close"):
                conn.close()
                return 0
            if s.get("media"):
                media_due = True
        if media_due:
            media_due = False
            send_media()
    return 0


if __name__ == "__main__":
    sys.exit(main())
