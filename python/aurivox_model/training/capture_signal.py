"""The capture signal played through a device, and lining a recording of it up with it.

The signal is fixed: the same seed at the same rate always gives the same samples, so a
recording made from any copy of it lines up with a freshly made one, and the training knows
where each part lies (and which parts it keeps for validation) without reading anything
but the rate and the length.

Layout (seconds at any rate; the loudest parts peak at -1 dBFS):

    0.00   silence                  0.5 s
    0.50   start click              4 ms of +-0.5 pseudo-random pulses
           silence                  until 2.00 s: room for a delay of up to 1 s
    2.00   sine sweeps              7 x (2.5 s from 20 Hz to 20 kHz or 0.45 x the rate,
                                    then 0.4 s silence), peaks -40 -30 -24 -18 -12 -6 -1 dBFS
    22.80  noise bursts             24 x (0.5 s, then 0.25 s silence), white and pink,
                                    RMS -42..-9 dBFS, steady or decaying
    41.30  plucked notes            24 phrases x 5 s of single notes and strummed chords,
                                    E1..C6, velocities about -32..-5 dBFS
    161.80 swells                   3 x (4.5 s rising to -1 dBFS and falling, then 0.5 s)
           silence                  1.5 s
    177.80 end click                the start click again
           silence                  until 179.30 s
    179.30 end

Validation (never trained on): the -18 dBFS sweep, noise bursts 4, 11, 18 and 21, pluck
phrases 3, 8, 13, 18 and 23 and the second swell (counting from 1), each with the silence
after it, where the device's tail decays.
"""

import math
from dataclasses import dataclass, field
from typing import List, Optional, Tuple

import numpy as np

DEFAULT_RATE = 48000
MIN_RATE = 16000
MAX_RATE = 192000
SEED = 0x41565843  # "AVXC"

PEAK = 10 ** (-1 / 20)            # the loudest parts: -1 dBFS
CLICK_SECONDS = 0.004
CLICK_AMPLITUDE = 0.5
LEAD_SILENCE = 0.5
CLICK_SILENCE = 1.5
# How far the recording may lag behind the capture signal, and lead it (a host that
# over-compensates its own latency records slightly early).
MAX_DELAY_SECONDS = 1.0
MAX_LEAD_SECONDS = 0.1
# Start and end click must agree within this many samples; more means the recording
# drifts (another clock) or was edited.
DELAY_TOLERANCE = 1
# A click stands out of the rest of its search window by at least this much (peak of the
# correlation over the largest value away from the peak).
MIN_CLICK_PROMINENCE = 4.0

SWEEP_LEVELS_DB = (-40, -30, -24, -18, -12, -6, -1)
SWEEP_SECONDS = 2.5
SWEEP_GAP = 0.4
NOISE_BURSTS = 24
NOISE_SECONDS = 0.5
NOISE_GAP = 0.25
NOISE_RMS_DB = (-42, -30, -24, -18, -12, -9)
PHRASES = 24
PHRASE_SECONDS = 5.0
PHRASE_LEVELS_DB = (-32, -24, -16, -10, -5)
SWELL_SECONDS = 4.5
SWELL_GAP = 0.5
SECTION_GAP = 0.5

VALIDATION_SWEEPS = {3}
VALIDATION_BURSTS = {3, 10, 17, 20}
VALIDATION_PHRASES = {2, 7, 12, 17, 22}
VALIDATION_SWELLS = {1}


class CaptureError(ValueError):
    """A recording (or a dry file) that cannot be used; the message is one line."""


@dataclass
class Part:
    kind: str          # click, sweep, noise, pluck, swell
    start: int
    length: int
    validation: bool = False
    # The silence after the part, where the device's tail decays; it belongs to the part.
    tail: int = 0

    @property
    def end(self) -> int:
        return self.start + self.length + self.tail


@dataclass
class Layout:
    rate: int
    length: int
    parts: List[Part] = field(default_factory=list)

    @property
    def clicks(self) -> Tuple[int, int]:
        starts = [p.start for p in self.parts if p.kind == "click"]
        return starts[0], starts[-1]

    @property
    def click_length(self) -> int:
        return next(p.length for p in self.parts if p.kind == "click")

    def regions(self, validation: bool) -> List[Tuple[int, int]]:
        """(start, end) of the training or validation material, tails included."""
        return [(p.start, p.end) for p in self.parts if p.kind != "click" and p.validation == validation]


def _seconds(rate: int, s: float) -> int:
    return int(round(s * rate))


def layout(rate: int = DEFAULT_RATE) -> Layout:
    parts: List[Part] = []
    pos = _seconds(rate, LEAD_SILENCE)

    def add(kind: str, length: int, gap: int, validation: bool = False) -> None:
        nonlocal pos
        parts.append(Part(kind, pos, length, validation, gap))
        pos += length + gap

    # Each click and its silence take CLICK_SILENCE together, so the sections start on round times.
    click = _seconds(rate, CLICK_SECONDS)
    add("click", click, _seconds(rate, CLICK_SILENCE) - click)
    for i, _ in enumerate(SWEEP_LEVELS_DB):
        last = i == len(SWEEP_LEVELS_DB) - 1
        add("sweep", _seconds(rate, SWEEP_SECONDS), _seconds(rate, SWEEP_GAP + (SECTION_GAP if last else 0)),
            i in VALIDATION_SWEEPS)
    for i in range(NOISE_BURSTS):
        last = i == NOISE_BURSTS - 1
        add("noise", _seconds(rate, NOISE_SECONDS), _seconds(rate, NOISE_GAP + (SECTION_GAP if last else 0)),
            i in VALIDATION_BURSTS)
    for i in range(PHRASES):
        # Phrases follow each other; each one's last notes ring into the next.
        add("pluck", _seconds(rate, PHRASE_SECONDS), _seconds(rate, SECTION_GAP) if i == PHRASES - 1 else 0,
            i in VALIDATION_PHRASES)
    for i in range(3):
        add("swell", _seconds(rate, SWELL_SECONDS), _seconds(rate, SWELL_GAP if i < 2 else CLICK_SILENCE),
            i in VALIDATION_SWELLS)
    add("click", click, _seconds(rate, CLICK_SILENCE) - click)
    return Layout(rate, pos, parts)


# ----------------------------------------------------------------------------- the parts


def _fade(n: int, rate: int, seconds: float = 0.005) -> np.ndarray:
    """Raised-cosine fade in and out, so no part starts or stops with a step."""
    k = min(n // 2, max(1, _seconds(rate, seconds)))
    env = np.ones(n)
    ramp = 0.5 - 0.5 * np.cos(np.pi * np.arange(k) / k)
    env[:k] = ramp
    env[n - k:] = ramp[::-1]
    return env


def _click(n: int, rng: np.random.Generator) -> np.ndarray:
    # Pseudo-random pulses: their correlation has one sharp peak, and a clipping or
    # filtering device keeps enough of the pattern for the peak to stay where it is.
    return CLICK_AMPLITUDE * rng.choice([-1.0, 1.0], size=n)


def _sweep(n: int, rate: int, level_db: float) -> np.ndarray:
    f0, f1 = 20.0, min(20000.0, 0.45 * rate)
    t = np.arange(n) / rate
    duration = n / rate
    k = math.log(f1 / f0)
    phase = 2 * np.pi * f0 * duration / k * (np.exp(k * t / duration) - 1.0)
    return 10 ** (level_db / 20) * np.sin(phase) * _fade(n, rate)


def _pink(n: int, rng: np.random.Generator) -> np.ndarray:
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.arange(spectrum.size)
    spectrum[1:] /= np.sqrt(f[1:])
    spectrum[0] = 0.0
    return np.fft.irfft(spectrum, n)


def _noise(n: int, rate: int, i: int, rng: np.random.Generator) -> np.ndarray:
    s = rng.standard_normal(n) if i % 2 == 0 else _pink(n, rng)
    s /= np.sqrt(np.mean(s ** 2))
    s *= 10 ** (NOISE_RMS_DB[i % len(NOISE_RMS_DB)] / 20)
    if i % 4 >= 2:
        # A struck, decaying burst: the attack of a drum or a pick, not a steady hiss.
        s *= np.exp(-np.arange(n) / (0.08 * rate)) * 2.0
    return np.clip(s, -PEAK, PEAK) * _fade(n, rate)


_TABLE = 2048


def _wave_table(f0: float, rate: int, pluck_position: float, bands: List[Tuple[float, float]]) -> List[np.ndarray]:
    """One period of a plucked string's harmonics, split by frequency band so each band
    can decay at its own rate (high harmonics die first)."""
    top = min(0.45 * rate, 12000.0)
    harmonics = np.arange(1, int(top / f0) + 1)
    harmonics = harmonics[harmonics < _TABLE // 2]
    amplitude = np.abs(np.sin(np.pi * harmonics * pluck_position)) / harmonics
    tables = []
    for low, high in bands:
        freq = harmonics * f0
        mask = (freq >= low) & (freq < high)
        spectrum = np.zeros(_TABLE // 2 + 1, dtype=complex)
        spectrum[harmonics[mask]] = amplitude[mask] * -1j * _TABLE / 2
        tables.append(np.fft.irfft(spectrum, _TABLE))
    return tables


_BANDS = [(0.0, 600.0), (600.0, 2500.0), (2500.0, 1e9)]


def _note(f0: float, n: int, rate: int, rng: np.random.Generator) -> np.ndarray:
    """A plucked string: harmonics from a wave table, each band decaying at its own rate,
    with the pick's noise on top; peak about 1."""
    tables = np.stack(_wave_table(f0, rate, 0.1 + 0.25 * rng.random(), _BANDS), 1)
    tables /= max(1e-9, float(np.abs(tables.sum(1)).max()))
    tables = np.concatenate([tables, tables[:1]]).astype(np.float32)   # wraps for interpolation
    sustain = float(np.clip(1.5 * (110.0 / f0) ** 0.4, 0.3, 3.0))
    idx = (f0 * _TABLE / rate * np.arange(n) + rng.random() * _TABLE) % _TABLE
    base = idx.astype(np.int64)
    frac = (idx - base).astype(np.float32)[:, None]
    wave = tables[base] * (1 - frac) + tables[base + 1] * frac
    # Lower bands ring longest: envelopes exp(-t/s), its cube and its ninth power.
    slow = np.exp(np.arange(n, dtype=np.float32) * np.float32(-1.0 / (sustain * rate)))
    mid = slow * slow * slow
    out = wave[:, 0] * slow + wave[:, 1] * mid + wave[:, 2] * (mid * mid * mid)
    k = min(n, _seconds(rate, 0.004))
    out[:k] += 0.3 * rng.standard_normal(k).astype(np.float32) * np.linspace(1.0, 0.0, k, dtype=np.float32)
    return out.astype(np.float64) * _fade(n, rate, 0.001)


def _phrase(n: int, rate: int, i: int, rng: np.random.Generator) -> np.ndarray:
    level_db = PHRASE_LEVELS_DB[i % len(PHRASE_LEVELS_DB)]
    low, high = ((28, 52), (40, 76), (52, 84))[i % 3]       # bass, guitar, high register (MIDI)
    out = np.zeros(n + _seconds(rate, 3.0))                  # notes ring past the phrase
    pos = 0
    while pos < n:
        chord = rng.random() < 0.25
        root = int(rng.integers(low, high - 7 if chord else high + 1))
        notes = [root, root + 7, root + 12] if chord else [root]
        ring = _seconds(rate, 2.5 if chord else 0.2 + 1.8 * rng.random())
        velocity = 10 ** ((level_db + rng.uniform(-3, 3)) / 20)
        for j, midi in enumerate(notes):
            start = pos + j * _seconds(rate, 0.015)      # a strum, low string first
            f0 = 440.0 * 2 ** ((midi - 69) / 12)
            out[start:start + ring] += velocity * _note(f0, ring, rate, rng)
        pos += _seconds(rate, float(rng.choice([0.125, 0.25, 0.375, 0.5, 0.75, 1.0])))
    return out


def _swell(n: int, rate: int, i: int) -> np.ndarray:
    t = np.arange(n) / rate
    freqs = ((82.4, 123.5, 164.8), (110.0,), (659.3, 987.8))[i]
    s = sum(np.sin(2 * np.pi * f * t) for f in freqs) / len(freqs)
    rise = int(n * 0.6)
    level_db = np.concatenate([np.linspace(-40, -1, rise), np.linspace(-1, -40, n - rise)])
    return s * 10 ** (level_db / 20) * _fade(n, rate)


def generate(rate: int = DEFAULT_RATE) -> Tuple[np.ndarray, Layout]:
    """The capture signal (float64, mono, peak -1 dBFS) and its layout."""
    if not MIN_RATE <= rate <= MAX_RATE:
        raise CaptureError(f"the capture signal's rate must be {MIN_RATE}..{MAX_RATE} Hz, got {rate}")
    lay = layout(rate)
    out = np.zeros(lay.length + _seconds(rate, 3.0))
    rng = np.random.default_rng(SEED)
    click = _click(lay.click_length, rng)
    counters = {"sweep": 0, "noise": 0, "pluck": 0, "swell": 0}
    for part in lay.parts:
        n = part.length
        i = counters.get(part.kind, 0)
        counters[part.kind] = i + 1
        if part.kind == "click":
            s = click
        elif part.kind == "sweep":
            s = _sweep(n, rate, SWEEP_LEVELS_DB[i])
        elif part.kind == "noise":
            s = _noise(n, rate, i, rng)
        elif part.kind == "pluck":
            s = _phrase(n, rate, i, rng)
            if i == PHRASES - 1:
                # The last phrase dies away in its own silence, not under the swells.
                s = s[:part.length + part.tail] * _fade(part.length + part.tail, rate, 0.05)
        else:
            s = _swell(n, rate, i)
        out[part.start:part.start + s.size] += s
    out = out[:lay.length]
    # Ringing phrases can add up past the ceiling; a phrase too loud is turned down whole.
    for part in lay.parts:
        if part.kind == "pluck":
            seg = out[part.start:part.start + part.length]
            peak = np.abs(seg).max()
            if peak > PEAK:
                seg *= PEAK / peak
    np.clip(out, -PEAK, PEAK, out=out)
    # The click regions stay exactly the clicks: nothing rings into the silence around them.
    for part in lay.parts:
        if part.kind == "click":
            out[part.start - _seconds(rate, 0.05):part.end] = 0.0
            out[part.start:part.start + part.length] = click
    return out, lay


# ----------------------------------------------------------------------------- alignment


@dataclass
class Alignment:
    delay: int                    # wet[n + delay] answers dry[n]
    start_delay: int
    end_delay: int
    start_prominence: float
    end_prominence: float


def _find_click(dry: np.ndarray, wet: np.ndarray, position: int, length: int, rate: int,
                where: str, name: str) -> Tuple[int, float]:
    """Delay of the click at `position` in the dry signal as seen in the wet one."""
    lead = _seconds(rate, MAX_LEAD_SECONDS)
    lag = _seconds(rate, MAX_DELAY_SECONDS)
    lo = max(0, position - lead)
    hi = min(wet.size, position + lag + length)
    if hi - lo < length:
        raise CaptureError(f"{name} ends before the {where} click: record until the capture signal has finished")
    click = dry[position:position + length]
    window = wet[lo:hi]
    size = 1 << int(math.ceil(math.log2(window.size + length)))
    corr = np.fft.irfft(np.fft.rfft(window, size) * np.conj(np.fft.rfft(click, size)), size)[:window.size - length + 1]
    corr = np.abs(corr)
    peak = int(np.argmax(corr))
    guard = length + _seconds(rate, 0.002)
    away = np.concatenate([corr[:max(0, peak - guard)], corr[peak + guard:]])
    floor = float(away.max()) if away.size else 0.0
    prominence = float(corr[peak] / floor) if floor > 0 else (math.inf if corr[peak] > 0 else 0.0)
    if not prominence >= MIN_CLICK_PROMINENCE:
        raise CaptureError(
            f"no {where} click found in {name} (expected {_ms(rate, -lead)}..{_ms(rate, lag)} ms around "
            f"{position / rate:.2f} s): record the whole capture signal, from before its start to after its end")
    return lo + peak - position, prominence


def _ms(rate: int, samples: int) -> str:
    return f"{1000.0 * samples / rate:+.0f}"


def align(dry: np.ndarray, wet: np.ndarray, lay: Layout, name: str = "the recording") -> Alignment:
    """Finds the device's delay from both clicks; raises CaptureError when they disagree or
    one is missing."""
    start, end = lay.clicks
    length = lay.click_length
    d0, p0 = _find_click(dry, wet, start, length, lay.rate, "start", name)
    needed = end + d0 + length
    if wet.size < needed:
        missing = (needed - wet.size) / lay.rate
        raise CaptureError(f"{name} stops {missing:.2f} s before the end click: "
                           f"record until the capture signal has finished")
    d1, p1 = _find_click(dry, wet, end, length, lay.rate, "end", name)
    if abs(d1 - d0) > DELAY_TOLERANCE:
        raise CaptureError(
            f"{name} does not line up: its delay is {d0} samples at the start click and {d1} at the end "
            f"(the recording drifts or was edited); record the capture signal in one pass at its own rate")
    return Alignment(d0, d0, d1, p0, p1)


def shift(wet: np.ndarray, delay: int, length: int) -> np.ndarray:
    """wet moved by -delay and cut or padded to `length`: out[n] = wet[n + delay]."""
    out = np.zeros(length, dtype=wet.dtype)
    src_lo = max(0, delay)
    dst_lo = src_lo - delay
    count = max(0, min(length - dst_lo, wet.size - src_lo))
    out[dst_lo:dst_lo + count] = wet[src_lo:src_lo + count]
    return out


def verify_dry(dry: np.ndarray, rate: int, name: str) -> Tuple[np.ndarray, Layout]:
    """The layout of a dry file that is the capture signal; CaptureError for any other file.

    Compared with a fresh copy to about -60 dB, so a 16-bit copy or a float one still passes
    while another signal does not."""
    expected, lay = generate(rate)
    if dry.size != expected.size:
        raise CaptureError(
            f"{name} is not the capture signal at {rate} Hz ({dry.size / rate:.2f} s, expected "
            f"{expected.size / rate:.2f} s); make it with 'aurivox-model capture-signal'")
    worst = float(np.max(np.abs(dry - expected)))
    if worst > 1e-3:
        raise CaptureError(
            f"{name} is not the capture signal from 'aurivox-model capture-signal' (it differs by up to "
            f"{worst:.3f} from a fresh copy)")
    return expected, lay


def describe_layout(rate: int = DEFAULT_RATE) -> str:
    """The layout as text, one line per section."""
    lay = layout(rate)
    lines = []
    kinds: List[Tuple[str, List[Part]]] = []
    for p in lay.parts:
        if kinds and kinds[-1][0] == p.kind:
            kinds[-1][1].append(p)
        else:
            kinds.append((p.kind, [p]))
    names = {"click": "alignment click", "sweep": "sine sweeps", "noise": "noise bursts",
             "pluck": "plucked-note phrases", "swell": "swells"}
    for kind, parts in kinds:
        start = parts[0].start / rate
        end = parts[-1].end / rate
        val = sum(p.validation for p in parts)
        extra = f", {val} kept for validation" if val else ""
        lines.append(f"{start:7.2f} - {end:7.2f} s  {names[kind]} ({len(parts)}{extra})")
    lines.append(f"{lay.length / rate:7.2f} s in all")
    return "\n".join(lines)


def clipped_samples(x: np.ndarray, threshold: float = 0.999) -> int:
    """Samples at or beyond the threshold: a clipped recording has many."""
    return int(np.count_nonzero(np.abs(x) >= threshold))


def check_rate(rate: int, expected: int, name: str) -> None:
    if rate != expected:
        raise CaptureError(f"{name} is at {rate} Hz, the capture signal at {expected} Hz: "
                           f"record at the capture signal's rate")


def pick_channel(data: np.ndarray, channel: Optional[int], name: str) -> np.ndarray:
    """One channel of a file (1-based); a mono file needs no choice."""
    if channel is None:
        channel = 1
    if not 1 <= channel <= data.shape[0]:
        raise CaptureError(f"{name} has {data.shape[0]} channel(s), no channel {channel}")
    return data[channel - 1]
