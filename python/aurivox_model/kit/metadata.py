"""Building and validating the metadata JSON that a model returns from get_metadata_json.

The plug-in's JSON reader types a number by its spelling: a number written with a decimal
point or an exponent is a double, one written without is an integer. It applies "n_values"
only when it is an integer and a gain default only when it is a double, silently ignoring
the other spelling. Python's json module makes the same distinction (int versus float), so
a parsed document tells us exactly what the plug-in will see, and json.dumps writes a float
with a decimal point and an int without one.
"""

import json
import math
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Union

from .limits import MAX_JSON_BYTES, MAX_JSON_NESTING_DEPTH, MAX_MODEL_SAMPLE_RATE, MIN_MODEL_SAMPLE_RATE

PARAMETER_KEYS = ("p1", "p2", "p3", "p4")
GAIN_KEYS = (
    "wet_default_value",
    "dry_default_value",
    "input_gain_default_value",
    "output_gain_default_value",
)
# What the kit writes for a gain default its author leaves out: the model's output alone.
GAIN_DEFAULTS = {
    "wet_default_value": 1.0,
    "dry_default_value": 0.0,
    "input_gain_default_value": 0.5,
    "output_gain_default_value": 0.5,
}
# What the plug-in applies when a model's metadata leaves a gain default out or spells it in a
# way it does not take: its parameters' own defaults, normalised (an equal mix of wet 1 and dry
# 0.5; input and output at 0 dB, the middle of -30..30 dB). Not what the kit writes (above).
PLUGIN_GAIN_DEFAULTS = {
    "wet_default_value": 1.0,
    "dry_default_value": 0.5,
    "input_gain_default_value": 0.5,
    "output_gain_default_value": 0.5,
}
TEXT_KEYS = ("name", "description", "author", "version")


class MetadataError(ValueError):
    """Raised when metadata cannot be turned into a valid document; lists every problem."""

    def __init__(self, problems: Sequence[str]):
        self.problems = list(problems)
        super().__init__("; ".join(self.problems))


@dataclass
class Parameter:
    """One of the four model controls p1..p4.

    default: a normalised value 0..1 for a continuous control, or an index
    0..n_values-1 for a control with n_values discrete positions.
    """

    name: str
    description: str = ""
    default: float = 0.5
    n_values: Optional[int] = None
    labels: Optional[List[str]] = None

    def to_json_object(self) -> Dict[str, Any]:
        obj: Dict[str, Any] = {
            "name": self.name,
            "description": self.description,
            "default_value": self.default,
        }
        if self.n_values is not None:
            obj["n_values"] = self.n_values
        if self.labels is not None:
            obj["labels"] = list(self.labels)
        return obj


def _is_number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _describe(value: Any) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, int):
        return f"{value} (an integer)"
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, str):
        return "a string"
    if isinstance(value, list):
        return "an array"
    if isinstance(value, dict):
        return "an object"
    return type(value).__name__


def validate_metadata(doc: Any) -> List[str]:
    """Returns the problems of a parsed metadata document (empty when it is valid).

    `doc` must come from json.loads (or be built like it): the int/float types of its
    numbers stand for their spelling in the JSON text.
    """
    if not isinstance(doc, dict):
        return [f"metadata is {_describe(doc)}, expected a JSON object"]

    problems: List[str] = []
    name = doc.get("name")
    if "name" in doc and not isinstance(name, str):
        problems.append(f'"name" is {_describe(name)}, expected a string')
    for key in TEXT_KEYS[1:]:
        if key in doc and not isinstance(doc[key], str):
            problems.append(f'"{key}" is {_describe(doc[key])}, expected a string')

    params = doc.get("aurivox_parameters")
    if not isinstance(params, dict):
        problems.append('"aurivox_parameters" is missing or not an object')
    else:
        for key in PARAMETER_KEYS:
            problems.extend(_validate_parameter(key, params.get(key)))

    for key in GAIN_KEYS:
        if key not in doc:
            problems.append(f'"{key}" is missing')
            continue
        value = doc[key]
        if isinstance(value, int) and not isinstance(value, bool):
            problems.append(
                f'"{key}" is {value} without a decimal point; the plug-in ignores integers '
                f"here, write {float(value)!r}"
            )
        elif not isinstance(value, float):
            problems.append(f'"{key}" is {_describe(value)}, expected a number like 0.5')
        elif not math.isfinite(value):
            problems.append(f'"{key}" is {value!r}, expected a finite number in 0..1')
        elif not 0.0 <= value <= 1.0:
            problems.append(f'"{key}" is {value!r}, outside 0..1')

    # The rate the model was made for: the plug-in converts the session's audio to it and back.
    # Optional; a model without one plays at whatever rate the session runs.
    if "sample_rate" in doc:
        rate = doc["sample_rate"]
        if isinstance(rate, bool) or not isinstance(rate, int):
            problems.append(f'"sample_rate" is {_describe(rate)}, expected an integer number of Hz like 48000')
        elif not MIN_MODEL_SAMPLE_RATE <= rate <= MAX_MODEL_SAMPLE_RATE:
            problems.append(f'"sample_rate" is {rate}, outside {MIN_MODEL_SAMPLE_RATE}..{MAX_MODEL_SAMPLE_RATE} Hz')
    return problems


def metadata_warnings(doc: Any) -> List[str]:
    """What the plug-in accepts but the author most likely did not mean (empty when none).

    A missing name does not stop the plug-in from loading the model, it only leaves the
    model unnamed in the interface, so it is a warning rather than a problem.
    """
    if not isinstance(doc, dict):
        return []
    name = doc.get("name")
    if name is None or (isinstance(name, str) and not name.strip()):
        return ['"name" is missing or empty; the plug-in shows the model without a name']
    return []


def _validate_parameter(key: str, param: Any) -> List[str]:
    where = f"aurivox_parameters.{key}"
    if param is None:
        return [f'"{where}" is missing']
    if not isinstance(param, dict):
        return [f'"{where}" is {_describe(param)}, expected an object']

    problems: List[str] = []
    for text_key in ("name", "description"):
        if text_key in param and not isinstance(param[text_key], str):
            problems.append(f'"{where}.{text_key}" is {_describe(param[text_key])}, expected a string')

    default = param.get("default_value")
    if "default_value" not in param:
        problems.append(f'"{where}.default_value" is missing')
        default = None
    elif not _is_number(default):
        problems.append(f'"{where}.default_value" is {_describe(default)}, expected a number')
        default = None
    elif not math.isfinite(default):
        problems.append(f'"{where}.default_value" is {default!r}, expected a finite number')
        default = None

    n_values = param.get("n_values")
    discrete = False
    if "n_values" in param:
        if isinstance(n_values, float):
            problems.append(
                f'"{where}.n_values" is {n_values!r} with a decimal point; the plug-in then '
                "treats the control as continuous, write a whole number without a decimal point"
            )
        elif not isinstance(n_values, int) or isinstance(n_values, bool):
            problems.append(f'"{where}.n_values" is {_describe(n_values)}, expected an integer')
        elif n_values < 2:
            problems.append(f'"{where}.n_values" is {n_values}, expected at least 2')
        else:
            discrete = True

    if default is not None:
        if discrete:
            if default != int(default) or not 0 <= default <= n_values - 1:
                problems.append(
                    f'"{where}.default_value" is {default!r}, expected a whole index in 0..{n_values - 1}'
                )
        elif not 0.0 <= default <= 1.0:
            problems.append(f'"{where}.default_value" is {default!r}, outside 0..1')

    if "labels" in param:
        labels = param["labels"]
        if not isinstance(labels, list) or not all(isinstance(l, str) for l in labels):
            problems.append(f'"{where}.labels" must be an array of strings')
        elif not discrete:
            problems.append(f'"{where}.labels" needs a valid "n_values"')
        elif len(labels) != n_values:
            problems.append(f'"{where}.labels" has {len(labels)} entries, expected n_values = {n_values}')
    return problems


def parse_metadata(text: str) -> Any:
    """Parses metadata text the way the plug-in types it. Raises MetadataError on bad JSON.

    Non-standard literals (NaN, Infinity) are rejected because the plug-in's reader does not
    know them; an overflowing number such as 1e999 parses, as there, to an infinity.
    """

    def reject_constant(name: str) -> Any:
        raise ValueError(f"{name} is not valid JSON")

    # The plug-in reads metadata only within its page messages' limits (its JSON reader
    # recurses, as Python's does): text beyond them plays with the defaults, so it is refused here.
    if len(text.encode("utf-8", "surrogatepass")) > MAX_JSON_BYTES:
        raise MetadataError([f"not valid JSON: longer than {MAX_JSON_BYTES} bytes, which the plug-in does not read"])
    if _nesting_depth(text) > MAX_JSON_NESTING_DEPTH:
        raise MetadataError([f"not valid JSON: nests deeper than {MAX_JSON_NESTING_DEPTH} levels, which the plug-in does not read"])

    try:
        return json.loads(text, parse_constant=reject_constant)
    except RecursionError:
        raise MetadataError([f"not valid JSON: nests too deeply to be read"]) from None
    except ValueError as e:
        raise MetadataError([f"not valid JSON: {e}"]) from None


def _nesting_depth(text: str) -> int:
    """The deepest nesting of arrays and objects outside strings, in one pass."""
    depth = deepest = 0
    in_string = escaped = False
    for c in text:
        if in_string:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c in "[{":
            depth += 1
            deepest = max(deepest, depth)
        elif c in "]}":
            depth -= 1
    return deepest


def _coerce(doc: Dict[str, Any]) -> Dict[str, Any]:
    """Rewrites numbers a Python author naturally writes (gain 1, n_values 5.0) into the
    spelling the plug-in needs; leaves anything it cannot fix for validation to report."""
    out = dict(doc)
    for key in GAIN_KEYS:
        value = out.get(key)
        if _is_number(value):
            out[key] = float(value)
    params = out.get("aurivox_parameters")
    if isinstance(params, dict):
        params = dict(params)
        for key, param in params.items():
            if not isinstance(param, dict):
                continue
            param = dict(param)
            n_values = param.get("n_values")
            if isinstance(n_values, float) and n_values.is_integer():
                param["n_values"] = int(n_values)
            default = param.get("default_value")
            if param.get("n_values") is None:
                param.pop("n_values", None)
                if isinstance(default, int) and not isinstance(default, bool):
                    param["default_value"] = float(default)
            elif isinstance(param.get("n_values"), int):
                if isinstance(default, float) and default.is_integer():
                    param["default_value"] = int(default)
            if param.get("labels") is None:
                param.pop("labels", None)
            params[key] = param
        out["aurivox_parameters"] = params
    return out


ParameterSpec = Union[Parameter, Dict[str, Any]]


def build_metadata(
    name: str,
    parameters: Union[Sequence[ParameterSpec], Dict[str, ParameterSpec]],
    *,
    description: str = "",
    author: str = "",
    version: str = "1.0.0",
    wet: float = GAIN_DEFAULTS["wet_default_value"],
    dry: float = GAIN_DEFAULTS["dry_default_value"],
    input_gain: float = GAIN_DEFAULTS["input_gain_default_value"],
    output_gain: float = GAIN_DEFAULTS["output_gain_default_value"],
    sample_rate: Optional[int] = None,
    extra: Optional[Dict[str, Any]] = None,
) -> Dict[str, Any]:
    """Builds a validated metadata document.

    parameters: four entries for p1..p4, as a sequence or a dict keyed "p1".."p4"; each a
    Parameter or a dict in the JSON format ({"name", "description", "default_value",
    "n_values", "labels"}). Gains are normalised 0..1 (0.5 is 0 dB for input and output).
    sample_rate, when given, is the rate the model was made for (Hz): the plug-in then runs it
    at that rate whatever the session's. Raises MetadataError listing every problem.
    """
    # The file itself may go without a name, but a builder called without one is a slip.
    if not isinstance(name, str) or not name.strip():
        raise MetadataError(['"name" is missing or empty'])
    if isinstance(parameters, dict):
        items = parameters
    else:
        seq = list(parameters)
        if len(seq) != 4:
            raise MetadataError([f"expected 4 parameters (p1..p4), got {len(seq)}"])
        items = dict(zip(PARAMETER_KEYS, seq))
    params = {
        key: (value.to_json_object() if isinstance(value, Parameter) else dict(value))
        for key, value in items.items()
    }
    doc: Dict[str, Any] = {
        "name": name,
        "description": description,
        "author": author,
        "version": version,
        "aurivox_parameters": params,
        "wet_default_value": wet,
        "dry_default_value": dry,
        "input_gain_default_value": input_gain,
        "output_gain_default_value": output_gain,
    }
    if sample_rate is not None:
        doc["sample_rate"] = sample_rate
    if extra:
        for key, value in extra.items():
            doc.setdefault(key, value)
    return normalize_metadata(doc)


def normalize_metadata(doc: Union[str, Dict[str, Any]]) -> Dict[str, Any]:
    """Accepts a metadata dict (or JSON text), fixes the number spelling where that is
    unambiguous, fills absent gain defaults, and validates. Raises MetadataError."""
    if isinstance(doc, str):
        doc = parse_metadata(doc)
    if not isinstance(doc, dict):
        raise MetadataError([f"metadata is {_describe(doc)}, expected an object"])
    doc = dict(doc)
    for key, value in GAIN_DEFAULTS.items():
        doc.setdefault(key, value)
    doc = _coerce(doc)
    problems = validate_metadata(doc)
    if problems:
        raise MetadataError(problems)
    return doc


def metadata_to_json(doc: Union[str, Dict[str, Any]]) -> str:
    """The exact text a model returns from get_metadata_json; validated first."""
    text = json.dumps(normalize_metadata(doc), ensure_ascii=False, allow_nan=False, indent=None)
    # Round trip through the parser: proves the text keeps the spelling the plug-in relies on.
    problems = validate_metadata(parse_metadata(text))
    if problems:
        raise MetadataError(problems)
    return text
