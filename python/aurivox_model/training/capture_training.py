"""Training a model of a device from the capture signal and a recording of the device.

The recording is lined up with the capture signal by its clicks, then a CaptureNet learns to
map one to the other on the training parts of the layout while the validation parts (never
trained on) decide when to stop and which weights to keep. Knob captures give one recording
per knob setting; the setting conditions the network, which learns the whole travel from
the captured points.

Training runs on one thread with deterministic algorithms: the layers are too small for a
second thread to pay off, and it leaves the other core to whatever else runs. The time
budget counts this process's CPU time, so a busy machine takes longer but trains as much.
"""

import math
import os
import time
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
import torch

from ..kit.metadata import Parameter, build_metadata
from . import capture_signal
from .capture_measure import block_costs, error_to_signal_ratio
from .capture_net import CaptureModel, CaptureNet, run_net
from .capture_signal import CaptureError
from .wavfile import WavError, read_wav

DEFAULT_MINUTES = 3.0
DEFAULT_SEED = 1
SEGMENT = 4096
BATCH = 12
PEAK_LR = 5e-3
KNOB_LR_SCALE = 5.0
EVALUATIONS = 20          # validation checks over the budget
PATIENCE = 6              # checks without improvement before stopping early
MIN_IMPROVEMENT = 0.005   # relative; smaller gains do not count as improving
MONITOR_SECONDS = 8.0     # of validation audio per check during training, over all recordings
EXPORT_RESERVE = 15.0     # CPU seconds of the budget kept for the export, its check and the cost

KNOB_KEYS = ("p1", "p2")
LEVEL_INDEX, MIX_INDEX = 2, 3          # p3, p4
LEVEL_MIN_DB, LEVEL_MAX_DB = -18.0, 6.0
LEVEL_DEFAULT = (0.0 - LEVEL_MIN_DB) / (LEVEL_MAX_DB - LEVEL_MIN_DB)


@dataclass
class Recording:
    path: str
    wet: np.ndarray                      # float32, lined up with the capture signal
    setting: Dict[str, float]            # knob -> 0..1 (empty without knobs)
    alignment: capture_signal.Alignment
    clipped: int


@dataclass
class CaptureSet:
    rate: int
    dry: np.ndarray                      # float32
    layout: capture_signal.Layout
    recordings: List[Recording]
    knobs: List[str]                     # "p1", "p2": the captured controls, in order

    def knob_values(self, recording: Recording) -> List[float]:
        return [recording.setting[k] for k in self.knobs]


def parse_setting(text: str) -> Dict[str, float]:
    """'p1=0.5' or 'p1=0.5,p2=1' to {'p1': 0.5, 'p2': 1.0}."""
    setting: Dict[str, float] = {}
    for item in text.split(","):
        key, sep, value = item.strip().partition("=")
        key = key.strip().lower()
        if not sep or key not in KNOB_KEYS:
            raise CaptureError(f"--at takes p1=VALUE or p2=VALUE (comma-separated), got {text!r}")
        try:
            number = float(value)
        except ValueError:
            raise CaptureError(f"--at {key} takes a number 0..1, got {value.strip()!r}") from None
        if not 0.0 <= number <= 1.0:
            raise CaptureError(f"--at {key}={number:g} is outside 0..1")
        if key in setting:
            raise CaptureError(f"--at {text!r} names {key} twice")
        setting[key] = number
    return setting


def _read(path: str):
    if not os.path.isfile(path):
        raise CaptureError(f"{path}: no such file")
    try:
        return read_wav(path)
    except WavError as e:
        raise CaptureError(str(e)) from None


def load_capture_set(dry_path: str, wet_paths: Sequence[str], settings: Sequence[Dict[str, float]],
                     channel: Optional[int] = None, log: Optional[Callable[[str], None]] = None) -> CaptureSet:
    """Reads and lines up every recording; CaptureError names the first that cannot be used."""
    if not wet_paths:
        raise CaptureError("give the recording with --wet")
    if settings and len(settings) != len(wet_paths):
        raise CaptureError(f"give --at once after each --wet ({len(wet_paths)} --wet, {len(settings)} --at)")
    if not settings and len(wet_paths) > 1:
        raise CaptureError("several recordings are a knob capture: give --at after each --wet")
    knobs = sorted(settings[0]) if settings else []
    for s in settings:
        if sorted(s) != knobs:
            raise CaptureError(f"every --at must name the same controls ({', '.join(knobs)}), got {', '.join(sorted(s))}")
    if settings and len({tuple(s[k] for k in knobs) for s in settings}) < 2:
        raise CaptureError("a knob capture needs recordings at two settings at least")

    dry_wav = _read(dry_path)
    if dry_wav.data.shape[0] != 1:
        raise CaptureError(f"{dry_path} has {dry_wav.data.shape[0]} channels; the capture signal is mono")
    rate = dry_wav.rate
    if not capture_signal.MIN_RATE <= rate <= capture_signal.MAX_RATE:
        raise CaptureError(f"{dry_path} is at {rate} Hz; captures work at "
                           f"{capture_signal.MIN_RATE}..{capture_signal.MAX_RATE} Hz")
    dry, lay = capture_signal.verify_dry(dry_wav.data[0].astype(np.float64), rate, dry_path)

    recordings = []
    for i, path in enumerate(wet_paths):
        wav = _read(path)
        capture_signal.check_rate(wav.rate, rate, path)
        wet = capture_signal.pick_channel(wav.data, channel, path).astype(np.float64)
        alignment = capture_signal.align(dry, wet, lay, path)
        lined_up = capture_signal.shift(wet, alignment.delay, lay.length).astype(np.float32)
        clipped = capture_signal.clipped_samples(lined_up)
        recordings.append(Recording(path, lined_up, dict(settings[i]) if settings else {}, alignment, clipped))
        if log:
            where = "".join(f" at {k}={v:g}" for k, v in sorted(recordings[-1].setting.items()))
            log(f"{path}{where}: delay {alignment.delay} samples ({1000.0 * alignment.delay / rate:.2f} ms), "
                f"start and end clicks agree")
            if clipped:
                log(f"warn {path}: {clipped} samples at full scale; the recording clips, so the model "
                    f"learns the clipping too (record with less gain)")
    return CaptureSet(rate, dry.astype(np.float32), lay, recordings, knobs)


# ----------------------------------------------------------------------------- training


@dataclass
class TrainResult:
    net: CaptureNet
    validation_esr: float                         # over every recording's validation parts
    per_recording: List[float]                    # the same, per recording
    steps: int
    cpu_seconds: float
    stopped_early: bool
    history: List[Tuple[int, float]] = field(default_factory=list)   # (step, monitored ESR)


def _starts(regions: List[Tuple[int, int]], length: int, context: int) -> np.ndarray:
    """Every first sample of a clip of `length` inside a region, with `context` before it in the signal."""
    out = [np.arange(max(s, context), e - length + 1) for s, e in regions if e - length + 1 > max(s, context)]
    return np.concatenate(out) if out else np.zeros(0, dtype=np.int64)


def make_batch(dry: torch.Tensor, wets: torch.Tensor, knob_values: torch.Tensor, starts: np.ndarray,
               receptive_field: int, rng: np.random.Generator, step: int):
    """Clips for one step: x [BATCH, 1, rf - 1 + SEGMENT] (the clip and what the network
    looks back at), knobs [BATCH, K, 1], target [BATCH, SEGMENT] and which [BATCH], the
    recording of each row. The recordings take turns row by row, so a step sees every knob
    setting (up to BATCH of them), each with its own recording."""
    picks = torch.from_numpy(rng.choice(starts, BATCH)).unsqueeze(1)
    which = torch.from_numpy(np.arange(step * BATCH, (step + 1) * BATCH) % wets.size(0))
    x = dry[picks + torch.arange(-(receptive_field - 1), SEGMENT)].unsqueeze(1)
    target = wets[which.unsqueeze(1), picks + torch.arange(SEGMENT)]
    return x, knob_values[which].unsqueeze(2), target, which


def _esr_parts(net: CaptureNet, dry: torch.Tensor, wet: torch.Tensor, knobs: torch.Tensor,
               regions: List[Tuple[int, int]]) -> Tuple[float, float]:
    """(error energy, signal energy) of the network over the regions, each run with the
    signal before it as context."""
    rf = net.receptive_field
    err = 0.0
    energy = 0.0
    with torch.no_grad():
        for s, e in regions:
            lo = max(0, s - rf + 1)
            x = dry[lo:e]
            y = run_net(net, x.unsqueeze(0), knobs.view(1, -1, 1))[0, s - lo:]
            target = wet[s:e]
            err += float(((y - target) ** 2).sum())
            energy += float((target ** 2).sum())
    return err, energy


def _monitor_regions(regions: List[Tuple[int, int]], rate: int, recordings: int) -> List[Tuple[int, int]]:
    """The start of every validation part, MONITOR_SECONDS in all: the checks during training
    see every kind of material but cost a fixed share of the budget."""
    n = int(MONITOR_SECONDS * rate / (len(regions) * recordings))
    return [(s, min(e, s + n)) for s, e in regions]


def train(cs: CaptureSet, minutes: float = DEFAULT_MINUTES, max_steps: Optional[int] = None,
          seed: int = DEFAULT_SEED, channels: int = 8, dilations: Optional[Sequence[int]] = None,
          progress: Optional[Callable[[float, str], None]] = None,
          log: Optional[Callable[[str], None]] = None) -> TrainResult:
    """Trains until the CPU-time budget or max_steps runs out, or validation stops improving."""
    threads = torch.get_num_threads()
    deterministic = torch.are_deterministic_algorithms_enabled()
    torch.set_num_threads(1)
    torch.use_deterministic_algorithms(True)
    try:
        return _train(cs, minutes, max_steps, seed, channels, dilations, progress, log)
    finally:
        torch.set_num_threads(threads)
        torch.use_deterministic_algorithms(deterministic)


def _train(cs, minutes, max_steps, seed, channels, dilations, progress, log) -> TrainResult:
    started = time.process_time()
    budget = minutes * 60.0
    torch.manual_seed(seed)
    rng = np.random.default_rng(seed)
    net = CaptureNet(channels=channels, knobs=len(cs.knobs),
                     **({"dilations": dilations} if dilations is not None else {}))
    rf = net.receptive_field
    dry = torch.from_numpy(cs.dry)
    wets = torch.from_numpy(np.stack([r.wet for r in cs.recordings]))
    knob_values = torch.tensor([cs.knob_values(r) or [0.0] for r in cs.recordings], dtype=torch.float32)
    train_regions = cs.layout.regions(validation=False)
    val_regions = cs.layout.regions(validation=True)
    monitor = _monitor_regions(val_regions, cs.rate, len(cs.recordings))
    starts = _starts(train_regions, SEGMENT, rf - 1)
    if starts.size == 0:
        raise CaptureError("the capture signal has no training material at this rate")

    # The knob's scales and shifts start at zero and must travel far (a drive knob spans tens
    # of dB); at the common rate they would still be on their way when the budget ends.
    knob_params = list(net.knob.parameters())
    others = [p for name, p in net.named_parameters() if not name.startswith("knob.")]
    optimiser = torch.optim.Adam([{"params": others, "scale": 1.0},
                                  {"params": knob_params, "scale": KNOB_LR_SCALE}], lr=PEAK_LR)
    count = len(cs.recordings)

    # The final validation over every part costs as much as this many checks; it is paid
    # for from the budget too, so the whole training ends within it.
    final_checks = sum(e - s for s, e in val_regions) / max(1, sum(e - s for s, e in monitor))
    check_cost = 0.0

    def used() -> float:
        """Share of the budget spent: CPU time (with the final validation still to come) or
        steps, whichever runs out first."""
        spent = time.process_time() - started + final_checks * check_cost
        share = spent / budget if budget > 0 else 0.0
        if max_steps is not None:
            share = max(share, step / max_steps)
        return share

    def monitored() -> float:
        nonlocal check_cost
        begun = time.process_time()
        err = energy = 0.0
        for r in range(count):
            e, s = _esr_parts(net, dry, wets[r], knob_values[r], monitor)
            err += e
            energy += s
        check_cost = time.process_time() - begun
        return error_to_signal_ratio(err, energy)

    best = math.inf
    best_state = {k: v.clone() for k, v in net.state_dict().items()}
    history: List[Tuple[int, float]] = []
    since_best = 0
    stopped_early = False
    step = 0
    next_check = 1.0 / EVALUATIONS
    running = None
    while True:
        share = used()
        if share >= 1.0:
            break
        # A short warm-up, then a cosine decay over the budget down to 1/30 of the peak.
        warm = min(1.0, (step + 1) / 50.0)
        lr = PEAK_LR * warm * (1.0 / 30.0 + (1.0 - 1.0 / 30.0) * 0.5 * (1.0 + math.cos(math.pi * min(share, 1.0))))
        for group in optimiser.param_groups:
            group["lr"] = lr * group["scale"]
        x, knobs, target, which = make_batch(dry, wets, knob_values, starts, rf, rng, step)
        y = net(x, knobs).squeeze(1)
        # Error over signal energy per recording, floored at -60 dB so a batch of near silence
        # cannot blow the step up; recordings count alike, so a knob setting where the device
        # is quiet is learnt as well as a loud one.
        rows = torch.nn.functional.one_hot(which, count).to(y.dtype)
        err = ((y - target) ** 2).sum(1) @ rows
        energy = (target ** 2).sum(1) @ rows + SEGMENT * 1e-6 * rows.sum(0)
        loss = (err[rows.sum(0) > 0] / energy[rows.sum(0) > 0]).mean()
        optimiser.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        optimiser.step()
        step += 1
        value = float(loss)
        running = value if running is None else 0.95 * running + 0.05 * value
        share = used()
        if share >= next_check or share >= 1.0:
            next_check += 1.0 / EVALUATIONS
            esr = monitored()
            history.append((step, esr))
            if esr < best * (1.0 - MIN_IMPROVEMENT):
                since_best = 0
            else:
                since_best += 1
            if esr < best:
                best = esr
                best_state = {k: v.clone() for k, v in net.state_dict().items()}
            if progress:
                progress(min(share, 1.0), f"step {step}  loss {running:.4f}  validation {esr:.4f} (best {best:.4f})")
            # Early on the validation error jumps about while the rate is high: judge the
            # trend only in the second half.
            if since_best >= PATIENCE and share >= 0.5:
                stopped_early = True
                if log:
                    log(f"stopped early at step {step}: validation has not improved for {PATIENCE} checks")
                break
        elif progress and step % 10 == 0:
            progress(min(share, 1.0), f"step {step}  loss {running:.4f}  validation {best:.4f}")
    if not history or best == math.inf:
        history.append((step, monitored()))
        best_state = {k: v.clone() for k, v in net.state_dict().items()}
    net.load_state_dict(best_state)
    net.eval()
    per = []
    err_all = energy_all = 0.0
    for r in range(count):
        e, s = _esr_parts(net, dry, wets[r], knob_values[r], val_regions)
        per.append(error_to_signal_ratio(e, s))
        err_all += e
        energy_all += s
    return TrainResult(net, error_to_signal_ratio(err_all, energy_all), per, step, time.process_time() - started,
                       stopped_early, history)


# ----------------------------------------------------------------------------- export


def capture_metadata(name: str, cs: CaptureSet, result: TrainResult, knob_names: Dict[str, str],
                     author: str = "") -> Dict:
    params = []
    for i, key in enumerate(("p1", "p2")):
        if key in cs.knobs:
            points = sorted({r.setting[key] for r in cs.recordings})
            label = knob_names.get(key) or f"Knob {i + 1}"
            params.append(Parameter(label, f"The device's {label.lower()} control, captured at "
                                           + ", ".join(f"{100 * v:.0f} %" for v in points)
                                           + "; settings between them are interpolated.",
                                    default=points[len(points) // 2]))
        else:
            params.append(Parameter(f"Unused {i + 1}", "Not used by this capture.", default=0.0))
    params.append(Parameter("Level", f"Output level, {LEVEL_MIN_DB:.0f} dB to +{LEVEL_MAX_DB:.0f} dB "
                                     f"(0 dB at {100 * LEVEL_DEFAULT:.0f} %).", default=LEVEL_DEFAULT))
    params.append(Parameter("Mix", "Dry/wet: 0 % is the input alone, 100 % the captured device alone.",
                            default=1.0))
    sources = ", ".join(os.path.basename(r.path) for r in cs.recordings)
    return build_metadata(
        name, params,
        description=(f"Capture of a device from {sources} at {cs.rate} Hz; validation error-to-signal "
                     f"ratio {result.validation_esr:.4f}."),
        author=author, version="1.0.0", wet=1.0, dry=0.0, input_gain=0.5, output_gain=0.5,
        sample_rate=int(cs.rate))


def capture_model(net: CaptureNet) -> CaptureModel:
    return CaptureModel(net, LEVEL_INDEX, MIX_INDEX, LEVEL_MIN_DB, LEVEL_MAX_DB)


# ----------------------------------------------------------------------------- the workflow


def make_capture(dry: str, wets: Sequence[str], settings: Sequence[Dict[str, float]], out: str,
                 name: Optional[str] = None, knob_names: Optional[Dict[str, str]] = None, author: str = "",
                 minutes: float = DEFAULT_MINUTES, max_steps: Optional[int] = None, seed: int = DEFAULT_SEED,
                 channel: Optional[int] = None, install: bool = False, replace: bool = False,
                 log: Callable[[str], None] = print,
                 progress: Optional[Callable[[float, str], None]] = None) -> Dict:
    """The whole capture: line up, train, export and check, measure, install. Returns a
    summary; raises CaptureError (or ExportError, InstallError) with a one-line reason.

    `minutes` of CPU time cover the whole capture: the training gets what the line-up left,
    less EXPORT_RESERVE for the export, its check and the cost measurement."""
    from ..kit.install import install_model, install_target
    from ..kit.wrapper import export

    started = time.process_time()
    if install:
        install_target(out, replace)          # refuse before training, not after
    cs = load_capture_set(dry, wets, settings, channel, log)
    unknown = sorted(set(knob_names or {}) - set(cs.knobs))
    if unknown:
        raise CaptureError(f"--knob-name {unknown[0]}: no recording was made at a {unknown[0]} setting (--at)")
    left = minutes * 60.0 - (time.process_time() - started) - EXPORT_RESERVE
    if left <= 0 and max_steps is None:
        raise CaptureError(f"--minutes {minutes:g} leaves no time to train after reading and lining up the "
                           f"recordings; give more")
    result = train(cs, max(left, 1e-3) / 60.0, max_steps, seed, progress=progress, log=log)
    points = ", ".join(
        f"{' '.join(f'{k}={r.setting[k]:g}' for k in cs.knobs)}: {esr:.4f}"
        for r, esr in zip(cs.recordings, result.per_recording)) if cs.knobs else ""
    log(f"validation error-to-signal ratio {result.validation_esr:.4f}" + (f" ({points})" if points else "")
        + f"; {result.steps} steps in {result.cpu_seconds:.0f} s of CPU")
    name = name or os.path.splitext(os.path.basename(out))[0]
    metadata = capture_metadata(name, cs, result, knob_names or {}, author)
    report = export(capture_model(result.net), metadata, out)
    log(report.summary())
    # At the capture's own rate: the rate the model is meant to run at.
    costs = block_costs(out, cs.rate)
    log(f"cost per block at {cs.rate} Hz, 1 thread (median CPU time): " + ", ".join(
        f"{c['block_size']} samples {c['median_ms']:.2f} ms ({100 * c['share']:.0f} % of {c['budget_ms']:.2f} ms)"
        for c in costs))
    installed = None
    if install:
        installed = install_model(out, replace=True)
        log(f"installed {installed}")
    return {
        "out": out,
        "name": name,
        "rate": cs.rate,
        "delays": [r.alignment.delay for r in cs.recordings],
        "settings": [r.setting for r in cs.recordings],
        "validation_esr": result.validation_esr,
        "validation_esr_per_recording": result.per_recording,
        "steps": result.steps,
        "train_cpu_seconds": result.cpu_seconds,
        "stopped_early": result.stopped_early,
        "history": result.history,
        "cost": costs,
        "installed": str(installed) if installed else None,
        "layout": cs.layout,
        "recordings": cs.recordings,
        "dry": cs.dry,
    }
