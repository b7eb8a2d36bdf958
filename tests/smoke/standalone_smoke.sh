#!/usr/bin/env bash
# Starts the Standalone application in a virtual display with a throw-away HOME, checks that
# its window appears, saves a screenshot, then quits it with SIGINT (which JUCE turns into a
# normal application quit) and expects a clean exit.
set -euo pipefail

app="$1"
out="${2:-$(mktemp -d)}"
mkdir -p "$out"

if [ "${3:-}" != "--inside-display" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$app" "$out" --inside-display
fi

sandbox="$(mktemp -d /tmp/aurivox-standalone-XXXXXX)"
trap 'rm -rf "$sandbox"' EXIT
export HOME="$sandbox" XDG_CONFIG_HOME="$sandbox/.config"

run_under_display() {
  "$app" > "$out/standalone.log" 2>&1 &
  pid=$!

  for _ in $(seq 1 100); do
    if xwininfo -root -tree 2>/dev/null | grep -q '"Aurivox FX"'; then break; fi
    if ! kill -0 "$pid" 2>/dev/null; then echo "Standalone exited early"; cat "$out/standalone.log"; return 1; fi
    sleep 0.2
  done

  if ! xwininfo -root -tree | grep -q '"Aurivox FX"'; then
    echo "no 'Aurivox FX' window appeared"; kill -9 "$pid"; return 1
  fi

  # The page must be drawn: a black window would mean the web view or the page failed.
  local brightness=0
  for _ in $(seq 1 20); do
    sleep 1
    import -window root "$out/standalone.png" 2>/dev/null || continue
    brightness="$(convert "$out/standalone.png" -colorspace Gray -format '%[fx:int(mean*1000)]' info:)"
    [ "$brightness" -gt 40 ] && break
  done
  if [ "$brightness" -le 40 ]; then
    echo "the window shows no page (mean brightness $brightness/1000); see $out/standalone.png"
    kill -9 "$pid"; return 1
  fi

  kill -INT "$pid"
  for _ in $(seq 1 100); do
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.1
  done

  if kill -0 "$pid" 2>/dev/null; then echo "Standalone did not quit"; kill -9 "$pid"; return 1; fi
  wait "$pid" && status=0 || status=$?
  if [ "$status" -ne 0 ]; then echo "Standalone exited with $status"; cat "$out/standalone.log"; return 1; fi
  echo "Standalone started, showed the page (brightness $brightness/1000) and quit cleanly"
}

run_under_display
