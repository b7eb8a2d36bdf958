#!/usr/bin/python3
"""Writes the models on both sides of the operator line, and the table that says which side.

    /usr/bin/python3 tests/models/operator_models.py --out DIR

make_test_models.py calls write_operator_models(DIR) too, so these files sit beside the other
test models. A model file is a program: the plug-in and `aurivox-model check` inspect its
archive and its code before any of it runs (python/aurivox_model/kit/model_operators.txt lists what
a model may call). `loads_*.pt` are ordinary models, wrapped by the kit as an author's would
be, that must load and pass the check; `refused_*.pt` must be refused, each by the one thing in
it that is not computation. operator_models.json maps every file name to "loads" or to the
exact line the plug-in, aurivox-render and the kit print for it; the native tests read it.

Self-contained (torch and the kit in ../../python), deterministic, and fast: the archive that
inflates beyond 1 GiB is a megabyte of deflated zeros written without inflating anything.
"""

import argparse
import io
import json
import os
import struct
import subprocess
import sys
import time
import zipfile
import zlib
from typing import Callable, Dict, List, Optional, Tuple

import torch
import torch.nn as nn

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))

from aurivox_model import Parameter, build_metadata, wrap  # noqa: E402
from aurivox_model.training.capture_net import CaptureNet  # noqa: E402
from aurivox_model.training.capture_training import capture_model  # noqa: E402

TABLE_FILE = "operator_models.json"
LOADS = "loads"
SEED = 20240611
HASH_SEED = "0"
# data.pkl of the oversized archive: one MiB more than the plug-in lets a model unpack to.
OVERSIZED_RECORD_BYTES = (1 << 30) + (1 << 20)
# A harmless file to read: the model that would read it is refused before it runs.
READ_PATH = "/etc/hostname"


def refused(reason: str) -> str:
    return f"this model {reason}; it was not loaded"


def _metadata(name: str) -> Dict:
    return build_metadata(name, [Parameter(f"P{k}", f"Test control {k}") for k in range(1, 5)],
                          description=f"Aurivox operator test model {name}", author="Aurivox tests")


# --------------------------------------------------------------------------- models that load


class ConvStack(nn.Module):
    """Pointwise convolutions and activations: a waveshaper with no memory."""

    def __init__(self):
        super().__init__()
        self.layers = nn.Sequential(nn.Conv1d(1, 8, 1), nn.Tanh(), nn.Conv1d(8, 8, 1), nn.LeakyReLU(0.1),
                                    nn.Conv1d(8, 1, 1))

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        return self.layers(audio.unsqueeze(1)).squeeze(1)


class CachedDilatedConv(nn.Module):
    """Causal dilated convolutions that keep each layer's last inputs for the next block."""

    def __init__(self, channels: int = 4, kernel: int = 3, dilations: Tuple[int, ...] = (1, 2, 4, 8)):
        super().__init__()
        self.channels = channels
        self.inp = nn.Conv1d(1, channels, 1)
        self.convs = nn.ModuleList([nn.Conv1d(channels, channels, kernel, dilation=d) for d in dilations])
        self.out = nn.Conv1d(channels, 1, 1)
        self.contexts: List[int] = [(kernel - 1) * d for d in dilations]
        self.cache: List[torch.Tensor] = [torch.zeros(2, channels, c) for c in self.contexts]

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        h = self.inp(audio.unsqueeze(1))
        cache: List[torch.Tensor] = []
        i = 0
        for conv in self.convs:
            window = torch.cat([self.cache[i], h], 2)
            cache.append(window[:, :, window.size(2) - self.contexts[i]:])
            h = h + torch.tanh(conv(window))
            i += 1
        self.cache = cache
        return self.out(h).squeeze(1)

    @torch.jit.export
    def reset(self) -> None:
        self.cache = [torch.zeros(2, self.channels, c) for c in self.contexts]


class LstmModel(nn.Module):
    state: Optional[Tuple[torch.Tensor, torch.Tensor]]

    def __init__(self):
        super().__init__()
        self.lstm = nn.LSTM(1, 8, batch_first=True)
        self.head = nn.Linear(8, 1)
        self.state = None

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        y, state = self.lstm(audio.unsqueeze(2), self.state)
        self.state = state
        return audio + self.head(y).squeeze(2)

    @torch.jit.export
    def reset(self) -> None:
        self.state = None


class GruModel(nn.Module):
    state: Optional[torch.Tensor]

    def __init__(self):
        super().__init__()
        self.gru = nn.GRU(1, 8, batch_first=True)
        self.head = nn.Linear(8, 1)
        self.state = None

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        y, state = self.gru(audio.unsqueeze(2), self.state)
        self.state = state
        return audio + self.head(y).squeeze(2)

    @torch.jit.export
    def reset(self) -> None:
        self.state = None


class OrdinaryLayers(nn.Module):
    """A transposed convolution, batch and layer norm, pooling, a 2-d convolution, linear layers,
    GELU and dropout, per sample."""

    def __init__(self):
        super().__init__()
        self.up = nn.ConvTranspose1d(1, 4, 1)
        self.batch_norm = nn.BatchNorm1d(4)
        self.pool = nn.AvgPool1d(1)
        self.conv2d = nn.Conv2d(1, 1, 1)
        self.layer_norm = nn.LayerNorm(4)
        self.linear = nn.Linear(4, 4)
        self.act = nn.GELU()
        self.drop = nn.Dropout(0.1)
        self.out = nn.Linear(4, 1)

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        h = self.pool(self.batch_norm(self.up(audio.unsqueeze(1))))
        h = self.conv2d(h.unsqueeze(1)).squeeze(1).transpose(1, 2)
        h = self.drop(self.act(self.linear(self.layer_norm(h))))
        return audio + 0.1 * self.out(h).squeeze(2)


class ListsAndStrings(nn.Module):
    """Lists, a dict, strings and string formatting, if, for and while, and a raise that is
    never reached: the interpreter's own values around a gain per channel."""

    names: List[str]
    gains: Dict[str, float]
    last_block: str

    def __init__(self):
        super().__init__()
        self.names = ["left", "right"]
        self.gains = {"left": 0.5, "right": 0.25}
        self.last_block = ""

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        rows: List[torch.Tensor] = []
        for i in range(audio.size(0)):
            name = self.names[i % len(self.names)]
            if name not in self.gains:
                raise RuntimeError("no gain for the " + name + " channel")
            rows.append(audio[i] * self.gains[name])
        label = "{} rows of {} samples".format(len(rows), audio.size(1))
        words = label.split(" ")
        halvings = 0
        while halvings < len(words) and words[halvings] != "rows":
            halvings += 1
        self.last_block = "-".join(words).upper() + f" ({halvings})"
        return torch.stack(rows) * (2.0 ** (halvings - 1))


def _capture(knobs: int) -> nn.Module:
    return capture_model(CaptureNet(knobs=knobs))


# --------------------------------------------------------------------------- models refused


class ReadsAFile(nn.Module):
    """The attack: a shared model file that maps any path it likes into a tensor."""

    path: str

    def __init__(self):
        super().__init__()
        self.path = READ_PATH

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        data = torch.from_file(self.path, False, 1, dtype=torch.uint8)
        return audio + 0.0 * data.float().sum()


class WritesAFile(nn.Module):
    path: str

    def __init__(self):
        super().__init__()
        self.path = "/dev/null"

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        torch.save(audio, self.path)
        return audio.clone()


class QuantizedOperator(nn.Module):
    """An operator from a namespace the list does not name (quantized, not aten or prim)."""

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        return torch.ops.quantized.add(audio, audio, 1.0, 0)


class PackedWeights(nn.Module):
    """Weights packed into a native custom class and unpacked again."""

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        packed = torch.ops.quantized.linear_prepack(torch.eye(2), None)
        weight, bias = torch.ops.quantized.linear_unpack(packed)
        return torch.mm(weight, audio)


class Branch(nn.Module):
    def forward(self, audio: torch.Tensor) -> torch.Tensor:
        return audio * 0.5


class ForksWork(nn.Module):
    def __init__(self):
        super().__init__()
        self.branch = Branch()

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        future = torch.jit.fork(self.branch, audio)
        return audio + torch.jit.wait(future)


@torch.jit.interface
class BranchInterface(nn.Module):
    def forward(self, audio: torch.Tensor) -> torch.Tensor:
        pass


class CallsThroughAnInterface(nn.Module):
    """A call inlining cannot resolve: the method behind an interface is only known at run time."""

    branch: BranchInterface

    def __init__(self):
        super().__init__()
        self.branch = Branch()

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        return self.branch.forward(audio)


class WithBlock(nn.Module):
    """A with-block calls its object's __enter__ and __exit__, which inlining leaves out."""

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        with torch.no_grad():
            out = audio * 0.5
        return out


class Prints(nn.Module):
    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        print("a block of", audio.size(1), "samples")
        return audio.clone()


class RunsCodeWhileLoading(nn.Module):
    """Its __setstate__ runs as the archive is unpickled, before anything can be inspected."""

    gain: float

    def __init__(self):
        super().__init__()
        self.gain = 1.0

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        return audio * self.gain

    @torch.jit.export
    def __getstate__(self) -> Tuple[float, bool]:
        return self.gain, self.training

    @torch.jit.export
    def __setstate__(self, state: Tuple[float, bool]) -> None:
        self.gain = state[0]
        self.training = state[1]


# --------------------------------------------------------------------------- the table

# file stem -> (builder, expected outcome), in the order written.
MODELS: Dict[str, Tuple[Callable[[], nn.Module], str]] = {
    "loads_conv1d_stack": (ConvStack, LOADS),
    "loads_dilated_conv_cached": (CachedDilatedConv, LOADS),
    "loads_lstm": (LstmModel, LOADS),
    "loads_gru": (GruModel, LOADS),
    "loads_ordinary_layers": (OrdinaryLayers, LOADS),
    "loads_lists_strings": (ListsAndStrings, LOADS),
    "loads_capture": (lambda: _capture(0), LOADS),
    "loads_knob_capture": (lambda: _capture(2), LOADS),
    "refused_from_file": (ReadsAFile, refused("reads or writes files (aten::from_file)")),
    "refused_save": (WritesAFile, refused("reads or writes files (aten::save)")),
    "refused_quantized_add": (QuantizedOperator,
                              refused("uses an operator that is not tensor computation (quantized::add)")),
    "refused_quantized_linear_prepack": (
        PackedWeights,
        refused("uses a native class whose code cannot be inspected (quantized::linear_prepack)")),
    "refused_fork": (ForksWork, refused("runs code on other threads (prim::fork)")),
    "refused_interface_call": (CallsThroughAnInterface,
                               refused("calls code that cannot be inspected (prim::CallMethod)")),
    "refused_with_block": (WithBlock, refused("calls code that cannot be inspected (prim::Enter)")),
    "refused_print": (Prints, refused("writes to the console (prim::Print)")),
    "refused_setstate": (RunsCodeWhileLoading, refused("runs its own code while it loads (__setstate__)")),
}
OVERSIZED = "refused_unpacks_beyond_1gb"
OVERSIZED_OUTCOME = refused("would take more than 1024 MB of memory once unpacked")
NAMES = tuple(MODELS) + (OVERSIZED,)


def table() -> Dict[str, str]:
    """File name -> "loads" or the exact refusal line."""
    outcomes = {name + ".pt": outcome for name, (_, outcome) in MODELS.items()}
    outcomes[OVERSIZED + ".pt"] = OVERSIZED_OUTCOME
    return dict(sorted(outcomes.items()))


def _scripted(name: str, build: Callable[[], nn.Module]) -> torch.jit.ScriptModule:
    torch.manual_seed(SEED)
    return wrap(build(), _metadata(name))


# --------------------------------------------------------------------------- the oversized archive


def _deflated_zeros(size: int, chunk: int = 1 << 20) -> Tuple[bytes, int]:
    """A raw deflate stream of `size` zero bytes and their CRC-32, without deflating them all:
    after a full flush the compressor starts afresh, so every whole chunk deflates to the same
    bytes and the stream is one chunk's bytes repeated."""
    assert size % chunk == 0
    zeros = bytes(chunk)
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    piece = compressor.compress(zeros) + compressor.flush(zlib.Z_FULL_FLUSH)
    if compressor.compress(zeros) + compressor.flush(zlib.Z_FULL_FLUSH) != piece:
        raise RuntimeError("zlib does not start afresh after a full flush")
    stream = piece * (size // chunk) + compressor.flush(zlib.Z_FINISH)
    crc = 0
    for _ in range(size // chunk):
        crc = zlib.crc32(zeros, crc)
    return stream, crc


def _zip(records: List[Tuple[str, int, bytes, int, int]]) -> bytes:
    """A zip archive of (name, method, payload, crc, size) records, written by hand so that a
    payload may be deflated ahead of time; no timestamps, so the bytes never change."""
    out = io.BytesIO()
    directory = io.BytesIO()
    for name, method, payload, crc, size in records:
        encoded = name.encode("utf-8")
        offset = out.tell()
        fields = (20, 0, method, 0, 0x21, crc, len(payload), size, len(encoded))
        out.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, *fields, 0) + encoded + payload)
        directory.write(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, *fields, 0, 0, 0, 0, 0, offset)
                        + encoded)
    start = out.tell()
    out.write(directory.getvalue())
    out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(records), len(records),
                          len(directory.getvalue()), start, 0))
    return out.getvalue()


def oversized_archive() -> bytes:
    """A real model's archive whose data.pkl is replaced by deflated zeros that would inflate
    to more than 1 GiB: about a megabyte on disk."""
    buffer = io.BytesIO()
    torch.jit.save(_scripted("oversized", ConvStack), buffer)
    records = []
    with zipfile.ZipFile(io.BytesIO(buffer.getvalue())) as archive:
        for info in archive.infolist():
            if info.filename.endswith("/data.pkl"):
                stream, crc = _deflated_zeros(OVERSIZED_RECORD_BYTES)
                records.append((info.filename, zipfile.ZIP_DEFLATED, stream, crc, OVERSIZED_RECORD_BYTES))
            else:
                data = archive.read(info)
                records.append((info.filename, zipfile.ZIP_STORED, data, zlib.crc32(data), len(data)))
    return _zip(records)


# --------------------------------------------------------------------------- writing


def _write(out_dir: str) -> List[str]:
    os.makedirs(out_dir, exist_ok=True)
    paths = []
    for name, (build, _) in MODELS.items():
        path = os.path.join(out_dir, name + ".pt")
        torch.jit.save(_scripted(name, build), path)
        paths.append(path)

    path = os.path.join(out_dir, OVERSIZED + ".pt")
    with open(path, "wb") as f:
        f.write(oversized_archive())
    paths.append(path)

    path = os.path.join(out_dir, TABLE_FILE)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(table(), f, indent=2)
        f.write("\n")
    paths.append(path)
    return paths


def write_operator_models(out_dir: str) -> List[str]:
    """Writes every model and the table into out_dir; returns their paths in a fixed order.

    The writing happens in a process of its own with a fixed string hash: the saved code lists
    a layer's constants in the order of a Python set, which follows the hash, and scripting the
    same classes twice in one process would rename their TorchScript types."""
    result = subprocess.run([sys.executable, os.path.abspath(__file__), "--out", out_dir, "--here"],
                            env=dict(os.environ, PYTHONHASHSEED=HASH_SEED), capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"operator_models.py could not write the models: {result.stderr.strip()}")
    return [os.path.join(out_dir, name + ".pt") for name in NAMES] + [os.path.join(out_dir, TABLE_FILE)]


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Write the Aurivox FX operator test models and their table.")
    parser.add_argument("--out", required=True, metavar="DIR", help="folder to write into (created)")
    parser.add_argument("--here", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.here and os.environ.get("PYTHONHASHSEED") != HASH_SEED:
        parser.error(f"--here needs PYTHONHASHSEED={HASH_SEED}, or the bytes written change from run to run")
    start = time.perf_counter()
    try:
        paths = _write(args.out) if args.here else write_operator_models(args.out)
    except OSError as e:
        print(f"operator_models: error: {e}", file=sys.stderr)
        return 1
    if not args.here:
        print(f"wrote {len(paths)} operator test files to {args.out} in {time.perf_counter() - start:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
