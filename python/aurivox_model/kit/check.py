"""Checking any model file against what the plug-in relies on.

The checker loads the file the way the plug-in does and calls the six methods in the
plug-in's order, by name, with positional arguments, inside inference mode, once for every
sample rate and block size it tries: a model that passes here behaves the same way when
the plug-in loads it under any of those host settings.
"""

import itertools
import json
import math
import os
import zipfile
from dataclasses import asdict, dataclass, field
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

import torch

from .code_safety import ModelRefused, load_model
from .limits import MAX_DELAY_SAMPLES
from .metadata import MetadataError, metadata_warnings, parse_metadata, validate_metadata

CONTRACT_METHODS = (
    "forward_bt",
    "reset",
    "set_daw_sample_rate_and_buffer_size",
    "calc_buffering_delay_samples",
    "calc_model_delay_samples",
    "get_metadata_json",
)
DEFAULT_SAMPLE_RATES = (44100, 48000, 96000)
# Hosts use powers of two, but some hand out odd sizes (a bounce, a loop boundary).
DEFAULT_BLOCK_SIZES = (32, 64, 512, 2048, 333)
# The setting whose state is checked across a reset, when it is among those tried.
RESET_CHECK_SETTING = (48000, 512)

# The plug-in warms up for 200 ms; two blocks are enough to meet a model that fails once it
# has state, without making tiny blocks at high rates expensive to check.
WARM_UP_BLOCKS = 2
SIGNAL_BLOCKS = 2
# Outputs after a reset must repeat; the slack only covers float summation order.
RESET_ATOL = 1e-5
RESET_RTOL = 1e-4

MIN_SAMPLE_RATE = 8000
MAX_SAMPLE_RATE = 768000
MAX_BLOCK_SIZE = 65536

EXIT_VALID = 0
EXIT_INVALID = 1
EXIT_USAGE = 2

EXPORT_HINT = "write the model with 'aurivox-model export' or aurivox_model.export, which add them"
# torch.save's legacy format starts with a pickled magic number.
_LEGACY_TORCH_SAVE_MAGIC = b"\x80\x02\x8a\x0al\xfc\x9cF\xf9 j\xa8P\x19"


@dataclass
class CheckResult:
    name: str
    ok: bool
    message: str


@dataclass
class SettingResult:
    """What happened at one sample rate and block size."""

    sample_rate: int
    block_size: int
    errors: List[str] = field(default_factory=list)
    buffering_delay: Optional[int] = None
    model_delay: Optional[int] = None
    output: str = ""

    @property
    def ok(self) -> bool:
        return not self.errors

    @property
    def label(self) -> str:
        return f"{self.sample_rate} Hz, block {self.block_size}"

    def add(self, message: str) -> None:
        _add(self.errors, message)

    def to_json(self) -> Dict[str, Any]:
        return {
            "sample_rate": self.sample_rate,
            "block_size": self.block_size,
            "ok": self.ok,
            "errors": list(self.errors),
            "buffering_delay": self.buffering_delay,
            "model_delay": self.model_delay,
            "output": self.output or None,
        }


@dataclass
class CheckReport:
    path: str
    loaded: bool = False
    results: List[CheckResult] = field(default_factory=list)
    warnings: List[str] = field(default_factory=list)
    settings: List[SettingResult] = field(default_factory=list)
    metadata: Any = None
    load_error: str = ""
    # Set when the check could not even start (no such file, a folder): the user's mistake,
    # not the model's.
    usage_error: str = ""

    @property
    def ok(self) -> bool:
        return self.loaded and all(r.ok for r in self.results)

    @property
    def failures(self) -> List[CheckResult]:
        if self.usage_error:
            return [CheckResult("file", False, self.usage_error)]
        if not self.loaded:
            return [CheckResult("load", False, self.load_error)]
        return [r for r in self.results if not r.ok]

    @property
    def errors(self) -> List[str]:
        return [r.message for r in self.failures]

    @property
    def exit_code(self) -> int:
        if self.usage_error:
            return EXIT_USAGE
        return EXIT_VALID if self.ok else EXIT_INVALID

    @property
    def status(self) -> str:
        if self.usage_error:
            return "usage_error"
        return "valid" if self.ok else "invalid"

    def add(self, name: str, ok: bool, message: str) -> None:
        if not ok and any(not r.ok and r.message == message for r in self.results):
            return
        self.results.append(CheckResult(name, ok, message))

    def warn(self, message: str) -> None:
        if message not in self.warnings:
            self.warnings.append(message)

    def summary(self) -> str:
        if self.usage_error:
            return f"{self.path}: {self.usage_error}"
        if not self.loaded:
            return f"{self.path}: INVALID: {self.load_error}"
        failed = len(self.failures)
        passed = len(self.results) - failed
        details = [f"{passed} checks passed", _count(len(self.settings), "setting") + " tried"]
        if self.warnings:
            details.append(_count(len(self.warnings), "warning"))
        if failed == 0:
            return f"{self.path}: valid ({', '.join(details)})"
        return f"{self.path}: INVALID ({_count(failed, 'problem')}, {', '.join(details)})"

    def format_text(self) -> str:
        lines = []
        if self.loaded:
            for r in self.results:
                lines.append(f"{'ok  ' if r.ok else 'FAIL'} {r.message}")
            for w in self.warnings:
                lines.append(f"warn {w}")
        lines.append(self.summary())
        return "\n".join(lines)

    def to_json(self) -> Dict[str, Any]:
        return {
            "file": self.path,
            "valid": self.ok,
            "status": self.status,
            "exit_code": self.exit_code,
            "load_error": self.load_error or None,
            "errors": self.errors,
            "warnings": list(self.warnings),
            "settings": [s.to_json() for s in self.settings],
            "checks": [asdict(r) for r in self.results],
            "failed": len(self.failures) if self.loaded else None,
            "metadata": self.metadata,
        }


def _count(n: int, noun: str) -> str:
    return f"{n} {noun}{'' if n == 1 else 's'}"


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


def _torch_save_file(path: str) -> bool:
    """True for a file torch.save wrote: weights or a pickled module, not TorchScript."""
    try:
        if zipfile.is_zipfile(path):
            with zipfile.ZipFile(path) as archive:
                names = archive.namelist()
            return (any(n.endswith("/data.pkl") for n in names)
                    and not any("/code/" in n for n in names))
        with open(path, "rb") as f:
            return f.read(len(_LEGACY_TORCH_SAVE_MAGIC)) == _LEGACY_TORCH_SAVE_MAGIC
    except (OSError, zipfile.BadZipFile):
        return False


def _load(report: CheckReport) -> Optional[torch.jit.ScriptModule]:
    path = report.path
    if not os.path.exists(path):
        report.usage_error = "no such file"
        return None
    if os.path.isdir(path):
        report.usage_error = "is a folder, not a model file"
        return None
    try:
        # Refused as the plug-in refuses it: before any of its code runs.
        module = load_model(path, map_location="cpu")
    except ModelRefused as e:
        report.load_error = str(e)
        return None
    except Exception as e:
        detail = short_error(e)
        if _torch_save_file(path):
            report.load_error = ("written by torch.save (weights or a pickled module), not a TorchScript "
                                 "model; write the model with 'aurivox-model export' or aurivox_model.export")
        elif "zip archive" in detail:
            report.load_error = ("not a TorchScript file (not a readable zip archive: "
                                 "damaged, truncated or another kind of file)")
        else:
            report.load_error = f"not a TorchScript file ({detail})"
        return None
    module.eval()
    report.loaded = True
    return module


def _test_signal(n: int, sample_rate: int = 48000, seed: int = 1234):
    """A deterministic stereo signal with content in both rows and moving controls."""
    t = torch.arange(n, dtype=torch.float32) / sample_rate
    gen = torch.Generator().manual_seed(seed)
    left = 0.5 * torch.sin(2 * math.pi * 440.0 * t)
    right = 0.25 * (torch.rand(n, generator=gen) * 2 - 1)
    audio = torch.stack([left, right]).contiguous()
    ramp = torch.linspace(0.0, 1.0, n)
    params = torch.stack([ramp, 1 - ramp, torch.full((n,), 0.5), (ramp * 4) % 1]).contiguous()
    return audio, params


def _test_block(n: int):
    return _test_signal(n)


def _blocks(audio: torch.Tensor, params: torch.Tensor, block: int) -> List[Tuple[torch.Tensor, torch.Tensor]]:
    # Each block a contiguous tensor of its own, as the plug-in hands them over.
    return [(audio[:, i:i + block].contiguous(), params[:, i:i + block].contiguous())
            for i in range(0, audio.size(1), block)]


def _disturbance(block: int, blocks: int) -> List[Tuple[torch.Tensor, torch.Tensor]]:
    """Loud noise with other controls: leaves traces in any state that reset fails to clear."""
    gen = torch.Generator().manual_seed(98765)
    n = block * blocks
    audio = 0.9 * (torch.rand(2, n, generator=gen) * 2 - 1)
    params = torch.rand(4, n, generator=gen)
    return _blocks(audio, params, block)


def _add(sink: List[str], message: str) -> None:
    # Warm-up and processing repeat the same calls; one entry per distinct problem.
    if message not in sink:
        sink.append(message)


class _Caller:
    def __init__(self, module, present: Dict[str, bool]):
        self.module = module
        self.present = present
        self.sink: List[str] = []
        self.log: Optional[List[str]] = None

    def call(self, name: str, *args):
        """Calls a method; returns (ok, result). A missing method was reported already."""
        if not self.present[name]:
            return False, None
        try:
            with torch.inference_mode():
                return True, getattr(self.module, name)(*args)
        except Exception as e:
            _add(self.sink, f"{name}: raised {short_error(e)}")
            return False, None


def _length_text(m: int, n: int) -> str:
    """A result's length relative to the block size N, so messages read alike at every size."""
    if m == n:
        return "N"
    if n > 0 and m > 0 and m % n == 0:
        return f"{m // n}N"
    return f"N{m - n:+d}" if abs(m - n) < n else str(m)


def _shape_text(shape: Sequence[int], n: int) -> str:
    dims = [str(d) for d in shape]
    if dims:
        dims[-1] = _length_text(shape[-1], n)
    return "[" + ", ".join(dims) + "]"


def _rows_contiguous(result: torch.Tensor) -> bool:
    # The plug-in reads each row through its own pointer: the rows need not follow each other.
    return result.size(1) <= 1 or result.stride(1) == 1


def _forward_problems(result: Any, n: int, label: str, signal: bool) -> List[str]:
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
        problems.append(f"forward_bt: result has shape {_shape_text(result.shape, n)} "
                        f"(rank {result.dim()}), expected [2, M]")
    elif result.size(0) != 2:
        hint = ("; for a mono model pass mono=True to export, which copies its one row to both channels"
                if result.size(0) == 1 else "")
        problems.append(f"forward_bt: result has shape {_shape_text(result.shape, n)}, "
                        f"expected 2 rows [2, M]{hint}")
    elif not _rows_contiguous(result):
        problems.append(
            f"forward_bt: result's rows are not contiguous (strides {list(result.stride())}); "
            "the plug-in reads each row as one run of samples: return .contiguous()"
        )
    if not problems and signal:
        nan = bool(torch.isnan(result).any())
        inf = bool(torch.isinf(result).any())
        if nan or inf:
            kinds = " and ".join(k for k, bad in (("NaN", nan), ("infinite", inf)) if bad)
            problems.append(f"forward_bt: result on {label} is not finite ({kinds} values)")
    return problems


def _output_text(result: Any, n: int) -> str:
    if result is None:
        return "None (no output for this block)"
    return f"[2, {_length_text(result.size(1), n)}] float32"


def _as_int(name: str, ok: bool, result: Any, sink: List[str]) -> Optional[int]:
    if not ok:
        return None
    if isinstance(result, bool) or not isinstance(result, int):
        shown = "" if result is None else f" {result!r}"
        _add(sink, f"{name}: result is {_type_name(result)}{shown}, expected int")
        return None
    return result


def _same_output(a: Any, b: Any) -> Optional[str]:
    """None when two results match; otherwise how they differ."""
    if a is None or b is None:
        return None if a is None and b is None else "one run returned None, the other a tensor"
    if a.shape != b.shape:
        return f"shapes {list(a.shape)} and {list(b.shape)}"
    if torch.allclose(a, b, rtol=RESET_RTOL, atol=RESET_ATOL, equal_nan=True):
        return None
    diff = (a.double() - b.double()).abs().nan_to_num(nan=math.inf).max().item()
    return f"largest difference {diff:.3g}"


def settings_for(sample_rates: Optional[Iterable[int]] = None,
                 block_sizes: Optional[Iterable[int]] = None) -> List[Tuple[int, int]]:
    """Every pairing of the rates and block sizes (the defaults where None)."""
    rates = list(DEFAULT_SAMPLE_RATES if sample_rates is None else sample_rates)
    blocks = list(DEFAULT_BLOCK_SIZES if block_sizes is None else block_sizes)
    return list(itertools.product(rates, blocks))


def _join(items: Iterable[Any]) -> str:
    items = [str(i) for i in items]
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]


def _where(failed: List[SettingResult], tried: List[SettingResult]) -> str:
    """Names the settings where a problem happened, as briefly as their pattern allows."""
    if len(tried) > 1 and len(failed) == len(tried):
        return f"at all {len(tried)} settings tried"
    if len(failed) == 1:
        return f"at {failed[0].label}"
    rates = list(dict.fromkeys(s.sample_rate for s in tried))
    blocks = list(dict.fromkeys(s.block_size for s in tried))
    failed_rates = list(dict.fromkeys(s.sample_rate for s in failed))
    failed_blocks = list(dict.fromkeys(s.block_size for s in failed))
    pairs = {(s.sample_rate, s.block_size) for s in failed}
    if len(rates) > 1 and pairs == {(r, b) for r in rates for b in failed_blocks}:
        return f"with blocks of {_join(failed_blocks)} at every rate"
    if len(blocks) > 1 and pairs == {(r, b) for r in failed_rates for b in blocks}:
        return f"at {_join(failed_rates)} Hz with every block size"
    parts = []
    for rate in failed_rates:
        at_rate = [s.block_size for s in failed if s.sample_rate == rate]
        parts.append(f"{rate} Hz with blocks of {_join(at_rate)}")
    return "at " + "; ".join(parts)


def _check_setting(caller: _Caller, report: CheckReport, setting: SettingResult, first: bool,
                   reset_check: bool) -> None:
    rate, n = setting.sample_rate, setting.block_size
    caller.sink = setting.errors

    name = "set_daw_sample_rate_and_buffer_size"
    ok, result = caller.call(name, rate, n)
    _as_int(name, ok, result, setting.errors)

    caller.call("reset")
    zeros = (torch.zeros(2, n), torch.zeros(4, n))
    for _ in range(WARM_UP_BLOCKS):
        ok, result = caller.call("forward_bt", *zeros)
        problems = _forward_problems(result, n, "silence", signal=False) if ok else []
        for p in problems:
            setting.add(p)
        if not ok or problems:
            break  # the plug-in ends its warm-up at the first failure too
    caller.call("reset")

    delays = {}
    for name in ("calc_buffering_delay_samples", "calc_model_delay_samples"):
        ok, result = caller.call(name)
        value = _as_int(name, ok, result, setting.errors)
        if value is None:
            continue
        if name == "calc_buffering_delay_samples":
            setting.buffering_delay = value
        else:
            setting.model_delay = value
        if 0 <= value <= MAX_DELAY_SAMPLES:
            delays[name] = value
        else:
            setting.add(f"{name}: {value} samples is outside 0..{MAX_DELAY_SAMPLES}")
    if len(delays) == 2 and sum(delays.values()) > MAX_DELAY_SAMPLES:
        setting.add("calc_buffering_delay_samples + calc_model_delay_samples: "
                    f"{sum(delays.values())} samples exceeds {MAX_DELAY_SAMPLES}")

    if first:
        _check_metadata(caller, report)
        caller.sink = setting.errors

    audio, params = _test_signal(n * SIGNAL_BLOCKS, rate)
    sequence = [zeros] + _blocks(audio, params, n)
    outputs = _run_sequence(caller, setting, sequence, n)

    if reset_check and outputs is not None and caller.present["reset"]:
        for block in _disturbance(n, 2):
            caller.call("forward_bt", *block)
        again = _run_sequence(caller, setting, sequence, n)
        if again is not None:
            for i, (a, b) in enumerate(zip(outputs, again)):
                difference = _same_output(a, b)
                if difference is not None:
                    report.add("reset", False,
                               "reset does not clear the model's state: after other input and a reset, the "
                               f"same input gives other output ({difference} in block {i + 1} of "
                               f"{len(outputs)}, {setting.label})")
                    break
            else:
                report.add("reset", True, f"reset restores the fresh output ({setting.label})")


def _run_sequence(caller: _Caller, setting: SettingResult, sequence, n: int) -> Optional[List[Any]]:
    """reset, then one forward_bt per block; the outputs, or None when a call failed."""
    reset_ok, _ = caller.call("reset")
    failed = not reset_ok
    outputs = []
    for index, (audio, params) in enumerate(sequence):
        ok, result = caller.call("forward_bt", audio, params)
        if not ok:
            failed = True
            continue
        label = "silence" if index == 0 else "the test signal"
        problems = _forward_problems(result, n, label, signal=index > 0)
        for p in problems:
            setting.add(p)
        failed = failed or bool(problems)
        if not problems:
            outputs.append(None if result is None else result.clone())
            if index > 0 and not setting.output:
                setting.output = _output_text(result, n)
    return None if failed else outputs


def _check_metadata(caller: _Caller, report: CheckReport) -> None:
    name = "get_metadata_json"
    sink: List[str] = []
    caller.sink = sink
    ok, result = caller.call(name)
    for message in sink:
        report.add(name, False, message)
    if not ok:
        return
    if not isinstance(result, str):
        report.add(name, False, f"{name}: result is {_type_name(result)}, expected str")
        return
    try:
        doc = parse_metadata(result)
    except MetadataError as e:
        report.add(name, False, f"{name}: metadata is {e}")
        return
    report.metadata = _json_safe(doc)
    problems = validate_metadata(doc)
    for p in problems:
        report.add(name, False, f"{name}: {p}")
    for w in metadata_warnings(doc):
        report.warn(f"{name}: {w}")
    if not problems:
        title = doc.get("name") if isinstance(doc.get("name"), str) and doc.get("name").strip() else None
        report.add(name, True, f'{name}: valid metadata for "{title}"' if title else f"{name}: valid metadata")


def check_module(module, report: CheckReport,
                 settings: Optional[Sequence[Tuple[int, int]]] = None) -> CheckReport:
    """Calls the module as the plug-in does at each (sample rate, block size) in settings."""
    settings = settings_for() if settings is None else list(settings)
    if not settings:
        raise ValueError("check_module needs at least one (sample rate, block size)")
    present = {}
    for name in CONTRACT_METHODS:
        present[name] = hasattr(module, name) and callable(getattr(module, name))
        report.add(
            f"method:{name}",
            present[name],
            f"{name}: present" if present[name] else f"{name}: method is missing",
        )
    missing = [name for name in CONTRACT_METHODS if not present[name]]
    if missing:
        verb = "is" if len(missing) == 1 else "are"
        report.add("methods", False, f"{len(missing)} of the six methods {verb} missing: {EXPORT_HINT}")
    caller = _Caller(module, present)

    reset_at = RESET_CHECK_SETTING if RESET_CHECK_SETTING in settings else (settings[0] if settings else None)
    results = [SettingResult(rate, block) for rate, block in settings]
    for index, setting in enumerate(results):
        _check_setting(caller, report, setting, first=index == 0,
                       reset_check=(setting.sample_rate, setting.block_size) == reset_at)
    report.settings = results

    for setting in results:
        if setting.ok:
            delays = f"delays {setting.buffering_delay} + {setting.model_delay} samples"
            output = setting.output or "forward_bt ok"
            report.add("setting", True, f"{setting.label}: {output}, {delays}")
    # One line per distinct problem, naming the settings where it happened.
    by_message: Dict[str, List[SettingResult]] = {}
    for setting in results:
        for message in setting.errors:
            by_message.setdefault(message, []).append(setting)
    for message, where in by_message.items():
        report.add(message.split(":", 1)[0], False, f"{message} ({_where(where, results)})")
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


def check_file(path, sample_rates: Optional[Iterable[int]] = None,
               block_sizes: Optional[Iterable[int]] = None) -> CheckReport:
    """Loads and checks a model file at every pairing of the sample rates and block sizes
    (by default 44.1, 48 and 96 kHz with blocks of 32, 64, 512, 2048 and 333); never raises
    for a bad file."""
    report = CheckReport(path=os.fspath(path))
    settings = settings_for(sample_rates, block_sizes)
    # The plug-in turns the profiling executor off once per process; match it so a model
    # fails here exactly where it would fail there.
    previous = torch._C._jit_set_profiling_mode(False)
    try:
        module = _load(report)
        if module is None:
            return report
        return check_module(module, report, settings)
    finally:
        torch._C._jit_set_profiling_mode(previous)


def report_json(report: CheckReport) -> str:
    return json.dumps(report.to_json(), indent=2, allow_nan=False)
