"""Reading and writing WAV files with numpy alone.

Recordings come from many programs: 16-, 24- and 32-bit integer PCM and 32- or 64-bit float,
plain or in the extensible header, with extra chunks (LIST, bext, JUNK) before or after the
samples. Python's wave module reads integer PCM only, so the chunks are parsed here.
"""

import os
import struct
from dataclasses import dataclass

import numpy as np

from ..kit.files import replaced_atomically

PCM = 1
IEEE_FLOAT = 3
EXTENSIBLE = 0xFFFE


class WavError(ValueError):
    """The file is no WAV file this reader understands; the message says why."""


@dataclass
class Wav:
    rate: int
    data: np.ndarray  # float32 [channels, frames], full scale at +-1


def read_wav(path) -> Wav:
    path = os.fspath(path)
    with open(path, "rb") as f:
        raw = f.read()
    if len(raw) < 12 or raw[:4] not in (b"RIFF", b"RF64") or raw[8:12] != b"WAVE":
        raise WavError(f"{path}: not a WAV file")
    fmt = None
    data = None
    pos = 12
    while pos + 8 <= len(raw):
        chunk, size = struct.unpack_from("<4sI", raw, pos)
        body = raw[pos + 8:pos + 8 + size]
        if chunk == b"fmt ":
            fmt = body
        elif chunk == b"data":
            # A recorder that stopped before writing the final size leaves 0 or 0xFFFFFFFF
            # here; the samples are still all that follows.
            data = raw[pos + 8:] if size in (0, 0xFFFFFFFF) else body
            if fmt is not None:
                break
        pos += 8 + size + (size & 1)
    if fmt is None or len(fmt) < 16:
        raise WavError(f"{path}: WAV file without a format chunk")
    if data is None:
        raise WavError(f"{path}: WAV file without samples (no data chunk)")
    tag, channels, rate, _, align, bits = struct.unpack_from("<HHIIHH", fmt)
    if tag == EXTENSIBLE and len(fmt) >= 26:
        tag = struct.unpack_from("<H", fmt, 24)[0]
    if channels < 1 or rate < 1:
        raise WavError(f"{path}: WAV header names {channels} channels at {rate} Hz")
    width = bits // 8
    if align != channels * width:
        raise WavError(f"{path}: WAV header is inconsistent (block align {align}, {channels} x {bits} bits)")
    frames = len(data) // align
    data = data[:frames * align]
    if tag == IEEE_FLOAT and bits in (32, 64):
        samples = np.frombuffer(data, dtype="<f4" if bits == 32 else "<f8").astype(np.float32)
    elif tag == PCM and bits == 16:
        samples = np.frombuffer(data, dtype="<i2").astype(np.float32) / 32768.0
    elif tag == PCM and bits == 24:
        b = np.frombuffer(data, dtype=np.uint8).reshape(-1, 3).astype(np.int32)
        ints = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
        ints = np.where(ints >= 1 << 23, ints - (1 << 24), ints)
        samples = ints.astype(np.float32) / float(1 << 23)
    elif tag == PCM and bits == 32:
        samples = (np.frombuffer(data, dtype="<i4").astype(np.float64) / 2147483648.0).astype(np.float32)
    else:
        kind = {PCM: "integer", IEEE_FLOAT: "float"}.get(tag, f"format {tag}")
        raise WavError(f"{path}: {bits}-bit {kind} WAV is not supported (use 16/24/32-bit integer or 32/64-bit float)")
    return Wav(rate, np.ascontiguousarray(samples.reshape(frames, channels).T))


def write_wav(path, rate: int, data: np.ndarray, bits: int = 24) -> None:
    """data [channels, frames] or [frames], full scale at +-1; integer PCM of `bits` bits
    (16 or 24) or 32-bit float (bits=32). Written beside the target and renamed into place."""
    data = np.asarray(data, dtype=np.float64)
    if data.ndim == 1:
        data = data[np.newaxis]
    channels, frames = data.shape
    interleaved = data.T.reshape(-1)
    if bits == 32:
        tag, payload = IEEE_FLOAT, interleaved.astype("<f4").tobytes()
    elif bits in (16, 24):
        scale = float(1 << (bits - 1))
        ints = np.clip(np.round(interleaved * scale), -scale, scale - 1).astype(np.int32)
        if bits == 16:
            payload = ints.astype("<i2").tobytes()
        else:
            payload = ints.astype("<i4").view(np.uint8).reshape(-1, 4)[:, :3].tobytes()
        tag = PCM
    else:
        raise ValueError(f"bits must be 16, 24 or 32, got {bits}")
    width = bits // 8
    header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(payload), b"WAVE", b"fmt ", 16, tag,
                         channels, rate, rate * channels * width, channels * width, bits, b"data", len(payload))
    with replaced_atomically(os.fspath(path), ".wav") as tmp:
        with open(tmp, "wb") as f:
            f.write(header)
            f.write(payload)
            if len(payload) & 1:
                f.write(b"\0")
