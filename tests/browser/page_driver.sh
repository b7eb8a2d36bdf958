# Sourced by the browser tests, after tests/hosts/host_env.sh and host_setup. Works the
# plug-in's page in a real window as a person would (X input events from xdotool) and looks
# at it from the outside: screenshots, the screen's colours, the processes, the plug-in's log.
#
# The test sets, before using these:
#   python     the Python interpreter          out       the folder for this test's screenshots
#   host_pid   the process whose child is the page's browser (the Standalone, a plug-in host)
#   window     the top-level window (find_window sets it)
#   log        the plug-in's log file          first_web_pid  the page's web process at the start
#
#   find_window TITLE PID    wait (20 s) for a visible window named exactly TITLE; sets window
#   locate_editor            sets ex ey (the page's top-left corner on the screen) and ew eh
#   wait_for_page WHAT       wait (30 s) until the page's region shows the drawn panel
#   shot NAME                a screenshot of the whole screen, numbered by step, into $out
#   click X Y / drag X Y DX DY / keys KEY...   input at page coordinates, keys to the focus
#   press_knob X Y COLOUR / click_until_sheet X Y   a press the page has taken, before keys
#   open_library / close_library [click]   opens the model library (the focus in its search field) / closes it
#   wait_for_colour X Y SIZE COLOUR MIN WHAT   until the screen shows COLOUR there
#   wait_for SECONDS WHAT COMMAND...           poll COMMAND until it succeeds
#   helper_pid / web_pid / browser_pids        the page's browser processes under host_pid
#   expect_page_alive        the web process of the start still runs; the log reports no end
#   gone_within SECONDS PID...                 every PID has ended (zombies count as ended)
#   write_standalone_settings CLIENT           the Standalone's settings: JACK, input not muted
#   record_xdg_open          xdg-open on PATH only records its arguments in $sandbox/xdg-open.calls

browser_tests_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
step=0
window=""
ex=0 ey=0 ew=0 eh=0

# Page coordinates at the editor's first size (690 x 750), with a model loaded.
model_button=(177 75); preset_button=(463 75); save_button=(606 75); folder_button=(655 75)
# The model library is centred: its search field at the top, then the top level's folder
# heading, then the four test models' rows at model_rows_y (a library of one model puts its row
# at single_model_row_y); each row's star at star_x.
model_rows_y=(241 295 349 404); model_rows_x=329   # delays, metadata_n_values, model_delay_64, unity_capture
single_model_row_y=241; star_x=603
search_field=(345 135); library_close_button=(599 93)
# A piece of the search field's top edge, where the focus ring shows; closed, the panel there is plain.
search_ring=(400 120)
# Beside the model's name: previous and next, then the A and B slots. Once both slots hold a
# model, the level-match switch takes the last place and the others move one place left.
model_previous=(573 136); model_next=(597 136); slot_a=(627 136); slot_b=(651 136)
model_previous_matched=(548 136); model_next_matched=(573 136); slot_a_matched=(602 136); slot_b_matched=(627 136)
preset_row=(329 429); preset_delete=(575 430); preset_delete_confirm=(494 430)
knob_p1=(183 250); knob_p2=(507 250); knob_output=(589 652)

# The models the tests put in the models folder, so the list always shows the same rows in
# the same places.
page_test_models=(delays.pt metadata_n_values.pt model_delay_64.pt unity_capture.nam)

# The settings choose the JACK device with input not muted, and hold no plug-in state yet.
write_standalone_settings() {   # the Standalone's client (and window) name
  mkdir -p "$HOME/.config"
  "$python" - "$HOME/.config/$1.settings" "$jack_frames" <<'EOF'
import sys
path, frames = sys.argv[1], int(sys.argv[2])
open(path, "w").write(
    '<?xml version="1.0" encoding="UTF-8"?>\n\n<PROPERTIES>\n  <VALUE name="audioSetup">\n'
    f'    <DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system" '
    f'audioDeviceRate="48000" audioDeviceBufferSize="{frames}" audioDeviceInChans="11" audioDeviceOutChans="11"/>\n'
    '  </VALUE>\n  <VALUE name="shouldMuteInput" val="0"/>\n</PROPERTIES>\n')
EOF
}

# The plug-in opens the data folder with xdg-open found on PATH; this one records its arguments.
record_xdg_open() {
  mkdir -p "$sandbox/bin"
  cat > "$sandbox/bin/xdg-open" <<EOF
#!/bin/sh
for a in "\$@"; do printf '%s\n' "\$a"; done >> "$sandbox/xdg-open.calls"
EOF
  chmod +x "$sandbox/bin/xdg-open"
  export PATH="$sandbox/bin:$PATH"
}

find_window() {   # title, pid of the process that shows it
  window=""
  for _ in $(seq 1 100); do
    window="$(xdotool search --all --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1 || true)"
    [ -n "$window" ] && return 0
    kill -0 "$2" 2>/dev/null || fail "the process that should show \"$1\" has exited"
    sleep 0.2
  done
  fail "no \"$1\" window appeared"
}

helper_pid() { pgrep -P "$host_pid" -x aurivox-webview || true; }
web_pid() { local h; h="$(helper_pid)"; [ -n "$h" ] && pgrep -P "$h" -x WebKitWebProces || true; }
browser_pids() {   # the helper and every process under it
  local h; h="$(helper_pid)"
  [ -n "$h" ] && { echo "$h"; pgrep -P "$h" || true; }
}

# The page's embedded window: the innermost real window under the top level ("WxH+x+y  +X+Y";
# GTK and JUCE keep 1x1 helper windows there too).
locate_editor() {
  local line
  line="$(xwininfo -id "$window" -tree | awk '/^ +0x/ && $NF ~ /^\+-?[0-9]+\+-?[0-9]+$/ && $(NF-1) ~ /^[0-9]+x[0-9]+\+/ && $(NF-1) + 0 > 100 { l=$(NF-1)" "$NF } END { print l }')"
  local size="${line%%+*}" absolute="${line##* }"
  ew="${size%x*}"; eh="${size#*x}"
  ex="$(echo "$absolute" | cut -d+ -f2)"; ey="$(echo "$absolute" | cut -d+ -f3)"
}

shot() {   # name: a screenshot of the whole screen for this step
  step=$((step + 1))
  local file; file="$out/$(printf '%02d' "$step")-$1.png"
  import -window root "$file"
  echo "$file"
}

# The page counts as drawn when the editor's region has the panel's many dark shades.
wait_for_page() {   # what
  local file figures=""
  for _ in $(seq 1 60); do
    locate_editor
    [ -n "$ex" ] && [ "$ew" -gt 0 ] || { sleep 0.5; continue; }
    file="$(mktemp "$sandbox/probe-XXXX.png")"
    import -window root "$file" 2>/dev/null || { sleep 0.5; continue; }
    if figures="$("$python" "$browser_tests_dir/screen_check.py" "$file" "$ex" "$ey" "$ew" "$eh")"; then
      echo "PASS: $1 ($figures)"; return 0
    fi
    sleep 0.5
  done
  fail "$1: the panel is blank ($figures)"
}

expect_page_alive() {   # the web process of the start still runs, and WebKit reported no end
  [ -n "$(web_pid)" ] && [ "$(web_pid)" = "$first_web_pid" ] || fail "the page's web process changed or died (was $first_web_pid, now '$(web_pid)')"
  ! grep -q "web process" "$log" 2>/dev/null || { cat "$log"; fail "the log reports a web process that ended"; }
}

click() { xdotool mousemove --sync $((ex + $1)) $((ey + $2)) click 1; }   # page coordinates
drag() {   # x y dx dy: press, move in steps as a hand does, release
  local x=$((ex + $1)) y=$((ey + $2)) i
  xdotool mousemove --sync "$x" "$y" mousedown 1
  for i in 1 2 3 4 5 6 7 8 9 10; do xdotool mousemove --sync $((x + $3 * i / 10)) $((y + $4 * i / 10)); sleep 0.03; done
  xdotool mouseup 1
}
keys() { xdotool key --delay 40 "$@"; }

# The panel's accent colours: mix knobs (input, dry, wet, output) and model knobs (p1..p4), a
# favourite's star; and the focus ring.
teal='#43d3c3' gold='#f2b544' focus_blue='#7cc8ff'

colour_pixels() {   # x y size colour: pixels near COLOUR in the size x size square centred on page x y
  local file count
  file="$(mktemp "$sandbox/probe-XXXX.png")"
  import -window root "$file" 2>/dev/null || { rm -f "$file"; echo 0; return; }
  count="$(convert "$file" -crop "$3x$3+$((ex + $1 - $3 / 2))+$((ey + $2 - $3 / 2))" +repage -alpha off \
    -fuzz 20% -fill '#ff00ff' -opaque "$4" -fill black +opaque '#ff00ff' -fill white -opaque '#ff00ff' \
    -colorspace Gray -format '%[fx:round(mean*w*h)]' info:)"
  rm -f "$file"
  echo "$count"
}

# WebKit queues mouse and key events apart: a key pressed while a click still waits in the
# mouse queue (the web process busy with the moves before it) reaches the element focused
# before the click. So before keys, a press is held until the page shows it has taken it.
press_knob() {   # x y colour: press a knob, hold until its pointer turns COLOUR (dragging), release
  local before
  before="$(colour_pixels "$1" "$2" 28 "$3")"
  xdotool mousemove --sync $((ex + $1)) $((ey + $2)) mousedown 1
  for _ in $(seq 1 50); do
    if [ "$(colour_pixels "$1" "$2" 28 "$3")" -ge $((before + 5)) ]; then xdotool mouseup 1; return 0; fi
    sleep 0.2
  done
  xdotool mouseup 1
  fail "the knob at $1,$2 did not show the press within 10 s"
}

click_until_sheet() {   # x y: click, then wait until a sheet covers the panel (p1's gold arc dims)
  local before
  before="$(colour_pixels "${knob_p1[@]}" 120 "$gold")"
  [ "$before" -ge 50 ] || fail "p1's arc is not drawn in gold ($before pixels) to see a sheet cover it"
  click "$1" "$2"
  for _ in $(seq 1 50); do
    [ "$(colour_pixels "${knob_p1[@]}" 120 "$gold")" -le $((before / 4)) ] && return 0
    sleep 0.2
  done
  fail "no sheet opened from the click at $1,$2 within 10 s"
}

wait_for_colour() {   # x y size colour min what: until the square shows at least MIN pixels near COLOUR (10 s)
  for _ in $(seq 1 50); do
    [ "$(colour_pixels "$1" "$2" "$3" "$4")" -ge "$5" ] && return 0
    sleep 0.2
  done
  fail "$6 (not within 10 s)"
}

# Opens the model library and waits until its search field shows the focus ring: keys typed
# before that would reach the element focused before the click (see press_knob).
open_library() {
  click "${model_button[@]}"
  wait_for_colour "${search_ring[@]}" 6 "$focus_blue" 8 "the model library opened with the focus in its search field"
}

# Closes the model library by Escape (or, with "click", by its close button) and waits until it
# has gone: keys typed before it have then reached the page too, before any click that follows.
close_library() {
  if [ "${1:-}" = click ]; then click "${library_close_button[@]}"; else keys Escape; fi
  for _ in $(seq 1 50); do
    [ "$(colour_pixels "${search_ring[@]}" 6 "$focus_blue")" -lt 5 ] && return 0
    sleep 0.2
  done
  shot library-not-closed >/dev/null
  fail "the model library did not close within 10 s"
}

wait_for() {   # seconds, what, command...: polls the command until it succeeds
  local seconds="$1" what="$2"; shift 2
  for _ in $(seq 1 $((seconds * 5))); do "$@" && { echo "PASS: $what"; return 0; }; sleep 0.2; done
  fail "$what (not within $seconds s)"
}

now_ms() { local t="${EPOCHREALTIME/./}"; echo $((t / 1000)); }

gone_within() {   # seconds, pids...
  local seconds="$1"; shift
  local start deadline p left
  start="$(now_ms)"; deadline=$((start + seconds * 1000))
  while :; do
    left=""
    for p in "$@"; do [ -d "/proc/$p" ] && [ "$(awk '{print $3}' "/proc/$p/stat" 2>/dev/null)" != Z ] && left="$left $p"; done
    [ -z "$left" ] && { echo "(all ended within $(( $(now_ms) - start )) ms)"; return 0; }
    [ "$(now_ms)" -ge "$deadline" ] && { echo "still running:$left" >&2; ps -o pid,ppid,stat,comm -p "${left# }" >&2 || true; return 1; }
    sleep 0.1
  done
}

click_close_button() {   # the close button of a JUCE title bar drawn by the program itself
  eval "$(xdotool getwindowgeometry --shell "$window")"
  xdotool mousemove --sync $((X + WIDTH - 20)) $((Y + 16)) click 1
}
