"""aurivox-render, driven as a user would: WAV in, WAV out, a summary, clear errors."""

import json
import math
import os
import struct
import subprocess
import sys

import numpy as np
import pytest

RENDER = os.environ.get("AURIVOX_RENDER", "build/tools/aurivox-render")
MODELS = os.environ.get("AURIVOX_TEST_MODELS_DIR", "build/test-models")
RATE = 48000


def write_wav(path, samples, rate=RATE):
    """samples: float array [channels, n] -> 32-bit float WAV."""
    channels, frames = samples.shape
    data = samples.T.astype("<f4").tobytes()
    header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(data), b"WAVE", b"fmt ", 16, 3, channels, rate,
                         rate * channels * 4, channels * 4, 32, b"data", len(data))
    with open(path, "wb") as f:
        f.write(header + data)


def read_wav(path):
    with open(path, "rb") as f:
        blob = f.read()
    assert blob[:4] == b"RIFF" and blob[8:12] == b"WAVE"
    position, fmt = 12, None
    while position < len(blob):
        chunk, size = struct.unpack("<4sI", blob[position:position + 8])
        body = blob[position + 8:position + 8 + size]
        if chunk == b"fmt ":
            fmt = struct.unpack("<HHIIHH", body[:16])
        elif chunk == b"data":
            _, channels, rate, _, _, bits = fmt
            assert bits == 32
            frames = np.frombuffer(body, dtype="<f4").reshape(-1, channels).T
            return frames.astype(np.float64), rate
        position += 8 + size + (size & 1)
    raise AssertionError("no data chunk")


def high_pass(x, rate=RATE, frequency=10.0, q=10.0):
    """The plug-in's 10 Hz, Q 10 high-pass: JUCE's dsp::IIR::Coefficients::makeHighPass, run in
    double precision (transposed direct form II) on single-precision samples."""
    n = math.tan(math.pi * frequency / rate)
    n2 = n * n
    c1 = 1.0 / (1.0 + n / q + n2)
    b0, b1, b2 = c1, -2.0 * c1, c1
    a1, a2 = c1 * 2.0 * (n2 - 1.0), c1 * (1.0 - n / q + n2)
    y = np.zeros(len(x))
    v1 = v2 = 0.0
    for i, value in enumerate(x.astype(np.float32).astype(np.float64)):
        out = b0 * value + v1
        v1 = b1 * value - a1 * out + v2
        v2 = b2 * value - a2 * out
        y[i] = out
    return y.astype(np.float32).astype(np.float64)


def run(*args, home):
    env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"))
    return subprocess.run([RENDER, *map(str, args)], capture_output=True, text=True, env=env, timeout=300)


@pytest.fixture
def signal(tmp_path):
    """Half a second of silence (every gain glides in while nothing sounds), then noise and a chord."""
    rng = np.random.default_rng(7)
    silence = np.zeros((2, RATE // 2))
    t = np.arange(RATE) / RATE
    tone = 0.3 * np.sin(2 * np.pi * 220 * t) + 0.2 * np.sin(2 * np.pi * 1375 * t)
    sound = np.stack([tone + 0.1 * rng.standard_normal(RATE), tone - 0.1 * rng.standard_normal(RATE)])
    samples = np.concatenate([silence, sound], axis=1).astype(np.float32)
    path = tmp_path / "in.wav"
    write_wav(path, samples)
    return path, samples.astype(np.float64)


@pytest.mark.parametrize("mode", ["offline", "live"])
def test_passthrough_lines_up_with_the_input(tmp_path, signal, mode):
    path, samples = signal
    out = tmp_path / "out.wav"

    # Live mode keeps real time on a shared virtual machine whose cores can stall for tens of
    # milliseconds; a stall makes a block late (and shifts the output by a block). Live runs
    # use long blocks, which ride out short stalls, and get five chances to run clean; a run
    # that is late more than now and then fails at once. The offline path never depends on timing.
    block = "2048" if mode == "live" else "512"
    for attempt in range(5 if mode == "live" else 1):
        result = run("--model", f"{MODELS}/passthrough.pt", "--input", path, "--output", out, "--mode", mode,
                     "--block", block, "--compensate", "--json", "--set", "wet_gain=0.75", "--set", "dry_gain=0.5",
                     home=tmp_path)
        assert result.returncode == 0, result.stderr
        summary = json.loads(result.stdout)
        assert summary["late_blocks"] <= max(1, summary["blocks"] // 20), summary
        if summary["late_blocks"] == 0:
            break
    assert summary["mode"] == mode and summary["block_size"] == int(block) and summary["sample_rate"] == RATE
    assert summary["late_blocks"] == 0
    assert summary["latency_samples"] == 0
    assert summary["backend"] == "torchscript"

    rendered, rate = read_wav(out)
    assert rate == RATE and rendered.shape == samples.shape
    for channel in range(2):
        # In the plug-in's own order: the wet signal is scaled before the filter.
        expected = high_pass(0.75 * samples[channel]) + 0.5 * samples[channel]
        np.testing.assert_allclose(rendered[channel], expected, atol=2e-5)


# A capture whose output is its input: a Linear .nam model of one tap of 1.
IDENTITY_CAPTURE = {"version": "0.5.4", "architecture": "Linear", "config": {"receptive_field": 1, "bias": False},
                    "weights": [1.0], "sample_rate": 48000, "metadata": {"name": "Identity", "modeled_by": "tests"}}


@pytest.mark.parametrize("mode", ["offline", "live"])
def test_a_nam_capture_plays_through_the_native_engine(tmp_path, signal, mode):
    path, samples = signal
    model = tmp_path / "identity.nam"
    model.write_text(json.dumps(IDENTITY_CAPTURE))
    out = tmp_path / "out.wav"

    block = "2048" if mode == "live" else "512"
    for attempt in range(5 if mode == "live" else 1):  # live: as in the passthrough test above
        result = run("--model", model, "--input", path, "--output", out, "--mode", mode, "--block", block,
                     "--compensate", "--json", home=tmp_path)
        assert result.returncode == 0, result.stderr
        summary = json.loads(result.stdout)
        if summary["late_blocks"] == 0:
            break
    assert summary["backend"] == "native" and summary["late_blocks"] == 0 and summary["latency_samples"] == 0
    # A capture is the whole sound: fully wet and no dry signal unless the player asks.
    assert summary["parameters"]["wet_gain"] == pytest.approx(1.0)
    assert summary["parameters"]["dry_gain"] == pytest.approx(0.0)

    rendered, _ = read_wav(out)
    for channel in range(2):  # the channels differ: each plays through its own stream of the capture
        np.testing.assert_allclose(rendered[channel], high_pass(samples[channel]), atol=2e-5)


def test_a_nam_file_that_cannot_play_is_one_line_and_a_failure(tmp_path, signal):
    path, _ = signal
    model = tmp_path / "later.nam"
    model.write_text(json.dumps(dict(IDENTITY_CAPTURE, version="0.6.0")))
    result = run("--model", model, "--input", path, "--output", tmp_path / "o.wav", home=tmp_path)
    assert result.returncode != 0
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and "0.6.0" in lines[0] and "later.nam" in lines[0], result.stderr


def test_reported_latency_is_trimmed_with_compensate(tmp_path, signal):
    path, samples = signal
    out = tmp_path / "out.wav"
    result = run("--model", f"{MODELS}/delays.pt", "--input", path, "--output", out, "--compensate", "--json",
                 "--set", "wet_gain=0", "--set", "dry_gain=1", home=tmp_path)
    assert result.returncode == 0, result.stderr
    summary = json.loads(result.stdout)
    assert summary["latency_samples"] == 96 and summary["compensated_samples"] == 96

    # The dry path is delayed by the model delay (64); trimming the full latency (96) leaves it 32 early.
    rendered, _ = read_wav(out)
    np.testing.assert_allclose(rendered[0][: len(samples[0]) - 32], samples[0][32:], atol=1e-6)


def test_state_round_trip_through_files(tmp_path, signal):
    path, _ = signal
    state = tmp_path / "state.bin"
    first = run("--model", f"{MODELS}/passthrough.pt", "--input", path, "--output", tmp_path / "a.wav",
                "--set", "p1=0.3", "--set", "output_gain=-6", "--save-state", state, "--quiet", home=tmp_path)
    assert first.returncode == 0, first.stderr
    assert state.read_bytes()[:4] == b"VC2!"

    # The restored state brings back the parameters (the restore does not apply the model's defaults).
    models = tmp_path / ".config/Aurivox/AurivoxFX/models"
    models.mkdir(parents=True, exist_ok=True)
    second = run("--state", state, "--model", f"{MODELS}/passthrough.pt", "--input", path, "--output",
                 tmp_path / "b.wav", "--json", home=tmp_path)
    assert second.returncode == 0, second.stderr
    parameters = json.loads(second.stdout)["parameters"]
    # --model with --state keeps the state's values; --defaults asks for the model's; --set wins over both.
    assert parameters["p1"] == pytest.approx(0.3) and parameters["output_gain"] == pytest.approx(-6.0)

    third = run("--state", state, "--model", f"{MODELS}/passthrough.pt", "--defaults", "--set", "p2=0.7", "--input",
                path, "--output", tmp_path / "c.wav", "--json", home=tmp_path)
    assert third.returncode == 0, third.stderr
    parameters = json.loads(third.stdout)["parameters"]
    assert parameters["p1"] == pytest.approx(0.5) and parameters["output_gain"] == pytest.approx(0.0)
    assert parameters["p2"] == pytest.approx(0.7)


def test_a_name_in_the_models_folder_is_found(tmp_path, signal):
    path, _ = signal
    models = tmp_path / ".config/Aurivox/AurivoxFX/models"
    models.mkdir(parents=True)
    (models / "mine.pt").write_bytes(open(f"{MODELS}/passthrough.pt", "rb").read())
    result = run("--model", "mine.pt", "--input", path, "--output", tmp_path / "o.wav", "--json", home=tmp_path)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)["model"].endswith("/models/mine.pt")


@pytest.mark.parametrize(
    "arguments, code, message",
    [
        (["--model", "missing.pt"], 1, "model not found: missing.pt"),
        (["--model", f"{MODELS}/not_torchscript.pt"], 1, "the model failed to load"),
        # A model is a program: one that reaches for files is refused before any of it runs.
        (["--model", f"{MODELS}/refused_from_file.pt"], 1, "this model reads or writes files (aten::from_file); it was not loaded"),
        (["--model", f"{MODELS}/refused_setstate.pt"], 1, "this model runs its own code while it loads (__setstate__)"),
        (["--model", f"{MODELS}/refused_unpacks_beyond_1gb.pt"], 1, "would take more than 1024 MB of memory once unpacked"),
        (["--model", f"{MODELS}/passthrough.pt", "--set", "p1=1.5"], 2, "--set p1 must be a number from 0 to 1"),
        (["--model", f"{MODELS}/passthrough.pt", "--set", "input_gain=loud"], 2, "--set input_gain must be a number"),
        (["--model", f"{MODELS}/passthrough.pt", "--set", "volume=1"], 2, "ID one of p1"),
        (["--model", f"{MODELS}/passthrough.pt", "--mode", "fast"], 2, "--mode must be"),
        (["--model", f"{MODELS}/passthrough.pt", "--block", "0"], 2, "--block must be"),
        (["--model", f"{MODELS}/passthrough.pt", "--state", "/nonexistent/state"], 1, "cannot read the state file"),
    ],
)
def test_errors_are_one_clear_line_and_a_failure_exit(tmp_path, signal, arguments, code, message):
    path, _ = signal
    result = run(*arguments, "--input", path, "--output", tmp_path / "o.wav", home=tmp_path)
    assert result.returncode == code
    assert message in result.stderr
    assert "Traceback" not in result.stderr and "terminate" not in result.stderr
    assert not (tmp_path / "o.wav").exists()


def test_an_unreadable_input_is_refused(tmp_path):
    bad = tmp_path / "bad.wav"
    bad.write_text("not audio")
    result = run("--model", f"{MODELS}/passthrough.pt", "--input", bad, "--output", tmp_path / "o.wav", home=tmp_path)
    assert result.returncode == 1
    assert "not a readable audio file" in result.stderr


@pytest.mark.parametrize("depth", [3, 1000, 30000])
def test_a_deeply_nested_state_is_refused_not_a_crash(tmp_path, signal, depth):
    path, _ = signal
    xml = ('<?xml version="1.0" encoding="UTF-8"?><AurivoxValueTree>' + "<a>" * depth + "</a>" * depth
           + "</AurivoxValueTree>").encode()
    state = tmp_path / "deep.bin"
    state.write_bytes(b"VC2!" + struct.pack("<I", len(xml)) + xml + b"\0")
    result = run("--model", f"{MODELS}/passthrough.pt", "--state", state, "--input", path, "--output", tmp_path / "o.wav",
                 home=tmp_path)
    assert result.returncode == 1, result.stderr
    assert "is not an Aurivox FX state" in result.stderr


@pytest.mark.parametrize("opening", ['<x">', '<x <!-- " -->>'], ids=["a quote after no '='", "a quote in a comment"])
def test_nesting_behind_a_quote_that_opens_no_value_is_refused_not_a_crash(tmp_path, signal, opening):
    """JUCE's reader takes neither quote for a value's: 200,000 elements nest inside the root."""
    path, _ = signal
    xml = ('<?xml version="1.0" encoding="UTF-8"?><AurivoxValueTree>' + opening + "<a>" * 200000 + '">'
           + "</AurivoxValueTree>").encode()
    state = tmp_path / "hidden.bin"
    state.write_bytes(b"VC2!" + struct.pack("<I", len(xml)) + xml + b"\0")
    result = run("--model", f"{MODELS}/passthrough.pt", "--state", state, "--input", path, "--output", tmp_path / "o.wav",
                 home=tmp_path)
    assert result.returncode == 1, result.stderr
    assert "is not an Aurivox FX state" in result.stderr


def test_metadata_nested_past_the_limit_is_ignored_and_the_model_plays(tmp_path, signal):
    path, _ = signal
    result = run("--model", f"{MODELS}/metadata_deep_nesting.pt", "--set", "p1=0.5", "--input", path, "--output",
                 tmp_path / "o.wav", "--quiet", "--json", home=tmp_path)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)["parameters"]["p1"] == pytest.approx(0.5)
    assert (tmp_path / "o.wav").exists()
    lines = [line for line in result.stderr.splitlines() if "metadata" in line]
    assert len(lines) == 1 and "ignored" in lines[0], result.stderr


@pytest.mark.parametrize("mode", ["offline", "live"])
@pytest.mark.parametrize(
    "model, extra, rate, message",
    [
        ("passthrough.pt", [], RATE, None),
        ("column_slice_output.pt", [], RATE, None),
        ("no_forward_bt.pt", [], RATE, "the model failed on"),
        ("raises_forward_bt.pt", [], RATE, "the model failed on"),
        ("raises_above_48k.pt", [], 96000, "the model failed while being prepared"),
        ("fixed_block_512.pt", ["--block", "256"], RATE, "the model failed on"),
        ("runaway_output.pt", [], RATE, "the output ran away"),
        ("nan_output.pt", [], RATE, "no finite number"),
    ],
)
def test_the_exit_status_says_whether_the_model_failed(tmp_path, model, extra, rate, message, mode):
    """Rendered but failed is exit 3, one line per kind of problem, never a page of traces."""
    samples = (0.25 * np.sin(2 * np.pi * 220 * np.arange(rate // 2) / rate)).astype(np.float32)
    path = tmp_path / "in.wav"
    write_wav(path, np.stack([samples, samples]), rate)
    result = run("--model", f"{MODELS}/{model}", "--input", path, "--output", tmp_path / "o.wav", "--mode", mode,
                 "--quiet", "--json", *extra, home=tmp_path)
    summary = json.loads(result.stdout)
    assert (tmp_path / "o.wav").exists()
    if message is None:
        assert result.returncode == 0, result.stderr
        assert summary["failed_blocks"] == 0 and summary["warnings"] == [] and not summary["model_failed"]
        assert summary["peak_output"] > 0.1
    else:
        assert result.returncode == 3, result.stderr
        assert message in result.stderr
        assert summary["model_failed"] and any(message in w for w in summary["warnings"])
        assert len(result.stderr.splitlines()) <= 3 and len(result.stderr) < 2000, result.stderr
    if message == "the model failed on":
        assert summary["failed_blocks"] > 0
    if message == "no finite number":
        assert summary["nonfinite_samples"] > 0


@pytest.mark.parametrize("mode", ["offline", "live"])
def test_the_effect_holds_from_the_first_sample(tmp_path, mode):
    """A drum hit at sample 0 keeps its attack: no fade-in, no silent first block."""
    n = RATE // 2
    t = np.arange(n)
    hit = (0.7 * np.exp(-t / 2400.0) * np.sin(2 * np.pi * 180 * t / RATE)).astype(np.float32)
    path = tmp_path / "hit.wav"
    write_wav(path, np.stack([hit, hit]))
    out = tmp_path / "out.wav"
    for attempt in range(5 if mode == "live" else 1):
        result = run("--model", f"{MODELS}/passthrough.pt", "--input", path, "--output", out, "--mode", mode,
                     "--block", "2048" if mode == "live" else "512", "--compensate", "--json", "--quiet",
                     "--set", "wet_gain=1", "--set", "dry_gain=0", home=tmp_path)
        assert result.returncode == 0, result.stderr
        if json.loads(result.stdout)["late_blocks"] == 0:
            break
    rendered, _ = read_wav(out)
    expected = high_pass(hit.astype(np.float64))
    first = RATE // 10
    np.testing.assert_allclose(rendered[0][:first], expected[:first], atol=2e-5)
    assert np.max(np.abs(rendered[0][:256])) > 0.5


def test_set_takes_control_names_and_labels(tmp_path, signal):
    path, _ = signal
    result = run("--model", f"{MODELS}/metadata_n_values.pt", "--input", path, "--output", tmp_path / "o.wav",
                 "--set", "P2=0.25", "--json", home=tmp_path)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)["parameters"]["p2"] == pytest.approx(0.25)

    labelled = run("--model", f"{MODELS}/metadata_labels.pt", "--input", path, "--output", tmp_path / "o.wav",
                   "--set", "p3=hard", "--set", "P1=0.2", "--json", home=tmp_path)
    assert labelled.returncode == 0, labelled.stderr
    parameters = json.loads(labelled.stdout)["parameters"]
    assert parameters["p3"] == pytest.approx(1.0) and parameters["p1"] == pytest.approx(0.2)

    wrong_label = run("--model", f"{MODELS}/metadata_labels.pt", "--input", path, "--output", tmp_path / "o.wav",
                      "--set", "P3=Loud", home=tmp_path)
    assert wrong_label.returncode == 2
    assert "one of its labels (Soft, Medium, Hard)" in wrong_label.stderr

    unknown = run("--model", f"{MODELS}/metadata_n_values.pt", "--input", path, "--output", tmp_path / "o.wav",
                  "--set", "Volume=1", home=tmp_path)
    assert unknown.returncode == 2
    assert "control name of the model (P1, P2, P3, P4)" in unknown.stderr


def test_save_state_names_a_model_from_elsewhere_only_once_installed(tmp_path, signal):
    path, _ = signal
    state = tmp_path / "state.bin"
    warned = run("--model", f"{MODELS}/passthrough.pt", "--input", path, "--output", tmp_path / "a.wav",
                 "--save-state", state, "--quiet", home=tmp_path)
    assert warned.returncode == 0
    assert "outside the models folder" in warned.stderr and "--install" in warned.stderr

    installed = run("--model", f"{MODELS}/passthrough.pt", "--install", "--input", path, "--output",
                    tmp_path / "b.wav", "--save-state", state, "--quiet", home=tmp_path)
    assert installed.returncode == 0, installed.stderr
    assert installed.stderr == ""
    assert (tmp_path / ".config/Aurivox/AurivoxFX/models/passthrough.pt").exists()

    again = run("--state", state, "--input", path, "--output", tmp_path / "c.wav", "--json", home=tmp_path)
    assert again.returncode == 0, again.stderr
    assert json.loads(again.stdout)["model"].endswith("/models/passthrough.pt")


@pytest.mark.parametrize("mode", ["offline", "live"])
def test_a_capture_made_for_48k_renders_at_44k_converted_and_compensated(tmp_path, mode):
    # The identity capture states 48 kHz; the file is at 44.1 kHz: the model's audio is converted
    # to 48 kHz and back, and the conversion's delay is part of the latency the render takes off.
    rate = 44100
    t = np.arange(rate) / rate
    tone = 0.3 * np.sin(2 * np.pi * 1000 * t) + 0.2 * np.sin(2 * np.pi * 5000 * t + 0.4)
    # Half a second of silence first, as in the signal above: the gains glide in meanwhile.
    tone = np.concatenate([np.zeros(rate // 2), tone])
    samples = np.stack([tone, -tone])
    source = tmp_path / "in.wav"
    write_wav(source, samples, rate)
    model = tmp_path / "identity.nam"
    model.write_text(json.dumps(IDENTITY_CAPTURE))
    out = tmp_path / "out.wav"

    block = "2048" if mode == "live" else "512"
    for attempt in range(5 if mode == "live" else 1):  # live: as in the passthrough test above
        result = run("--model", model, "--input", source, "--output", out, "--mode", mode, "--block", block,
                     "--compensate", "--json", home=tmp_path)
        assert result.returncode == 0, result.stderr
        summary = json.loads(result.stdout)
        if summary["late_blocks"] == 0:
            break
    assert summary["model_sample_rate"] == 48000 and summary["resampled"] is True
    assert summary["sample_rate"] == rate and summary["late_blocks"] == 0
    assert summary["latency_samples"] > 0 and summary["compensated_samples"] == summary["latency_samples"]

    rendered, out_rate = read_wav(out)
    assert out_rate == rate and rendered.shape == samples.shape
    # Away from the ends (the converters start from silence and the high-pass settles):
    # the input through the wet path's high-pass, at the same instants.
    settled = slice(rate // 2 + rate // 5, len(tone) - rate // 10)
    for channel in range(2):
        expected = high_pass(samples[channel], rate=rate)
        np.testing.assert_allclose(rendered[channel][settled], expected[settled], atol=1e-3)


def test_a_model_without_a_rate_of_its_own_is_not_converted(tmp_path, signal):
    path, _ = signal
    result = run("--model", f"{MODELS}/passthrough.pt", "--input", path, "--output", tmp_path / "out.wav", "--json",
                 home=tmp_path)
    assert result.returncode == 0, result.stderr
    summary = json.loads(result.stdout)
    assert summary["model_sample_rate"] is None and summary["resampled"] is False
