"""Wrapping an author's torch.nn.Module into a file the plug-in can run.

The plug-in calls six methods by name with positional arguments only, always inside
c10::InferenceMode and on one thread at a time (the update job, then the inference job).
The wrapper supplies the five bookkeeping methods and guards forward_bt's result, so an
author only writes the signal path.
"""

import os
import re
import tempfile
from typing import Any, Dict, Optional, Union

import torch

from .metadata import metadata_to_json

# Largest delay a model may report: the plug-in's sample queues hold 105600 samples and
# must still have room for one block in flight.
MAX_DELAY_SAMPLES = 105598


class ExportError(Exception):
    """The model could not be scripted, saved, or did not pass the check after saving."""


class AurivoxModule(torch.nn.Module):
    """The scripted shell around an author's model.

    The inner model maps (audio [2, N], params [4, N]) to audio [2, N]. It may keep state
    between blocks (the plug-in calls forward_bt once per block, in order) and clear it in
    an optional `reset()`; an optional `prepare(sample_rate: int, block_size: int)` is
    called when the host changes its rate or block size.
    """

    sample_rate: int
    block_size: int

    def __init__(self, model: torch.nn.Module, metadata_json: str, buffering_delay: int, model_delay: int):
        super().__init__()
        self.model = model
        self.metadata_json = metadata_json
        self.buffering_delay = buffering_delay
        self.model_delay = model_delay
        self.sample_rate = 48000
        self.block_size = 512

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        out = self.forward_bt(audio, params)
        assert out is not None
        return out

    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        out = self.model(audio, params)
        n = audio.size(1)
        if out.dim() != 2 or out.size(0) != 2 or out.size(1) != n:
            raise RuntimeError(
                "forward_bt: the model returned shape " + str(out.shape)
                + ", expected [2, " + str(n) + "]"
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
        return self.buffering_delay

    @torch.jit.export
    def calc_model_delay_samples(self) -> int:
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


def wrap(
    model: torch.nn.Module,
    metadata: Union[str, Dict[str, Any]],
    buffering_delay: int = 0,
    model_delay: int = 0,
) -> torch.jit.ScriptModule:
    """Returns the scripted module with the six methods the plug-in calls.

    metadata: a dict in the metadata format (see build_metadata) or its JSON text; it is
    validated and its numbers re-spelled where needed. Raises MetadataError or ExportError.
    """
    if not isinstance(model, torch.nn.Module):
        raise ExportError(f"expected a torch.nn.Module, got {type(model).__name__}")
    text = metadata_to_json(metadata)
    buffering_delay = _check_delay("buffering delay", buffering_delay)
    model_delay = _check_delay("model delay", model_delay)
    if buffering_delay + model_delay > MAX_DELAY_SAMPLES:
        raise ExportError(
            f"buffering delay + model delay is {buffering_delay + model_delay}, expected at most {MAX_DELAY_SAMPLES}"
        )
    model = model.eval()
    try:
        return torch.jit.script(AurivoxModule(model, text, buffering_delay, model_delay))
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
    buffering_delay: int = 0,
    model_delay: int = 0,
    check: bool = True,
):
    """Wraps, scripts and saves the model to `path`, then checks the saved file.

    Returns the CheckReport (None when check=False). On a failed check the file is not left
    behind and ExportError carries the report's failures.
    """
    from .check import check_file  # check imports nothing from here; keeps import order flat

    scripted = wrap(model, metadata, buffering_delay, model_delay)
    path = os.fspath(path)
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    # Save beside the target and rename, so a plug-in watching the folder never sees half a file.
    fd, tmp = tempfile.mkstemp(prefix=".aurivox-", suffix=".pt", dir=directory)
    os.close(fd)
    try:
        torch.jit.save(scripted, tmp)
        report = check_file(tmp) if check else None
        if report is not None and not report.ok:
            failures = "; ".join(r.message for r in report.failures)
            raise ExportError(f"the saved model does not pass the check: {failures}")
        # mkstemp creates the file private to its owner; give it the mode a plain open() would.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
    if report is not None:
        report.path = path
    return report
