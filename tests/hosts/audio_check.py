"""Test signals and take analysis for the real-host tests.

    audio_check.py noise OUT.wav SECONDS          seeded noise, independent on each channel, band-
                                                  limited to 12 kHz, 48 kHz stereo 16-bit, about -17 dBFS RMS
    audio_check.py compare IN.wav TAKE.wav --gain G [--tail FRACTION]

`compare` checks a take recorded from a JACK host against the signal fed into it, as a
listener would judge it: the plug-in's output must follow its input with gain G. The take
starts at an unknown point (the player and the recorder start independently) and the plug-in
adds latency. On a busy machine the alignment also moves during the take: a block late from
the plug-in's inference job is silenced and adds latency, and a JACK cycle that a client
misses drops or repeats a block for it. So the last part of the input (`--tail`, a fraction
of its length: the start may still be fading in after a model load) is judged in short
windows, each found in the take on its own (near the previous window's lag, or anywhere
after a miss), and the take passes when most windows match in both channels. Prints one
line of figures and exits 1 on failure.
"""

import argparse
import os
import struct
import sys
import wave

import numpy as np

# The session's rate: 48 kHz, unless a test runs its session at another (AURIVOX_DAW_RATE).
RATE = int(os.environ.get("AURIVOX_DAW_RATE", "48000"))


def write_noise(path, seconds):
    # Band-limited: jack-play passes every file through its sample-rate converter, whose
    # fastest filter already rolls off in the top octave; below 12 kHz it is transparent.
    rng = np.random.default_rng(20240611)
    frames = int(seconds * RATE)
    spectrum = np.fft.rfft(rng.standard_normal((frames, 2)), axis=0)
    spectrum[np.fft.rfftfreq(frames, 1.0 / RATE) > 12000.0] = 0.0
    samples = np.fft.irfft(spectrum, frames, axis=0)
    samples *= 0.14 / np.sqrt(np.mean(samples ** 2))
    samples = np.clip(samples, -0.7, 0.7)
    pcm = np.round(samples * 32767).astype("<i2")
    with wave.open(path, "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(pcm.tobytes())


def read_wav(path):
    """Float samples [frames, channels] from 16-bit PCM or 32-bit float WAV (what jack-record writes)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise SystemExit(f"{path}: not a WAV file")
    pos, fmt, frames = 12, None, None
    while pos + 8 <= len(data):
        chunk, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if chunk == b"fmt ":
            tag, channels, rate, _, _, bits = struct.unpack("<HHIIHH", body[:16])
            if tag == 0xFFFE:   # WAVE_FORMAT_EXTENSIBLE: the real tag opens the sub-format GUID
                tag = struct.unpack("<H", body[24:26])[0]
            fmt = (tag, channels, rate, bits)
        elif chunk == b"data":
            frames = body
        pos += 8 + size + (size & 1)
    if fmt is None or frames is None:
        raise SystemExit(f"{path}: no fmt or data chunk")
    tag, channels, rate, bits = fmt
    if rate != RATE:
        raise SystemExit(f"{path}: {rate} Hz, expected {RATE}")
    if tag == 1 and bits == 16:
        samples = np.frombuffer(frames[:len(frames) // 2 * 2], dtype="<i2").astype(np.float64) / 32768.0
    elif tag == 3 and bits == 32:
        samples = np.frombuffer(frames[:len(frames) // 4 * 4], dtype="<f4").astype(np.float64)
    else:
        raise SystemExit(f"{path}: unsupported WAV format {tag}/{bits} bits")
    return samples[: len(samples) // channels * channels].reshape(-1, channels)


def compare(input_path, take_path, gain, tail):
    source = read_wav(input_path)
    take = read_wav(take_path)
    if take.shape[1] < 2 or source.shape[1] < 2:
        raise SystemExit("both files must be stereo")
    window, hop, track = 2048, 2400, 4096
    if len(take) < 2 * window or len(source) < 4 * window:
        print(f"FAIL: the take is {len(take) / RATE:.2f} s long, the input {len(source) / RATE:.2f} s")
        return False

    size = 1 << (len(take) + window).bit_length()
    take_spectrum = np.fft.rfft(take[:, 0], size)

    def find_anywhere(src):
        """Best take position for this stretch of input, searched over the whole take."""
        full = np.fft.irfft(take_spectrum * np.conj(np.fft.rfft(src, size)), size)
        return int(np.argmax(full[: len(take) - window + 1]))

    def find_near(src, expected):
        lo, hi = max(0, expected - track), min(len(take) - window, expected + track)
        if hi < lo:
            return None
        local = np.correlate(take[lo:hi + window, 0], src, mode="valid")
        return lo + int(np.argmax(local))

    first = int(len(source) * (1.0 - tail))
    results, lag, segments = [], None, []
    for start in range(first, len(source) - window, hop):
        src = source[start:start + window]
        position = find_anywhere(src[:, 0]) if lag is None else find_near(src[:, 0], start + lag)
        if position is None:
            results.append((False, 0.0, 0))
            lag = None
            continue
        out = take[position:position + window]
        segments.append(out)
        ok, gains = True, []
        for ch in range(2):
            x, y = src[:, ch], out[:, ch]
            ex, ey = float(np.dot(x, x)), float(np.dot(y, y))
            cross = float(np.dot(x, y))
            corr = cross / np.sqrt(ex * ey) if ex > 0 and ey > 0 else 0.0
            g = cross / ex if ex > 0 else 0.0
            gains.append(g)
            ok = ok and corr > 0.9 and abs(g / gain - 1.0) < 0.2
        results.append((ok, float(np.median(gains)), position - start))
        # Follow the lag from window to window; after a miss, search the whole take again.
        lag = position - start if ok else None

    matching = [r for r in results if r[0]]
    level = float(np.sqrt(np.mean(np.concatenate(segments) ** 2))) if segments else 0.0
    lags = [r[2] for r in matching]
    print(f"{len(matching)} of {len(results)} windows over the last {tail:.0%} of the input match gain {gain:.3f}; "
          f"median gain {np.median([r[1] for r in matching]) if matching else 0.0:.3f}; "
          f"lag {min(lags) if lags else 0}..{max(lags) if lags else 0} samples "
          f"({len(set(lags))} distinct: late blocks and JACK xruns move it); RMS {level:.4f}")

    passed = True
    if level < 0.02:
        print("FAIL: the output is silent over the judged span")
        passed = False
    if not results or len(matching) * 10 < len(results) * 6:
        print("FAIL: the output does not follow the input with the expected gain in most windows")
        passed = False
    return passed


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    noise = sub.add_parser("noise")
    noise.add_argument("out")
    noise.add_argument("seconds", type=float)
    comp = sub.add_parser("compare")
    comp.add_argument("input")
    comp.add_argument("take")
    comp.add_argument("--gain", type=float, required=True)
    comp.add_argument("--tail", type=float, default=0.5)
    args = parser.parse_args()

    if args.command == "noise":
        write_noise(args.out, args.seconds)
        return 0
    return 0 if compare(args.input, args.take, args.gain, args.tail) else 1


if __name__ == "__main__":
    sys.exit(main())
