"""What a model file offers a user: its metadata as the plug-in reads it, its latency at
the common sample rates, and what a block costs at the common block sizes."""

import os
import statistics
from dataclasses import dataclass
from typing import Any, Dict, List, Optional

import torch

from .check import short_error
from .code_safety import ModelRefused, load_model
from .metadata import PLUGIN_GAIN_DEFAULTS, GAIN_KEYS, PARAMETER_KEYS, MetadataError, parse_metadata
from .timing import percentile, plugin_settings, time_blocks

INFO_SAMPLE_RATES = (44100, 48000, 96000)
INFO_BLOCK_SIZES = (32, 64, 128, 512, 2048)
COST_SAMPLE_RATE = 48000
# Delays are reported for this block size; a model whose buffering depends on the block
# size shows it under `check --json`, which lists every setting.
DELAY_BLOCK_SIZE = 512
DEFAULT_RUNS = 50
WARM_UP_RUNS = 3
# Per block size: enough for a stable median, short enough that a slow model finishes in seconds.
TIME_LIMIT_S = 0.5
MIN_RUNS = 5


class InfoError(Exception):
    """The file cannot be described; the message names the method that failed."""


class InfoUsageError(InfoError):
    """The path is not a file."""


@dataclass
class Cost:
    sample_rate: int
    block_size: int
    runs: int
    median_ms: float
    p99_ms: float

    @property
    def budget_ms(self) -> float:
        return 1000.0 * self.block_size / self.sample_rate

    def to_json(self) -> Dict[str, Any]:
        return {
            "sample_rate": self.sample_rate,
            "block_size": self.block_size,
            "runs": self.runs,
            "median_ms": self.median_ms,
            "p99_ms": self.p99_ms,
            "budget_ms": self.budget_ms,
            "median_fraction": self.median_ms / self.budget_ms,
            "p99_fraction": self.p99_ms / self.budget_ms,
        }


def _call(module, name: str, *args):
    if not hasattr(module, name):
        raise InfoError(f"the file has no {name} method")
    try:
        with torch.inference_mode():
            return getattr(module, name)(*args)
    except Exception as e:
        raise InfoError(f"{name} raised {short_error(e)}") from e


def _controls(doc: Dict[str, Any]) -> List[Dict[str, Any]]:
    params = doc.get("aurivox_parameters")
    params = params if isinstance(params, dict) else {}
    controls = []
    for key in PARAMETER_KEYS:
        p = params.get(key)
        p = p if isinstance(p, dict) else {}
        n_values = p.get("n_values")
        discrete = isinstance(n_values, int) and not isinstance(n_values, bool) and n_values >= 2
        labels = p.get("labels") if discrete and isinstance(p.get("labels"), list) else None
        controls.append({
            "id": key,
            "name": p.get("name") if isinstance(p.get("name"), str) else "",
            "description": p.get("description") if isinstance(p.get("description"), str) else "",
            "n_values": n_values if discrete else None,
            "labels": labels,
            "default": p.get("default_value"),
        })
    return controls


def _gains(doc: Dict[str, Any]) -> Dict[str, Dict[str, Any]]:
    gains = {}
    for key in GAIN_KEYS:
        value = doc.get(key)
        # The plug-in takes only a number written with a decimal point; anything else leaves
        # its own default in place.
        used = isinstance(value, float) and 0.0 <= value <= 1.0
        gains[key] = {"value": value if used else PLUGIN_GAIN_DEFAULTS[key], "from_file": used}
    return gains


def model_info(path, sample_rates=INFO_SAMPLE_RATES, block_sizes=INFO_BLOCK_SIZES,
               runs: int = DEFAULT_RUNS, time_limit: Optional[float] = TIME_LIMIT_S) -> Dict[str, Any]:
    """Describes a model file; raises InfoError when a call the description needs fails."""
    path = os.fspath(path)
    if not os.path.exists(path):
        raise InfoUsageError(f"{path}: no such file")
    if os.path.isdir(path):
        raise InfoUsageError(f"{path}: is a folder, not a model file")
    with plugin_settings(threads=1):
        try:
            module = load_model(path, map_location="cpu")
        except ModelRefused as e:
            raise InfoError(str(e)) from e
        except Exception as e:
            raise InfoError(f"not a loadable TorchScript model ({short_error(e)})") from e
        module.eval()

        text = _call(module, "get_metadata_json")
        if not isinstance(text, str):
            raise InfoError(f"get_metadata_json returned {type(text).__name__}, expected str")
        try:
            doc = parse_metadata(text)
        except MetadataError as e:
            raise InfoError(f"get_metadata_json: metadata is {e}") from e
        if not isinstance(doc, dict):
            raise InfoError("get_metadata_json: metadata is not a JSON object")

        latency = []
        for rate in sample_rates:
            # The plug-in's order: settings, reset, warm-up, reset, then the delays.
            _call(module, "set_daw_sample_rate_and_buffer_size", rate, DELAY_BLOCK_SIZE)
            _call(module, "reset")
            _call(module, "forward_bt", torch.zeros(2, DELAY_BLOCK_SIZE), torch.zeros(4, DELAY_BLOCK_SIZE))
            _call(module, "reset")
            buffering = _call(module, "calc_buffering_delay_samples")
            model = _call(module, "calc_model_delay_samples")
            for name, value in (("calc_buffering_delay_samples", buffering), ("calc_model_delay_samples", model)):
                if isinstance(value, bool) or not isinstance(value, int):
                    raise InfoError(f"{name} returned {type(value).__name__}, expected int")
            latency.append({
                "sample_rate": rate,
                "block_size": DELAY_BLOCK_SIZE,
                "buffering_delay": buffering,
                "model_delay": model,
                "total": buffering + model,
                "total_ms": 1000.0 * (buffering + model) / rate,
            })

        costs = []
        for block in block_sizes:
            try:
                times = sorted(time_blocks(module, COST_SAMPLE_RATE, block, runs, warmup=WARM_UP_RUNS,
                                           time_limit=time_limit, min_blocks=min(MIN_RUNS, runs)))
            except Exception as e:
                raise InfoError(f"forward_bt raised {short_error(e)} at {COST_SAMPLE_RATE} Hz, "
                                f"block {block}") from e
            costs.append(Cost(COST_SAMPLE_RATE, block, len(times), statistics.median(times),
                              percentile(times, 0.99)))

    def text_field(key: str) -> str:
        value = doc.get(key)
        return value if isinstance(value, str) else ""

    return {
        "file": path,
        "name": text_field("name"),
        "description": text_field("description"),
        "author": text_field("author"),
        "version": text_field("version"),
        "controls": _controls(doc),
        "gains": _gains(doc),
        "latency": latency,
        "cost": [c.to_json() for c in costs],
        "threads": 1,
    }


def _gain_text(key: str, value: float) -> str:
    if key in ("input_gain_default_value", "output_gain_default_value"):
        # Normalised 0..1 over -30..+30 dB.
        return f"{value:g} ({(value - 0.5) * 60.0:+.1f} dB)"
    return f"{value:g} ({value * 100.0:.0f} %)"


def _default_text(control: Dict[str, Any]) -> str:
    default = control["default"]
    if default is None:
        return "default missing"
    if control["n_values"] is not None:
        labels = control["labels"]
        shown = f"{default}"
        if labels and isinstance(default, (int, float)) and float(default).is_integer() \
                and 0 <= int(default) < len(labels):
            shown += f" ({labels[int(default)]})"
        return f"default {shown}"
    return f"default {default}"


def format_info(info: Dict[str, Any]) -> str:
    lines = [f"{info['file']}",
             f"  name         {info['name'] or '(none)'}"]
    for key in ("description", "author", "version"):
        if info[key]:
            lines.append(f"  {key:<12} {info[key]}")
    lines.append("controls")
    for c in info["controls"]:
        kind = (f"{c['n_values']} values" + (f": {' | '.join(c['labels'])}" if c["labels"] else "")
                if c["n_values"] is not None else "continuous 0..1")
        lines.append(f"  {c['id']} {c['name'] or '(unnamed)'}: {kind}, {_default_text(c)}")
        if c["description"]:
            lines.append(f"     {c['description']}")
    names = {"wet_default_value": "wet", "dry_default_value": "dry",
             "input_gain_default_value": "input gain", "output_gain_default_value": "output gain"}
    lines.append("defaults     " + ", ".join(
        f"{names[k]} {_gain_text(k, g['value'])}" + ("" if g["from_file"] else " [plug-in's own]")
        for k, g in info["gains"].items()))
    lines.append(f"latency (block {DELAY_BLOCK_SIZE})")
    for l in info["latency"]:
        lines.append(f"  {l['sample_rate']:>6} Hz: buffering {l['buffering_delay']} + model {l['model_delay']}"
                     f" = {l['total']} samples ({l['total_ms']:.2f} ms)")
    lines.append(f"cost per block at {COST_SAMPLE_RATE} Hz, {info['threads']} thread "
                 "(median, 99th percentile; share of the block's duration)")
    for c in info["cost"]:
        lines.append(f"  block {c['block_size']:>5} ({c['budget_ms']:.2f} ms, {c['runs']} runs): "
                     f"median {c['median_ms']:.3f} ms ({100 * c['median_fraction']:.1f} %), "
                     f"p99 {c['p99_ms']:.3f} ms ({100 * c['p99_fraction']:.1f} %)")
    return "\n".join(lines)
