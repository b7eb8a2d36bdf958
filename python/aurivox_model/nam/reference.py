"""The plain reference computation of a .nam model: NumPy, float64, the whole signal at once
(a WaveNet as whole-array convolutions, an LSTM sample by sample).

This is what the streaming TorchScript import and the plug-in's native engine are compared
against, so it is written to be obviously right rather than fast: it unpacks the flat weight
list in file order with a cursor of its own (sharing nothing with the importer) and follows
the format's description step by step.

Each model starts as a freshly loaded one does: its state at rest (zero history, an LSTM's
initial h and c from the file), then `model.prewarm_samples` of silence, whose output is
dropped, then the signal.
"""

import numpy as np

from .reader import LinearConfig, LSTMConfig, NamModel, WaveNetConfig


class _Cursor:
    """Hands out the flat weight list in order, as float64."""

    def __init__(self, weights: np.ndarray):
        self.weights = np.asarray(weights, dtype=np.float32).astype(np.float64)
        self.at = 0

    def take(self, *shape: int) -> np.ndarray:
        n = int(np.prod(shape))
        if self.at + n > len(self.weights):
            raise ValueError("the weight list is shorter than the model")
        out = self.weights[self.at:self.at + n].reshape(shape)
        self.at += n
        return out

    def done(self) -> None:
        if self.at != len(self.weights):
            raise ValueError(f"{len(self.weights) - self.at} weights left over")


def _sigmoid(x: np.ndarray) -> np.ndarray:
    return 1.0 / (1.0 + np.exp(-x))


def _fast_tanh(x: np.ndarray) -> np.ndarray:
    # The reference engine's rational approximation of tanh, named "Fasttanh".
    ax = np.abs(x)
    x2 = x * x
    return (x * (2.45550750702956 + 2.45550750702956 * ax + (0.893229853513558 + 0.821226666969744 * ax) * x2)
            / (2.44506634652299 + (2.44506634652299 + x2) * np.abs(x + 0.814642734961073 * x * ax)))


def activation(name: str, x: np.ndarray) -> np.ndarray:
    if name == "Tanh":
        return np.tanh(x)
    if name == "Hardtanh":
        return np.clip(x, -1.0, 1.0)
    if name == "Fasttanh":
        return _fast_tanh(x)
    if name == "ReLU":
        return np.maximum(x, 0.0)
    if name == "LeakyReLU":
        return np.where(x > 0.0, x, 0.01 * x)
    if name == "Sigmoid":
        return _sigmoid(x)
    if name == "SiLU":
        return x * _sigmoid(x)
    if name == "Hardswish":
        return np.where(x <= -3.0, 0.0, np.where(x >= 3.0, x, x * (x + 3.0) / 6.0))
    if name == "LeakyHardtanh":
        return np.where(x < -1.0, -1.0 + 0.01 * (x + 1.0), np.where(x > 1.0, 1.0 + 0.01 * (x - 1.0), x))
    raise ValueError(f"unknown activation {name!r}")


def _delayed(x: np.ndarray, delay: int) -> np.ndarray:
    """x (channels, time) delayed by `delay` samples, with silence before the start."""
    if delay == 0:
        return x
    out = np.zeros_like(x)
    if delay < x.shape[1]:
        out[:, delay:] = x[:, :-delay]
    return out


def _wavenet(config: WaveNetConfig, cursor: _Cursor, signal: np.ndarray) -> np.ndarray:
    condition = signal[None, :]          # (1, T): the raw input, fed to every layer's mixin
    x = condition                        # the layer array's input
    head = None                          # the head accumulator carried between arrays
    for array in config.layer_arrays:
        c, m, k = array.channels, array.mid_channels, array.kernel_size
        rechannel = cursor.take(c, array.input_size)
        layers = []
        for dilation in array.dilations:
            conv_w = cursor.take(m, c, k)
            conv_b = cursor.take(m)
            mixin = cursor.take(m, array.condition_size)
            out_w = cursor.take(c, c)
            out_b = cursor.take(c)
            layers.append((dilation, conv_w, conv_b, mixin, out_w, out_b))
        head_w = cursor.take(array.head_size, c)
        head_b = cursor.take(array.head_size) if array.head_bias else np.zeros(array.head_size)

        x = rechannel @ x
        # The first array's head sum starts at zero, a later one's from the previous head output.
        accumulator = np.zeros_like(x) if head is None else head
        for dilation, conv_w, conv_b, mixin, out_w, out_b in layers:
            # Tap j looks (k - 1 - j) x dilation samples back: the last tap is the current sample.
            z = conv_b[:, None] + sum(conv_w[:, :, j] @ _delayed(x, (k - 1 - j) * dilation) for j in range(k))
            z = z + mixin @ condition
            if array.gated:
                a = activation(array.activation, z[:c]) * _sigmoid(z[c:])
            else:
                a = activation(array.activation, z)
            accumulator = accumulator + a
            x = x + out_w @ a + out_b[:, None]
        head = head_w @ accumulator + head_b[:, None]
    head_scale = cursor.take(1)[0]
    cursor.done()
    return head_scale * head[0]


def _lstm(config: LSTMConfig, cursor: _Cursor, signal: np.ndarray) -> np.ndarray:
    hidden = config.hidden_size
    cells = []
    for layer in range(config.num_layers):
        inputs = config.input_size if layer == 0 else hidden
        w = cursor.take(4 * hidden, inputs + hidden)   # rows: gates i, f, g, o; columns: input then hidden
        b = cursor.take(4 * hidden)
        h = cursor.take(hidden).copy()
        c = cursor.take(hidden).copy()
        cells.append([w, b, h, c])
    head_w = cursor.take(hidden)
    head_b = cursor.take(1)[0]
    cursor.done()

    out = np.empty(len(signal))
    for t, sample in enumerate(signal):
        x = np.array([sample])
        for cell in cells:
            w, b, h, c = cell
            gates = w @ np.concatenate([x, h]) + b
            i = _sigmoid(gates[:hidden])
            f = _sigmoid(gates[hidden:2 * hidden])
            g = np.tanh(gates[2 * hidden:3 * hidden])
            o = _sigmoid(gates[3 * hidden:])
            c = f * c + i * g
            h = o * np.tanh(c)
            cell[2], cell[3] = h, c
            x = h
        out[t] = head_w @ x + head_b
    return out


def _linear(config: LinearConfig, cursor: _Cursor, signal: np.ndarray) -> np.ndarray:
    # An FIR filter whose first weight multiplies the current sample, the next one the sample
    # before, and so on (the reference engine's order).
    taps = cursor.take(config.receptive_field)
    bias = cursor.take(1)[0] if config.bias else 0.0
    cursor.done()
    return np.convolve(signal, taps)[:len(signal)] + bias


def reference_output(model: NamModel, signal, prewarm: bool = True) -> np.ndarray:
    """The model's output (float64) for `signal`, starting from a freshly loaded model:
    with prewarm (the default) silence runs through it first and its output is dropped."""
    signal = np.asarray(signal, dtype=np.float64).reshape(-1)
    warm = model.prewarm_samples if prewarm else 0
    full = np.concatenate([np.zeros(warm), signal])
    cursor = _Cursor(model.weights)
    if isinstance(model.config, WaveNetConfig):
        out = _wavenet(model.config, cursor, full)
    elif isinstance(model.config, LSTMConfig):
        out = _lstm(model.config, cursor, full)
    else:
        out = _linear(model.config, cursor, full)
    return out[warm:]
