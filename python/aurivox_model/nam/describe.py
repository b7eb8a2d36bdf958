"""What `aurivox-model info` and `check` say about a .nam file: its architecture, weights,
sample rate and metadata, and whether it passes the reader's validation."""

import os
from typing import Any, Dict, List

from .reader import LinearConfig, LSTMConfig, NamError, NamModel, WaveNetConfig, read_nam

# Metadata keys the trainer writes, in the order shown.
METADATA_KEYS = ("name", "modeled_by", "gear_make", "gear_model", "gear_type", "tone_type", "loudness",
                 "input_level_dbu", "output_level_dbu", "date")


def is_nam_path(path) -> bool:
    return os.fspath(path).lower().endswith(".nam")


def _structure(model: NamModel) -> Dict[str, Any]:
    config = model.config
    if isinstance(config, WaveNetConfig):
        return {
            "layer_arrays": [{
                "input_size": a.input_size, "condition_size": a.condition_size, "channels": a.channels,
                "head_size": a.head_size, "kernel_size": a.kernel_size, "dilations": list(a.dilations),
                "activation": a.activation, "gated": a.gated, "head_bias": a.head_bias,
                "weights": a.weight_count(),
            } for a in config.layer_arrays],
            "receptive_field": config.receptive_field,
            "head_scale": float(model.weights[-1]),
        }
    if isinstance(config, LSTMConfig):
        return {"num_layers": config.num_layers, "hidden_size": config.hidden_size, "input_size": config.input_size}
    assert isinstance(config, LinearConfig)
    return {"receptive_field": config.receptive_field, "bias": config.bias}


def _json_value(value: Any) -> Any:
    if isinstance(value, (str, int, float, bool)) or value is None:
        return value
    if isinstance(value, dict):
        return {str(k): _json_value(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_json_value(v) for v in value]
    return str(value)


def nam_info(path) -> Dict[str, Any]:
    """Describes a .nam file; raises NamError when it does not pass validation."""
    model = read_nam(path)
    metadata = {k: _json_value(model.metadata[k]) for k in METADATA_KEYS if model.metadata.get(k) is not None}
    return {
        "file": os.fspath(path),
        "format": "nam",
        "version": model.version,
        "architecture": model.architecture,
        "weights": int(len(model.weights)),
        "sample_rate": model.sample_rate,
        "sample_rate_given": model.sample_rate_given,
        "prewarm_samples": model.prewarm_samples,
        "structure": _structure(model),
        "name": model.name,
        "author": model.author,
        "metadata": metadata,
    }


def format_nam_info(info: Dict[str, Any]) -> str:
    rate = f"{info['sample_rate']:g} Hz" + ("" if info["sample_rate_given"] else " (not in the file; assumed)")
    lines = [info["file"],
             f"  format       .nam version {info['version']} (Neural Amp Modeler)",
             f"  name         {info['name']}"]
    if info["author"]:
        lines.append(f"  author       {info['author']}")
    lines += [f"  architecture {info['architecture']}",
              f"  weights      {info['weights']}",
              f"  sample rate  {rate}",
              f"  pre-warm     {info['prewarm_samples']} samples of silence when loaded"]
    s = info["structure"]
    if info["architecture"] == "WaveNet":
        lines.append(f"  looks back   {s['receptive_field'] - 1} samples; head scale {s['head_scale']:g}")
        for i, a in enumerate(s["layer_arrays"]):
            dilations = ",".join(str(d) for d in a["dilations"])
            lines.append(f"  array {i}      {a['input_size']} -> {a['channels']} channels -> head {a['head_size']}"
                         f"{' (bias)' if a['head_bias'] else ''}; kernel {a['kernel_size']}, dilations {dilations}; "
                         f"{a['activation']}{', gated' if a['gated'] else ''}; {a['weights']} weights")
    elif info["architecture"] == "LSTM":
        lines.append(f"  layers       {s['num_layers']} x {s['hidden_size']} hidden")
    else:
        lines.append(f"  taps         {s['receptive_field']}{' and a bias' if s['bias'] else ''}")
    if info["metadata"]:
        lines.append("metadata")
        for key, value in info["metadata"].items():
            lines.append(f"  {key:<16} {value}")
    return "\n".join(lines)


def nam_check(path) -> Dict[str, Any]:
    """The reader's validation of a .nam file as a check report: never raises for a bad file."""
    path = os.fspath(path)
    checks: List[Dict[str, Any]] = []
    try:
        model = read_nam(path)
    except NamError as e:
        return {"file": path, "format": "nam", "valid": False, "status": "invalid", "exit_code": 1,
                "errors": [str(e)], "warnings": [], "checks": [{"name": "read", "ok": False, "message": str(e)}]}
    checks.append({"name": "version", "ok": True, "message": f"version {model.version} (0.5.x is supported)"})
    checks.append({"name": "config", "ok": True, "message": f"{model.architecture} config: every size within bounds"})
    checks.append({"name": "weights", "ok": True,
                   "message": f"{len(model.weights)} weights, as the config needs, all finite 32-bit floats"})
    warnings = []
    if not model.sample_rate_given:
        warnings.append("no sample_rate: the model is taken to expect 48000 Hz")
    return {"file": path, "format": "nam", "valid": True, "status": "valid", "exit_code": 0, "errors": [],
            "warnings": warnings, "checks": checks, "architecture": model.architecture,
            "weights": int(len(model.weights)), "sample_rate": model.sample_rate, "summary": model.summary()}


def format_nam_check(report: Dict[str, Any]) -> str:
    lines = [f"ok   {c['message']}" for c in report["checks"] if c["ok"]]
    lines += [f"warn {w}" for w in report["warnings"]]
    if report["valid"]:
        lines.append(f"{report['file']}: valid .nam file ({report['summary']}); "
                     "'aurivox-model import' writes it as a model file")
    else:
        lines.append(f"{report['file']}: INVALID: {report['errors'][0]}")
    return "\n".join(lines)
