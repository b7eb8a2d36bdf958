"""The demo model "Tube Drive": a small neural network trained to emulate a tube-style
saturation with tone control.

Training targets come from a DSP reference written here (pre-emphasis, a biased tanh
stage, a tone tilt, an output level), applied to synthetic 48 kHz signals. Training is
seeded and runs on one thread with deterministic algorithms, so the same code always
writes the same weights.

The network is a conditioned Wiener-Hammerstein shape built from convolutions: learned
causal FIR filters before the nonlinearity, a per-sample two-layer tanh stage whose scale
and bias are set by the four controls (feature-wise modulation), and learned per-channel
FIR filters after it whose mix is again set by the controls. It is causal with a fixed
receptive field, so the exported module streams block by block by keeping the last
receptive-field samples of input and controls.
"""

import math
import time
from typing import Callable, Optional, Tuple

import torch
import torch.nn.functional as F

from ..kit.metadata import Parameter, build_metadata

SAMPLE_RATE = 48000
DEFAULT_STEPS = 1200
DEFAULT_SEED = 20240611
BATCH = 16
SEGMENT = 1024

# Reference ranges; the metadata descriptions quote them.
DRIVE_DB = 30.0
BIAS_MAX = 0.5
LEVEL_MIN_DB = -18.0
LEVEL_MAX_DB = 6.0
TONE_CUTOFF_HZ = 1200.0
PRE_EMPHASIS_HZ = 700.0
REFERENCE_TAPS = 64


def metadata():
    return build_metadata(
        "Tube Drive",
        [
            Parameter(
                "Drive",
                f"Gain into the tube stage, 0 to +{DRIVE_DB:.0f} dB: from warm colour to heavy saturation.",
                default=0.5,
            ),
            Parameter(
                "Tone",
                f"Tilt after the tube stage: dark (a {TONE_CUTOFF_HZ / 1000:.1f} kHz roll-off) to fully open.",
                default=0.6,
            ),
            Parameter(
                "Character",
                "Bias of the tube stage: symmetric clipping (odd harmonics) to asymmetric (even harmonics).",
                default=0.3,
            ),
            Parameter(
                "Level",
                f"Output level, {LEVEL_MIN_DB:.0f} dB to +{LEVEL_MAX_DB:.0f} dB (0 dB at 75 %).",
                default=0.75,
            ),
        ],
        description=(
            "Tube-style saturation with tone control, emulated by a small neural network "
            "(causal convolutions conditioned on the four controls) trained on a DSP reference."
        ),
        author="Aurivox",
        version="1.0.0",
        wet=1.0,
        dry=0.0,
        input_gain=0.5,
        output_gain=0.5,
    )


# ----------------------------------------------------------------------------- reference


def one_pole_lowpass_fir(cutoff_hz: float, taps: int = REFERENCE_TAPS) -> torch.Tensor:
    """Impulse response of a one-pole low-pass, truncated where it has decayed below 1e-4;
    an FIR keeps the reference vectorised over a whole batch."""
    a = math.exp(-2.0 * math.pi * cutoff_hz / SAMPLE_RATE)
    return (1.0 - a) * a ** torch.arange(taps, dtype=torch.float32)


def causal_fir(x: torch.Tensor, h: torch.Tensor) -> torch.Tensor:
    """x [B, T] filtered by h, zero history before the first sample."""
    kernel = h.flip(0).view(1, 1, -1)
    return F.conv1d(F.pad(x.unsqueeze(1), (h.numel() - 1, 0)), kernel).squeeze(1)


_PRE_LP = one_pole_lowpass_fir(PRE_EMPHASIS_HZ)
_TONE_LP = one_pole_lowpass_fir(TONE_CUTOFF_HZ)


def reference(x: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
    """The effect the network learns. x [B, T]; params [B, 4, T] or [B, 4, 1] in 0..1."""
    drive, tone, character, level = params[:, 0], params[:, 1], params[:, 2], params[:, 3]
    # Pre-emphasis: highs reach the tube stage hotter, so bright content breaks up first.
    x = x + (x - causal_fir(x, _PRE_LP))
    gain = 10.0 ** (drive * DRIVE_DB / 20.0)
    bias = character * BIAS_MAX
    y = torch.tanh(gain * x + bias) - torch.tanh(bias)
    dark = causal_fir(y, _TONE_LP)
    y = dark + tone * (y - dark)
    return y * 10.0 ** ((LEVEL_MIN_DB + level * (LEVEL_MAX_DB - LEVEL_MIN_DB)) / 20.0)


def training_signals(batch: int, length: int, gen: torch.Generator) -> torch.Tensor:
    """Sines with a partial, log chirps, noise bursts and decaying plucks, -36..+6 dB peak."""
    t = torch.arange(length, dtype=torch.float32) / SAMPLE_RATE
    duration = length / SAMPLE_RATE
    out = torch.empty(batch, length)

    def uniform() -> float:
        return torch.rand(1, generator=gen).item()

    for i in range(batch):
        kind = int(uniform() * 4)
        if kind == 0:
            f = 40.0 * 100.0 ** uniform()
            phase = uniform() * 2 * math.pi
            s = torch.sin(2 * math.pi * f * t + phase) + 0.3 * uniform() * torch.sin(2 * math.pi * 2.01 * f * t)
        elif kind == 1:
            f0 = 30.0 * 10.0 ** uniform()
            f1 = f0 * 50.0 ** uniform() + 1.0
            k = math.log(f1 / f0)
            s = torch.sin(2 * math.pi * f0 * duration / k * (torch.exp(k * t / duration) - 1.0))
        elif kind == 2:
            start = int(uniform() * length / 2)
            decay = SAMPLE_RATE * 0.02 * (1.0 + 4.0 * uniform())
            env = torch.zeros(length)
            env[start:] = torch.exp(-torch.arange(length - start, dtype=torch.float32) / decay)
            s = torch.randn(length, generator=gen) * env
            if uniform() < 0.5:
                s = causal_fir(s.unsqueeze(0), one_pole_lowpass_fir(300.0 + 4000.0 * uniform())).squeeze(0)
        else:
            f = 60.0 * 20.0 ** uniform()
            start = int(uniform() * length / 2)
            tt = (t - t[start]).clamp(min=0.0)
            s = torch.zeros(length)
            for h in range(1, 7):
                s = s + torch.sin(2 * math.pi * f * h * tt) / h * torch.exp(-tt * (4.0 + 3.0 * h))
            s = s * (t >= t[start])
        peak_db = -36.0 + 42.0 * uniform()
        out[i] = s / s.abs().max().clamp(min=1e-6) * 10.0 ** (peak_db / 20.0)
    return out


# ----------------------------------------------------------------------------- network


class TubeDriveNet(torch.nn.Module):
    """Maps x [B, 1, T + rf - 1] and controls [B, 4, 1 or T + rf - 1] to y [B, 1, T]."""

    def __init__(self, pre_channels: int = 8, pre_taps: int = 64, hidden: int = 24,
                 post_channels: int = 4, post_taps: int = 64, cond_hidden: int = 16):
        super().__init__()
        self.pre = torch.nn.Conv1d(1, pre_channels, pre_taps)
        self.cond = torch.nn.Conv1d(4, cond_hidden, 1)
        # One projection for everything the controls drive: scale and shift of both layers,
        # then the output mix. While training it runs on one control value per clip, so
        # slicing its result costs nothing; in the plug-in it is one product per sample
        # instead of five.
        self.film = torch.nn.Conv1d(cond_hidden, 4 * hidden + post_channels, 1)
        self.layer1 = torch.nn.Conv1d(pre_channels, hidden, 1)
        self.layer2 = torch.nn.Conv1d(hidden, hidden, 1)
        self.to_post = torch.nn.Conv1d(hidden, post_channels, 1)
        self.post = torch.nn.Conv1d(post_channels, post_channels, post_taps, groups=post_channels)
        self.hidden = hidden
        self.post_taps = post_taps
        self.receptive_field = pre_taps + post_taps - 1

    def forward(self, x: torch.Tensor, controls: torch.Tensor) -> torch.Tensor:
        u = self.pre(x)
        inner = u.size(2)
        n = inner - self.post_taps + 1
        # Training feeds one control value per clip ([B, 4, 1]) and lets it broadcast; streaming
        # feeds one per sample, aligned to the end of the window.
        if controls.size(2) != 1:
            controls = controls[:, :, controls.size(2) - inner:]
        f = self.film(torch.tanh(self.cond(controls)))
        hd = self.hidden
        h = torch.tanh(self.layer1(u) * torch.exp(f[:, :hd]) + f[:, hd:2 * hd])
        h = h + torch.tanh(self.layer2(h) * torch.exp(f[:, 2 * hd:3 * hd]) + f[:, 3 * hd:4 * hd])
        z = self.post(self.to_post(h))
        mix = f[:, 4 * hd:]
        if mix.size(2) != 1:
            mix = mix[:, :, mix.size(2) - n:]
        return (z * mix).sum(1, keepdim=True)


class TubeDriveModel(torch.nn.Module):
    """Streams the network over consecutive blocks; left and right run as a batch of two.

    history holds the last receptive_field - 1 samples of each channel's input and of the
    controls. State is replaced, never updated in place: the plug-in runs every call in
    inference mode, and an in-place update of such a tensor outside it (a test, a second
    tool) would fail.
    """

    def __init__(self, net: TubeDriveNet):
        super().__init__()
        self.net = net
        self.context = net.receptive_field - 1
        self.register_buffer("history", torch.zeros(2, 5, self.context))
        self.primed = False

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        n = audio.size(1)
        if n == 0:
            return audio.clone()
        frame = torch.cat([audio.unsqueeze(1), params.unsqueeze(0).expand(2, 4, n)], 1)
        history = self.history
        if not self.primed:
            # Start from the first block's control values, so a fresh stream does not see a
            # jump from zero on every control.
            history = torch.cat(
                [history[:, :1], params[:, :1].unsqueeze(0).expand(2, 4, self.context)], 1
            )
            self.primed = True
        window = torch.cat([history, frame], 2)
        self.history = window[:, :, window.size(2) - self.context:].clone()
        return self.net(window[:, :1], window[:, 1:]).squeeze(1)

    @torch.jit.export
    def reset(self) -> None:
        self.history = torch.zeros(2, 5, self.context)
        self.primed = False


# ----------------------------------------------------------------------------- training


def _esr(prediction: torch.Tensor, target: torch.Tensor) -> torch.Tensor:
    """Error-to-signal ratio per clip, averaged: quiet clips weigh as much as loud ones."""
    return (((prediction - target) ** 2).mean(1) / ((target ** 2).mean(1) + 1e-4)).mean()


def _batch(net: TubeDriveNet, gen: torch.Generator, batch: int, segment: int):
    length = segment + net.receptive_field - 1
    x = training_signals(batch, length, gen)
    controls = torch.rand(batch, 4, 1, generator=gen)
    target = reference(x, controls)[:, net.receptive_field - 1:]
    return x.unsqueeze(1), controls, target


def validation_loss(net: TubeDriveNet, seed: int = 7, batch: int = 64, segment: int = 4096) -> float:
    """ESR on held-out clips (a seed the training never draws from)."""
    gen = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        x, controls, target = _batch(net, gen, batch, segment)
        return _esr(net(x, controls).squeeze(1), target).item()


def train(steps: int = DEFAULT_STEPS, seed: int = DEFAULT_SEED,
          log: Optional[Callable[[str], None]] = print) -> Tuple[TubeDriveNet, float]:
    """Trains the network; returns it with its validation ESR."""
    threads = torch.get_num_threads()
    deterministic = torch.are_deterministic_algorithms_enabled()
    # One thread: the layers are small enough that OpenMP's hand-offs cost more than they
    # save, worst of all on a machine shared with a build; it also fixes the summation order.
    torch.set_num_threads(1)
    torch.use_deterministic_algorithms(True)
    try:
        torch.manual_seed(seed)
        gen = torch.Generator().manual_seed(seed + 1)
        net = TubeDriveNet()
        optimiser = torch.optim.Adam(net.parameters(), lr=1e-2)
        schedule = torch.optim.lr_scheduler.OneCycleLR(
            optimiser, max_lr=1e-2, total_steps=max(steps, 1), pct_start=0.15)
        start = time.perf_counter()
        every = max(1, steps // 10)
        running = None
        for step in range(1, steps + 1):
            x, controls, target = _batch(net, gen, BATCH, SEGMENT)
            loss = _esr(net(x, controls).squeeze(1), target)
            optimiser.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
            optimiser.step()
            schedule.step()
            running = loss.item() if running is None else 0.9 * running + 0.1 * loss.item()
            if log and (step % every == 0 or step == steps):
                log(f"step {step:5d}/{steps}  loss {running:.4f}  ({time.perf_counter() - start:.1f} s)")
        net.eval()
        final = validation_loss(net)
        if log:
            log(f"final loss (validation error-to-signal ratio): {final:.4f}")
        return net, final
    finally:
        torch.set_num_threads(threads)
        torch.use_deterministic_algorithms(deterministic)


def build_demo(path, steps: int = DEFAULT_STEPS, seed: int = DEFAULT_SEED,
               log: Optional[Callable[[str], None]] = print):
    """Trains the network and exports the checked model file; returns the CheckReport."""
    from ..kit.wrapper import export

    net, _ = train(steps, seed, log)
    report = export(TubeDriveModel(net), metadata(), path)
    if log:
        log(report.summary())
    return report
