# Sourced by the real-host tests. Gives each test a throw-away HOME, a private JACK server
# running the dummy driver (its own server name, so tests never meet each other or a user's
# server), a virtual display on a free display number when asked, and one cleanup on every
# way out: each process the test started is stopped by its pid (clients first, newest first,
# then jackd and Xvfb), then the sandbox is removed.
#
# After `host_setup`: $sandbox, HOME and XDG_CONFIG_HOME point into it, and
#   track PID              stop PID at cleanup (TERM, then KILL after 3 s)
#   start_jack             start jackd (48 kHz, $jack_frames frames, 2 in, 2 out); exports JACK_DEFAULT_SERVER
#   start_xvfb             start a virtual display on a free display number; exports DISPLAY
#   wait_for_ports REGEX N [PID]
#                          wait (up to 30 s) until N ports match REGEX (jack_lsp); gives up
#                          early when PID, the process that should make them, has exited
#   play_and_record IN.wav TAKE.wav PLAY_PORTS RECORD_PORTS SECONDS
#                          record SECONDS from RECORD_PORTS (a jack-tools pattern with %d,
#                          e.g. "fx:out_%d") with jack-record while jack-play feeds IN.wav
#                          to PLAY_PORTS; returns when both are done
#   save_lv2_preset RENDER PYTHON MODEL IN.wav PRESET_DIR [RENDER OPTIONS...]
#                          the plug-in's own state with MODEL chosen from the models folder
#                          (made by aurivox-render over IN.wav), as JUCE's LV2 wrapper stores it
#   start_jalv PRESET_DIR  jalv running the LV2 plug-in ($LV2_PATH) from that state; its console
#                          reads commands from file descriptor 3; sets $jalv_pid
#   stop_process PID       stop one tracked process now and wait for it
#   fail MESSAGE...        print the message and exit 1 (the trap cleans up)

set -euo pipefail

host_tests_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tracked_pids=()
jack_pid=""
xvfb_pid=""
# 21 ms cycles: every client of the graph must run within one, and on a busy two-core
# machine 10 ms cycles leave too little slack for a player, a plug-in host and a recorder.
jack_frames=1024
test_name=""
sandbox=""

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

track() {
  tracked_pids+=("$1")
}

stop_process() {   # pid [grace seconds, 3]; returns the process's exit status when it was ours to wait for
  local pid="$1" grace="${2:-3}" status=0
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 $((grace * 10))); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "process $pid ignored SIGTERM; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  wait "$pid" 2>/dev/null || status=$?
  return "$status"
}

host_cleanup() {
  local status=$?
  set +e
  # Clients first, newest first, then the server they talk to.
  local i
  for (( i=${#tracked_pids[@]}-1; i>=0; i-- )); do
    stop_process "${tracked_pids[$i]}" >/dev/null 2>&1
  done
  # jackd waits up to its client timeout (-t, 10 s) for a client that was killed before it
  # leaves; killing jackd itself would leave its entry in JACK's registry (start_jack).
  if [ -n "$jack_pid" ]; then
    stop_process "$jack_pid" 15 >/dev/null 2>&1
  fi
  if [ -n "$xvfb_pid" ]; then
    stop_process "$xvfb_pid" >/dev/null 2>&1
  fi
  if [ "$status" -ne 0 ] && [ -n "$sandbox" ] && [ -n "${AURIVOX_HOST_TEST_LOGS:-}" ]; then
    # Keep what the failed run left (logs, recordings) for the CI log reader.
    local logs="$AURIVOX_HOST_TEST_LOGS/$test_name"
    rm -rf "$logs"
    mkdir -p "$logs"
    cp "$sandbox"/*.log "$sandbox/input.wav" "$sandbox/take.wav" "$logs"/ 2>/dev/null
    cp "$XDG_CONFIG_HOME/Aurivox/AurivoxFX/aurivox.log" "$logs"/ 2>/dev/null
    echo "logs and recordings kept in $logs" >&2
  fi
  [ -n "$sandbox" ] && rm -rf "$sandbox"
  exit "$status"
}

host_setup() {   # name of the test, used in the sandbox and server names
  test_name="$1"
  sandbox="$(mktemp -d "/tmp/aurivox-$1-XXXXXX")"
  trap host_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  export HOME="$sandbox" XDG_CONFIG_HOME="$sandbox/.config"
  mkdir -p "$XDG_CONFIG_HOME/Aurivox/AurivoxFX/models"
  models_dir="$XDG_CONFIG_HOME/Aurivox/AurivoxFX/models"
}

# JACK lists its servers in one registry for the whole machine (/dev/shm/jack-shm-registry),
# eight at most, and frees an entry only when a server of the same name starts again. A jackd
# that was killed leaves its entry, and these tests name each server anew: after eight such
# deaths no jackd could start on the machine again ("Too many servers already active"). When
# the registry is full and none of the servers it lists is alive, it holds nothing of value:
# it goes, with the shared memory of those dead servers, and jackd makes a new one.
clear_dead_jack_registry() {
  local registry=/dev/shm/jack-shm-registry
  [ -e "$registry" ] || return 0
  python3 "$host_tests_dir/jack_registry.py" all-dead "$registry" || return 0
  echo "JACK's registry is full of servers that are gone; clearing it" >&2
  rm -f "$registry" /dev/shm/jack-"$(id -u)"-*
}

start_jack() {
  clear_dead_jack_registry
  # The pid and a random part make the name unique on this machine; the sandbox's name is
  # already unique, so its suffix is used too.
  export JACK_DEFAULT_SERVER="aurivox-${sandbox##*-}-$$"
  # -r: no real-time scheduling (CI runs in containers without it); -t: a generous client
  # timeout, so a stalled core on a busy machine does not get a client thrown out.
  jackd -n "$JACK_DEFAULT_SERVER" -r -t 10000 -d dummy -r 48000 -p "$jack_frames" -C 2 -P 2 > "$sandbox/jackd.log" 2>&1 &
  jack_pid=$!
  if ! jack_wait -w -t 20 > /dev/null 2>&1 || ! kill -0 "$jack_pid" 2>/dev/null; then
    cat "$sandbox/jackd.log" >&2
    [ -e /dev/shm/jack-shm-registry ] && { echo "JACK's registry:" >&2; python3 "$host_tests_dir/jack_registry.py" list /dev/shm/jack-shm-registry >&2; }
    fail "the JACK server $JACK_DEFAULT_SERVER did not start"
  fi
  echo "JACK server $JACK_DEFAULT_SERVER running (dummy driver, 48 kHz, $jack_frames frames)"
}

start_xvfb() {
  # -displayfd: the server itself picks a display number nobody uses and tells us which.
  # -noreset: an X server resets when its last client leaves, and refuses connections while it
  # does; a test that closes or kills a program and starts the next at once would meet that.
  Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp -noreset 5> "$sandbox/display" 2> "$sandbox/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 1 100); do
    [ -s "$sandbox/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$sandbox/display" ] || { cat "$sandbox/xvfb.log" >&2; fail "Xvfb did not start"; }
  export DISPLAY=":$(head -n 1 "$sandbox/display")"
  echo "Xvfb running on display $DISPLAY"
}

save_lv2_preset() {   # render tool, python, model, input, preset folder, [render options...]
  local render="$1" python="$2" model="$3" input="$4" preset="$5"
  shift 5
  "$render" --model "$model" --input "$input" --output "$sandbox/render.wav" "$@" \
      --save-state "$sandbox/state.bin" --quiet > "$sandbox/render.log" 2>&1 \
    || { cat "$sandbox/render.log"; fail "aurivox-render could not make the saved state"; }
  mkdir -p "$preset"
  "$python" "$host_tests_dir/juce_state.py" lv2-preset "$sandbox/state.bin" "https://aurivox.audio/plugins/aurivox-fx" "$preset"
}

# jalv's console reads its commands from stdin: a FIFO held open by the test's shell carries
# them. Its stdout is a file: stdbuf makes it line-buffered, so that what it prints can be
# read while it runs.
start_jalv() {   # preset folder
  mkfifo "$sandbox/jalv.in"
  exec 3<>"$sandbox/jalv.in"
  stdbuf -oL jalv -n aurivox -x -l "$1" <&3 > "$sandbox/jalv.log" 2>&1 &
  jalv_pid=$!
  track "$jalv_pid"
}

wait_for_ports() {   # regex, count, [pid]
  local regex="$1" count="$2" pid="${3:-}"
  for _ in $(seq 1 150); do
    if [ "$(jack_lsp 2>/dev/null | grep -cE "$regex" || true)" -ge "$count" ]; then
      return 0
    fi
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      return 1
    fi
    sleep 0.2
  done
  return 1
}

play_and_record() {   # input, take, play ports pattern, record ports pattern, seconds
  local input="$1" take="$2" play_ports="$3" record_ports="$4" seconds="$5"
  # Ring buffers of 1.4 s instead of 85 ms: the disk threads share this machine's busy
  # cores, and a late one drops (jack-record) or zero-fills (jack-play) audio. jack-play
  # quits as soon as it has read the whole file, with up to a buffer of it not yet played:
  # it plays the file followed by two seconds of silence.
  sox "$input" "$sandbox/play.wav" pad 0 2
  jack-record -b 65536 -p "$record_ports" -n 2 -t "$seconds" "$take" > "$sandbox/record.log" 2>&1 &
  local record_pid=$!
  track "$record_pid"
  # The recorder first, so that it takes the whole of the output; then the player, which
  # connects to its ports as it starts.
  for _ in $(seq 1 100); do
    [ "$(jack_lsp -c 2>/dev/null | grep -cE '^ +jack-record' || true)" -ge 2 ] && break
    sleep 0.1
  done
  JACK_PLAY_CONNECT_TO="$play_ports" jack-play -b 65536 -n feeder -u "$sandbox/play.wav" > "$sandbox/play.log" 2>&1 &
  local play_pid=$!
  track "$play_pid"

  wait "$play_pid" || { cat "$sandbox/play.log"; fail "jack-play failed"; }
  wait "$record_pid" || { cat "$sandbox/record.log"; fail "jack-record failed"; }
  if grep -q "overflow" "$sandbox/record.log"; then
    cat "$sandbox/record.log"
    fail "jack-record lost audio"
  fi
}
