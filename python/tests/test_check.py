import json

import pytest
import torch

from aurivox_model import check_file
from aurivox_model.kit.check import CheckReport, check_module
from aurivox_model.cli import main

from support import run_tool

VALID = [
    "passthrough",
    "delays",
    "model_delay_64",
    "memory_delay_64",
    "returns_none",
    "longer_output",
    "dc_output",
    "params_echo",
    "recorder",
    "slow_first_block",
    "slow_first_prepare",
    "slow_always",
    "overlap_detector",
    "cost_by_p1",
    "big_alloc",
    "metadata_decimal_gains",
    "empty_output",
    "repeated_output",
    "column_slice_output",
    "metadata_labels",
    "runaway_output",
    "fir_lowpass_48k",
]

# file -> fragments that the report must contain (each on a FAIL line)
INVALID = {
    "raises_forward_bt": ["forward_bt: raised RuntimeError: forward_bt always fails"],
    "raises_reset": ["reset: raised RuntimeError: reset always fails"],
    "fixed_block_512": ["forward_bt: raised RuntimeError: this model only takes blocks of 512 samples",
                        "with blocks of 32, 64, 2048 and 333 at every rate"],
    "raises_above_48k": ["set_daw_sample_rate_and_buffer_size: raised RuntimeError: this model only runs at 48 kHz or below",
                         "at 96000 Hz with every block size"],
    "raises_set_daw_sample_rate_and_buffer_size": [
        "set_daw_sample_rate_and_buffer_size: raised RuntimeError"],
    "raises_calc_buffering_delay_samples": ["calc_buffering_delay_samples: raised RuntimeError"],
    "raises_calc_model_delay_samples": ["calc_model_delay_samples: raised RuntimeError"],
    "raises_get_metadata_json": ["get_metadata_json: raised RuntimeError"],
    "raises_always": [
        "forward_bt: raised", "reset: raised", "set_daw_sample_rate_and_buffer_size: raised",
        "calc_buffering_delay_samples: raised", "calc_model_delay_samples: raised",
        "get_metadata_json: raised"],
    "missing_methods": [
        "reset: method is missing", "set_daw_sample_rate_and_buffer_size: method is missing",
        "calc_buffering_delay_samples: method is missing", "calc_model_delay_samples: method is missing",
        "get_metadata_json: method is missing", "5 of the six methods are missing",
        "write the model with 'aurivox-model export' or aurivox_model.export"],
    "no_forward_bt": ["forward_bt: method is missing"],
    "forward_returns_string": ["forward_bt: result on silence is str, expected a float32 tensor"],
    "set_daw_returns_none": ["set_daw_sample_rate_and_buffer_size: result is None, expected int"],
    "delays_return_float": [
        "calc_buffering_delay_samples: result is float 3.5, expected int",
        "calc_model_delay_samples: result is float 3.5, expected int"],
    "metadata_not_string": ["get_metadata_json: result is int, expected str"],
    "nan_output": ["forward_bt: result on the test signal is not finite (NaN and infinite values)"],
    "nonfinite_mix_output": ["forward_bt: result on the test signal is not finite (NaN and infinite values)"],
    "one_row_output": ["forward_bt: result has shape [1, N], expected 2 rows", "mono=True"],
    "float64_output": ["forward_bt: result has dtype float64, expected float32"],
    "non_contiguous_output": ["forward_bt: result's rows are not contiguous (strides [1, 2])",
                              "return .contiguous()"],
    "wrong_rank_output": ["forward_bt: result has shape [1, 2, N] (rank 3)"],
    "huge_delays": [
        "calc_buffering_delay_samples: 10000000 samples is outside 0..105598",
        "calc_model_delay_samples: 200000 samples is outside 0..105598"],
    "negative_delays": [
        "calc_buffering_delay_samples: -100 samples is outside",
        "calc_model_delay_samples: -5 samples is outside"],
    "metadata_n_values": [
        "p2.default_value\" is 7, expected a whole index in 0..4",
        "p3.n_values\" is 5.0 with a decimal point"],
    "metadata_small_n_values": [
        "p1.n_values\" is 1, expected at least 2", "p2.n_values\" is 0", "p3.n_values\" is -3"],
    "metadata_integer_gains": [
        '"wet_default_value" is 1 without a decimal point',
        '"output_gain_default_value" is 0 without a decimal point'],
    "metadata_invalid_json": ["get_metadata_json: metadata is not valid JSON"],
    "metadata_missing_members": ['"aurivox_parameters" is missing', '"wet_default_value" is missing'],
    "metadata_nonfinite": ["p1.default_value\" is inf", '"wet_default_value" is inf',
                           '"dry_default_value" is -inf'],
    "metadata_deep_nesting": ["get_metadata_json: metadata is not valid JSON"],
}

# Checks that are known to crash instead of reporting (none now; deep metadata once did).
CHECK_CRASHES: dict = {}

NOT_TORCHSCRIPT = {
    "not_torchscript": "not a TorchScript file",
    "truncated": "not a TorchScript file",
}


# Models that spin for ever in one method: a check in this process would spin with them. The
# plug-in's bounded waits for them are tested in C++ (StuckModel).
NEVER_RETURNS = [
    "never_returns_reset", "never_returns_set_daw_sample_rate_and_buffer_size",
    "never_returns_calc_buffering_delay_samples", "never_returns_calc_model_delay_samples",
    "never_returns_get_metadata_json", "never_returns_forward_bt",
]


def test_the_tables_cover_every_generated_file(generator):
    assert sorted(VALID + list(INVALID) + list(NOT_TORCHSCRIPT) + NEVER_RETURNS) == sorted(generator.ALL_NAMES)


# Models that burn CPU on purpose; one rate keeps the suite quick, as they only pass audio through.
SLOW = {"slow_first_block": ([48000], [512, 333]), "slow_always": ([48000], [512, 333])}


@pytest.mark.parametrize("name", VALID)
def test_well_behaved_models_pass(models_dir, name):
    rates, blocks = SLOW.get(name, ((44100, 48000, 96000), (32, 64, 512, 2048, 333)))
    report = check_file(models_dir / f"{name}.pt", sample_rates=rates if name in SLOW else None,
                        block_sizes=blocks if name in SLOW else None)
    assert report.ok, report.format_text()
    assert report.exit_code == 0
    assert report.metadata["name"] == name
    assert report.warnings == []
    assert [(s.sample_rate, s.block_size) for s in report.settings if s.ok] == [
        (rate, block) for rate in rates for block in blocks]


@pytest.mark.parametrize("name, fragments", [
    pytest.param(name, fragments, marks=pytest.mark.xfail(raises=CHECK_CRASHES[name], strict=True))
    if name in CHECK_CRASHES else (name, fragments) for name, fragments in INVALID.items()], ids=list(INVALID))
def test_broken_models_fail_naming_the_method_and_problem(models_dir, name, fragments):
    report = check_file(models_dir / f"{name}.pt")
    assert report.exit_code == 1
    failures = [r.message for r in report.failures]
    for fragment in fragments:
        assert any(fragment in message for message in failures), (fragment, report.format_text())
    assert "INVALID" in report.summary()


@pytest.mark.parametrize("name, fragment", NOT_TORCHSCRIPT.items())
def test_files_that_are_not_models_are_invalid(models_dir, name, fragment):
    report = check_file(models_dir / f"{name}.pt")
    assert report.exit_code == 1 and not report.loaded
    assert fragment in report.summary() and "INVALID" in report.summary()


@pytest.mark.parametrize("make", [lambda d: d / "nope.pt", lambda d: d], ids=["missing", "folder"])
def test_a_path_that_is_no_file_is_a_usage_error(tmp_path, make):
    report = check_file(make(tmp_path))
    assert report.exit_code == 2 and report.status == "usage_error"


def test_checker_calls_the_methods_in_the_plugins_order(models_dir):
    module = torch.jit.load(str(models_dir / "recorder.pt"))
    report = check_module(module, CheckReport(path="recorder.pt", loaded=True),
                          settings=[(48000, 512), (96000, 64)])
    assert report.ok, report.format_text()
    prepare = ["reset", "forward_bt({n})", "forward_bt({n})", "reset",
               "calc_buffering_delay_samples", "calc_model_delay_samples"]
    blocks = ["reset", "forward_bt({n})", "forward_bt({n})", "forward_bt({n})"]
    first = (["set_daw_sample_rate_and_buffer_size(48000,512)"] + prepare + ["get_metadata_json"] + blocks
             # the reset check: other input, then the same blocks again after a reset
             + ["forward_bt({n})", "forward_bt({n})"] + blocks)
    second = ["set_daw_sample_rate_and_buffer_size(96000,64)"] + prepare + blocks
    assert module.get_call_log() == [c.format(n=512) for c in first] + [c.format(n=64) for c in second]


def test_sum_of_delays_beyond_the_queue_is_flagged(tmp_path):
    class Delays(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.text = '{"name": "x"}'

        @torch.jit.export
        def forward_bt(self, audio: torch.Tensor, params: torch.Tensor):
            return audio.clone()

        @torch.jit.export
        def calc_buffering_delay_samples(self) -> int:
            return 60000

        @torch.jit.export
        def calc_model_delay_samples(self) -> int:
            return 60000

    report = check_module(torch.jit.script(Delays()), CheckReport(path="d", loaded=True))
    assert any("120000 samples exceeds 105598" in r.message for r in report.failures)


@pytest.mark.parametrize("name, code, status", [
    ("passthrough", 0, "valid"),
    ("float64_output", 1, "invalid"),
    ("truncated", 1, "invalid"),
])
def test_cli_exit_codes_and_json_report(models_dir, capsys, name, code, status):
    path = models_dir / f"{name}.pt"
    text = run_tool("check", path)
    assert text.returncode == code
    assert text.stdout.strip().splitlines()[-1].startswith(str(path))
    assert "Traceback" not in text.stderr

    code_json = main(["check", str(path), "--json"])
    report = json.loads(capsys.readouterr().out)
    assert code_json == code
    assert report["status"] == status and report["exit_code"] == code and report["file"] == str(path)
    assert report["valid"] == (code == 0)
    if name == "float64_output":
        assert any(not c["ok"] and "float64" in c["message"] for c in report["checks"])
        assert all("float64" in e for e in report["errors"]) and len(report["errors"]) == 1
        assert len(report["settings"]) == 15 and not any(s["ok"] for s in report["settings"])
    if name == "truncated":
        assert report["load_error"] and report["checks"] == [] and report["settings"] == []
        assert report["errors"] == [report["load_error"]]


def test_cli_text_report_has_one_line_per_check(models_dir):
    result = run_tool("check", models_dir / "raises_reset.pt", "--rate", "44100,48000", "--block", "64")
    lines = result.stdout.strip().splitlines()
    assert all(line.startswith(("ok   ", "FAIL ")) for line in lines[:-1])
    assert [l for l in lines if l.startswith("FAIL")] == [
        "FAIL reset: raised RuntimeError: reset always fails in this test model (at all 2 settings tried)"]
    assert lines[-1].endswith("INVALID (1 problem, 7 checks passed, 2 settings tried)")


def test_json_report_spells_infinite_metadata_values(models_dir, capsys):
    main(["check", str(models_dir / "metadata_nonfinite.pt"), "--json"])
    report = json.loads(capsys.readouterr().out)  # strict JSON: no Infinity literal
    assert report["metadata"]["wet_default_value"] == "inf"
