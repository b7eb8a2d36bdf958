"""Three reference devices to capture, as DSP: what the capture training must learn.

Each maps a mono float64 signal at `rate` to the device's output; filters are one-pole
sections (applied as their impulse responses, cut where they have decayed below -140 dB,
through FFT convolution, so a three-minute signal takes a second, not a Python loop).
"""

import math

import numpy as np


def _one_pole_ir(cutoff_hz: float, rate: int) -> np.ndarray:
    a = math.exp(-2.0 * math.pi * cutoff_hz / rate)
    taps = int(math.ceil(math.log(1e-7) / math.log(a))) + 1
    return (1.0 - a) * a ** np.arange(taps)


def fft_filter(x: np.ndarray, h: np.ndarray, chunk: int = 1 << 17) -> np.ndarray:
    """Causal convolution of x with h (overlap-add), as long as x."""
    size = 1 << int(math.ceil(math.log2(chunk + h.size - 1)))
    hf = np.fft.rfft(h, size)
    out = np.zeros(x.size + size)
    for start in range(0, x.size, chunk):
        block = x[start:start + chunk]
        out[start:start + size] += np.fft.irfft(np.fft.rfft(block, size) * hf, size)
    return out[:x.size]


def lowpass(x, cutoff_hz, rate):
    return fft_filter(x, _one_pole_ir(cutoff_hz, rate))


def highpass(x, cutoff_hz, rate):
    return x - lowpass(x, cutoff_hz, rate)


def soft_clipper(x, rate, p1=None):
    """A soft clipper with a tone filter: +16 dB into tanh, then a 2 kHz low-pass blended
    60/40 with the open signal."""
    y = np.tanh(6.0 * x)
    return 0.5 * (0.6 * lowpass(y, 2000.0, rate) + 0.4 * y)


def tube_stage(x, rate, p1=0.5):
    """An asymmetric tube-style stage with memory. p1 is the drive, +6 to +30 dB.

    The positive half clips early and hard, the negative half late and soft. Grid current
    on positive peaks charges a 10 ms network that pulls the bias down (the sag of a driven
    stage), and the output's coupling capacitor (25 Hz) lets the asymmetry's DC drift."""
    u = 10 ** ((6.0 + 24.0 * p1) / 20.0) * x
    bias = 0.4 * lowpass(np.maximum(u, 0.0), 1.0 / (2 * math.pi * 0.010), rate)
    v = u - bias
    y = np.where(v >= 0, np.tanh(1.4 * v) / 1.4, np.tanh(0.5 * v) / 0.5)
    return 0.4 * lowpass(highpass(y, 25.0, rate), 7000.0, rate)


def fuzz(x, rate, p1=None):
    """A fuzz-like hard clipper behind a high-pass: a 300 Hz coupling high-pass, +32 dB into
    a hard clip at +-1, and the gentle 6 kHz roll-off of a fuzz's output network."""
    y = np.clip(40.0 * highpass(x, 300.0, rate), -1.0, 1.0)
    return 0.25 * lowpass(y, 6000.0, rate)


DEVICES = {
    "soft-clipper": soft_clipper,
    "tube-stage": tube_stage,
    "fuzz": fuzz,
}


def record(device, dry: np.ndarray, rate: int, delay: int = 0, p1=None, noise_db=None, seed=0) -> np.ndarray:
    """What an interface records from the device: its output `delay` samples late, with an
    optional noise floor, and a little extra at the end as a recorder that stops late."""
    y = device(dry, rate) if p1 is None else device(dry, rate, p1)
    out = np.concatenate([np.zeros(max(delay, 0)), y[max(-delay, 0):], np.zeros(rate // 4)])
    if noise_db is not None:
        out += 10 ** (noise_db / 20) * np.random.default_rng(seed).standard_normal(out.size)
    return out
