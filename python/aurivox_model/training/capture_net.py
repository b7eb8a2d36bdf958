"""The network a device capture trains, and its streaming form for the plug-in.

A stack of gated, dilated causal convolutions. Each layer sees the previous one through a
dilated kernel, so a few layers reach tens of milliseconds back: enough for coupling
capacitors, bias drift and the tone filters of an overdrive, while every layer is a
convolution that trains on whole segments at once (a recurrent net trains one sample after
the other, far too slowly on a CPU, and PyTorch's recurrent layers cost tens of microseconds
per sample in the plug-in). A captured knob scales and shifts every layer's gate inputs
(a drive knob is a change of gain into the nonlinearity, which an added offset alone cannot
express), so one network covers the knob's whole travel.

The streaming module keeps, per layer, the last (kernel - 1) * dilation inputs of that
layer's convolution; a block then costs the same few operations per layer at any block size,
and the output equals a run of the network over the whole signal at once.
"""

from typing import List, Sequence

import torch
import torch.nn.functional as F

DEFAULT_CHANNELS = 8
DEFAULT_KERNEL = 3
DEFAULT_DILATIONS = (1, 2, 4, 8, 16, 32, 64, 128, 256, 512)


class CaptureNet(torch.nn.Module):
    """x [B, 1, T + rf - 1] and knobs [B, K, 1] (K >= 1; ignored without knobs) to y [B, 1, T]."""

    def __init__(self, channels: int = DEFAULT_CHANNELS, kernel: int = DEFAULT_KERNEL,
                 dilations: Sequence[int] = DEFAULT_DILATIONS, knobs: int = 0):
        super().__init__()
        self.channels = channels
        self.kernel = kernel
        self.dilations = [int(d) for d in dilations]
        self.knobs = knobs
        layers = len(self.dilations)
        self.inp = torch.nn.Conv1d(1, channels, 1)
        self.convs = torch.nn.ModuleList(
            [torch.nn.Conv1d(channels, 2 * channels, kernel, dilation=d) for d in self.dilations])
        self.mixes = torch.nn.ModuleList([torch.nn.Conv1d(channels, channels, 1) for _ in self.dilations])
        # Every layer's gated output goes to the head, so shallow layers (short memory, the
        # waveshape) and deep ones (long memory, the filters and drift) both reach the output.
        self.head = torch.nn.Conv1d(channels * layers, 1, 1)
        # A straight path from input to output: a device that is mostly a filter or a gain
        # starts near the right answer.
        self.direct = torch.nn.Conv1d(1, 1, 1, bias=False)
        # Per layer a log-scale and a shift for each gate input: 2 x 2 x channels. Starts at
        # zero (scale 1, shift 0): the knob's effect is learnt from the captures, not from
        # chance. Present (and unused) without knobs too, which keeps one TorchScript type.
        self.knob = torch.nn.Conv1d(max(knobs, 1), 4 * channels * layers, 1)
        torch.nn.init.zeros_(self.knob.weight)
        torch.nn.init.zeros_(self.knob.bias)
        self.receptive_field = 1 + sum((kernel - 1) * d for d in self.dilations)

    def film(self, knobs: torch.Tensor):
        """(scales, shifts) [B, 2 * channels * layers, T] for knob values [B, K, T]."""
        f = self.knob(knobs)
        half = f.size(1) // 2
        return torch.exp(f[:, :half]), f[:, half:]

    def forward(self, x: torch.Tensor, knobs: torch.Tensor) -> torch.Tensor:
        c = self.channels
        scales = shifts = torch.zeros(1)
        if self.knobs > 0:
            scales, shifts = self.film(knobs)
        h = self.inp(x)
        gated: List[torch.Tensor] = []
        i = 0
        for conv, mix in zip(self.convs, self.mixes):
            a = conv(h)
            if self.knobs > 0:
                a = a * scales[:, i * 2 * c:(i + 1) * 2 * c] + shifts[:, i * 2 * c:(i + 1) * 2 * c]
            z = torch.tanh(a[:, :c]) * torch.sigmoid(a[:, c:])
            h = h[:, :, h.size(2) - z.size(2):] + mix(z)
            gated.append(z)
            i += 1
        n = gated[-1].size(2)
        skips = torch.cat([g[:, :, g.size(2) - n:] for g in gated], 1)
        return self.head(skips) + self.direct(x[:, :, x.size(2) - n:])


def run_net(net: CaptureNet, x: torch.Tensor, knobs: torch.Tensor) -> torch.Tensor:
    """The network over whole signals x [B, T] that start from silence: y [B, T]."""
    padded = F.pad(x.unsqueeze(1), (net.receptive_field - 1, 0))
    return net(padded, knobs).squeeze(1)


class CaptureModel(torch.nn.Module):
    """The plug-in's view of a capture: stereo in, stereo out, four controls per sample.

    Left and right run as a batch of two through the same network (the captured mono device
    on each side). p1..p(knobs) condition the network; the controls at level_index and
    mix_index set the output level (level_min_db..level_max_db) and the dry/wet mix.

    After reset each layer's history is what the layer holds after silence (its biases make
    that nonzero), computed with the first block's knob values; the stream then matches
    run_net on a signal that starts from silence. State is replaced, never updated in place,
    so the module also runs outside inference mode.
    """

    knobs: int
    level_index: int
    mix_index: int
    level_min_db: float
    level_max_db: float
    primed: bool

    def __init__(self, net: CaptureNet, level_index: int, mix_index: int,
                 level_min_db: float, level_max_db: float):
        super().__init__()
        self.net = net
        self.knobs = net.knobs
        self.level_index = level_index
        self.mix_index = mix_index
        self.level_min_db = level_min_db
        self.level_max_db = level_max_db
        self.channels = net.channels
        self.contexts: List[int] = [(net.kernel - 1) * d for d in net.dilations]
        self.state: List[torch.Tensor] = [torch.zeros(2, net.channels, c) for c in self.contexts]
        self.primed = False

    def _silent_state(self, scales: torch.Tensor, shifts: torch.Tensor) -> List[torch.Tensor]:
        """Each layer's input after silence: constant in time, so one sample per layer."""
        net = self.net
        c = self.channels
        h = net.inp(torch.zeros(1, 1, 1))
        state: List[torch.Tensor] = []
        i = 0
        for conv, mix in zip(net.convs, net.mixes):
            state.append(h.expand(2, c, self.contexts[i]).contiguous())
            a = conv(h.expand(1, c, self.contexts[i] + 1))
            if self.knobs > 0:
                a = a * scales[:, i * 2 * c:(i + 1) * 2 * c, :1] + shifts[:, i * 2 * c:(i + 1) * 2 * c, :1]
            h = h + mix(torch.tanh(a[:, :c]) * torch.sigmoid(a[:, c:]))
            i += 1
        return state

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        n = audio.size(1)
        if n == 0:
            return audio.clone()
        net = self.net
        c = self.channels
        x = audio.unsqueeze(1)
        scales = shifts = torch.zeros(1, 1, 1)
        if self.knobs > 0:
            scales, shifts = net.film(params[:self.knobs].unsqueeze(0))
        previous = self.state
        if not self.primed:
            previous = self._silent_state(scales, shifts)
            self.primed = True
        h = net.inp(x)
        gated: List[torch.Tensor] = []
        state: List[torch.Tensor] = []
        i = 0
        for conv, mix in zip(net.convs, net.mixes):
            window = torch.cat([previous[i], h], 2)
            state.append(window[:, :, window.size(2) - self.contexts[i]:])
            a = conv(window)
            if self.knobs > 0:
                a = a * scales[:, i * 2 * c:(i + 1) * 2 * c] + shifts[:, i * 2 * c:(i + 1) * 2 * c]
            z = torch.tanh(a[:, :c]) * torch.sigmoid(a[:, c:])
            h = h + mix(z)
            gated.append(z)
            i += 1
        self.state = state
        wet = (net.head(torch.cat(gated, 1)) + net.direct(x)).squeeze(1)
        mix_amount = params[self.mix_index]
        level_db = self.level_min_db + params[self.level_index] * (self.level_max_db - self.level_min_db)
        return torch.pow(10.0, level_db / 20.0) * (audio + mix_amount * (wet - audio))

    @torch.jit.export
    def reset(self) -> None:
        self.state = [torch.zeros(2, self.channels, c) for c in self.contexts]
        self.primed = False
