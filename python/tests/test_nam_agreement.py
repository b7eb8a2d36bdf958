"""The imported model against the NumPy reference, over the fixture table: streamed in blocks
of any size, across resets, called as the plug-in calls it, and after a save and load.

The fixtures are written once per session by the real command (`python3 -m
aurivox_model.nam.fixtures`), the files the native engine's agreement test reads too.
"""

import json
import subprocess

import numpy as np
import pytest
import torch

from support import PYTHON, REPO
from aurivox_model.nam.fixtures import FIXTURES, INPUT_SAMPLES
from aurivox_model.nam.importer import wrap_nam
from aurivox_model.nam.reader import read_nam

# Full scale is 1.0: the import runs in float32, the reference in float64.
TOLERANCE = 1e-5
SMALL = [fx.name for fx in FIXTURES if fx.name != "wavenet_standard"]


def block_sizes(pattern: str, total: int):
    if pattern == "random":
        rng = np.random.default_rng(5)
        sizes = []
        while sum(sizes) < total:
            sizes.append(int(rng.integers(1, 700)))
        return sizes
    return [int(pattern)] * -(-total // int(pattern))


@pytest.fixture(scope="session")
def nam_fixtures(tmp_path_factory):
    out = tmp_path_factory.mktemp("nam-fixtures")
    result = subprocess.run([PYTHON, "-m", "aurivox_model.nam.fixtures", str(out)], cwd=REPO / "python",
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return out


def load_f32(path):
    return np.fromfile(path, dtype="<f4").astype(np.float64)


def stream(module, signal, sizes):
    """forward_bt block by block, both channels carrying the signal; returns the left channel
    (and checks the right one matches)."""
    out = []
    at = 0
    for n in sizes:
        block = torch.from_numpy(signal[at:at + n].astype(np.float32))
        if block.numel() == 0:
            break
        audio = torch.stack([block, block])
        with torch.inference_mode():
            module.set_daw_sample_rate_and_buffer_size(48000, block.numel())
            y = module.forward_bt(audio, torch.zeros(4, block.numel()))
        assert torch.equal(y[0], y[1])
        out.append(y[0].double().numpy())
        at += n
    return np.concatenate(out)


def assert_agrees(actual, expected, what):
    error = np.max(np.abs(actual - expected))
    assert error <= TOLERANCE, f"{what}: largest difference {error:.3g} at sample {int(np.argmax(np.abs(actual - expected)))}"


# Block size 1 streams the first 512 samples only (silence into the noise burst): one call per
# sample costs the same per call whatever the model, and 512 of them show the state handling.
PATTERNS = [("1", 512), ("7", INPUT_SAMPLES), ("64", INPUT_SAMPLES), ("128", INPUT_SAMPLES),
            ("512", INPUT_SAMPLES), ("random", INPUT_SAMPLES)]


@pytest.mark.parametrize("name", SMALL + ["wavenet_standard"])
def test_the_import_streams_the_reference_output_in_any_blocks_across_resets(nam_fixtures, name):
    model = read_nam(nam_fixtures / f"{name}.nam")
    signal = load_f32(nam_fixtures / "input.f32")
    expected = load_f32(nam_fixtures / f"{name}.out.f32")
    module = wrap_nam(model)
    # The plug-in's sequence after loading: settings, reset, 200 ms of warm-up on silence, reset.
    with torch.inference_mode():
        module.set_daw_sample_rate_and_buffer_size(48000, 512)
        module.reset()
        module.forward_bt(torch.zeros(2, 9600), torch.zeros(4, 9600))
    # The standard WaveNet costs the most per call: it streams in the larger and the odd sizes.
    patterns = PATTERNS if name != "wavenet_standard" else [("512", INPUT_SAMPLES), ("random", INPUT_SAMPLES)]
    for pattern, length in patterns:
        module.reset()
        actual = stream(module, signal[:length], block_sizes(pattern, length))
        assert_agrees(actual, expected[:length], f"{name} in blocks of {pattern}")


def test_a_saved_and_loaded_import_keeps_its_settled_state(nam_fixtures, tmp_path):
    name = "wavenet_two_arrays"
    module = wrap_nam(read_nam(nam_fixtures / f"{name}.nam"))
    path = tmp_path / f"{name}.pt"
    torch.jit.save(module, str(path))
    loaded = torch.jit.load(str(path))
    signal = load_f32(nam_fixtures / "input.f32")
    expected = load_f32(nam_fixtures / f"{name}.out.f32")
    # Fresh from the file, without a reset: the stored state is the pre-warmed one.
    assert_agrees(stream(loaded, signal, block_sizes("128", INPUT_SAMPLES)), expected, "fresh from the file")
    loaded.reset()
    assert_agrees(stream(loaded, signal, block_sizes("random", INPUT_SAMPLES)), expected, "after a reset")


def test_fixtures_are_the_same_bytes_every_run(nam_fixtures, tmp_path):
    again = tmp_path / "again"
    subset = ["wavenet_gated_tanh", "lstm_2x4", "linear_5"]
    result = subprocess.run([PYTHON, "-m", "aurivox_model.nam.fixtures", str(again), *subset],
                            cwd=REPO / "python", capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    for name in ["input.f32"] + [f"{n}.nam" for n in subset] + [f"{n}.out.f32" for n in subset]:
        assert (again / name).read_bytes() == (nam_fixtures / name).read_bytes(), name


def test_the_fixture_set_covers_every_option_and_stays_small(nam_fixtures):
    manifest = json.loads((nam_fixtures / "manifest.json").read_text())
    entries = {e["name"]: e for e in manifest["fixtures"]}
    assert set(entries) == {fx.name for fx in FIXTURES}
    assert {e["architecture"] for e in entries.values()} == {"WaveNet", "LSTM", "Linear"}
    arrays = [a for name in entries if entries[name]["architecture"] == "WaveNet"
              for a in read_nam(nam_fixtures / f"{name}.nam").config.layer_arrays]
    from aurivox_model.nam.reader import ACTIVATIONS
    assert {a.activation for a in arrays} == set(ACTIVATIONS)
    assert {a.gated for a in arrays} == {True, False} and {a.head_bias for a in arrays} == {True, False}
    assert {a.kernel_size for a in arrays} == {1, 2, 3}
    assert {len(read_nam(nam_fixtures / f"{n}.nam").config.layer_arrays) for n in entries
            if entries[n]["architecture"] == "WaveNet"} == {1, 2, 3}
    assert entries["wavenet_standard"]["weights"] == 13802
    assert entries["wavenet_standard"]["prewarm_samples"] == 4093
    assert (entries["lstm_1x3"]["sample_rate_in_file"], entries["lstm_1x3"]["prewarm_samples"]) == (False, 24000)
    assert entries["lstm_2x4"]["prewarm_samples"] == 22050
    # A musical range: the signal moves the output, nothing is clipped flat or left tiny.
    for name in entries:
        out = load_f32(nam_fixtures / f"{name}.out.f32")
        assert 0.2 <= np.max(np.abs(out)) <= 0.9 and np.std(out) > 0.05, name
    assert sum(p.stat().st_size for p in nam_fixtures.iterdir()) < 2_000_000
