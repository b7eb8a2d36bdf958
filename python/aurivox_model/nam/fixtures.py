"""Small .nam files and their reference outputs, for the agreement tests of the importer and
of the plug-in's native engine.

    python3 -m aurivox_model.nam.fixtures OUTDIR [NAME ...]

writes into OUTDIR:

    input.f32            4096 samples, raw float32 little-endian, mono: silence, a noise burst,
                         a sine sweep and a decaying tone, peak 0.9
    <name>.nam           one small valid file per fixture below
    <name>.out.f32       its reference output for input.f32 (same format): a freshly loaded
                         model, pre-warmed with silence, then the whole input in one go
    manifest.json        the fixtures, their architecture, sample rate and pre-warm length

Everything comes from fixed seeds and is written in a fixed order, so every run writes the
same bytes. The weights are random, scaled so the output peaks around 0.3..0.7: the
nonlinearities work, nothing saturates, nothing is tiny. Together the fixtures cover every
architecture and option: gated and plain layers, every activation, one to three layer arrays,
head bias on and off, kernels of 1, 2 and 3, LSTMs of one and two layers, Linear models,
a file without a sample rate, and one standard-size WaveNet (the trainer's "standard"
architecture: 13,802 weights).
"""

import argparse
import json
import os
import sys
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from .reader import NamModel, parse_nam
from .reference import reference_output

INPUT_SAMPLES = 4096
INPUT_PEAK = 0.9
INPUT_RATE = 48000  # what the input's sweep and tone are laid out for
FORMAT_VERSION = "0.5.4"


@dataclass(frozen=True)
class Fixture:
    name: str
    description: str
    architecture: str
    config: Dict[str, Any]
    sample_rate: Optional[float]  # None: the file has no sample_rate (48 kHz assumed)
    seed: int
    peak: float  # the reference output's peak the weights are scaled to


def _array(input_size, channels, head_size, kernel_size, dilations, activation, gated, head_bias):
    return {"input_size": input_size, "condition_size": 1, "head_size": head_size, "channels": channels,
            "kernel_size": kernel_size, "dilations": list(dilations), "activation": activation,
            "gated": gated, "head_bias": head_bias}


STANDARD_DILATIONS = (1, 2, 4, 8, 16, 32, 64, 128, 256, 512)

FIXTURES: Tuple[Fixture, ...] = (
    Fixture("wavenet_tanh", "one plain Tanh array, kernel 3, head bias",
            "WaveNet", {"layers": [_array(1, 4, 1, 3, (1, 2, 4, 8), "Tanh", False, True)], "head": None,
                        "head_scale": 1.0}, 48000, 101, 0.6),
    Fixture("wavenet_gated_tanh", "one gated Tanh array, kernel 3, no head bias",
            "WaveNet", {"layers": [_array(1, 3, 1, 3, (1, 4, 16), "Tanh", True, False)], "head": None,
                        "head_scale": 1.0}, 48000, 102, 0.5),
    Fixture("wavenet_gated_silu_k2", "gated SiLU (the gate's first half takes the array's activation), kernel 2, "
            "at 44.1 kHz", "WaveNet", {"layers": [_array(1, 2, 1, 2, (1, 2, 4, 8, 16), "SiLU", True, True)],
                                       "head": None, "head_scale": 1.0}, 44100, 103, 0.5),
    Fixture("wavenet_two_arrays", "two arrays (Hardtanh without head bias into LeakyReLU with it); the file "
            "has no sample_rate", "WaveNet",
            {"layers": [_array(1, 6, 3, 2, (1, 2, 4, 8), "Hardtanh", False, False),
                        _array(6, 3, 1, 3, (1, 3, 9), "LeakyReLU", False, True)], "head": None, "head_scale": 1.0},
            None, 104, 0.6),
    Fixture("wavenet_three_arrays", "three arrays: kernel 1 Sigmoid, gated kernel 2 ReLU, kernel 3 Hardswish",
            "WaveNet", {"layers": [_array(1, 4, 2, 1, (1, 1), "Sigmoid", False, True),
                                   _array(4, 2, 2, 2, (2, 4), "ReLU", True, False),
                                   _array(2, 2, 1, 3, (1, 5), "Hardswish", False, True)],
                        "head": None, "head_scale": 1.0}, 48000, 105, 0.5),
    Fixture("wavenet_fasttanh_leakyhardtanh", "Fasttanh array into a gated LeakyHardtanh array",
            "WaveNet", {"layers": [_array(1, 3, 4, 3, (1, 2), "Fasttanh", False, True),
                                   _array(3, 4, 1, 2, (1, 2, 4), "LeakyHardtanh", True, True)],
                        "head": None, "head_scale": 1.0}, 48000, 106, 0.6),
    Fixture("wavenet_standard", "the trainer's standard WaveNet: 16 then 8 channels, dilations 1..512, "
            "kernel 3, Tanh; 13,802 weights", "WaveNet",
            {"layers": [_array(1, 16, 8, 3, STANDARD_DILATIONS, "Tanh", False, False),
                        _array(16, 8, 1, 3, STANDARD_DILATIONS, "Tanh", False, True)],
             "head": None, "head_scale": 0.02}, 48000, 107, 0.7),
    Fixture("lstm_1x3", "LSTM, one layer of 3; the file has no sample_rate (pre-warm 24000 samples)",
            "LSTM", {"input_size": 1, "hidden_size": 3, "num_layers": 1}, None, 201, 0.5),
    Fixture("lstm_2x4", "LSTM, two layers of 4, at 44.1 kHz (pre-warm 22050 samples)",
            "LSTM", {"input_size": 1, "hidden_size": 4, "num_layers": 2}, 44100, 202, 0.6),
    Fixture("linear_32_bias", "Linear, 32 decaying taps and a bias", "Linear",
            {"receptive_field": 32, "bias": True}, 48000, 301, 0.7),
    Fixture("linear_5", "Linear, 5 taps without bias (the first tap is the current sample)", "Linear",
            {"receptive_field": 5, "bias": False}, 48000, 302, 0.7),
)


# ----------------------------------------------------------------------------- signals


def input_signal() -> np.ndarray:
    """The shared input: float32, INPUT_SAMPLES long, peak INPUT_PEAK."""
    rng = np.random.default_rng(20240601)
    n = INPUT_SAMPLES
    x = np.zeros(n)
    t = np.arange(n) / INPUT_RATE
    # Silence 0..299; a noise burst with a short attack and decay.
    burst = slice(300, 1300)
    env = np.minimum(1.0, np.arange(1000) / 40.0) * np.exp(-np.arange(1000) / 350.0)
    x[burst] = 0.8 * env * rng.uniform(-1.0, 1.0, 1000)
    # Silence 1300..1599; a logarithmic sweep, 40 Hz to 12 kHz.
    start, length = 1600, 1800
    f0, f1 = 40.0, 12000.0
    tau = np.arange(length) / INPUT_RATE
    duration = length / INPUT_RATE
    phase = 2 * np.pi * f0 * duration / np.log(f1 / f0) * (np.exp(tau / duration * np.log(f1 / f0)) - 1.0)
    fade = np.minimum(1.0, np.minimum(np.arange(length), length - 1 - np.arange(length)) / 64.0)
    x[start:start + length] = fade * np.sin(phase)
    # Silence 3400..3599; a decaying 220 Hz tone with some noise, into the end.
    tone = slice(3600, n)
    tt = t[tone] - t[3600]
    x[tone] = np.exp(-tt * 90.0) * (0.7 * np.sin(2 * np.pi * 220.0 * tt) + 0.3 * np.sin(2 * np.pi * 660.0 * tt)
                                    + 0.15 * rng.uniform(-1.0, 1.0, n - 3600))
    x *= INPUT_PEAK / np.max(np.abs(x))
    return x.astype(np.float32)


# ----------------------------------------------------------------------------- weights


def _wavenet_weights(config: Dict[str, Any], rng: np.random.Generator) -> List[np.ndarray]:
    parts = []
    for a in config["layers"]:
        c, k = a["channels"], a["kernel_size"]
        m = 2 * c if a["gated"] else c
        parts.append(rng.normal(0.0, 1.0 / np.sqrt(a["input_size"]), c * a["input_size"]))
        for _ in a["dilations"]:
            parts.append(rng.normal(0.0, 1.0 / np.sqrt(c * k), m * c * k))   # dilated convolution
            parts.append(rng.normal(0.0, 0.1, m))                            # its bias
            parts.append(rng.normal(0.0, 0.5, m * a["condition_size"]))     # input mixin
            parts.append(rng.normal(0.0, 0.5 / np.sqrt(c), c * c))          # layer 1x1
            parts.append(rng.normal(0.0, 0.05, c))                          # its bias
        parts.append(rng.normal(0.0, 1.0 / np.sqrt(c), a["head_size"] * c))
        if a["head_bias"]:
            parts.append(rng.normal(0.0, 0.05, a["head_size"]))
    parts.append(np.array([config["head_scale"]]))
    return parts


def _lstm_weights(config: Dict[str, Any], rng: np.random.Generator) -> List[np.ndarray]:
    h = config["hidden_size"]
    parts = []
    for layer in range(config["num_layers"]):
        inputs = config["input_size"] if layer == 0 else h
        w = rng.normal(0.0, 1.0 / np.sqrt(h), (4 * h, inputs + h))
        w[:, :inputs] *= 3.0  # drive the gates from the input enough to bend the signal
        parts += [w.reshape(-1), rng.normal(0.0, 0.3, 4 * h), rng.normal(0.0, 0.1, h), rng.normal(0.0, 0.1, h)]
    parts += [rng.normal(0.0, 1.0 / np.sqrt(h), h), rng.normal(0.0, 0.05, 1)]
    return parts


def _linear_weights(config: Dict[str, Any], rng: np.random.Generator) -> List[np.ndarray]:
    taps = config["receptive_field"]
    decay = np.exp(-np.arange(taps) / max(1.0, taps / 4.0))
    parts = [rng.normal(0.0, 1.0, taps) * decay]
    if config["bias"]:
        parts.append(rng.normal(0.0, 0.05, 1))
    return parts


def _as_float32_list(values: np.ndarray) -> List[float]:
    # The shortest decimal that reads back as the same float32: short files, exact weights.
    return [float(str(v)) for v in np.asarray(values, dtype=np.float32)]


def _document(fx: Fixture, weights: np.ndarray, config: Dict[str, Any]) -> Dict[str, Any]:
    doc: Dict[str, Any] = {"version": FORMAT_VERSION, "architecture": fx.architecture, "config": config,
                           "weights": _as_float32_list(weights)}
    if fx.sample_rate is not None:
        doc["sample_rate"] = fx.sample_rate
    doc["metadata"] = {"name": f"Aurivox fixture {fx.name}", "modeled_by": "Aurivox tests",
                       "gear_type": "pedal", "tone_type": "overdrive"}
    return doc


def _parse(doc: Dict[str, Any], name: str) -> NamModel:
    return parse_nam(json.dumps(doc), f"{name}.nam")


def build_fixture(fx: Fixture, signal: Optional[np.ndarray] = None) -> Tuple[str, NamModel, np.ndarray]:
    """The fixture's .nam text, its parsed model and its reference output for the input."""
    signal = input_signal() if signal is None else signal
    rng = np.random.default_rng(fx.seed)
    config = json.loads(json.dumps(fx.config))
    builders = {"WaveNet": _wavenet_weights, "LSTM": _lstm_weights, "Linear": _linear_weights}
    weights = np.concatenate(builders[fx.architecture](config, rng)).astype(np.float32)

    # Scale the output to the wanted peak: every architecture's output is linear in its last
    # stage (head_scale, the LSTM's head, the Linear taps). A WaveNet is scaled by head_scale
    # alone; the others by their last stage's weights and bias.
    probe = reference_output(_parse(_document(fx, weights, config), fx.name), signal,
                             prewarm=fx.architecture == "WaveNet")
    scale = fx.peak / max(float(np.max(np.abs(probe))), 1e-9)
    if fx.architecture == "WaveNet":
        head_scale = float(np.float32(weights[-1] * scale))
        weights[-1] = head_scale
        config["head_scale"] = float(str(np.float32(head_scale)))
    elif fx.architecture == "LSTM":
        h = config["hidden_size"]
        weights[-(h + 1):] *= np.float32(scale)
    else:
        weights *= np.float32(scale)

    doc = _document(fx, weights, config)
    text = json.dumps(doc)
    model = parse_nam(text, f"{fx.name}.nam")
    return text, model, reference_output(model, signal)


def _activations(fx: Fixture) -> List[str]:
    if fx.architecture != "WaveNet":
        return []
    return [a["activation"] + (" (gated)" if a["gated"] else "") for a in fx.config["layers"]]


def write_fixtures(out_dir, names: Optional[Sequence[str]] = None, log=None) -> Dict[str, Any]:
    """Writes the input, the chosen fixtures (all by default) and the manifest; returns the manifest."""
    chosen = [fx for fx in FIXTURES if names is None or fx.name in names]
    unknown = sorted(set(names or ()) - {fx.name for fx in FIXTURES})
    if unknown:
        raise ValueError(f"no fixture named {', '.join(unknown)}")
    os.makedirs(out_dir, exist_ok=True)
    signal = input_signal()
    with open(os.path.join(out_dir, "input.f32"), "wb") as f:
        f.write(signal.astype("<f4").tobytes())
    entries = []
    for fx in chosen:
        text, model, out = build_fixture(fx, signal)
        with open(os.path.join(out_dir, f"{fx.name}.nam"), "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
        with open(os.path.join(out_dir, f"{fx.name}.out.f32"), "wb") as f:
            f.write(out.astype("<f4").tobytes())
        entries.append({
            "name": fx.name,
            "nam": f"{fx.name}.nam",
            "output": f"{fx.name}.out.f32",
            "architecture": fx.architecture,
            "description": fx.description,
            "weights": int(len(model.weights)),
            "sample_rate": model.sample_rate,
            "sample_rate_in_file": model.sample_rate_given,
            "prewarm_samples": model.prewarm_samples,
            "activations": _activations(fx),
            "output_peak": round(float(np.max(np.abs(out))), 6),
        })
        if log is not None:
            log(f"{fx.name}: {model.summary()}, pre-warm {model.prewarm_samples}, "
                f"output peak {np.max(np.abs(out)):.3f}")
    manifest = {
        "input": "input.f32",
        "samples": INPUT_SAMPLES,
        "sample_format": "float32 little-endian, mono, no header",
        "reference": "NumPy float64 (aurivox_model.nam.reference): a freshly loaded model, pre-warmed with "
                     "prewarm_samples of silence whose output is dropped, then the whole input in one call",
        "fixtures": entries,
    }
    with open(os.path.join(out_dir, "manifest.json"), "w", encoding="utf-8", newline="\n") as f:
        f.write(json.dumps(manifest, indent=2) + "\n")
    return manifest


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m aurivox_model.nam.fixtures",
                                     description="Writes the .nam fixtures, the shared input and their reference "
                                                 "outputs for the agreement tests.")
    parser.add_argument("out", metavar="OUTDIR")
    parser.add_argument("names", nargs="*", metavar="NAME", help="only these fixtures (default: all)")
    args = parser.parse_args(argv)
    try:
        write_fixtures(args.out, args.names or None, log=print)
    except (ValueError, OSError) as e:
        print(f"{parser.prog}: error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
