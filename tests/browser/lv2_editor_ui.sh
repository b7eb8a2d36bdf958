#!/usr/bin/env bash
# The LV2's editor in Debian's jalv.gtk3 (which embeds X11 plug-in UIs through suil) on a
# private JACK server under Xvfb: the page is drawn inside jalv's window, and no process of
# the page's browser outlives jalv, whether jalv is killed (SIGKILL) or quits as asked (SIGINT,
# jalv's own way to stop). A screenshot of each step is kept in OUT.
#
# Usage: lv2_editor_ui.sh JALV_GTK3 LV2_DIR PYTHON OUT
set -euo pipefail

jalv="$1" lv2_dir="$(realpath "$2")" python="$3" out="$4"
uri="https://aurivox.audio/plugins/aurivox-fx"
title="Aurivox FX"
here="$(cd "$(dirname "$0")" && pwd)"

source "$here/../hosts/host_env.sh"
source "$here/page_driver.sh"
host_setup browser-lv2-editor
rm -rf "$out"; mkdir -p "$out"
export LV2_PATH="$lv2_dir"
log="$XDG_CONFIG_HOME/Aurivox/AurivoxFX/aurivox.log"

start_jack
start_xvfb

host_pid=""
first_web_pid=""

start_jalv() {   # name of the run, for its log
  "$jalv" -x --jack-name aurivox "$uri" > "$sandbox/jalv-$1.log" 2>&1 &
  host_pid=$!
  track "$host_pid"
  find_window "$title" "$host_pid"
  wait_for_page "$1: the page is drawn in jalv's window"
  first_web_pid="$(web_pid)"
  [ -n "$first_web_pid" ] || fail "no web process runs the page"
  expect_page_alive
  shot "$1-drawn" >/dev/null
}

start_jalv killed
browser="$(browser_pids)"
[ "$(echo "$browser" | wc -w)" -ge 2 ] || fail "expected the browser helper and its web process, found: $browser"
kill -KILL "$host_pid"
gone_within 2 $browser || fail "the page's browser processes outlived the killed jalv"
echo "PASS: no browser process is left 2 s after jalv's SIGKILL"

start_jalv stopped
browser="$(browser_pids)"
[ "$(echo "$browser" | wc -w)" -ge 2 ] || fail "expected the browser helper and its web process, found: $browser"
kill -INT "$host_pid"
wait_for 10 "jalv quit when asked" sh -c "! kill -0 $host_pid 2>/dev/null"
exit_status=0
wait "$host_pid" || exit_status=$?
[ "$exit_status" -eq 0 ] || { cat "$sandbox/jalv-stopped.log"; fail "jalv exited with status $exit_status"; }
gone_within 2 $browser || fail "the page's browser processes outlived jalv"
echo "PASS: no browser process is left after jalv quit"

! grep -q "web process" "$log" 2>/dev/null || fail "a page's web process ended: $(grep "web process" "$log")"
echo "PASS: no web process was lost in either run"
