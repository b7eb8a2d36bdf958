"""What the Ardour test needs around Ardour itself: the session's audio, the plug-in's state in
the session, an export format, and the judgement of each export against the dry signal.

    daw_session.py add-region SESSION_DIR SIGNAL.wav
        puts SIGNAL.wav (stereo, 48 kHz) on the session's only audio track as one region at
        0 s, as an import would: two mono files in the session's audio folder, their sources,
        the region in the track's playlist and a session range around it
    daw_session.py set-state SESSION_DIR STATE.bin
        gives the session's one plug-in (LV2 or VST3) that state, as a saved project holds it
    daw_session.py export-format CONFIG_DIR
        an Ardour export preset "Aurivox float" (32-bit float WAV at the session's rate, no
        dither, no normalising) in CONFIG_DIR/export; prints its id
    daw_session.py model-delay MODEL.pt
        prints the delay the model declares and the delay it gives (PyTorch, seeded noise)
    daw_session.py measure DRY.wav EXPORT.wav --reference RENDER.wav --case NAME --gain G
                   [--expected-offset N] [--latency N] [--min-latency N] [--info KEY=VALUE]...
                   [--json FILE]
        the export's offset (samples, negative = early) and gain against the dry signal, its
        largest error after alignment against RENDER.wav (the plug-in's own render of the dry
        signal), and the latency Ardour read from the plug-in; one PASS/FAIL line per check,
        exit 1 on a failure; appends the figures to FILE (a JSON list)

STATE.bin is the processor's own state (aurivox-render --save-state).
"""

import argparse
import base64
import json
import os
import re
import struct
import sys
import wave
import xml.etree.ElementTree as ElementTree

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hosts"))
import audio_check  # noqa: E402  (the host tests' WAV reader and signal)
import juce_state  # noqa: E402  (JUCE's state encodings)

RATE = audio_check.RATE
# Ardour 7 keeps time in superclock ticks: 282,240,000 a second (the session's TempoMap says so).
SUPERCLOCKS_PER_SECOND = 282240000
# Once aligned, an export that Ardour ran right equals the plug-in's own render to the last bit;
# a thousandth (-60 dBFS) leaves room for rounding and catches any dropped, repeated, shifted
# or faded block, and a filter that a host's block pattern leaves in another state.
ERROR_LIMIT = 1e-3


def superclocks(samples):
    return samples * SUPERCLOCKS_PER_SECOND // RATE


# --------------------------------------------------------------------------------------------
# The region

def write_mono(path, samples):
    pcm = np.round(np.clip(samples, -1.0, 32767 / 32768) * 32768).astype("<i2")
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(pcm.tobytes())


def session_file(session_dir):
    """The session's state file: Ardour names it after the session's folder."""
    return os.path.join(session_dir, os.path.basename(os.path.normpath(session_dir)) + ".ardour")


def add_region(session_dir, signal_path):
    name = os.path.basename(os.path.normpath(session_dir))
    state_file = session_file(session_dir)
    tree = ElementTree.parse(state_file)
    root = tree.getroot()
    if root.get("sample-rate") != str(RATE):
        raise ValueError(f"{state_file}: session rate {root.get('sample-rate')}, expected {RATE}")

    signal = audio_check.read_wav(signal_path)
    if signal.shape[1] != 2:
        raise ValueError(f"{signal_path}: {signal.shape[1]} channels, expected 2")
    frames = len(signal)

    # The 16-bit samples as they are: the dry reference stays bit-exact through Ardour.
    audio_dir = os.path.join(session_dir, "interchange", name, "audiofiles")
    files = []
    for channel, suffix in enumerate(("L", "R")):
        file_name = f"signal-{suffix}.wav"
        write_mono(os.path.join(audio_dir, file_name), signal[:, channel])
        files.append(file_name)

    # New objects take ids above every id in use; the session's counter moves past them.
    used = [int(v) for element in root.iter() for key, v in element.attrib.items()
            if (key == "id" or key.endswith("-id")) and v.isdigit()]
    next_id = max(used + [int(root.get("id-counter", "0"))]) + 1

    def new_id():
        nonlocal next_id
        next_id += 1
        return str(next_id - 1)

    sources = root.find("Sources")
    source_ids = []
    for file_name in files:
        source_id = new_id()
        source_ids.append(source_id)
        ElementTree.SubElement(sources, "Source", {
            "name": file_name, "type": "audio", "flags": "", "id": source_id,
            "captured-for": "", "channel": "0", "origin": "", "gain": "1"})

    tracks = [r for r in root.find("Routes").findall("Route") if r.get("audio-playlist")]
    if len(tracks) != 1:
        raise ValueError(f"{state_file}: {len(tracks)} audio tracks, expected 1")
    playlist_id = tracks[0].get("audio-playlist")
    playlist = next((p for p in root.find("Playlists").findall("Playlist") if p.get("id") == playlist_id), None)
    if playlist is None:
        raise ValueError(f"{state_file}: no playlist {playlist_id}")

    length = f"a{superclocks(frames)}@a0"
    # Fades off: Ardour's default 64-sample fades at the region's ends would change the dry signal.
    ElementTree.SubElement(playlist, "Region", {
        "name": "signal", "muted": "0", "opaque": "1", "locked": "0", "video-locked": "0",
        "automatic": "0", "whole-file": "0", "import": "0", "external": "0", "sync-marked": "0",
        "left-of-split": "0", "right-of-split": "0", "hidden": "0", "position-locked": "0",
        "valid-transients": "0", "start": "a0", "length": length, "sync-position": "a0",
        "ancestral-start": "a0", "ancestral-length": length, "stretch": "1", "shift": "1",
        "layering-index": "0", "envelope-active": "0", "default-fade-in": "0",
        "default-fade-out": "0", "fade-in-active": "0", "fade-out-active": "0",
        "scale-amplitude": "1", "id": new_id(), "type": "audio", "first-edit": "nothing",
        "source-0": source_ids[0], "source-1": source_ids[1],
        "master-source-0": source_ids[0], "master-source-1": source_ids[1], "channels": "2"})

    # Export and ardour7-export take the session range.
    locations = root.find("Locations")
    ElementTree.SubElement(locations, "Location", {
        "id": new_id(), "name": "session", "start": "a0", "end": f"a{superclocks(frames)}",
        "flags": "IsSessionRange", "locked": "0", "timestamp": "0", "cue": "0"})

    root.set("id-counter", str(next_id + 100))
    tree.write(state_file, encoding="UTF-8", xml_declaration=True)


# --------------------------------------------------------------------------------------------
# The plug-in's state in the session

# The processor's parameters and their plain ranges (ParameterManager); Ardour keeps VST3 values
# normalised to 0..1.
PARAMETER_RANGES = {"p1": (0, 1), "p2": (0, 1), "p3": (0, 1), "p4": (0, 1), "wet_gain": (0, 1),
                    "dry_gain": (0, 1), "output_gain": (-30, 30), "input_gain": (-30, 30)}


def state_parameters(state):
    """The parameter values in the processor's state: "VC2!", a 32-bit length, the XML text."""
    if state[:4] != b"VC2!":
        raise ValueError("the state is not the processor's (no VC2! header)")
    length = int.from_bytes(state[4:8], "little")
    root = ElementTree.fromstring(state[8:8 + length].decode("utf-8"))
    return {p.get("id"): float(p.get("value")) for p in root.iter("PARAM") if p.get("id") in PARAMETER_RANGES}


def vst3_chunk(state, class_id):
    """Ardour's VST3 state: the .vstpreset layout, a header ("VST3", version 1, the class id as
    32 hex characters, the chunk list's offset), the component's state, then the list naming
    each chunk's offset and size."""
    if not re.fullmatch(r"[0-9A-F]{32}", class_id):
        raise ValueError(f"class id {class_id!r}: expected 32 upper-case hex digits")
    header_size = 4 + 4 + 32 + 8
    return (b"VST3" + struct.pack("<i", 1) + class_id.encode("ascii") + struct.pack("<q", header_size + len(state))
            + state
            + b"List" + struct.pack("<i", 1) + b"Comp" + struct.pack("<qq", header_size, len(state)))


def set_state(session_dir, state):
    """Gives the session's plug-in STATE as a saved project holds it, so that Ardour restores it
    when it opens the session: LV2, the state file of the processor's state folder; VST3, the
    state chunk, and the parameter values that Ardour restores beside it."""
    state_file = session_file(session_dir)
    tree = ElementTree.parse(state_file)
    processors = [p for p in tree.getroot().iter("Processor") if p.get("type") in ("lv2", "vst3")]
    if len(processors) != 1:
        raise ValueError(f"{state_file}: {len(processors)} plug-ins, expected 1")
    processor = processors[0]
    uri = processor.get("unique-id")

    if processor.get("type") == "lv2":
        folder = os.path.join(session_dir, "plugins", processor.get("id"), processor.find("lv2").get("state-dir"))
        if not os.path.isfile(os.path.join(folder, "state.ttl")):
            raise ValueError(f"no LV2 state file in {folder}")
        juce_state.lv2_preset(state, uri, folder)
        return

    node = processor.find("vst3")
    node.find("chunk").text = base64.b64encode(vst3_chunk(state, uri)).decode("ascii")
    # Ardour sets the parameters it saved after the chunk: they must say the same.
    values = state_parameters(state)
    names = [c.get("name") for c in sorted((c for c in processor.findall("Controllable") if c.get("parameter")),
                                           key=lambda c: int(c.get("parameter")))]
    for port, name in zip(node.findall("Port"), names):
        if name in values:
            low, high = PARAMETER_RANGES[name]
            port.set("value", repr((values[name] - low) / (high - low)))
    for control in processor.findall("Controllable"):
        if control.get("name") in values:
            low, high = PARAMETER_RANGES[control.get("name")]
            control.set("value", repr((values[control.get("name")] - low) / (high - low)))
    tree.write(state_file, encoding="UTF-8", xml_declaration=True)


# --------------------------------------------------------------------------------------------
# The export format

FORMAT_ID = "5d0b7a52-3f5e-4c61-9d0e-a1f0d7c2b801"
PRESET_ID = "0c9e6d1a-8b24-4f7e-a6d3-2e5b9f41c702"


def export_format(config_dir):
    folder = os.path.join(config_dir, "export")
    os.makedirs(folder, exist_ok=True)
    silence = ("<Silence><Start><Trim enabled=\"false\"/><Add enabled=\"false\"><Duration format=\"Timecode\" "
               "hours=\"0\" minutes=\"0\" seconds=\"0\" frames=\"0\"/></Add></Start><End><Trim enabled=\"false\"/>"
               "<Add enabled=\"false\"><Duration format=\"Timecode\" hours=\"0\" minutes=\"0\" seconds=\"0\" "
               "frames=\"0\"/></Add></End></Silence>")
    with open(os.path.join(folder, "Aurivox float.format"), "w") as out:
        out.write(
            '<?xml version="1.0" encoding="UTF-8"?>\n'
            f'<ExportFormatSpecification name="Aurivox float" id="{FORMAT_ID}" with-cue="false" with-toc="false" '
            'with-mp4chaps="false" command="" analyse="false" soundcloud-upload="false">\n'
            '  <Encoding id="F_WAV" type="T_Sndfile" extension="wav" name="WAV" has-sample-format="true" channel-limit="256"/>\n'
            '  <SampleRate rate="SR_Session"/>\n'
            '  <SRCQuality quality="SRC_SincBest"/>\n'
            '  <EncodingOptions>\n'
            '    <Option name="sample-format" value="SF_Float"/>\n'
            '    <Option name="dithering" value="D_None"/>\n'
            '    <Option name="tag-metadata" value="false"/>\n'
            '    <Option name="tag-support" value="false"/>\n'
            '    <Option name="broadcast-info" value="false"/>\n'
            '  </EncodingOptions>\n'
            '  <Processing>\n'
            '    <Normalize enabled="false" loudness="no" dbfs="0" lufs="-23" dbtp="-1"/>\n'
            f'    {silence}\n'
            '  </Processing>\n'
            '</ExportFormatSpecification>\n')
    with open(os.path.join(folder, "Aurivox float.preset"), "w") as out:
        out.write(
            '<?xml version="1.0" encoding="UTF-8"?>\n'
            f'<ExportPreset id="{PRESET_ID}" name="Aurivox float">\n'
            f'  <ExportFormat id="{FORMAT_ID}"/>\n'
            '  <ExportFilename>\n'
            '    <Folder relative="1" path="export"/>\n'
            '    <Field name="label" enabled="0"/>\n'
            '    <Field name="session" enabled="0"/>\n'
            '    <Field name="snapshot" enabled="0"/>\n'
            '    <Field name="timespan" enabled="1"/>\n'
            '    <Field name="revision" enabled="0"/>\n'
            '    <Field name="time" enabled="0" value="T_None"/>\n'
            '    <Field name="date" enabled="0" value="D_None"/>\n'
            '  </ExportFilename>\n'
            '</ExportPreset>\n')
    print(PRESET_ID)


# --------------------------------------------------------------------------------------------
# Judging an export

def find_offset(dry, take):
    """The lag of `take` against `dry` (positive: the take is late) at the cross-correlation's
    peak over both channels, searched over the whole length of either file."""
    size = 1 << (len(dry) + len(take)).bit_length()
    total = np.zeros(size)
    for ch in range(2):
        total += np.fft.irfft(np.fft.rfft(take[:, ch], size) * np.conj(np.fft.rfft(dry[:, ch], size)), size)
    lag = int(np.argmax(total))
    return lag - size if lag > size // 2 else lag


def aligned(reference, take, offset):
    """The stretches of `reference` and `take` that line up when `take` is `offset` samples late."""
    start, end = max(0, -offset), min(len(reference), len(take) - offset)
    return reference[start:end], take[start + offset:end + offset], start


def largest_error(x, y, start):
    """The largest per-frame difference of two aligned stretches, where it is and how far the
    frames off by ERROR_LIMIT or more spread (seconds of the reference)."""
    error = np.max(np.abs(y - x), axis=1) if len(x) else np.array([np.inf])
    off = np.flatnonzero(error >= ERROR_LIMIT)
    return {"max_error": float(np.max(error)), "max_error_at_s": (start + int(np.argmax(error))) / RATE,
            "frames_off": int(len(off)),
            "first_off_s": (start + int(off[0])) / RATE if len(off) else None,
            "last_off_s": (start + int(off[-1])) / RATE if len(off) else None}


def measure(dry_path, take_path, reference_path, gain, expected_offset, case, latency, min_latency, info,
            json_path):
    """`reference` is what the plug-in itself makes of the dry signal outside any host
    (aurivox-render, same state and model); the export must be that, shifted by Ardour's latency
    compensation. Against the dry signal the export shows its offset and gain."""
    dry = audio_check.read_wav(dry_path)
    take = audio_check.read_wav(take_path)
    reference = audio_check.read_wav(reference_path)
    record = {"case": case, "export": os.path.abspath(take_path), "frames": len(take), "dry_frames": len(dry),
              "reported_latency": latency, "min_latency": min_latency, "expected_offset": expected_offset,
              "expected_gain": gain, **info}
    checks = []

    if take.shape[1] != 2 or len(take) < RATE:
        checks.append((False, f"the export is a stereo file of at least a second "
                              f"({take.shape[1]} channels, {len(take)} frames)"))
    else:
        offset = find_offset(dry, take)
        x, y, start = aligned(dry, take, offset)
        energy = float(np.sum(x * x))
        measured_gain = float(np.sum(x * y) / energy) if energy > 0 else 0.0
        against_dry = largest_error(gain * x, y, start)
        record.update({"offset": offset, "gain": measured_gain, "aligned_frames": len(x),
                       "max_error_vs_dry_times_gain": against_dry["max_error"]})

        reference_offset = find_offset(reference, take)
        r, y, start = aligned(reference, take, reference_offset)
        against_reference = largest_error(r, y, start)
        record.update({"offset_vs_plugin_render": reference_offset,
                       **{k + "_vs_plugin_render": v for k, v in against_reference.items()}})

        def early_or_late(n):
            return " early" if n < 0 else " late" if n > 0 else ""

        checks.append((offset == expected_offset,
                       f"offset {offset} samples{early_or_late(offset)} (expected {expected_offset})"))
        checks.append((abs(measured_gain / gain - 1.0) < 0.01, f"gain {measured_gain:.4f} (expected {gain:.4f})"))
        e = against_reference
        where = (f"; {e['frames_off']} frames off, {e['first_off_s']:.3f} s to {e['last_off_s']:.3f} s"
                 if e["frames_off"] else "")
        checks.append((e["max_error"] < ERROR_LIMIT,
                       f"max error after alignment {e['max_error']:.2e} against the plug-in's own render "
                       f"(limit {ERROR_LIMIT:g}{where}; {against_dry['max_error']:.2e} against the dry signal "
                       f"times the gain)"))
        checks.append((len(take) == len(dry), f"length {len(take)} frames (dry {len(dry)})"))

    if min_latency is not None:
        # The plug-in must report at least what the model declares; whether what it reports is
        # right in full, the offset shows.
        checks.append((latency is not None and latency >= min_latency,
                       f"latency Ardour reads from the plug-in {latency} samples "
                       f"(the model declares {min_latency})"))

    record["passed"] = all(ok for ok, _ in checks)
    record["checks"] = [{"passed": ok, "what": what} for ok, what in checks]
    for ok, what in checks:
        print(f"{'PASS' if ok else 'FAIL'}: {case}: {what}")

    if json_path:
        records = []
        if os.path.exists(json_path):
            with open(json_path) as f:
                records = json.load(f)
        records.append(record)
        with open(json_path, "w") as f:
            json.dump(records, f, indent=2)
    return record["passed"]


def model_delay(model_path):
    """Prints the delay the model declares (buffering plus model delay, what the plug-in reports
    as its latency) and the delay it really gives, measured by running it in PyTorch on seeded
    noise in 512-sample blocks. A right plug-in in a DAW that compensates the reported latency
    makes its output early by the difference."""
    import torch
    model = torch.jit.load(model_path)
    block = 512
    model.set_daw_sample_rate_and_buffer_size(RATE, block)
    model.reset()
    declared = int(model.calc_buffering_delay_samples()) + int(model.calc_model_delay_samples())
    rng = np.random.default_rng(7)
    signal = rng.standard_normal((2, 32 * block)).astype(np.float32)
    outputs = []
    with torch.inference_mode():
        for i in range(0, signal.shape[1], block):
            audio = torch.from_numpy(signal[:, i:i + block].copy())
            outputs.append(model.forward_bt(audio, torch.zeros(4, block)).numpy()[:2])
    output = np.concatenate(outputs, axis=1)
    true_delay = find_offset(signal.T.astype(np.float64), output.T.astype(np.float64))
    print(declared, true_delay)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("add-region")
    p.add_argument("session_dir")
    p.add_argument("signal")
    p = sub.add_parser("set-state")
    p.add_argument("session_dir")
    p.add_argument("state")
    p = sub.add_parser("export-format")
    p.add_argument("config_dir")
    p = sub.add_parser("model-delay")
    p.add_argument("model")
    p = sub.add_parser("measure")
    p.add_argument("dry")
    p.add_argument("take")
    p.add_argument("--reference", required=True)
    p.add_argument("--case", required=True)
    p.add_argument("--gain", type=float, required=True)
    p.add_argument("--expected-offset", type=int, default=0)
    p.add_argument("--latency", type=lambda v: int(v) if v else None, help="empty: Ardour gave none")
    p.add_argument("--min-latency", type=int)
    p.add_argument("--info", action="append", default=[], help="KEY=VALUE kept in the JSON record")
    p.add_argument("--json")
    args = parser.parse_args()
    try:
        return run(args)
    except (OSError, ValueError, ElementTree.ParseError) as error:
        # One line for the log reader, not a trace.
        print(f"FAIL: daw_session.py {args.command}: {error}")
        return 1


def run(args):
    if args.command == "add-region":
        add_region(args.session_dir, args.signal)
    elif args.command == "set-state":
        with open(args.state, "rb") as f:
            set_state(args.session_dir, f.read())
    elif args.command == "export-format":
        export_format(args.config_dir)
    elif args.command == "measure":
        info = dict(item.split("=", 1) for item in args.info)
        return 0 if measure(args.dry, args.take, args.reference, args.gain, args.expected_offset, args.case,
                            args.latency, args.min_latency, info, args.json) else 1
    elif args.command == "model-delay":
        model_delay(args.model)
    return 0


if __name__ == "__main__":
    sys.exit(main())
