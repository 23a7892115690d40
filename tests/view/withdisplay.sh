#!/bin/sh
# Runs a command where Tk finds a display: the present one, or a virtual X server started for
# the command alone. A sanitizer preload is kept for the command and kept away from the X
# server and its helpers.
# Without either, the command runs as it is and says itself what it misses.
if [ -n "$DISPLAY" ] || ! command -v xvfb-run >/dev/null; then
    exec "$@"
fi
preload=$LD_PRELOAD
unset LD_PRELOAD
exec xvfb-run -a -s "-screen 0 1280x1024x24" env LD_PRELOAD="$preload" "$@"
