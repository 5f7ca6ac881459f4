#!/usr/bin/env python3
"""The programs' own answers on the command line: --help lists every option on a line of its own
and exits 0; an unknown option exits 2; mlibcam without a display says so in one line naming
xvfb-run -a and exits 2, as does a --live screenshot run (it draws with OpenGL on a display); a
screenshot run whose sign-in fails (nothing listens at the service's
address) ends with the reason and status 1 instead of waiting out its 30 s.
The scripts of SOURCE_DIR likewise: --help exits 0 with their options and changes no file, an
unknown argument gets the usage and status 2.
Usage: cli_check.py BUILD_DIR [SOURCE_DIR]"""
import os
import socket
import subprocess
import sys
import tempfile

# Every option each program takes.
OPTIONS = {
    "app/main/mlibcam": ["--service", "--gateway-prime", "--gateway-root", "--gateway-value", "--home",
                         "--album", "--bundle", "--open-url", "--verbose", "--screenshot", "--user", "--password",
                         "--settings", "--settings-page", "--live", "--live-seconds", "--snapshot", "--add-camera",
                         "--messages", "--records", "--help", "MLIB_AUDIO_BACKEND", "MLIB_AUDIO_DEVICE"],
    "tools/cloud_stub/cloud_stub_server": ["--port", "--demo", "--demo-push-every", "--demo-camera",
                                           "--demo-pictures", "--account", "--camera", "--reply", "--old-server",
                                           "--keys", "--schemas", "--verbose", "--help"],
    "tools/rtdp_peer/rtdp_peer": ["--proto", "--id", "--ip", "--port", "--register", "--connect", "--via", "--to",
                                  "--reconnect", "--local-ip", "--seconds", "--send", "--backlog", "--uniform",
                                  "--tcp", "--links", "--forward", "--relay", "--h264", "--adts", "--samples",
                                  "--fps", "--loop", "--wall-clock", "--replay-seconds", "--talkback-out", "--source", "--sink",
                                  "--camera", "--help"],
}
# The scripts the README names, with their options: --help prints them and exits 0 (changing
# nothing), an unknown argument gets the usage and status 2 before anything runs.
SCRIPTS = {
    "run": ["--home", "--album", "--build-dir", "--open-url", "--verbose", "--screenshot", "--settings",
            "--settings-page", "--live", "--live-seconds", "--snapshot", "--messages", "--records",
            "--add-camera", "--help", "MLIB_RUN_JOBS=N"],
    "bootstrap": ["--help"],
    "test": ["--help"],
    "format": ["--check", "--help"],
    "fuzz": ["--budget", "--help"],
    "bench": ["--help"],
}

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("cli: FAILED: " + what)


def run(args, env=None, timeout=120):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=env)


def check_scripts(source):
    for script, options in SCRIPTS.items():
        path = os.path.join(source, "scripts", script)
        before = subprocess.run(["git", "-C", source, "status", "--porcelain"], capture_output=True, text=True).stdout
        r = run([path, "--help"])
        check(r.returncode == 0, "scripts/%s --help exits %d" % (script, r.returncode))
        lines = r.stdout.splitlines()
        check(bool(lines) and lines[0].startswith("usage: scripts/" + script), "scripts/%s --help: %r" % (script, lines[:1]))
        for o in options:
            hits = [l for l in lines if l.lstrip().startswith(o + " ") or l.strip() == o]
            check(len(hits) == 1, "scripts/%s --help has %d lines for %s" % (script, len(hits), o))
        after = subprocess.run(["git", "-C", source, "status", "--porcelain"], capture_output=True, text=True).stdout
        check(before == after, "scripts/%s --help changed the tree:\n%s\n%s" % (script, before, after))
        r = run([path, "--no-such-option"])
        check(r.returncode == 2, "scripts/%s with an unknown option exits %d" % (script, r.returncode))
        check("usage: scripts/" + script in r.stderr, "scripts/%s with an unknown option says: %r" % (script, r.stderr))


def main():
    build = sys.argv[1]
    if len(sys.argv) > 2:
        check_scripts(sys.argv[2])
    for program, options in OPTIONS.items():
        path = os.path.join(build, program)
        name = os.path.basename(program)
        r = run([path, "--help"])
        check(r.returncode == 0, "%s --help exits %d" % (name, r.returncode))
        lines = r.stdout.splitlines()
        for o in options:
            hits = [l for l in lines if l.lstrip().startswith(o + " ") or l.strip() == o]
            check(len(hits) == 1, "%s --help has %d lines for %s" % (name, len(hits), o))
        r = run([path, "--no-such-option"])
        check(r.returncode == 2, "%s with an unknown option exits %d" % (name, r.returncode))

    mlibcam = os.path.join(build, "app/main/mlibcam")
    env = dict(os.environ)
    for var in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
        env.pop(var, None)
    with tempfile.TemporaryDirectory(prefix="mlibcam-cli-") as home:
        r = run([mlibcam, "--home", home], env=env)
        out = (r.stdout + r.stderr).strip().splitlines()
        check(r.returncode == 2, "mlibcam without a display exits %d" % r.returncode)
        check(len(out) == 1 and "xvfb-run -a" in out[0], "mlibcam without a display says: %r" % out)

        # Even with the offscreen platform asked for: the picture needs a display.
        r = run([mlibcam, "--home", home, "--screenshot", os.path.join(home, "live.png"), "--user", "u",
                 "--password", "p", "--live", "Front door"], env=dict(env, QT_QPA_PLATFORM="offscreen"))
        out = (r.stdout + r.stderr).strip().splitlines()
        check(r.returncode == 2, "mlibcam --live without a display exits %d" % r.returncode)
        check(len(out) == 1 and "xvfb-run -a" in out[0], "mlibcam --live without a display says: %r" % out)
        r = run([mlibcam, "--home", home, "--live", "Front door"], env=env)
        check(r.returncode == 2, "mlibcam --live without --screenshot exits %d" % r.returncode)

        # A loopback port that nothing listens on.
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        shot = os.path.join(home, "shot.png")
        r = run([mlibcam, "--service", "http://127.0.0.1:%d" % port, "--home", home, "--screenshot", shot,
                 "--user", "demouser", "--password", "demo1234"])
        reason = [l for l in r.stderr.splitlines() if l.startswith("mlibcam: the sign-in failed: ")]
        check(r.returncode == 1, "a screenshot run whose sign-in fails exits %d" % r.returncode)
        check(len(reason) == 1 and len(reason[0]) > len("mlibcam: the sign-in failed: ") + 5,
              "a failed sign-in names its reason: %r" % reason)
        check(not os.path.exists(shot), "a failed sign-in writes no picture")
    if failures:
        sys.stdout.write(r.stdout)
        sys.stderr.write(r.stderr)
        return 1
    print("cli: every check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
