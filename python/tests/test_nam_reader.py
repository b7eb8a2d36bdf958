"""Reading .nam files: what is accepted and how, and every malformed file refused with one
clear line before anything is sized from it."""

import copy
import json
import tracemalloc

import numpy as np
import pytest

from aurivox_model.nam.reader import MAX_FILE_BYTES, NamError, parse_nam, read_nam

# One layer array of 2 channels, kernel 2, one dilation, head bias: 2 (rechannel) + 18 (the
# layer: 8 + 2 convolution, 2 mixin, 4 + 2 1x1) + 3 (head) + 1 (head_scale) = 24 weights.
SMALL = {
    "version": "0.5.4",
    "architecture": "WaveNet",
    "config": {
        "layers": [{"input_size": 1, "condition_size": 1, "head_size": 1, "channels": 2, "kernel_size": 2,
                    "dilations": [1], "activation": "Tanh", "gated": False, "head_bias": True}],
        "head": None,
        "head_scale": 0.5,
    },
    "weights": [0.01 * i for i in range(23)] + [0.5],
    "sample_rate": 48000,
    "metadata": {"name": "Small", "modeled_by": "Someone"},
}

LSTM = {"version": "0.5.4", "architecture": "LSTM", "config": {"input_size": 1, "hidden_size": 2, "num_layers": 1},
        # 4H x (1 + H) + 4H + H + H, then the head's H weights and its bias
        "weights": [0.1] * (8 * 3 + 8 + 2 + 2 + 2 + 1)}

STANDARD_LAYERS = [
    {"input_size": 1, "condition_size": 1, "head_size": 8, "channels": 16, "kernel_size": 3,
     "dilations": [1, 2, 4, 8, 16, 32, 64, 128, 256, 512], "activation": "Tanh", "gated": False, "head_bias": False},
    {"input_size": 16, "condition_size": 1, "head_size": 1, "channels": 8, "kernel_size": 3,
     "dilations": [1, 2, 4, 8, 16, 32, 64, 128, 256, 512], "activation": "Tanh", "gated": False, "head_bias": True},
]


def doc_with(change, base=SMALL):
    doc = copy.deepcopy(base)
    change(doc)
    return json.dumps(doc)


def drop(path):
    def change(doc):
        *parents, last = path
        target = doc
        for key in parents:
            target = target[key]
        del target[last]
    return change


def put(path, value):
    def change(doc):
        *parents, last = path
        target = doc
        for key in parents:
            target = target[key]
        target[last] = value
    return change


def layer(key, value):
    return put(("config", "layers", 0, key), value)


def text_replace(old, new, base=SMALL):
    text = json.dumps(base)
    assert old in text
    return text.replace(old, new, 1)


REFUSED = [
    # (what the file does wrong, its text, a part of the one-line message)
    ("no version", doc_with(drop(("version",))), "version is missing"),
    ("no architecture", doc_with(drop(("architecture",))), "architecture is missing"),
    ("no config", doc_with(drop(("config",))), "config is missing"),
    ("no weights", doc_with(drop(("weights",))), "weights is missing"),
    ("no layer arrays", doc_with(drop(("config", "layers"))), "config.layers is missing"),
    ("a layer array without its kernel size", doc_with(drop(("config", "layers", 0, "kernel_size"))),
     "config.layers[0].kernel_size is missing"),
    ("no head_scale", doc_with(drop(("config", "head_scale"))), "config.head_scale is missing"),
    ("channels as text", doc_with(layer("channels", "2")),
     'config.layers[0].channels is "2" (a string), expected an integer'),
    ("channels as true", doc_with(layer("channels", True)), "config.layers[0].channels is true, expected an integer"),
    ("channels as a fraction", doc_with(layer("channels", 2.5)), "config.layers[0].channels is 2.5, expected an integer"),
    ("gated as a number", doc_with(layer("gated", 1)), "config.layers[0].gated is 1, expected true or false"),
    ("dilations not an array", doc_with(layer("dilations", 1)), "config.layers[0].dilations is 1, expected an array"),
    ("no dilations", doc_with(layer("dilations", [])), "config.layers[0].dilations has 0 entries"),
    ("a zero dilation", doc_with(layer("dilations", [0])), "config.layers[0].dilations[0] is 0, outside 1..65536"),
    ("activation as an object", doc_with(layer("activation", {"type": "Tanh"})),
     "config.layers[0].activation is an object, expected one of Tanh"),
    ("an unknown activation", doc_with(layer("activation", "Swish")),
     'config.layers[0].activation "Swish" (a string) is not one of'),
    ("layers not an array", doc_with(put(("config", "layers"), {})), "config.layers is an object"),
    ("weights not an array", doc_with(put(("weights",), {"0": 1.0})), "weights is an object"),
    ("a weight as text", doc_with(put(("weights", 3), "0.5")), 'weights[3] is "0.5" (a string), expected a number'),
    ("a weight as null", doc_with(put(("weights", 4), None)), "weights[4] is null, expected a number"),
    ("too few weights", doc_with(lambda d: d["weights"].pop()), "weights has 23 numbers, too few: the config needs 24"),
    ("too many weights", doc_with(lambda d: d["weights"].append(0.0)),
     "weights has 25 numbers, too many: the config needs 24"),
    ("a NaN weight", text_replace("0.05,", "NaN,"), "weights[5] is NaN"),
    ("an Infinity weight", text_replace("0.05,", "-Infinity,"), "weights[5] is infinite"),
    ("a weight beyond float64", text_replace("0.05,", "1e999,"), "weights[5] is infinite"),
    ("a weight beyond float32", text_replace("0.05,", "1e39,"), "weights[5] is 1e+39, outside the range of a 32-bit float"),
    ("an integer weight beyond float64", text_replace("0.05,", "1" + "0" * 400 + ","),
     "outside the range of a 32-bit float"),
    ("version 0.6.0", doc_with(put(("version",), "0.6.0")),
     "version 0.6.0 is not supported: this reader takes .nam files of version 0.5.x"),
    ("version 1.0.0", doc_with(put(("version",), "1.0.0")), "version 1.0.0 is not supported"),
    ("version 0.4.0", doc_with(put(("version",), "0.4.0")), "version 0.4.0 is not supported"),
    ("a version without its patch", doc_with(put(("version",), "0.5")), 'version "0.5" (a string) is not a version'),
    ("a version as a number", doc_with(put(("version",), 0.5)), "version is 0.5, expected a version text"),
    ("an unsupported architecture", doc_with(put(("architecture",), "ConvNet")),
     'architecture "ConvNet" (a string) is not supported (supported: WaveNet, LSTM, Linear)'),
    ("a head after the arrays", doc_with(put(("config", "head"), {"channels": 4})), "config.head is an object"),
    ("a condition of two channels", doc_with(layer("condition_size", 2)), "config.layers[0].condition_size is 2"),
    ("a last head of two outputs", doc_with(layer("head_size", 2)), "config.layers[0].head_size is 2"),
    ("a second array that does not take the first one's output",
     doc_with(put(("config", "layers"), [dict(STANDARD_LAYERS[0]), dict(STANDARD_LAYERS[1], input_size=8)])),
     "config.layers[1].input_size is 8 but layer array 0 puts out 16 channels"),
    ("a second array whose channels differ from the first one's head size",
     doc_with(put(("config", "layers"), [dict(STANDARD_LAYERS[0]), dict(STANDARD_LAYERS[1], channels=4)])),
     "config.layers[1].channels is 4 but layer array 0 has head_size 8"),
    ("a sample rate as text", doc_with(put(("sample_rate",), "48000")), 'sample_rate is "48000" (a string)'),
    ("a negative sample rate", doc_with(put(("sample_rate",), -1)), "sample_rate is -1, outside 8000..768000 Hz"),
    ("metadata as an array", doc_with(put(("metadata",), [])), "metadata is an array, expected an object"),
    ("a name that is not text", doc_with(put(("metadata", "name"), 3)), "metadata.name is 3, expected a text"),
    ("an LSTM with two inputs", doc_with(put(("config", "input_size"), 2), LSTM), "config.input_size is 2"),
    ("an LSTM without hidden_size", doc_with(drop(("config", "hidden_size")), LSTM), "config.hidden_size is missing"),
    ("garbage", b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", "not a .nam file: not UTF-8 text"),
    ("an empty file", b"", "not a .nam file: not valid JSON"),
    ("cut-off JSON", json.dumps(SMALL)[:200], "not a .nam file: not valid JSON"),
    ("a JSON array", "[1, 2, 3]", "not a .nam file: the JSON is an array, expected an object"),
    ("JSON nested beyond the parser", "[" * 200000 + "]" * 200000, "not a .nam file"),
]


@pytest.mark.parametrize("name, text, expected", REFUSED, ids=[case[0] for case in REFUSED])
def test_malformed_files_are_refused_with_one_line_naming_the_problem(name, text, expected):
    with pytest.raises(NamError) as caught:
        parse_nam(text)
    message = str(caught.value)
    assert expected in message
    assert "\n" not in message and len(message) < 300


ABSURD = [
    # Each would need gigabytes if anything were sized from it before the check.
    ("a billion channels", doc_with(layer("channels", 10 ** 9)), "config.layers[0].channels is 1000000000, outside 1..512"),
    ("a huge dilation", doc_with(layer("dilations", [10 ** 12])), "config.layers[0].dilations[0] is 1000000000000"),
    ("a receptive field of minutes",
     doc_with(put(("config", "layers"), [dict(SMALL["config"]["layers"][0], kernel_size=64, dilations=[65536] * 64)])),
     "config.layers look back 264241152 samples, more than 1048576"),
    ("wide layers with a long memory",
     doc_with(put(("config", "layers"), [dict(SMALL["config"]["layers"][0], channels=512, input_size=1, head_size=1,
                                               kernel_size=17, dilations=[4096] * 15)])),
     "keep 503316480 values of history"),
    ("an LSTM of a billion units", doc_with(put(("config", "hidden_size"), 10 ** 9), LSTM),
     "config.hidden_size is 1000000000, outside 1..1024"),
    ("an LSTM of a thousand layers", doc_with(put(("config", "num_layers"), 1000), LSTM),
     "config.num_layers is 1000, outside 1..16"),
    ("a Linear model of a trillion taps",
     json.dumps({"version": "0.5.4", "architecture": "Linear", "config": {"receptive_field": 10 ** 12, "bias": True},
                 "weights": [0.0]}), "config.receptive_field is 1000000000000"),
]


@pytest.mark.parametrize("name, text, expected", ABSURD, ids=[case[0] for case in ABSURD])
def test_absurd_sizes_are_refused_before_anything_is_allocated(name, text, expected):
    tracemalloc.start()
    try:
        with pytest.raises(NamError) as caught:
            parse_nam(text)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert expected in str(caught.value)
    assert peak < 1_000_000, f"{peak} bytes allocated before refusing"


def test_a_file_beyond_64_mib_is_refused_without_reading_it(tmp_path):
    path = tmp_path / "huge.nam"
    with open(path, "wb") as f:
        f.truncate(MAX_FILE_BYTES + 1)  # sparse: nothing written, nothing to read
    tracemalloc.start()
    try:
        with pytest.raises(NamError, match=r"^the file is 67108865 bytes, larger than 64 MiB$"):
            read_nam(path)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 1_000_000


@pytest.mark.parametrize("path, expected", [("missing.nam", "no such file"), (".", "is a folder, not a .nam file")])
def test_a_path_that_is_not_a_file_is_one_line(tmp_path, path, expected):
    with pytest.raises(NamError, match=f"^{expected}$"):
        read_nam(tmp_path / path)


def test_a_valid_file_is_read_into_its_description():
    model = parse_nam(json.dumps(SMALL), "small.nam")
    assert (model.version, model.architecture, model.sample_rate, model.sample_rate_given) == ("0.5.4", "WaveNet",
                                                                                              48000.0, True)
    (array,) = model.config.layer_arrays
    assert (array.channels, array.kernel_size, array.dilations, array.gated, array.head_bias) == (2, 2, (1,), False,
                                                                                                  True)
    assert model.weights.dtype == np.float32 and len(model.weights) == 24
    assert (model.name, model.author) == ("Small", "Someone")


@pytest.mark.parametrize("version", ["0.5.0", "0.5.2", "0.5.4", "0.5.17"])
def test_every_0_5_version_is_accepted(version):
    assert parse_nam(doc_with(put(("version",), version))).version == version


def test_without_a_sample_rate_the_model_expects_48_khz_and_is_named_after_its_file():
    model = parse_nam(doc_with(lambda d: (d.pop("sample_rate"), d.pop("metadata"))), "/models/My Amp.nam")
    assert (model.sample_rate, model.sample_rate_given) == (48000.0, False)
    assert (model.name, model.author) == ("My Amp", "")


@pytest.mark.parametrize("sample_rate, prewarm", [
    (None, 24000),          # 48 kHz assumed
    (48000, 24000),
    (44100, 22050),
    (44100.5, 22050),       # a fractional rate, as the format allows
    (22051, 11025),         # half a sample rounds down, as in the reference engine
    (96000.0, 48000),
])
def test_an_lstm_prewarms_for_half_a_second_of_its_sample_rate(sample_rate, prewarm):
    base = copy.deepcopy(LSTM)
    if sample_rate is not None:
        base["sample_rate"] = sample_rate
    assert parse_nam(json.dumps(base)).prewarm_samples == prewarm


def test_the_standard_wavenet_has_13802_weights_and_prewarms_over_its_receptive_field():
    config = {"layers": STANDARD_LAYERS, "head": None, "head_scale": 0.02}
    doc = {"version": "0.5.4", "architecture": "WaveNet", "config": config, "weights": [0.0] * 13802}
    model = parse_nam(json.dumps(doc))
    # 1 + two arrays x (kernel 3 - 1) x (1 + 2 + ... + 512)
    assert model.prewarm_samples == 1 + 2 * 2 * 1023 == 4093
    with pytest.raises(NamError, match="weights has 13801 numbers, too few: the config needs 13802"):
        parse_nam(json.dumps(dict(doc, weights=[0.0] * 13801)))


def test_linear_models_have_no_prewarm():
    doc = {"version": "0.5.4", "architecture": "Linear", "config": {"receptive_field": 3, "bias": False},
           "weights": [1.0, 0.5, 0.25]}
    assert parse_nam(json.dumps(doc)).prewarm_samples == 0
