"""Checking any model file against what the plug-in relies on.

The checker loads the file the way the plug-in does and calls the six methods in the
plug-in's order, by name, with positional arguments, inside inference mode: a model that
passes here behaves the same way when the plug-in loads it.
"""

import json
import math
import os
from dataclasses import asdict, dataclass, field
from typing import Any, Dict, List, Optional

import torch

from .metadata import MetadataError, parse_metadata, validate_metadata
from .wrapper import MAX_DELAY_SAMPLES

CONTRACT_METHODS = (
    "forward_bt",
    "reset",
    "set_daw_sample_rate_and_buffer_size",
    "calc_buffering_delay_samples",
    "calc_model_delay_samples",
    "get_metadata_json",
)
CHECK_SAMPLE_RATE = 48000
CHECK_BLOCK_SIZE = 512

EXIT_VALID = 0
EXIT_INVALID = 1
EXIT_UNLOADABLE = 2


@dataclass
class CheckResult:
    name: str
    ok: bool
    message: str


@dataclass
class CheckReport:
    path: str
    loaded: bool = False
    results: List[CheckResult] = field(default_factory=list)
    metadata: Any = None
    load_error: str = ""

    @property
    def ok(self) -> bool:
        return self.loaded and all(r.ok for r in self.results)

    @property
    def failures(self) -> List[CheckResult]:
        if not self.loaded:
            return [CheckResult("load", False, self.load_error)]
        return [r for r in self.results if not r.ok]

    @property
    def exit_code(self) -> int:
        if not self.loaded:
            return EXIT_UNLOADABLE
        return EXIT_VALID if self.ok else EXIT_INVALID

    @property
    def status(self) -> str:
        return {EXIT_VALID: "valid", EXIT_INVALID: "invalid", EXIT_UNLOADABLE: "unloadable"}[self.exit_code]

    def add(self, name: str, ok: bool, message: str) -> None:
        # The contract calls some methods twice (reset, forward_bt); one line per distinct
        # failure keeps the report readable.
        if not ok and any(not r.ok and r.message == message for r in self.results):
            return
        self.results.append(CheckResult(name, ok, message))

    def summary(self) -> str:
        if not self.loaded:
            return f"{self.path}: cannot be loaded: {self.load_error}"
        failed = len(self.failures)
        passed = len(self.results) - failed
        if failed == 0:
            return f"{self.path}: valid ({passed} checks passed)"
        return f"{self.path}: INVALID ({failed} problem{'s' if failed != 1 else ''}, {passed} checks passed)"

    def format_text(self) -> str:
        lines = []
        for r in self.results:
            lines.append(f"{'ok  ' if r.ok else 'FAIL'} {r.message}")
        lines.append(self.summary())
        return "\n".join(lines)

    def to_json(self) -> Dict[str, Any]:
        return {
            "file": self.path,
            "status": self.status,
            "exit_code": self.exit_code,
            "load_error": self.load_error or None,
            "checks": [asdict(r) for r in self.results],
            "failed": len(self.failures) if self.loaded else None,
            "metadata": self.metadata,
        }


def short_error(e: BaseException) -> str:
    """The model author's own message, without the interpreter's traceback around it."""
    text = str(e).strip()
    lines = [l.strip() for l in text.splitlines() if l.strip()]
    if not lines:
        return type(e).__name__
    last = lines[-1]
    # TorchScript re-raises as "builtins.RuntimeError: message" after its own traceback.
    if last.startswith("builtins."):
        last = last[len("builtins."):]
    return last


def _type_name(value: Any) -> str:
    if value is None:
        return "None"
    if isinstance(value, torch.Tensor):
        return "Tensor"
    return type(value).__name__


def _load(report: CheckReport) -> Optional[torch.jit.ScriptModule]:
    path = report.path
    if not os.path.exists(path):
        report.load_error = "no such file"
        return None
    if os.path.isdir(path):
        report.load_error = "is a folder, not a model file"
        return None
    try:
        module = torch.jit.load(path, map_location="cpu")
    except Exception as e:
        detail = short_error(e)
        if "zip archive" in detail:
            report.load_error = ("not a TorchScript file (not a readable zip archive: "
                                 "damaged, truncated or another kind of file)")
        else:
            report.load_error = f"not a TorchScript file ({detail})"
        return None
    module.eval()
    report.loaded = True
    return module


def _test_block(n: int):
    """A deterministic stereo block with content in both rows and moving controls."""
    t = torch.arange(n, dtype=torch.float32) / CHECK_SAMPLE_RATE
    gen = torch.Generator().manual_seed(1234)
    left = 0.5 * torch.sin(2 * math.pi * 440.0 * t)
    right = 0.25 * (torch.rand(n, generator=gen) * 2 - 1)
    audio = torch.stack([left, right]).contiguous()
    ramp = torch.linspace(0.0, 1.0, n)
    params = torch.stack([ramp, 1 - ramp, torch.full((n,), 0.5), (ramp * 4) % 1]).contiguous()
    return audio, params


class _Caller:
    def __init__(self, module, report: CheckReport, present: Dict[str, bool]):
        self.module = module
        self.report = report
        self.present = present

    def call(self, name: str, *args):
        """Calls a method; returns (ok, result). A missing method was reported already."""
        if not self.present[name]:
            return False, None
        try:
            with torch.inference_mode():
                return True, getattr(self.module, name)(*args)
        except Exception as e:
            self.report.add(name, False, f"{name}: raised {short_error(e)}")
            return False, None


def _check_forward_result(result: Any, n: int, label: str) -> List[str]:
    if result is None:
        return []
    if not isinstance(result, torch.Tensor):
        return [f"forward_bt: result on {label} is {_type_name(result)}, expected a float32 tensor [2, M] or None"]
    problems = []
    if result.dtype != torch.float32:
        problems.append(f"forward_bt: result has dtype {str(result.dtype).replace('torch.', '')}, expected float32")
    if result.device.type != "cpu":
        problems.append(f"forward_bt: result is on {result.device}, expected the CPU")
    if result.dim() != 2:
        problems.append(f"forward_bt: result has shape {list(result.shape)} (rank {result.dim()}), expected [2, M]")
    elif result.size(0) != 2:
        problems.append(f"forward_bt: result has shape {list(result.shape)}, expected 2 rows [2, M]")
    if not result.is_contiguous():
        problems.append(
            f"forward_bt: result is not contiguous (strides {list(result.stride())}); return .contiguous()"
        )
    return problems


def _check_int(report: CheckReport, name: str, ok: bool, result: Any) -> Optional[int]:
    if not ok:
        return None
    if isinstance(result, bool) or not isinstance(result, int):
        shown = "" if result is None else f" {result!r}"
        report.add(name, False, f"{name}: result is {_type_name(result)}{shown}, expected int")
        return None
    return result


def check_module(module, report: CheckReport) -> CheckReport:
    present = {}
    for name in CONTRACT_METHODS:
        present[name] = hasattr(module, name) and callable(getattr(module, name))
        report.add(
            f"method:{name}",
            present[name],
            f"{name}: present" if present[name] else f"{name}: method is missing",
        )
    caller = _Caller(module, report, present)
    n = CHECK_BLOCK_SIZE

    name = "set_daw_sample_rate_and_buffer_size"
    ok, result = caller.call(name, CHECK_SAMPLE_RATE, n)
    if _check_int(report, name, ok, result) is not None:
        report.add(name, True, f"{name}({CHECK_SAMPLE_RATE}, {n}): returned {result}")

    ok, _ = caller.call("reset")
    if ok:
        report.add("reset", True, "reset: ok")

    zeros = (torch.zeros(2, n), torch.zeros(4, n))
    signal = _test_block(n)
    for label, (audio, params) in (("silence", zeros), ("the test signal", signal)):
        ok, result = caller.call("forward_bt", audio, params)
        if not ok:
            continue
        problems = _check_forward_result(result, n, label)
        if not problems and result is not None and label != "silence":
            nan = int(torch.isnan(result).sum().item())
            inf = int(torch.isinf(result).sum().item())
            if nan or inf:
                problems.append(
                    f"forward_bt: result on {label} is not finite ({nan} NaN and {inf} infinite values)"
                )
        for p in problems:
            report.add("forward_bt", False, p)
        if not problems:
            if result is None:
                shape = "None (no output for this block)"
            else:
                m = result.size(1)
                shape = f"[2, {m}] float32" + ("" if m == n else f" (M = {m} for N = {n})")
            report.add("forward_bt", True, f"forward_bt on {label}: {shape}")

    ok, _ = caller.call("reset")
    if ok:
        report.add("reset", True, "reset after processing: ok")

    delays = {}
    for name in ("calc_buffering_delay_samples", "calc_model_delay_samples"):
        ok, result = caller.call(name)
        value = _check_int(report, name, ok, result)
        if value is None:
            continue
        if 0 <= value <= MAX_DELAY_SAMPLES:
            delays[name] = value
            report.add(name, True, f"{name}: {value} samples")
        else:
            report.add(name, False, f"{name}: {value} samples is outside 0..{MAX_DELAY_SAMPLES}")
    if len(delays) == 2:
        total = sum(delays.values())
        if total > MAX_DELAY_SAMPLES:
            report.add(
                "delays",
                False,
                "calc_buffering_delay_samples + calc_model_delay_samples: "
                f"{total} samples exceeds {MAX_DELAY_SAMPLES}",
            )

    name = "get_metadata_json"
    ok, result = caller.call(name)
    if ok:
        if not isinstance(result, str):
            report.add(name, False, f"{name}: result is {_type_name(result)}, expected str")
        else:
            try:
                doc = parse_metadata(result)
            except MetadataError as e:
                report.add(name, False, f"{name}: metadata is {e}")
            else:
                report.metadata = _json_safe(doc)
                problems = validate_metadata(doc)
                for p in problems:
                    report.add(name, False, f"{name}: {p}")
                if not problems:
                    report.add(name, True, f'{name}: valid metadata for "{doc["name"]}"')
    return report


def _json_safe(value: Any) -> Any:
    """Metadata for the --json report; infinities (from 1e999) become their spelling."""
    if isinstance(value, float) and not math.isfinite(value):
        return repr(value)
    if isinstance(value, dict):
        return {k: _json_safe(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_json_safe(v) for v in value]
    return value


def check_file(path) -> CheckReport:
    """Loads and checks a model file; never raises for a bad file."""
    report = CheckReport(path=os.fspath(path))
    # The plug-in turns the profiling executor off once per process; match it so a model
    # fails here exactly where it would fail there.
    previous = torch._C._jit_set_profiling_mode(False)
    try:
        module = _load(report)
        if module is None:
            return report
        return check_module(module, report)
    finally:
        torch._C._jit_set_profiling_mode(previous)


def report_json(report: CheckReport) -> str:
    return json.dumps(report.to_json(), indent=2, allow_nan=False)
