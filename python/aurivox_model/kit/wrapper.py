"""Wrapping an author's torch.nn.Module into a file the plug-in can run.

The plug-in calls six methods by name with positional arguments only, always inside
c10::InferenceMode and on one thread at a time (the update job, then the inference job).
The wrapper supplies the five bookkeeping methods and guards forward_bt's result, so an
author only writes the signal path.
"""

import os
import re
from typing import Any, Dict, Optional, Union

import torch

from .files import replaced_atomically
from .limits import MAX_DELAY_SAMPLES
from .metadata import metadata_to_json

# Names of the optional methods on an author's module that the wrapper calls.
MODEL_DELAY_HOOK = "model_delay"          # model_delay(self, sample_rate: int) -> int
BUFFERING_DELAY_HOOK = "buffering_delay"  # buffering_delay(self, sample_rate: int, block_size: int) -> int


class ExportError(Exception):
    """The model could not be scripted, saved, or did not pass the check after saving."""


class AurivoxModule(torch.nn.Module):
    """The scripted shell around an author's model.

    The inner model maps (audio [2, N], params [4, N]) to audio [2, N], or with mono=True
    (audio [1, N], params [4, N]) to audio [1, N]. It may keep state between blocks (the
    plug-in calls forward_bt once per block, in order) and clear it in an optional
    `reset()`; an optional `prepare(sample_rate: int, block_size: int)` is called when the
    host changes its rate or block size, and optional `model_delay(sample_rate: int) -> int`
    and `buffering_delay(sample_rate: int, block_size: int) -> int` report delays that
    depend on those settings.
    """

    sample_rate: int
    block_size: int
    mono: bool

    def __init__(self, model: torch.nn.Module, metadata_json: str, buffering_delay: int, model_delay: int,
                 mono: bool = False):
        super().__init__()
        self.model = model
        self.metadata_json = metadata_json
        self.buffering_delay = buffering_delay
        self.model_delay = model_delay
        self.mono = mono
        self.sample_rate = 48000
        self.block_size = 512

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        out = self.forward_bt(audio, params)
        assert out is not None
        return out

    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        n = audio.size(1)
        if self.mono:
            # The mean keeps a centred source at its level and lets neither side vanish.
            out = self.model(audio.mean(0, keepdim=True), params)
            if out.dim() == 2 and out.size(0) == 1:
                out = out.expand(2, out.size(1))
        else:
            out = self.model(audio, params)
        if out.dim() != 2 or out.size(0) != 2 or out.size(1) != n:
            hint = ""
            if not self.mono and out.dim() == 2 and out.size(0) == 1:
                hint = "; for a mono model pass mono=True to wrap/export (MONO = True in an export script)"
            raise RuntimeError(
                "forward_bt: the model returned shape " + str(out.shape)
                + ", expected [2, " + str(n) + "]" + hint
            )
        # The plug-in copies rows with raw pointers, so it needs float32 laid out row by row.
        return out.to(torch.float32).contiguous()

    @torch.jit.export
    def reset(self) -> None:
        if hasattr(self.model, "reset"):
            self.model.reset()

    @torch.jit.export
    def set_daw_sample_rate_and_buffer_size(self, sample_rate: int, block_size: int) -> int:
        self.sample_rate = sample_rate
        self.block_size = block_size
        if hasattr(self.model, "prepare"):
            self.model.prepare(sample_rate, block_size)
        return 0

    @torch.jit.export
    def calc_buffering_delay_samples(self) -> int:
        if hasattr(self.model, "buffering_delay"):
            return self.model.buffering_delay(self.sample_rate, self.block_size)
        return self.buffering_delay

    @torch.jit.export
    def calc_model_delay_samples(self) -> int:
        if hasattr(self.model, "model_delay"):
            return self.model.model_delay(self.sample_rate)
        return self.model_delay

    @torch.jit.export
    def get_metadata_json(self) -> str:
        return self.metadata_json


def _check_delay(name: str, value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise ExportError(f"{name} must be an int, got {type(value).__name__}")
    if not 0 <= value <= MAX_DELAY_SAMPLES:
        raise ExportError(f"{name} is {value}, expected 0..{MAX_DELAY_SAMPLES}")
    return value


def _fixed_delay(model: torch.nn.Module, hook: str, name: str, value: Optional[int]) -> int:
    """The fixed delay to store; 0 when the module reports it through its hook instead."""
    has_hook = hasattr(model, hook)
    if has_hook and not callable(getattr(model, hook)):
        raise ExportError(
            f"the module's attribute {hook!r} is not a method; the wrapper calls {hook}() for a "
            f"delay that depends on the settings, so rename the attribute"
        )
    if value is None:
        return 0
    value = _check_delay(name, value)
    if has_hook:
        raise ExportError(
            f"{name} is given twice: as an argument and as the module's {hook}() method; keep one"
        )
    return value


def wrap(
    model: torch.nn.Module,
    metadata: Union[str, Dict[str, Any]],
    buffering_delay: Optional[int] = None,
    model_delay: Optional[int] = None,
    mono: bool = False,
) -> torch.jit.ScriptModule:
    """Returns the scripted module with the six methods the plug-in calls.

    metadata: a dict in the metadata format (see build_metadata) or its JSON text; it is
    validated and its numbers re-spelled where needed. buffering_delay and model_delay are
    fixed sample counts (default 0); a module whose delay depends on the sample rate or
    block size defines model_delay(sample_rate) or buffering_delay(sample_rate, block_size)
    instead. mono=True feeds the module the mean of the two channels as [1, N] and copies
    its [1, N] result to both channels. Raises MetadataError or ExportError.
    """
    if not isinstance(model, torch.nn.Module):
        raise ExportError(f"expected a torch.nn.Module, got {type(model).__name__}")
    if not isinstance(mono, bool):
        raise ExportError(f"mono must be True or False, got {mono!r}")
    text = metadata_to_json(metadata)
    buffering_delay = _fixed_delay(model, BUFFERING_DELAY_HOOK, "buffering delay", buffering_delay)
    model_delay = _fixed_delay(model, MODEL_DELAY_HOOK, "model delay", model_delay)
    if buffering_delay + model_delay > MAX_DELAY_SAMPLES:
        raise ExportError(
            f"buffering delay + model delay is {buffering_delay + model_delay}, expected at most {MAX_DELAY_SAMPLES}"
        )
    model = model.eval()
    try:
        return torch.jit.script(AurivoxModule(model, text, buffering_delay, model_delay, mono))
    except Exception as e:  # TorchScript reports unsupported Python as many error types
        raise ExportError(f"the model cannot be compiled to TorchScript: {compile_error_summary(e)}") from e


_LOCATION = re.compile(r'File "([^"]+)", line (\d+)')


def compile_error_summary(e: BaseException) -> str:
    """One line from TorchScript's multi-line compile error: the message, where, and the code."""
    lines = [l.rstrip() for l in str(e).splitlines() if l.strip()]
    if not lines:
        return type(e).__name__
    message = lines[0].strip().rstrip(":").rstrip(".")
    for i, line in enumerate(lines):
        match = _LOCATION.search(line)
        if match:
            where = f"{os.path.basename(match.group(1))}:{match.group(2)}"
            code = next((lines[j].strip() for j in range(i + 1, len(lines) - 1)
                         if "<--- HERE" in lines[j + 1]), "")
            return f"{message} at {where}" + (f": {code}" if code else "")
    return message


def export(
    model: torch.nn.Module,
    metadata: Union[str, Dict[str, Any]],
    path: Union[str, os.PathLike],
    buffering_delay: Optional[int] = None,
    model_delay: Optional[int] = None,
    check: bool = True,
    mono: bool = False,
):
    """Wraps (see wrap), scripts and saves the model to `path`, then checks the saved file
    at every sample rate and block size the checker tries by default.

    Returns the CheckReport (None when check=False). On a failed check the file is not left
    behind and ExportError carries the report's failures.
    """
    from .check import check_file  # check imports nothing from here; keeps import order flat

    scripted = wrap(model, metadata, buffering_delay, model_delay, mono)
    path = os.fspath(path)
    with replaced_atomically(path, ".pt") as tmp:
        torch.jit.save(scripted, tmp)
        report = check_file(tmp) if check else None
        if report is not None and not report.ok:
            failures = "; ".join(report.errors)
            raise ExportError(f"the saved model does not pass the check: {failures}")
    if report is not None:
        report.path = path
    return report
