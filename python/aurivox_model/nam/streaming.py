"""A .nam model as a streaming TorchScript module: any split of the signal into blocks gives
the output of one long call.

Each convolution keeps the last (K - 1) x dilation samples of its input between blocks; the
LSTM keeps its h and c; the Linear model its last taps - 1 input samples. Nothing is updated
in place: each block replaces the state tensors, so the module runs inside and outside
inference mode alike. `settle()` records the current state as the one `reset()` restores:
the importer calls it after running the pre-warm silence, so a reset model starts exactly as
a freshly loaded and pre-warmed one.

The weights are unpacked here from the flat list independently of reference.py, so that the
agreement tests check the unpacking too.
"""

from typing import List, Tuple

import numpy as np
import torch
import torch.nn.functional as F

from .reader import ACTIVATIONS, LayerArray, LinearConfig, LSTMConfig, NamModel, WaveNetConfig

# Pre-warm silence runs in chunks of this many samples, so a long receptive field does not
# allocate activations for all of it at once.
PREWARM_CHUNK = 8192


def _fast_tanh(x: torch.Tensor) -> torch.Tensor:
    ax = torch.abs(x)
    x2 = x * x
    # Tensor-first expressions: TorchScript types a number on the left of an operator poorly.
    numerator = x * (ax * 2.45550750702956 + 2.45550750702956 + (ax * 0.821226666969744 + 0.893229853513558) * x2)
    denominator = (x2 + 2.44506634652299) * torch.abs(x + x * ax * 0.814642734961073) + 2.44506634652299
    return numerator / denominator


def _activate(x: torch.Tensor, code: int) -> torch.Tensor:
    # Codes index reader.ACTIVATIONS.
    if code == 0:
        return torch.tanh(x)
    if code == 1:
        return torch.clamp(x, -1.0, 1.0)
    if code == 2:
        return _fast_tanh(x)
    if code == 3:
        return torch.relu(x)
    if code == 4:
        return F.leaky_relu(x, 0.01)
    if code == 5:
        return torch.sigmoid(x)
    if code == 6:
        return F.silu(x)
    if code == 7:
        return F.hardswish(x)
    # 8: LeakyHardtanh, linear on -1..1 with slope 0.01 outside
    return torch.where(x < -1.0, (x + 1.0) * 0.01 - 1.0, torch.where(x > 1.0, (x - 1.0) * 0.01 + 1.0, x))


def _tensor(values: np.ndarray, *shape: int) -> torch.Tensor:
    return torch.from_numpy(np.ascontiguousarray(values, dtype=np.float32).reshape(shape).copy())


class _Weights:
    """Slices of the flat float32 weight list, by offset."""

    def __init__(self, weights: np.ndarray):
        self.weights = weights
        self.offset = 0

    def next(self, *shape: int) -> torch.Tensor:
        count = 1
        for s in shape:
            count *= s
        end = self.offset + count
        if end > len(self.weights):
            raise ValueError("the weight list is shorter than the config needs")
        t = _tensor(self.weights[self.offset:end], *shape)
        self.offset = end
        return t

    def finish(self) -> None:
        if self.offset != len(self.weights):
            raise ValueError(f"{len(self.weights) - self.offset} weights are left over")


# ----------------------------------------------------------------------------- WaveNet


class WaveLayer(torch.nn.Module):
    """One dilated layer: z = conv(x) + mixin(condition); a = act(z), or act(first half) x
    sigmoid(second half) when gated; returns x + 1x1(a) and a (the head's share)."""

    def __init__(self, array: LayerArray, dilation: int, w: _Weights):
        super().__init__()
        c, m, k = array.channels, array.mid_channels, array.kernel_size
        self.register_buffer("conv_weight", w.next(m, c, k))
        self.register_buffer("conv_bias", w.next(m))
        self.register_buffer("mixin", w.next(m, array.condition_size))
        self.register_buffer("out_weight", w.next(c, c))
        self.register_buffer("out_bias", w.next(c, 1))
        self.channels = c
        self.dilation = dilation
        self.lookback = (k - 1) * dilation
        self.activation = ACTIVATIONS.index(array.activation)
        self.gated = array.gated
        # Silence before the first block: the model at rest, before any pre-warm.
        self.register_buffer("history", torch.zeros(c, self.lookback))
        self.register_buffer("settled_history", torch.zeros(c, self.lookback))

    def forward(self, x: torch.Tensor, condition: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor]:
        # Few operators per layer: each costs the interpreter about the same whatever the block
        # size, and a standard WaveNet runs twenty layers per block.
        if self.lookback > 0:
            window = torch.cat([self.history, x], 1)
            # A view of the window: the next block's cat copies it.
            self.history = window[:, window.size(1) - self.lookback:]
        else:
            window = x
        z = torch.addmm(F.conv1d(window, self.conv_weight, self.conv_bias, dilation=self.dilation),
                        self.mixin, condition)
        if self.gated:
            a = _activate(z[:self.channels], self.activation) * torch.sigmoid(z[self.channels:])
        else:
            a = _activate(z, self.activation)
        return torch.addmm(x + self.out_bias, self.out_weight, a), a

    @torch.jit.export
    def reset(self) -> None:
        self.history = self.settled_history

    @torch.jit.export
    def settle(self) -> None:
        # A compact copy: the history is a view of the last window, whose whole storage a
        # saved file would otherwise carry.
        self.settled_history = self.history.clone()
        self.history = self.settled_history


class WaveLayerArray(torch.nn.Module):
    def __init__(self, array: LayerArray, w: _Weights):
        super().__init__()
        self.register_buffer("rechannel", w.next(array.channels, array.input_size))
        self.layers = torch.nn.ModuleList([WaveLayer(array, d, w) for d in array.dilations])
        self.register_buffer("head_weight", w.next(array.head_size, array.channels))
        head_bias = w.next(array.head_size, 1) if array.head_bias else torch.zeros(array.head_size, 1)
        self.register_buffer("head_bias", head_bias)

    def forward(self, x: torch.Tensor, condition: torch.Tensor,
                head: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor]:
        x = torch.mm(self.rechannel, x)
        for layer in self.layers:
            x, a = layer(x, condition)
            head = head + a
        return x, torch.addmm(self.head_bias, self.head_weight, head)

    @torch.jit.export
    def reset(self) -> None:
        for layer in self.layers:
            layer.reset()

    @torch.jit.export
    def settle(self) -> None:
        for layer in self.layers:
            layer.settle()


class NamWaveNet(torch.nn.Module):
    """Maps mono audio [1, N] (and the unused controls) to [1, N]."""

    def __init__(self, config: WaveNetConfig, weights: np.ndarray):
        super().__init__()
        w = _Weights(weights)
        self.arrays = torch.nn.ModuleList([WaveLayerArray(a, w) for a in config.layer_arrays])
        self.register_buffer("head_scale", w.next(1))
        w.finish()
        self.first_channels = config.layer_arrays[0].channels

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        n = audio.size(1)
        if n == 0:
            return torch.zeros(1, 0)
        condition = audio.to(torch.float32)
        x = condition
        # The first array's head sum starts at zero; each array hands its head output on.
        head = torch.zeros(self.first_channels, n)
        for array in self.arrays:
            x, head = array(x, condition, head)
        return self.head_scale * head

    @torch.jit.export
    def reset(self) -> None:
        for array in self.arrays:
            array.reset()

    @torch.jit.export
    def settle(self) -> None:
        for array in self.arrays:
            array.settle()


# ----------------------------------------------------------------------------- LSTM


class NamLSTM(torch.nn.Module):
    params: List[torch.Tensor]

    def __init__(self, config: LSTMConfig, weights: np.ndarray):
        super().__init__()
        w = _Weights(weights)
        hidden = config.hidden_size
        params: List[torch.Tensor] = []
        h0: List[torch.Tensor] = []
        c0: List[torch.Tensor] = []
        for layer in range(config.num_layers):
            inputs = config.input_size if layer == 0 else hidden
            combined = w.next(4 * hidden, inputs + hidden)
            # The file sums PyTorch's two biases into one; the second is then zero.
            params += [combined[:, :inputs].contiguous(), combined[:, inputs:].contiguous(),
                       w.next(4 * hidden), torch.zeros(4 * hidden)]
            h0.append(w.next(1, hidden))
            c0.append(w.next(1, hidden))
        self.params = params
        self.register_buffer("head_weight", w.next(hidden, 1))
        self.register_buffer("head_bias", w.next(1))
        w.finish()
        self.num_layers = config.num_layers
        self.register_buffer("h", torch.stack(h0))   # (layers, batch 1, hidden)
        self.register_buffer("c", torch.stack(c0))
        self.register_buffer("settled_h", self.h.clone())
        self.register_buffer("settled_c", self.c.clone())

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        n = audio.size(1)
        if n == 0:
            return torch.zeros(1, 0)
        x = audio.to(torch.float32).reshape(n, 1, 1)
        out, h, c = torch.lstm(x, [self.h, self.c], self.params, True, self.num_layers, 0.0, False, False, False)
        self.h = h
        self.c = c
        return (torch.mm(out.reshape(n, -1), self.head_weight) + self.head_bias).reshape(1, n)

    @torch.jit.export
    def reset(self) -> None:
        self.h = self.settled_h
        self.c = self.settled_c

    @torch.jit.export
    def settle(self) -> None:
        self.settled_h = self.h
        self.settled_c = self.c


# ----------------------------------------------------------------------------- Linear


class NamLinear(torch.nn.Module):
    def __init__(self, config: LinearConfig, weights: np.ndarray):
        super().__init__()
        w = _Weights(weights)
        taps = w.next(config.receptive_field)
        # The file's first tap multiplies the current sample; a convolution's last one does.
        self.register_buffer("kernel", torch.flip(taps, [0]).reshape(1, 1, -1).contiguous())
        self.register_buffer("bias", w.next(1) if config.bias else torch.zeros(1))
        w.finish()
        self.lookback = config.receptive_field - 1
        self.register_buffer("history", torch.zeros(1, self.lookback))
        self.register_buffer("settled_history", torch.zeros(1, self.lookback))

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        n = audio.size(1)
        if n == 0:
            return torch.zeros(1, 0)
        x = audio.to(torch.float32)
        if self.lookback > 0:
            window = torch.cat([self.history, x], 1)
            self.history = window[:, window.size(1) - self.lookback:]
        else:
            window = x
        return F.conv1d(window, self.kernel, self.bias)

    @torch.jit.export
    def reset(self) -> None:
        self.history = self.settled_history

    @torch.jit.export
    def settle(self) -> None:
        # A compact copy: the history is a view of the last window, whose whole storage a
        # saved file would otherwise carry.
        self.settled_history = self.history.clone()
        self.history = self.settled_history


# ----------------------------------------------------------------------------- building


def build_streaming_model(model: NamModel, prewarm: bool = True) -> torch.nn.Module:
    """The streaming module for a validated .nam model, pre-warmed and settled: its state, and
    the state reset() restores, is that of a freshly loaded model after its pre-warm."""
    if isinstance(model.config, WaveNetConfig):
        module = NamWaveNet(model.config, model.weights)
    elif isinstance(model.config, LSTMConfig):
        module = NamLSTM(model.config, model.weights)
    else:
        module = NamLinear(model.config, model.weights)
    module.eval()
    remaining = model.prewarm_samples if prewarm else 0
    with torch.no_grad():
        while remaining > 0:
            n = min(remaining, PREWARM_CHUNK)
            module(torch.zeros(1, n), torch.zeros(4, n))
            remaining -= n
    module.settle()
    return module
