#!/usr/bin/env bash
# Model metadata written as markup and script, in the real Standalone's page. A model whose
# name, description, author, version, control names, descriptions and position labels are
# "<img onerror=...>", "<script>...</script>", "\"><b>bold</b>" and entities is chosen by
# clicks, and the page is read through the accessibility bus as a screen reader reads it:
# every text must be the metadata's own characters, with no element made of them and no
# script of theirs run (each would ask the plug-in to open the data folder, which a
# stand-in xdg-open records, and retitle the document). The accessible tree read and a
# screenshot of each step are kept in OUT.
#
# Usage: metadata_text.sh STANDALONE PYTHON OUT
set -euo pipefail

app="$(realpath "$1")" python="$2" out="$3"
client="Aurivox FX"
here="$(cd "$(dirname "$0")" && pwd)"
model=metadata_markup.pt

source "$here/../hosts/host_env.sh"
source "$here/page_driver.sh"
host_setup browser-metadata-text
rm -rf "$out"; mkdir -p "$out"
data_dir="$XDG_CONFIG_HOME/Aurivox/AurivoxFX"
log="$data_dir/aurivox.log"

command -v dbus-daemon >/dev/null && "$python" -c 'import gi; gi.require_version("Atspi", "2.0")' 2>/dev/null \
  && [ -x /usr/libexec/at-spi-bus-launcher ] \
  || fail "reading the page needs dbus-daemon, at-spi2-core and gir1.2-atspi-2.0 with python3-gi"
"$python" "$here/metadata_text.py" write-model "$models_dir/$model"
record_xdg_open
write_standalone_settings "$client"
start_jack
start_xvfb

# A session bus of the test's own; the accessibility bus and its registry start from it on
# demand, and end with it.
dbus-daemon --session --nofork --print-address=1 > "$sandbox/bus.address" 2> "$sandbox/bus.log" &
track $!
wait_for 10 "a session bus runs" test -s "$sandbox/bus.address"
export DBUS_SESSION_BUS_ADDRESS="$(head -n 1 "$sandbox/bus.address")"

# Listening before the page exists: the web process reports changes only to listeners.
snapshot="$out/accessible-tree.json"
"$python" "$here/metadata_text.py" reader "$snapshot" 2> "$sandbox/reader.log" &
track $!

"$app" > "$sandbox/standalone.log" 2>&1 &
host_pid=$!
track "$host_pid"
wait_for_ports "^$client:(in|out)_[12]\$" 4 "$host_pid" || { cat "$sandbox/standalone.log"; fail "the Standalone did not open JACK"; }
find_window "$client" "$host_pid"
wait_for_page "the page is drawn after the start"
first_web_pid="$(web_pid)"
[ -n "$first_web_pid" ] || fail "no web process runs the page"
shot started >/dev/null

has() { "$python" "$here/metadata_text.py" has "$snapshot" "$@"; }   # role, text
click "${model_button[@]}"
wait_for 10 "the model list shows $model (read through the accessibility bus)" has "push button" "$model"
shot model-list >/dev/null
click "$model_rows_x" "$single_model_row_y"
wait_for 30 "the page reports $model loaded" has "status bar" "Model file: $model"
# Anything the markup could have started has had its time; the reader has read the page since.
sleep 2
shot model-chosen >/dev/null
"$python" "$here/metadata_text.py" check "$snapshot" || fail "the page does not show the model's metadata as text"
[ ! -e "$sandbox/xdg-open.calls" ] || fail "a script from the metadata reached the plug-in: xdg-open got $(cat "$sandbox/xdg-open.calls")"
echo "PASS: no script from the metadata reached the plug-in (xdg-open never started)"
expect_page_alive

# The same way out is open to the page's own script: its data-folder button gets there.
click "${folder_button[@]}"
wait_for 10 "the page's own data-folder button reaches the plug-in (so the check above could see a script)" \
  test -s "$sandbox/xdg-open.calls"
expect_page_alive
