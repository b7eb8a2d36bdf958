"""Capturing a device: the capture signal, lining a recording up with it, training, knob
captures, installing, and the command line's errors. Everything runs at 16 kHz, where the
signal has the same layout in seconds and a third of the samples."""

import json
import math
import os

import numpy as np
import pytest
import torch

from aurivox_model.kit.install import InstallError, install_model, models_folder
from aurivox_model.training import capture_signal
from aurivox_model.training.capture_net import CaptureModel, CaptureNet, run_net
from aurivox_model.training.capture_signal import CaptureError
from aurivox_model.training.capture_training import (BATCH, LEVEL_INDEX, MIX_INDEX, SEGMENT, CaptureSet, Recording,
                                                     TrainResult, _starts, capture_metadata, load_capture_set,
                                                     make_batch, parse_setting, train)
from aurivox_model.training.wavfile import WavError, read_wav, write_wav
from reference_devices import record, soft_clipper
from support import run_tool

RATE = 16000


@pytest.fixture(scope="session")
def signal():
    return capture_signal.generate(RATE)


@pytest.fixture(scope="session")
def dry_wav(signal, tmp_path_factory):
    path = tmp_path_factory.mktemp("capture") / "capture.wav"
    write_wav(path, RATE, signal[0])
    return path


@pytest.fixture(scope="session")
def soft_wav(signal, tmp_path_factory):
    """The soft clipper recorded 37 samples late, with a noise floor at -90 dB."""
    path = tmp_path_factory.mktemp("wet") / "soft.wav"
    write_wav(path, RATE, record(soft_clipper, signal[0], RATE, delay=37, noise_db=-90))
    return path


# ----------------------------------------------------------------------------- the signal


def test_the_layout_is_the_documented_one(signal):
    x, lay = signal
    assert lay.length / RATE == pytest.approx(179.3)
    kinds = [p.kind for p in lay.parts]
    assert kinds[0] == kinds[-1] == "click"
    assert [k for i, k in enumerate(kinds) if i == 0 or kinds[i - 1] != k] == \
        ["click", "sweep", "noise", "pluck", "swell", "click"]
    starts = {k: next(p.start for p in lay.parts if p.kind == k) / RATE for k in ("sweep", "noise", "pluck", "swell")}
    assert starts == pytest.approx({"sweep": 2.0, "noise": 22.8, "pluck": 41.3, "swell": 161.8})
    assert lay.clicks[0] / RATE == pytest.approx(0.5) and lay.clicks[1] / RATE == pytest.approx(177.8)
    # Parts follow each other without overlapping, and every kind is both trained on and validated.
    for a, b in zip(lay.parts, lay.parts[1:]):
        assert a.end <= b.start
    for kind in ("sweep", "noise", "pluck", "swell"):
        assert {p.validation for p in lay.parts if p.kind == kind} == {True, False}
    val = sum(e - s for s, e in lay.regions(True)) / RATE
    assert 30 < val < 40
    assert np.abs(x).max() == pytest.approx(10 ** (-1 / 20))


def test_the_sweeps_peak_at_their_documented_levels(signal):
    x, lay = signal
    sweeps = [p for p in lay.parts if p.kind == "sweep"]
    peaks = [20 * math.log10(np.abs(x[p.start:p.start + p.length]).max()) for p in sweeps]
    assert peaks == pytest.approx(capture_signal.SWEEP_LEVELS_DB, abs=0.05)


def test_the_clicks_stand_alone_in_silence(signal):
    x, lay = signal
    for click in lay.clicks:
        n = lay.click_length
        before = x[max(0, click - int(capture_signal.MAX_DELAY_SECONDS * RATE)):click]
        after = x[click + n:click + n + int(capture_signal.MAX_DELAY_SECONDS * RATE)]
        assert not before.any() and not after.any()
        assert np.abs(x[click:click + n]).min() == capture_signal.CLICK_AMPLITUDE
    start, end = lay.clicks
    assert np.array_equal(x[start:start + lay.click_length], x[end:end + lay.click_length])


def test_the_signal_is_the_same_every_time_and_the_layout_scales_with_the_rate(signal):
    again, _ = capture_signal.generate(RATE)
    assert np.array_equal(signal[0], again)
    for rate in (44100, 48000, 96000):
        other = capture_signal.layout(rate)
        assert [(p.kind, p.validation) for p in other.parts] == [(p.kind, p.validation) for p in signal[1].parts]
        assert [round(p.start / rate, 3) for p in other.parts] == [round(p.start / RATE, 3) for p in signal[1].parts]


def test_capture_signal_command_writes_the_signal_and_prints_the_layout(cli, signal, tmp_path):
    code, out, err = cli("capture-signal", tmp_path / "c.wav", "--rate", RATE)
    assert code == 0, err
    wav = read_wav(tmp_path / "c.wav")
    assert wav.rate == RATE and wav.data.shape == (1, signal[1].length)
    assert np.abs(wav.data[0] - signal[0]).max() < 2 ** -22
    assert "sine sweeps (7, 1 kept for validation)" in out and "179.30 s in all" in out


# ----------------------------------------------------------------------------- WAV files


@pytest.mark.parametrize("bits, tolerance", [(16, 2 ** -15), (24, 2 ** -23), (32, 1e-7)])
def test_wav_round_trip(tmp_path, bits, tolerance):
    x = np.stack([np.linspace(-1, 0.999, 1001), np.sin(np.arange(1001) * 0.1) * 0.5])
    write_wav(tmp_path / "x.wav", 44100, x, bits=bits)
    wav = read_wav(tmp_path / "x.wav")
    assert wav.rate == 44100 and wav.data.shape == (2, 1001)
    assert np.abs(wav.data - x).max() <= tolerance


def test_wav_reader_skips_other_chunks_and_takes_the_extensible_header(tmp_path):
    import struct
    samples = np.array([0.25, -0.5, 0.75], dtype="<f4").tobytes()
    fmt = struct.pack("<HHIIHHHHIH14s", 0xFFFE, 1, 48000, 48000 * 4, 4, 32, 22, 32, 4, 3, b"\0" * 14)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"LIST" + struct.pack("<I", 3) + b"abc\0" \
        + b"data" + struct.pack("<I", len(samples)) + samples
    (tmp_path / "x.wav").write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)
    wav = read_wav(tmp_path / "x.wav")
    assert wav.rate == 48000 and wav.data.tolist() == [[0.25, -0.5, 0.75]]


@pytest.mark.parametrize("content, fragment", [
    (b"not a wav file at all", "not a WAV file"),
    (b"RIFF\x04\x00\x00\x00WAVE", "without a format chunk"),
])
def test_wav_reader_refuses_other_files(tmp_path, content, fragment):
    (tmp_path / "x.wav").write_bytes(content)
    with pytest.raises(WavError, match=fragment):
        read_wav(tmp_path / "x.wav")


# ----------------------------------------------------------------------------- alignment


def _invert_and_clip(x, rate):
    return -np.clip(8.0 * x, -0.3, 0.3)


@pytest.mark.parametrize("delay", [0, 1, 37, 480, RATE - 1, -40])
@pytest.mark.parametrize("device", [soft_clipper, _invert_and_clip], ids=["soft clipper", "inverting clipper"])
def test_the_delay_is_found_from_both_clicks(signal, delay, device):
    x, lay = signal
    wet = record(device, x, RATE, delay=delay, noise_db=-70, seed=delay & 0xFFFF)
    alignment = capture_signal.align(x, wet, lay)
    assert (alignment.delay, alignment.start_delay, alignment.end_delay) == (delay, delay, delay)
    lined_up = capture_signal.shift(wet, alignment.delay, lay.length)
    np.testing.assert_allclose(lined_up[:lay.length - RATE], device(x, RATE)[:lay.length - RATE], atol=5e-3)


def _drifting(x):
    """A recording whose second half comes 3 samples later than its first: another clock, or an edit."""
    middle = x.size // 2
    return np.concatenate([x[:middle], np.zeros(3), x[middle:]])


MISLAID = {
    "drifts": (lambda x: _drifting(soft_clipper(x, RATE)), "does not line up: its delay is 0 samples at the start click and 3 at the end"),
    "starts late": (lambda x: soft_clipper(x, RATE)[int(0.6 * RATE):], "no start click found"),
    "stops early": (lambda x: soft_clipper(x, RATE)[:int(177.0 * RATE)], "stops 0.80 s before the end click"),
    "end click cut out": (lambda x: np.concatenate([soft_clipper(x, RATE)[:int(177.7 * RATE)], np.zeros(2 * RATE)]),
                          "no end click found"),
    "silence": (lambda x: np.zeros(x.size), "no start click found"),
    "another take of noise": (lambda x: np.random.default_rng(3).standard_normal(x.size) * 0.1, "no start click found"),
}


@pytest.mark.parametrize("make, fragment", MISLAID.values(), ids=list(MISLAID))
def test_a_recording_that_does_not_line_up_is_refused(signal, make, fragment):
    x, lay = signal
    with pytest.raises(CaptureError, match=fragment):
        capture_signal.align(x, make(x), lay, "rec.wav")


def test_a_dry_file_must_be_the_capture_signal(signal):
    x, _ = signal
    capture_signal.verify_dry(np.round(x * 32767) / 32767, RATE, "16-bit copy")       # a 16-bit copy still is
    with pytest.raises(CaptureError, match="is not the capture signal at 16000 Hz"):
        capture_signal.verify_dry(x[:-100], RATE, "short.wav")
    with pytest.raises(CaptureError, match="differs by up to"):
        capture_signal.verify_dry(soft_clipper(x, RATE), RATE, "wet.wav")


# ----------------------------------------------------------------------------- the network


def test_the_stream_matches_the_network_over_the_whole_signal():
    """Block by block after reset, with a knob moving within blocks, the plug-in's module
    gives what the network gives over the whole signal from silence."""
    torch.manual_seed(3)
    net = CaptureNet(channels=4, dilations=(1, 2, 4, 8, 16), knobs=1).eval()
    torch.nn.init.normal_(net.knob.weight, std=0.5)
    torch.nn.init.normal_(net.knob.bias, std=0.2)
    model = CaptureModel(net, LEVEL_INDEX, MIX_INDEX, -18.0, 6.0)
    x = torch.randn(2, 700) * 0.3
    for knob in (0.0, 0.7):
        params = torch.tensor([knob, 0.0, 0.75, 1.0]).view(4, 1).expand(4, 700)
        with torch.no_grad():
            expected = run_net(net, x, torch.full((2, 1, 1), knob))
            model.reset()
            got = torch.cat([model(x[:, i:i + n], params[:, i:i + n])
                             for i, n in zip((0, 1, 65, 333), (1, 64, 268, 367))], 1)
        torch.testing.assert_close(got, expected, atol=1e-5, rtol=0)
    # The knob reaches the sound: other settings, other output.
    with torch.no_grad():
        assert (run_net(net, x, torch.zeros(2, 1, 1)) - run_net(net, x, torch.ones(2, 1, 1))).abs().max() > 1e-2


@pytest.mark.parametrize("level, mix, gain, wet_share", [
    (0.75, 1.0, 1.0, 1.0), (0.75, 0.0, 1.0, 0.0), (1.0, 0.5, 10 ** (6 / 20), 0.5), (0.0, 1.0, 10 ** (-18 / 20), 1.0)])
def test_level_and_mix_controls(level, mix, gain, wet_share):
    torch.manual_seed(4)
    net = CaptureNet(channels=4, dilations=(1, 2)).eval()
    model = CaptureModel(net, LEVEL_INDEX, MIX_INDEX, -18.0, 6.0)
    x = torch.randn(2, 256) * 0.3
    params = torch.tensor([0.3, 0.9, level, mix]).view(4, 1).expand(4, 256)
    with torch.no_grad():
        wet = run_net(net, x, torch.zeros(2, 1, 1))
        model.reset()
        torch.testing.assert_close(model(x, params), gain * (wet_share * wet + (1 - wet_share) * x))


# ----------------------------------------------------------------------------- knob captures


@pytest.mark.parametrize("texts, fragment", [
    (["p3=0.5"], "--at takes p1=VALUE or p2=VALUE"),
    (["p1"], "--at takes p1=VALUE"),
    (["p1=loud"], "--at p1 takes a number 0..1"),
    (["p1=1.5"], "--at p1=1.5 is outside 0..1"),
    (["p1=0.5,p1=0.2"], "names p1 twice"),
])
def test_bad_knob_settings(texts, fragment):
    with pytest.raises(CaptureError, match=fragment):
        [parse_setting(t) for t in texts]


def test_knob_settings_parse():
    assert parse_setting("p1=0") == {"p1": 0.0}
    assert parse_setting(" P2=1, p1=0.25") == {"p1": 0.25, "p2": 1.0}


@pytest.mark.parametrize("wets, settings, fragment", [
    (2, [], "several recordings are a knob capture"),
    (2, [{"p1": 0.0}], "give --at once after each --wet (2 --wet, 1 --at)"),
    (2, [{"p1": 0.0}, {"p2": 1.0}], "every --at must name the same controls"),
    (2, [{"p1": 0.5}, {"p1": 0.5}], "two settings at least"),
])
def test_knob_captures_must_pair_recordings_with_settings(dry_wav, soft_wav, wets, settings, fragment):
    with pytest.raises(CaptureError, match=fragment.replace("(", r"\(").replace(")", r"\)")):
        load_capture_set(str(dry_wav), [str(soft_wav)] * wets, settings)


def test_each_clip_trains_against_its_own_recording_at_its_own_setting(signal):
    """Two recordings of a gain at p1 = 0 and p1 = 1: in every batch each row's target is the
    recording made at the knob value that row is given, under the same stretch of input."""
    x, lay = signal
    gains = {0.0: 0.2, 1.0: 0.8}
    dry = torch.from_numpy(x.astype(np.float32))
    wets = torch.from_numpy(np.stack([g * x for g in gains.values()]).astype(np.float32))
    knob_values = torch.tensor([[p] for p in gains])
    rf = 33
    starts = _starts(lay.regions(validation=False), SEGMENT, rf - 1)
    rng = np.random.default_rng(0)
    seen = set()
    for step in range(3):
        batch_x, knobs, target, which = make_batch(dry, wets, knob_values, starts, rf, rng, step)
        assert batch_x.shape == (BATCH, 1, rf - 1 + SEGMENT) and knobs.shape == (BATCH, 1, 1)
        for row in range(BATCH):
            p = float(knobs[row, 0, 0])
            seen.add(p)
            assert p == float(knob_values[which[row], 0])
            torch.testing.assert_close(target[row], gains[p] * batch_x[row, 0, rf - 1:])
    assert seen == set(gains)


def test_a_knob_capture_names_its_knob_and_its_captured_points(signal):
    x, lay = signal
    alignment = capture_signal.Alignment(0, 0, 0, 10.0, 10.0)
    recordings = [Recording(f"/r/drive-{p}.wav", x.astype(np.float32), {"p1": p}, alignment, 0) for p in (0.0, 1.0, 0.5)]
    cs = CaptureSet(RATE, x.astype(np.float32), lay, recordings, ["p1"])
    result = TrainResult(CaptureNet(knobs=1), 0.0123, [0.01, 0.01, 0.01], 10, 1.0, False)
    doc = capture_metadata("Amp", cs, result, {"p1": "Drive"})
    controls = doc["aurivox_parameters"]
    assert controls["p1"]["name"] == "Drive" and controls["p1"]["default_value"] == 0.5
    assert "captured at 0 %, 50 %, 100 %" in controls["p1"]["description"]
    assert [controls[k]["name"] for k in ("p2", "p3", "p4")] == ["Unused 2", "Level", "Mix"]
    assert "drive-0.0.wav, drive-1.0.wav, drive-0.5.wav at 16000 Hz" in doc["description"]
    assert "0.0123" in doc["description"]


# ----------------------------------------------------------------------------- training and export


def test_training_is_repeatable_with_a_seed(signal):
    x, lay = signal
    alignment = capture_signal.Alignment(0, 0, 0, 10.0, 10.0)
    cs = CaptureSet(RATE, x.astype(np.float32), lay,
                    [Recording("w", soft_clipper(x, RATE).astype(np.float32), {}, alignment, 0)], [])
    a = train(cs, max_steps=8, channels=4, dilations=(1, 2, 4, 8), seed=5)
    b = train(cs, max_steps=8, channels=4, dilations=(1, 2, 4, 8), seed=5)
    # Equal to rounding: a float sum may take another order with another memory alignment.
    assert a.validation_esr == pytest.approx(b.validation_esr, rel=1e-6)
    assert [s for s, _ in a.history] == [s for s, _ in b.history]
    assert [e for _, e in a.history] == pytest.approx([e for _, e in b.history], rel=1e-6)
    for (k, va), vb in zip(a.net.state_dict().items(), b.net.state_dict().values()):
        torch.testing.assert_close(va, vb, msg=k)
    other = train(cs, max_steps=8, channels=4, dilations=(1, 2, 4, 8), seed=6)
    assert other.history[-1][1] != pytest.approx(a.history[-1][1], rel=1e-3)


def test_train_command_exports_a_checked_capture_and_installs_it(dry_wav, soft_wav, tmp_path, monkeypatch):
    """The real executable end to end: lined up, trained a few steps, checked, measured,
    installed into the models folder of a private configuration folder."""
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    out = tmp_path / "Soft Box.pt"
    result = run_tool("train", "--dry", dry_wav, "--wet", soft_wav, "--out", out, "--steps", 10,
                      "--author", "tests", "--install", timeout=600)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert f"{soft_wav}: delay 37 samples (2.31 ms), start and end clicks agree" in lines
    esr_line = next(line for line in lines if line.startswith("validation error-to-signal ratio "))
    assert math.isfinite(float(esr_line.split()[3].rstrip(";"))) and "10 steps in" in esr_line
    assert f"{out}: valid (23 checks passed, 15 settings tried)" in lines
    cost_line = next(line for line in lines if line.startswith("cost per block at 16000 Hz, 1 thread (median CPU time): "))
    assert "128 samples" in cost_line and "512 samples" in cost_line
    installed = tmp_path / "config" / "Aurivox" / "AurivoxFX" / "models" / "Soft Box.pt"
    assert f"installed {installed}" in lines
    assert installed.read_bytes() == out.read_bytes()
    assert [p.name for p in installed.parent.iterdir()] == ["Soft Box.pt"]

    module = torch.jit.load(str(installed))
    doc = json.loads(module.get_metadata_json())
    controls = doc["aurivox_parameters"]
    assert doc["name"] == "Soft Box" and doc["author"] == "tests" and "soft.wav at 16000 Hz" in doc["description"]
    assert [controls[k]["name"] for k in ("p1", "p2", "p3", "p4")] == ["Unused 1", "Unused 2", "Level", "Mix"]
    assert controls["p3"]["default_value"] == 0.75 and controls["p4"]["default_value"] == 1.0
    # Mix at 0 is the input alone, at the level set by p3.
    audio = torch.rand(2, 300) - 0.5
    params = torch.tensor([0.0, 0.0, 1.0, 0.0]).view(4, 1).expand(4, 300).contiguous()
    module.reset()
    torch.testing.assert_close(module.forward_bt(audio, params), audio * 10 ** (6 / 20))

    # A second install of another file under that name is refused before any training.
    again = run_tool("train", "--dry", dry_wav, "--wet", soft_wav, "--out", tmp_path / "other" / "Soft Box.pt",
                     "--steps", 40, "--install")
    assert again.returncode == 1 and again.stdout == ""
    assert again.stderr == "aurivox-model: error: the models folder already holds another Soft Box.pt; " \
                           "--replace overwrites it\n"


def test_install_replaces_only_when_asked(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    a, b = tmp_path / "a" / "amp.pt", tmp_path / "b" / "amp.pt"
    for path, content in ((a, b"first"), (b, b"second")):
        path.parent.mkdir()
        path.write_bytes(content)
    target = install_model(a)
    assert target == models_folder() / "amp.pt" and target.read_bytes() == b"first"
    assert install_model(a) == target                           # the same file again is fine
    with pytest.raises(InstallError, match="already holds another amp.pt"):
        install_model(b)
    install_model(b, replace=True)
    assert target.read_bytes() == b"second"
    assert sorted(os.listdir(target.parent)) == ["amp.pt"]      # no hidden leftovers
    with pytest.raises(InstallError, match="only files named"):
        install_model(tmp_path / "a" / "amp.txt")


# ----------------------------------------------------------------------------- command-line errors


def _drifted_wav(signal, tmp_path):
    path = tmp_path / "drift.wav"
    write_wav(path, RATE, _drifting(soft_clipper(signal[0], RATE)))
    return path


def _other_rate_wav(signal, tmp_path):
    path = tmp_path / "rate.wav"
    write_wav(path, 22050, soft_clipper(signal[0], RATE))
    return path


ERRORS = [
    # (arguments, exit code, a fragment of the one line)
    (["train", "--dry", "NONE", "--wet", "SOFT", "--out", "m.pt"], 2, "NONE: no such file"),
    (["train", "--dry", "DRY", "--wet", "SOFT", "--out", "m.onnx"], 2, "name a .pt file"),
    (["train", "--dry", "DRY", "--wet", "SOFT", "--at", "p7=1", "--out", "m.pt"], 2, "--at takes p1=VALUE"),
    (["train", "--dry", "DRY", "--wet", "SOFT", "--out", "m.pt", "--minutes", "0"], 2, "--minutes must be more than 0"),
    (["train", "--dry", "DRY", "--wet", "SOFT", "--out", "m.pt", "--knob-name", "Drive"], 2, "--knob-name takes p1=NAME"),
    (["train", "--dry", "DRY", "--wet", "SOFT", "--wet", "SOFT", "--out", "m.pt"], 1, "several recordings are a knob capture"),
    (["train", "--dry", "SOFT", "--wet", "SOFT", "--out", "m.pt"], 1, "soft.wav is not the capture signal"),
    (["train", "--dry", "DRY", "--wet", "DRIFT", "--out", "m.pt"], 1, "does not line up"),
    (["train", "--dry", "DRY", "--wet", "RATE", "--out", "m.pt"], 1, "is at 22050 Hz, the capture signal at 16000 Hz"),
    (["train", "--dry", "DRY", "--wet", "SOFT", "--channel", "2", "--out", "m.pt"], 1, "has 1 channel(s), no channel 2"),
    (["train", "--dry", "DRY", "--wet", "SOFT", "--out", "m.pt", "--knob-name", "p1=Drive"], 1, "no recording was made at a p1 setting"),
    (["train", "--dry", "DRY", "--out", "m.pt"], 2, "the following arguments are required: --wet"),
    (["capture-signal", "c.wav", "--rate", "8000"], 2, "--rate must be 16000..192000"),
    (["capture-signal", "c.flac"], 2, "written as a .wav file"),
]


@pytest.mark.parametrize("args, code, fragment", ERRORS, ids=[" ".join(e[0][:1] + [e[2][:30]]) for e in ERRORS])
def test_errors_are_one_line_with_a_nonzero_exit(cli, signal, dry_wav, soft_wav, tmp_path, monkeypatch,
                                                 args, code, fragment):
    monkeypatch.chdir(tmp_path)
    files = {"DRY": dry_wav, "SOFT": soft_wav, "NONE": tmp_path / "none.wav"}
    if "DRIFT" in args:
        files["DRIFT"] = _drifted_wav(signal, tmp_path)
    if "RATE" in args:
        files["RATE"] = _other_rate_wav(signal, tmp_path)
    got, out, err = cli(*[files.get(a, a) for a in args])
    assert got == code
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith("aurivox-model"), err
    assert fragment.replace("NONE", str(tmp_path / "none.wav")) in lines[0]
    assert not (tmp_path / "m.pt").exists()
