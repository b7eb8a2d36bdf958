import copy
import json
import math

import pytest

from aurivox_model import (
    MetadataError,
    Parameter,
    build_metadata,
    metadata_to_json,
    normalize_metadata,
    parse_metadata,
    metadata_warnings,
    validate_metadata,
)


def valid_doc():
    return {
        "name": "Test",
        "description": "d",
        "author": "a",
        "version": "1.0.0",
        "aurivox_parameters": {
            "p1": {"name": "A", "description": "", "default_value": 0.5},
            "p2": {"name": "B", "description": "", "default_value": 0.0},
            "p3": {"name": "C", "description": "", "default_value": 1, "n_values": 3, "labels": ["x", "y", "z"]},
            "p4": {"name": "D", "description": "", "default_value": 1.0},
        },
        "wet_default_value": 1.0,
        "dry_default_value": 0.0,
        "input_gain_default_value": 0.5,
        "output_gain_default_value": 0.5,
    }


def test_valid_document_has_no_problems():
    assert validate_metadata(valid_doc()) == []


def set_path(doc, path, value):
    *parents, last = path
    target = doc
    for key in parents:
        target = target[key]
    if value is DELETE:
        del target[last]
    else:
        target[last] = value


DELETE = object()
P = "aurivox_parameters"


@pytest.mark.parametrize(
    "path, value, fragment",
    [
        (("wet_default_value",), 1, '"wet_default_value" is 1 without a decimal point'),
        (("input_gain_default_value",), 0, "write 0.0"),
        (("output_gain_default_value",), 1.5, "outside 0..1"),
        (("dry_default_value",), "0.5", "expected a number"),
        (("dry_default_value",), DELETE, '"dry_default_value" is missing'),
        (("wet_default_value",), math.inf, "expected a finite number"),
        ((P, "p3", "n_values"), 3.0, "p3.n_values\" is 3.0 with a decimal point"),
        ((P, "p3", "n_values"), 1, "expected at least 2"),
        ((P, "p3", "n_values"), -3, "expected at least 2"),
        ((P, "p3", "n_values"), True, "expected an integer"),
        ((P, "p3", "default_value"), 3, "whole index in 0..2"),
        ((P, "p3", "default_value"), 0.5, "whole index in 0..2"),
        ((P, "p3", "labels"), ["x", "y"], "has 2 entries, expected n_values = 3"),
        ((P, "p3", "labels"), ["x", 2, "z"], "array of strings"),
        ((P, "p1", "labels"), ["x", "y"], 'needs a valid "n_values"'),
        ((P, "p1", "default_value"), 1.5, "p1.default_value\" is 1.5, outside 0..1"),
        ((P, "p1", "default_value"), -0.2, "outside 0..1"),
        ((P, "p1", "default_value"), "half", "expected a number"),
        ((P, "p1", "default_value"), DELETE, "p1.default_value\" is missing"),
        ((P, "p1", "default_value"), math.inf, "expected a finite number"),
        ((P, "p2", "name"), 7, "p2.name\" is 7 (an integer), expected a string"),
        ((P, "p4"), DELETE, '"aurivox_parameters.p4" is missing'),
        ((P, "p4"), 0.5, "expected an object"),
        ((P,), DELETE, '"aurivox_parameters" is missing'),
        (("name",), 5, '"name" is 5 (an integer), expected a string'),
        (("author",), 3, '"author" is 3 (an integer), expected a string'),
        (("sample_rate",), 48000.0, '"sample_rate" is 48000.0, expected an integer number of Hz'),
        (("sample_rate",), "48000", "expected an integer number of Hz"),
        (("sample_rate",), True, "expected an integer number of Hz"),
        (("sample_rate",), 4000, '"sample_rate" is 4000, outside 8000..384000 Hz'),
        (("sample_rate",), 768000, "outside 8000..384000 Hz"),
    ],
)
def test_each_rule_is_reported_with_its_member(path, value, fragment):
    doc = valid_doc()
    set_path(doc, path, value)
    problems = validate_metadata(doc)
    assert any(fragment in p for p in problems), problems


@pytest.mark.parametrize("value, warned", [
    (DELETE, True),
    ("", True),
    ("  ", True),
    ("Tube", False),
])
def test_a_missing_name_is_a_warning_not_a_problem(value, warned):
    # The plug-in loads a model without a name; it only shows none.
    doc = valid_doc()
    set_path(doc, ("name",), value)
    assert validate_metadata(doc) == []
    assert metadata_warnings(doc) == (['"name" is missing or empty; the plug-in shows the model without a name']
                                      if warned else [])


def test_a_non_object_document_is_rejected():
    assert "expected a JSON object" in validate_metadata([1, 2])[0]


def test_parse_keeps_number_spelling_as_types():
    doc = parse_metadata('{"a": 1, "b": 1.0, "c": 1e2, "d": 1e999}')
    assert type(doc["a"]) is int
    assert type(doc["b"]) is float
    assert type(doc["c"]) is float  # an exponent makes a double too
    assert doc["d"] == math.inf


@pytest.mark.parametrize("text", ["{not json", '{"a": NaN}', '{"a": Infinity}', ""])
def test_parse_rejects_what_the_plugin_cannot_read(text):
    with pytest.raises(MetadataError, match="not valid JSON"):
        parse_metadata(text)


def four(**overrides):
    params = [Parameter(f"P{k}") for k in range(1, 5)]
    for key, value in overrides.items():
        params[int(key[1]) - 1] = value
    return params


def test_build_writes_integer_gains_with_a_decimal_point():
    text = metadata_to_json(build_metadata("G", four(), wet=1, dry=0, input_gain=1, output_gain=0))
    for key, spelled in [("wet_default_value", "1.0"), ("dry_default_value", "0.0"),
                         ("input_gain_default_value", "1.0"), ("output_gain_default_value", "0.0")]:
        assert f'"{key}": {spelled}' in text
    doc = json.loads(text)
    assert all(type(doc[k]) is float for k in ("wet_default_value", "dry_default_value"))


def test_build_writes_n_values_and_index_without_a_decimal_point():
    p4 = Parameter("Mode", default=2.0, n_values=5.0, labels=list("abcde"))
    text = metadata_to_json(build_metadata("G", four(p4=p4)))
    assert '"n_values": 5,' in text
    assert '"default_value": 2,' in text
    assert validate_metadata(json.loads(text)) == []


def test_build_keeps_continuous_defaults_as_floats():
    text = metadata_to_json(build_metadata("G", four(p1=Parameter("A", default=1))))
    assert json.loads(text)["aurivox_parameters"]["p1"]["default_value"] == 1.0
    assert type(json.loads(text)["aurivox_parameters"]["p1"]["default_value"]) is float


def test_build_fills_neutral_gains_and_accepts_dict_parameters():
    doc = build_metadata("G", {f"p{k}": {"name": f"P{k}", "default_value": 0.25} for k in range(1, 5)})
    assert doc["wet_default_value"] == 1.0 and doc["dry_default_value"] == 0.0
    assert doc["input_gain_default_value"] == 0.5 and doc["output_gain_default_value"] == 0.5
    assert doc["aurivox_parameters"]["p3"]["default_value"] == 0.25


@pytest.mark.parametrize(
    "kwargs, fragment",
    [
        (dict(parameters=four()[:3]), "expected 4 parameters"),
        (dict(parameters=four(p2=Parameter("B", n_values=5.5, default=1))), "p2.n_values\" is 5.5"),
        (dict(parameters=four(p2=Parameter("B", default=1.2))), "outside 0..1"),
        (dict(parameters=four(p2=Parameter("B", n_values=3, default=1, labels=["a"]))), "has 1 entries"),
        (dict(parameters=four(), wet=2), '"wet_default_value" is 2.0, outside 0..1'),
        (dict(parameters=four(), name=""), '"name" is missing or empty'),
    ],
)
def test_build_rejects_what_it_cannot_fix(kwargs, fragment):
    args = {"name": "G", **kwargs}
    with pytest.raises(MetadataError) as info:
        build_metadata(args.pop("name"), args.pop("parameters"), **args)
    assert any(fragment in p for p in info.value.problems), info.value.problems


def test_normalize_accepts_json_text_and_does_not_modify_its_input():
    doc = valid_doc()
    doc["wet_default_value"] = 1
    before = copy.deepcopy(doc)
    fixed = normalize_metadata(doc)
    assert doc == before
    assert type(fixed["wet_default_value"]) is float
    assert normalize_metadata(json.dumps(doc))["wet_default_value"] == 1.0


def test_metadata_text_round_trips():
    doc = valid_doc()
    text = metadata_to_json(doc)
    assert json.loads(text) == doc
    assert validate_metadata(parse_metadata(text)) == []


def test_non_ascii_text_survives():
    text = metadata_to_json(build_metadata("Röhre – 真空管", four()))
    assert json.loads(text)["name"] == "Röhre – 真空管"


@pytest.mark.parametrize("depth, readable", [(63, True), (64, True), (65, False), (100000, False)])
def test_metadata_nesting_beyond_the_plugins_limit_is_refused(depth, readable):
    # The plug-in reads metadata nested at most 64 deep (a string's brackets do not count).
    text = '{"name": "[[[[", "x": ' + "[" * (depth - 1) + "]" * (depth - 1) + "}"
    if readable:
        assert parse_metadata(text)["name"] == "[[[["
    else:
        with pytest.raises(MetadataError, match="deeper than 64 levels"):
            parse_metadata(text)


@pytest.mark.parametrize("rate", [8000, 44100, 48000, 384000])
def test_a_declared_sample_rate_is_written_as_an_integer(rate):
    doc = build_metadata("R", four(), sample_rate=rate)
    assert doc["sample_rate"] == rate and validate_metadata(doc) == []
    assert f'"sample_rate": {rate}' in metadata_to_json(doc)
    assert "sample_rate" not in build_metadata("R", four())
