#!/bin/sh
# scripts/run without a display and without --screenshot: one line naming
# "xvfb-run -a scripts/run" and --screenshot, status 2.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$1/scripts/run" 2>&1)
st=$?
printf '%s\n' "$out"
[ "$st" -eq 2 ] || { echo "status $st, not 2"; exit 1; }
[ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] || { echo "more than one line"; exit 1; }
printf '%s' "$out" | grep -q 'xvfb-run -a scripts/run' || exit 1
printf '%s' "$out" | grep -q -- '--screenshot FILE' || exit 1
