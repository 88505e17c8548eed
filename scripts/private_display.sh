#!/usr/bin/env bash
# Runs a command on an X server of its own (Xvfb, 1920x1200x24) and returns the command's exit
# code. Xvfb picks a free display number itself (-displayfd), so any number of these may start at
# the same moment; xvfb-run -a guesses a number from lock files and loses that race under load.
# The server does not reset when its last client leaves: a client connecting during a reset gets
# no connection (SDL then falls back to its offscreen driver).
set -u
folder="$(mktemp -d /tmp/qov-display.XXXXXX)"
Xvfb -displayfd 1 -screen 0 1920x1200x24 -nolisten tcp -noreset >"$folder/display" 2>"$folder/log" &
server=$!
stop_server() {
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  rm -rf "$folder"
}
trap stop_server EXIT
trap 'exit 143' TERM INT
# The number arrives once the server accepts connections.
for _ in $(seq 1 400); do
  [ -s "$folder/display" ] && break
  if ! kill -0 "$server" 2>/dev/null; then
    echo "private_display.sh: Xvfb failed to start:" >&2
    cat "$folder/log" >&2
    exit 1
  fi
  sleep 0.025
done
if [ ! -s "$folder/display" ]; then
  echo "private_display.sh: Xvfb did not report a display within 10 s" >&2
  exit 1
fi
DISPLAY=":$(head -n 1 "$folder/display")" "$@"
