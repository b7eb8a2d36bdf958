#!/usr/bin/env bash
# Writes the committed seed corpus of the fuzz targets (run once; the files are committed).
# State seeds are real getStateInformation blocks, saved by aurivox-render from a main build;
# metadata seeds are the texts the test models return; page seeds are messages as the page sends them.
#   tests/fuzz/make_seeds.sh build/tools/aurivox-render build/test-models
set -euo pipefail
render="$(realpath "$1")"; models="$(realpath "$2")"
cd "$(dirname "$0")"
corpus="$PWD/corpus"
mkdir -p "$corpus/fuzz_state" "$corpus/fuzz_metadata" "$corpus/fuzz_page_message" "$corpus/fuzz_model_archive"

sandbox="$(mktemp -d)"; trap 'rm -rf "$sandbox"' EXIT
export HOME="$sandbox" XDG_CONFIG_HOME="$sandbox/.config"
mkdir -p "$XDG_CONFIG_HOME/Aurivox/AurivoxFX/models"
cp "$models/passthrough.pt" "$models/metadata_n_values.pt" "$XDG_CONFIG_HOME/Aurivox/AurivoxFX/models/"
/usr/bin/python3 - "$sandbox/in.wav" <<'PY'
import sys, wave, struct, math
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(48000)
    w.writeframes(b"".join(struct.pack("<hh", int(8000*math.sin(i/20)), 0) for i in range(4800)))
PY
r() { "$render" --input "$sandbox/in.wav" --output "$sandbox/out.wav" --quiet "$@"; }
r --model passthrough.pt --save-state "$corpus/fuzz_state/passthrough-defaults.bin"
r --model passthrough.pt --set p1=0.8 --set output_gain=-6 --set dry_gain=0 --save-state "$corpus/fuzz_state/passthrough-set.bin"
r --model metadata_n_values.pt --save-state "$corpus/fuzz_state/with-metadata.bin"

# What the test models' get_metadata_json return (the state above carries one of them too).
/usr/bin/python3 - "$models" "$corpus/fuzz_metadata" <<'PY'
import sys, torch, pathlib
src, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
for name in ["metadata_n_values", "metadata_decimal_gains", "metadata_integer_gains", "metadata_nonfinite",
             "metadata_small_n_values", "metadata_missing_members", "passthrough"]:
    text = torch.jit.load(str(src / f"{name}.pt")).get_metadata_json()
    (out / f"{name}.json").write_text(text)
PY

# Page messages: JSON as posted on a message channel, and the same as "juce://" navigations.
/usr/bin/python3 - "$corpus/fuzz_page_message" <<'PY'
import sys, json, pathlib, urllib.parse
out = pathlib.Path(sys.argv[1])
messages = {
    "init": {"eventType": "Plugin::init", "data": {"isReady": True}},
    "set-parameter": {"eventType": "Plugin::setParameter", "data": {"id": "p1", "value": 0.25}},
    "set-hidden": {"eventType": "Plugin::setHiddenParameter", "data": {"id": "preset_id", "value": "3"}},
    "model-path": {"eventType": "Plugin::model_path", "data": {"path": "tube-drive.pt", "uid": "u1"}},
    "save-file": {"eventType": "Plugin::saveFileHandler",
                  "data": {"directory": "presets", "filename": "a.json", "data": "data:application/json;base64,eyJhIjoxfQ==", "uid": "u2"}},
    "read-file": {"eventType": "Plugin::readFileHandler", "data": {"directory": "presets", "filename": "a.json", "uid": "u3"}},
    "list-files": {"eventType": "Plugin::fileListHandler", "data": {"directory": "models", "uid": "u4"}},
    "delete-file": {"eventType": "Plugin::deleteFileHandler", "data": {"directory": "presets", "filename": "a.json", "uid": "u5"}},
    "purge": {"eventType": "Plugin::purgeDirectory", "data": {"directory": "presets/old", "uid": "u6"}},
    "escape-attempt": {"eventType": "Plugin::readFileHandler", "data": {"directory": "../..", "filename": "x", "uid": "u7"}},
}
for name, message in messages.items():
    text = json.dumps(message, separators=(",", ":"))
    (out / f"{name}.json").write_text(text)
for name in ["init", "set-parameter", "model-path", "save-file"]:
    text = json.dumps(messages[name], separators=(",", ":"))
    (out / f"{name}.url").write_text("juce://" + urllib.parse.quote(text, safe=""))
PY
# Model archives: a real one as torch.jit.save writes it (stored records), the same with its
# records deflated, and one whose code names __setstate__.
/usr/bin/python3 - "$models/passthrough.pt" "$corpus/fuzz_model_archive" <<'PY'
import sys, zipfile, pathlib
src, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
(out / "passthrough-stored.pt").write_bytes(src.read_bytes())
with zipfile.ZipFile(src) as original, zipfile.ZipFile(out / "passthrough-deflated.pt", "w", zipfile.ZIP_DEFLATED) as packed:
    for info in original.infolist():
        packed.writestr(info.filename, original.read(info))
with zipfile.ZipFile(out / "setstate.pt", "w", zipfile.ZIP_STORED) as archive:
    archive.writestr("m/code/__torch__.py", "def __setstate__(self, state: Tuple[Tensor]) -> None:\n  return None\n")
    archive.writestr("m/data.pkl", b"\x80\x02}q\x00.")
PY

echo "seeds written to $corpus"

# The model library's files: a cache file as the plug-in writes it, and a capture's metadata.
mkdir -p "$corpus/fuzz_library_files"
cat > "$corpus/fuzz_library_files/cache.jsonl" <<'TXT'
{"format":"aurivox-metadata-cache","version":1}
{"file":"Amps/crunch.nam","size":812,"modified":1700000000000,"metadata":{"name":"Crunch","author":"Ana","controls":[],"sample_rate":48000,"loudness":-12.50,"backend":"native"}}
{"file":"tape.pt","size":9,"modified":1700000060000,"hash":"5b9d0a2e4c1f3e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f"}
{"content":"5b9d0a2e4c1f3e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f","metadata":{"name":"Tape","controls":["Drive","Tone"],"backend":"libtorch"}}
TXT
printf '%s' '{"version":"0.5.4","metadata":{"name":"Crunch","modeled_by":"Ana","gear_type":"amp","loudness":-12.5},"architecture":"Linear","config":{"receptive_field":2,"bias":false},"weights":[0.5,-0.25],"sample_rate":48000}' \
  > "$corpus/fuzz_library_files/capture.nam"
