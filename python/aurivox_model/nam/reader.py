"""Reading a .nam file (Neural Amp Modeler's JSON model format, versions 0.5.x) into a
validated description.

A .nam file comes from anywhere, so nothing in it is trusted: the file's size is bounded
before it is read, every size in the config is bounded before anything is allocated for it,
the expected weight count is computed from the config and compared with the file's, and every
weight must be a finite number that fits a 32-bit float. Every refusal is one NamError whose
message names the key and the problem.

The format, as the trainer writes it and the reference engine reads it:

    {"version": "0.5.4", "architecture": "WaveNet" | "LSTM" | "Linear",
     "config": {...}, "weights": [float, ...], "sample_rate": 48000, "metadata": {...}}

"sample_rate" is optional (the model then expects 48 kHz) and may be fractional; "metadata"
is optional. WaveNet's config holds "layers" (the layer arrays) and "head_scale"; LSTM's
"input_size", "hidden_size" and "num_layers"; Linear's "receptive_field" and "bias".
"""

import json
import math
import os
import re
from dataclasses import dataclass, field
from typing import Any, Dict, Tuple, Union

import numpy as np

# The largest file read at all: the standard WaveNet's file is about 300 KB.
MAX_FILE_BYTES = 64 * 1024 * 1024
DEFAULT_SAMPLE_RATE = 48000.0
MIN_SAMPLE_RATE = 8000.0
MAX_SAMPLE_RATE = 768000.0

# Sizes a real model stays far below; each is checked before anything is sized from it.
MAX_LAYER_ARRAYS = 16
MAX_LAYERS_PER_ARRAY = 64
MAX_CHANNELS = 512
MAX_KERNEL_SIZE = 64
MAX_DILATION = 65536
# Samples of history a WaveNet needs (the sum of (K - 1) x dilation): about 22 s at 48 kHz.
MAX_RECEPTIVE_FIELD = 1 << 20
# Floats of convolution history the streaming model keeps (channels x (K - 1) x dilation,
# summed over the layers): 64 MB as float32.
MAX_HISTORY_VALUES = 1 << 24
MAX_LSTM_LAYERS = 16
MAX_HIDDEN_SIZE = 1024
MAX_LINEAR_TAPS = 1 << 20
# A 64 MiB file holds fewer numbers than this ("0," is the shortest).
MAX_WEIGHTS = MAX_FILE_BYTES // 2

ARCHITECTURES = ("WaveNet", "LSTM", "Linear")
# The activation names of the 0.5.x format, as the reference engine looks them up. The
# parameterised ones have fixed parameters there: LeakyReLU's slope is 0.01, LeakyHardtanh
# is linear on -1..1 with slope 0.01 outside.
ACTIVATIONS = ("Tanh", "Hardtanh", "Fasttanh", "ReLU", "LeakyReLU", "Sigmoid", "SiLU", "Hardswish",
               "LeakyHardtanh")

_VERSION = re.compile(r"^(\d{1,9})\.(\d{1,9})\.(\d{1,9})$")


class NamError(ValueError):
    """A .nam file that cannot be used; the message is one line naming the problem."""


@dataclass(frozen=True)
class LayerArray:
    """One WaveNet layer array: a 1x1 rechannel, one gated or plain dilated layer per
    dilation, and a 1x1 head rechannel."""

    input_size: int
    condition_size: int
    channels: int
    head_size: int
    kernel_size: int
    dilations: Tuple[int, ...]
    activation: str
    gated: bool
    head_bias: bool

    @property
    def mid_channels(self) -> int:
        """Rows of each dilated convolution's output: twice the channels when gated."""
        return 2 * self.channels if self.gated else self.channels

    @property
    def receptive_field(self) -> int:
        """Past samples the array looks at beyond the current one."""
        return sum((self.kernel_size - 1) * d for d in self.dilations)

    def weight_count(self) -> int:
        c, m = self.channels, self.mid_channels
        per_layer = (c * m * self.kernel_size + m) + self.condition_size * m + (c * c + c)
        head = c * self.head_size + (self.head_size if self.head_bias else 0)
        return self.input_size * c + len(self.dilations) * per_layer + head


@dataclass(frozen=True)
class WaveNetConfig:
    layer_arrays: Tuple[LayerArray, ...]
    head_scale: float  # the config's value; the one the model uses is the last weight

    @property
    def receptive_field(self) -> int:
        return 1 + sum(a.receptive_field for a in self.layer_arrays)

    def weight_count(self) -> int:
        return sum(a.weight_count() for a in self.layer_arrays) + 1


@dataclass(frozen=True)
class LSTMConfig:
    input_size: int
    hidden_size: int
    num_layers: int

    def weight_count(self) -> int:
        h = self.hidden_size
        total = 0
        for layer in range(self.num_layers):
            inputs = self.input_size if layer == 0 else h
            total += 4 * h * (inputs + h) + 4 * h + 2 * h
        return total + h + 1


@dataclass(frozen=True)
class LinearConfig:
    receptive_field: int
    bias: bool

    def weight_count(self) -> int:
        return self.receptive_field + (1 if self.bias else 0)


ArchitectureConfig = Union[WaveNetConfig, LSTMConfig, LinearConfig]


@dataclass
class NamModel:
    """A validated .nam file."""

    path: str
    version: str
    architecture: str
    config: ArchitectureConfig
    weights: np.ndarray  # float32, exactly config.weight_count() of them
    sample_rate: float  # DEFAULT_SAMPLE_RATE when the file gives none
    sample_rate_given: bool
    metadata: Dict[str, Any] = field(default_factory=dict)

    @property
    def prewarm_samples(self) -> int:
        """Samples of silence run through a freshly loaded model before the signal, so that it
        starts from the state it settles to in silence: a WaveNet's receptive field; half a
        second for an LSTM (rounded down, as the reference engine does); none for a Linear
        model, which keeps no state but its input."""
        if isinstance(self.config, WaveNetConfig):
            return self.config.receptive_field
        if isinstance(self.config, LSTMConfig):
            return max(1, int(0.5 * self.sample_rate))
        return 0

    @property
    def name(self) -> str:
        """The model's name from its metadata, else the file's name without its extension."""
        name = self.metadata.get("name")
        if isinstance(name, str) and name.strip():
            return name.strip()
        return os.path.splitext(os.path.basename(self.path))[0]

    @property
    def author(self) -> str:
        author = self.metadata.get("modeled_by")
        return author.strip() if isinstance(author, str) else ""

    def summary(self) -> str:
        rate = f"{self.sample_rate:g} Hz" + ("" if self.sample_rate_given else " (not given; assumed)")
        return f"{self.architecture}, {len(self.weights)} weights, {rate}"


# ----------------------------------------------------------------------------- JSON values


def _describe(value: Any) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        text = repr(value)
        return text if len(text) <= 24 else text[:21] + "..."
    if isinstance(value, str):
        shown = value if len(value) <= 24 else value[:21] + "..."
        return json.dumps(shown) + " (a string)"
    if isinstance(value, list):
        return "an array"
    if isinstance(value, dict):
        return "an object"
    return type(value).__name__


def _get(obj: Dict[str, Any], key: str, where: str) -> Any:
    if key not in obj:
        raise NamError(f"{where}{key} is missing")
    return obj[key]


def _int(value: Any, where: str, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise NamError(f"{where} is {_describe(value)}, expected an integer {low}..{high}")
    if not low <= value <= high:
        raise NamError(f"{where} is {_describe(value)}, outside {low}..{high}")
    return value


def _bool(value: Any, where: str) -> bool:
    if not isinstance(value, bool):
        raise NamError(f"{where} is {_describe(value)}, expected true or false")
    return value


def _object(value: Any, where: str) -> Dict[str, Any]:
    if not isinstance(value, dict):
        raise NamError(f"{where} is {_describe(value)}, expected an object")
    return value


def _number(value: Any, where: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise NamError(f"{where} is {_describe(value)}, expected a number")
    value = float(value)
    if not math.isfinite(value):
        raise NamError(f"{where} is {_describe(value)}, expected a finite number")
    return value


# ----------------------------------------------------------------------------- architectures


def _layer_array(raw: Any, index: int) -> LayerArray:
    where = f"config.layers[{index}]."
    obj = _object(raw, f"config.layers[{index}]")
    channels = _int(_get(obj, "channels", where), where + "channels", 1, MAX_CHANNELS)
    dilations_raw = _get(obj, "dilations", where)
    if not isinstance(dilations_raw, list):
        raise NamError(f"{where}dilations is {_describe(dilations_raw)}, expected an array of integers")
    if not 1 <= len(dilations_raw) <= MAX_LAYERS_PER_ARRAY:
        raise NamError(f"{where}dilations has {len(dilations_raw)} entries, expected 1..{MAX_LAYERS_PER_ARRAY}")
    dilations = tuple(_int(d, f"{where}dilations[{i}]", 1, MAX_DILATION) for i, d in enumerate(dilations_raw))
    activation = _get(obj, "activation", where)
    if not isinstance(activation, str):
        raise NamError(f"{where}activation is {_describe(activation)}, expected one of {', '.join(ACTIVATIONS)}")
    if activation not in ACTIVATIONS:
        raise NamError(f"{where}activation {_describe(activation)} is not one of {', '.join(ACTIVATIONS)}")
    return LayerArray(
        input_size=_int(_get(obj, "input_size", where), where + "input_size", 1, MAX_CHANNELS),
        condition_size=_int(_get(obj, "condition_size", where), where + "condition_size", 1, MAX_CHANNELS),
        channels=channels,
        head_size=_int(_get(obj, "head_size", where), where + "head_size", 1, MAX_CHANNELS),
        kernel_size=_int(_get(obj, "kernel_size", where), where + "kernel_size", 1, MAX_KERNEL_SIZE),
        dilations=dilations,
        activation=activation,
        gated=_bool(_get(obj, "gated", where), where + "gated"),
        head_bias=_bool(_get(obj, "head_bias", where), where + "head_bias"),
    )


def _wavenet(config: Dict[str, Any]) -> WaveNetConfig:
    layers = _get(config, "layers", "config.")
    if not isinstance(layers, list):
        raise NamError(f"config.layers is {_describe(layers)}, expected an array of layer arrays")
    if not 1 <= len(layers) <= MAX_LAYER_ARRAYS:
        raise NamError(f"config.layers has {len(layers)} layer arrays, expected 1..{MAX_LAYER_ARRAYS}")
    arrays = tuple(_layer_array(raw, i) for i, raw in enumerate(layers))
    # How the arrays connect: the input is one signal, which is also every layer's condition;
    # each later array reads the previous one's residual output and adds to its head output.
    for i, a in enumerate(arrays):
        where = f"config.layers[{i}]."
        if a.condition_size != 1:
            raise NamError(f"{where}condition_size is {a.condition_size}; the condition is the mono input, "
                           "so it must be 1")
        if i == 0 and a.input_size != 1:
            raise NamError(f"{where}input_size is {a.input_size}; the first layer array reads the mono input, "
                           "so it must be 1")
        if i > 0:
            previous = arrays[i - 1]
            if a.input_size != previous.channels:
                raise NamError(f"{where}input_size is {a.input_size} but layer array {i - 1} puts out "
                               f"{previous.channels} channels")
            if a.channels != previous.head_size:
                raise NamError(f"{where}channels is {a.channels} but layer array {i - 1} has head_size "
                               f"{previous.head_size}; its head output starts this array's head sum")
    if arrays[-1].head_size != 1:
        raise NamError(f"config.layers[{len(arrays) - 1}].head_size is {arrays[-1].head_size}; the last layer "
                       "array's head is the mono output, so it must be 1")
    receptive_field = sum(a.receptive_field for a in arrays)
    if receptive_field > MAX_RECEPTIVE_FIELD:
        raise NamError(f"config.layers look back {receptive_field} samples, more than {MAX_RECEPTIVE_FIELD}")
    history = sum(a.channels * (a.kernel_size - 1) * d for a in arrays for d in a.dilations)
    if history > MAX_HISTORY_VALUES:
        raise NamError(f"config.layers keep {history} values of history, more than {MAX_HISTORY_VALUES}")
    head = config.get("head")
    if head is not None:
        raise NamError(f"config.head is {_describe(head)}; a WaveNet head after the layer arrays is not "
                       "supported (it must be null)")
    head_scale = _number(_get(config, "head_scale", "config."), "config.head_scale")
    return WaveNetConfig(arrays, head_scale)


def _lstm(config: Dict[str, Any]) -> LSTMConfig:
    input_size = _int(_get(config, "input_size", "config."), "config.input_size", 1, MAX_HIDDEN_SIZE)
    if input_size != 1:
        raise NamError(f"config.input_size is {input_size}; the model's input is one mono signal, so it must be 1")
    return LSTMConfig(
        input_size=input_size,
        hidden_size=_int(_get(config, "hidden_size", "config."), "config.hidden_size", 1, MAX_HIDDEN_SIZE),
        num_layers=_int(_get(config, "num_layers", "config."), "config.num_layers", 1, MAX_LSTM_LAYERS),
    )


def _linear(config: Dict[str, Any]) -> LinearConfig:
    return LinearConfig(
        receptive_field=_int(_get(config, "receptive_field", "config."), "config.receptive_field", 1,
                             MAX_LINEAR_TAPS),
        bias=_bool(_get(config, "bias", "config."), "config.bias"),
    )


_PARSERS = {"WaveNet": _wavenet, "LSTM": _lstm, "Linear": _linear}


# ----------------------------------------------------------------------------- the file


def _version(value: Any) -> str:
    if not isinstance(value, str):
        raise NamError(f"version is {_describe(value)}, expected a version text such as \"0.5.4\"")
    match = _VERSION.match(value)
    if not match:
        raise NamError(f"version {_describe(value)} is not a version of the form 0.5.N")
    major, minor = int(match.group(1)), int(match.group(2))
    if (major, minor) != (0, 5):
        raise NamError(f"version {value} is not supported: this reader takes .nam files of version 0.5.x")
    return value


def _weights(raw: Any, expected: int) -> np.ndarray:
    if not isinstance(raw, list):
        raise NamError(f"weights is {_describe(raw)}, expected an array of numbers")
    if len(raw) != expected:
        relation = "too few" if len(raw) < expected else "too many"
        raise NamError(f"weights has {len(raw)} numbers, {relation}: the config needs {expected}")
    for i, w in enumerate(raw):
        if isinstance(w, bool) or not isinstance(w, (int, float)):
            raise NamError(f"weights[{i}] is {_describe(w)}, expected a number")
    try:
        values = np.array(raw, dtype=np.float64)
    except OverflowError:
        # An integer beyond float64's range: find which one.
        for i, w in enumerate(raw):
            if isinstance(w, int) and abs(w) > 1e308:
                raise NamError(f"weights[{i}] is {_describe(w)}, outside the range of a 32-bit float") from None
        raise
    bad = np.flatnonzero(~np.isfinite(values))
    if bad.size:
        i = int(bad[0])
        kind = "NaN" if math.isnan(values[i]) else "infinite"
        raise NamError(f"weights[{i}] is {kind}; every weight must be a finite number")
    too_big = np.flatnonzero(np.abs(values) > float(np.finfo(np.float32).max))
    if too_big.size:
        i = int(too_big[0])
        raise NamError(f"weights[{i}] is {_describe(raw[i])}, outside the range of a 32-bit float")
    return values.astype(np.float32)


def _constant(name: str) -> float:
    # NaN and Infinity are not JSON, but a writer that lets them through is common enough that
    # the weight check names them better than a parse error would.
    return float(name.replace("Infinity", "inf"))


def parse_nam(data: Union[bytes, str], path: str = "<memory>") -> NamModel:
    """Validates the text of a .nam file; raises NamError with a one-line message."""
    if isinstance(data, bytes):
        if len(data) > MAX_FILE_BYTES:
            raise NamError(f"the file is {len(data)} bytes, larger than {MAX_FILE_BYTES // (1024 * 1024)} MiB")
        try:
            data = data.decode("utf-8-sig")
        except UnicodeDecodeError as e:
            raise NamError(f"not a .nam file: not UTF-8 text (byte {e.start})") from None
    try:
        doc = json.loads(data, parse_constant=_constant)
    except RecursionError:
        raise NamError("not a .nam file: the JSON nests too deeply") from None
    except ValueError as e:
        detail = str(e).splitlines()[0] if str(e) else type(e).__name__
        raise NamError(f"not a .nam file: not valid JSON ({detail})") from None
    if not isinstance(doc, dict):
        raise NamError(f"not a .nam file: the JSON is {_describe(doc)}, expected an object")

    version = _version(_get(doc, "version", ""))
    architecture = _get(doc, "architecture", "")
    if not isinstance(architecture, str):
        raise NamError(f"architecture is {_describe(architecture)}, expected one of {', '.join(ARCHITECTURES)}")
    if architecture not in _PARSERS:
        raise NamError(f"architecture {_describe(architecture)} is not supported "
                       f"(supported: {', '.join(ARCHITECTURES)})")
    config = _PARSERS[architecture](_object(_get(doc, "config", ""), "config"))
    expected = config.weight_count()
    if expected > MAX_WEIGHTS:
        raise NamError(f"config needs {expected} weights, more than a {MAX_FILE_BYTES // (1024 * 1024)} MiB "
                       "file can hold")

    raw_rate = doc.get("sample_rate")
    if raw_rate is None:
        sample_rate, given = DEFAULT_SAMPLE_RATE, False
    else:
        sample_rate, given = _number(raw_rate, "sample_rate"), True
        if not MIN_SAMPLE_RATE <= sample_rate <= MAX_SAMPLE_RATE:
            raise NamError(f"sample_rate is {_describe(raw_rate)}, outside {MIN_SAMPLE_RATE:g}..{MAX_SAMPLE_RATE:g} Hz")

    metadata = doc.get("metadata")
    if metadata is None:
        metadata = {}
    metadata = _object(metadata, "metadata")
    for key in ("name", "modeled_by"):
        value = metadata.get(key)
        if value is not None and not isinstance(value, str):
            raise NamError(f"metadata.{key} is {_describe(value)}, expected a text")

    weights = _weights(_get(doc, "weights", ""), expected)
    return NamModel(path=path, version=version, architecture=architecture, config=config, weights=weights,
                    sample_rate=sample_rate, sample_rate_given=given, metadata=metadata)


def read_nam(path) -> NamModel:
    """Reads and validates a .nam file; raises NamError with a one-line message (also for a
    file that cannot be read)."""
    path = os.fspath(path)
    try:
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            # Bounded before reading: a huge file is refused without reading it.
            if size > MAX_FILE_BYTES:
                raise NamError(f"the file is {size} bytes, larger than {MAX_FILE_BYTES // (1024 * 1024)} MiB")
            data = f.read(MAX_FILE_BYTES + 1)
    except IsADirectoryError:
        raise NamError("is a folder, not a .nam file") from None
    except FileNotFoundError:
        raise NamError("no such file") from None
    except OSError as e:
        raise NamError(f"cannot be read ({e.strerror or e})") from None
    return parse_nam(data, path)
