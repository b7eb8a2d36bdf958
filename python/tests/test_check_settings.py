"""The checker against models that break only under some host settings, or only across a
reset, and against files that are no model at all. The models are written here with all
six methods by hand, because the kit's wrapper would repair some of their faults."""

import json
from typing import Optional

import pytest
import torch

from aurivox_model import MAX_DELAY_SAMPLES, check_file
from aurivox_model.cli import main

from support import run_tool

RATES = (44100, 48000, 96000)
BLOCKS = (32, 64, 512, 2048, 333)
ALL = [(r, b) for r in RATES for b in BLOCKS]


def metadata(**changes) -> str:
    doc = {
        "name": "Check model", "description": "", "author": "tests", "version": "1.0.0",
        "aurivox_parameters": {f"p{k}": {"name": f"P{k}", "default_value": 0.5} for k in range(1, 5)},
        "wet_default_value": 1.0, "dry_default_value": 0.0,
        "input_gain_default_value": 0.5, "output_gain_default_value": 0.5,
    }
    for key, value in changes.items():
        if value is None:
            del doc[key]
        else:
            doc[key] = value
    return json.dumps(doc)


class Raw(torch.nn.Module):
    """A pass-through with the six methods; subclasses break one thing."""

    sample_rate: int
    block_size: int

    def __init__(self, text: str = ""):
        super().__init__()
        self.text = text if text else metadata()
        self.sample_rate = 48000
        self.block_size = 512

    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        return audio.clone()

    @torch.jit.export
    def reset(self) -> None:
        pass

    @torch.jit.export
    def set_daw_sample_rate_and_buffer_size(self, sample_rate: int, block_size: int) -> int:
        self.sample_rate = sample_rate
        self.block_size = block_size
        return 0

    @torch.jit.export
    def calc_buffering_delay_samples(self) -> int:
        return 0

    @torch.jit.export
    def calc_model_delay_samples(self) -> int:
        return 0

    @torch.jit.export
    def get_metadata_json(self) -> str:
        return self.text


class Fixed512(Raw):
    """Applies a 512-sample window: written for one host's block size."""

    def __init__(self):
        super().__init__()
        self.window = torch.hann_window(512).unsqueeze(0)

    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        return audio * self.window


class No96k(Raw):
    """Its filters were designed for 44.1 and 48 kHz only."""

    @torch.jit.export
    def set_daw_sample_rate_and_buffer_size(self, sample_rate: int, block_size: int) -> int:
        if sample_rate > 48000:
            raise RuntimeError("no coefficients for this rate")
        return 0


class OneSecondLookahead(Raw):
    """Reports 1.2 s of delay: fits the queue at 44.1 and 48 kHz, not at 96 kHz."""

    @torch.jit.export
    def calc_model_delay_samples(self) -> int:
        return self.sample_rate * 6 // 5


class EchoState(Raw):
    """A feedback delay of 20 samples, so state outlives any block size tried."""

    clear_on_reset: bool

    def __init__(self, clear_on_reset: bool):
        super().__init__()
        self.clear_on_reset = clear_on_reset
        self.tail = torch.zeros(2, 20)

    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        both = torch.cat([self.tail, audio], 1)
        out = audio + 0.5 * both[:, :audio.size(1)]
        self.tail = both[:, -20:].clone()
        return out

    @torch.jit.export
    def reset(self) -> None:
        if self.clear_on_reset:
            self.tail = torch.zeros(2, 20)


class HistorySlice(Raw):
    """Returns the newest N columns of a history buffer: rows contiguous, the whole not."""

    def __init__(self):
        super().__init__()
        self.history = torch.zeros(2, 100)

    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        buffer = torch.cat([self.history, audio], 1)
        self.history = buffer[:, -100:].clone()
        return buffer[:, -audio.size(1):]


class Transposed(Raw):
    """Works in [N, 2] and hands back the transposed view."""

    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        return audio.t().contiguous().t()


class OneRow(Raw):
    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        return audio.mean(0, keepdim=True)


class PlainModule(torch.nn.Module):
    """What an author gets from torch.jit.script alone."""

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        return audio * params[0]


def save_script(module, path):
    torch.jit.save(torch.jit.script(module), str(path))


def save_pickle(module, path):
    torch.save(module.state_dict() if list(module.state_dict()) else {"gain": torch.ones(1)}, str(path))


def save_legacy_pickle(module, path):
    torch.save({"gain": torch.ones(1)}, str(path), _use_new_zipfile_serialization=False)


def never(rate, block):
    return False


# name: (build, save, exit code, settings expected to fail, fragments of the errors, of the warnings)
CASES = {
    "pass-through": (Raw, save_script, 0, never, [], []),
    "fixed 512-sample blocks": (
        Fixed512, save_script, 1, lambda r, b: b != 512,
        ["forward_bt: raised RuntimeError: The size of tensor a (32) must match",
         "(with blocks of 32 at every rate)", "(with blocks of 333 at every rate)"], []),
    "raises at 96 kHz": (
        No96k, save_script, 1, lambda r, b: r == 96000,
        ["set_daw_sample_rate_and_buffer_size: raised RuntimeError: no coefficients for this rate "
         "(at 96000 Hz with every block size)"], []),
    "delay too long at 96 kHz": (
        OneSecondLookahead, save_script, 1, lambda r, b: r == 96000,
        [f"calc_model_delay_samples: 115200 samples is outside 0..{MAX_DELAY_SAMPLES} "
         "(at 96000 Hz with every block size)"], []),
    "reset keeps the state": (
        lambda: EchoState(clear_on_reset=False), save_script, 1, never,
        ["reset does not clear the model's state", "48000 Hz, block 512"], []),
    "reset clears the state": (lambda: EchoState(clear_on_reset=True), save_script, 0, never, [], []),
    "rows contiguous, whole not": (HistorySlice, save_script, 0, never, [], []),
    "transposed result": (
        Transposed, save_script, 1, lambda r, b: True,
        ["result's rows are not contiguous (strides [1, 2])", "return .contiguous()",
         "(at all 15 settings tried)"], []),
    "one row without mono": (
        OneRow, save_script, 1, lambda r, b: True,
        ["result has shape [1, N], expected 2 rows", "pass mono=True to export"], []),
    "no name": (
        lambda: Raw(metadata(name=None)), save_script, 0, never, [], ['"name" is missing or empty']),
    "empty name": (
        lambda: Raw(metadata(name=" ")), save_script, 0, never, [], ['"name" is missing or empty']),
    "integer gain": (
        lambda: Raw(metadata().replace('"output_gain_default_value": 0.5', '"output_gain_default_value": 1')),
        save_script, 1, never, ['"output_gain_default_value" is 1 without a decimal point', "write 1.0"], []),
    "plain scripted module": (
        PlainModule, save_script, 1, never,
        ["forward_bt: method is missing", "6 of the six methods are missing",
         "'aurivox-model export' or aurivox_model.export"], []),
    "torch.save file": (
        PlainModule, save_pickle, 1, never,
        ["written by torch.save", "'aurivox-model export' or aurivox_model.export"], []),
    "torch.save file, legacy format": (
        PlainModule, save_legacy_pickle, 1, never,
        ["written by torch.save", "'aurivox-model export' or aurivox_model.export"], []),
}


@pytest.mark.parametrize("build, save, code, fails_at, errors, warnings", CASES.values(), ids=list(CASES))
def test_check_across_rates_and_block_sizes(tmp_path, build, save, code, fails_at, errors, warnings):
    path = tmp_path / "model.pt"
    save(build(), path)
    report = check_file(path)
    text = report.format_text()
    assert report.exit_code == code, text
    for fragment in errors:
        assert any(fragment in e for e in report.errors), (fragment, text)
    for fragment in warnings:
        assert any(fragment in w for w in report.warnings), (fragment, text)
    if not warnings:
        assert report.warnings == [], text
    if report.loaded:
        assert [(s.sample_rate, s.block_size) for s in report.settings] == ALL
        assert [(s.sample_rate, s.block_size) for s in report.settings if not s.ok] == \
            [rb for rb in ALL if fails_at(*rb)], text


@pytest.mark.parametrize("rates, blocks, code", [
    ([48000], [512], 0),          # the one setting the model was written for
    ([44100, 96000], [512], 0),
    ([48000], [512, 256], 1),
])
def test_rate_and_block_options_choose_the_settings(tmp_path, capsys, rates, blocks, code):
    path = tmp_path / "fixed.pt"
    save_script(Fixed512(), path)
    args = ["check", str(path), "--json"]
    args += ["--rate", ",".join(map(str, rates))] + [a for b in blocks for a in ("--block", str(b))]
    assert main(args) == code
    report = json.loads(capsys.readouterr().out)
    assert [(s["sample_rate"], s["block_size"]) for s in report["settings"]] == \
        [(r, b) for r in rates for b in blocks]
    assert [s["ok"] for s in report["settings"]] == [b == 512 for r in rates for b in blocks]


def test_json_report_lists_settings_delays_and_warnings(tmp_path, capsys):
    path = tmp_path / "lookahead.pt"
    save_script(OneSecondLookahead(metadata(name=None)), path)
    assert main(["check", str(path), "--json", "--block", "64"]) == 1
    report = json.loads(capsys.readouterr().out)
    assert report["valid"] is False and report["status"] == "invalid" and report["exit_code"] == 1
    assert report["errors"] == [
        f"calc_model_delay_samples: 115200 samples is outside 0..{MAX_DELAY_SAMPLES} (at 96000 Hz, block 64)"]
    assert report["warnings"] == [
        'get_metadata_json: "name" is missing or empty; the plug-in shows the model without a name']
    assert [(s["sample_rate"], s["model_delay"], s["ok"]) for s in report["settings"]] == [
        (44100, 52920, True), (48000, 57600, True), (96000, 115200, False)]
    assert report["settings"][2]["errors"] == [
        f"calc_model_delay_samples: 115200 samples is outside 0..{MAX_DELAY_SAMPLES}"]
    assert all(s["output"] == "[2, N] float32" and s["buffering_delay"] == 0 for s in report["settings"])


def test_a_warning_alone_leaves_the_file_valid(tmp_path):
    path = tmp_path / "unnamed.pt"
    save_script(Raw(metadata(name=None)), path)
    result = run_tool("check", path, "--rate", "48000", "--block", "512")
    assert result.returncode == 0, result.stdout
    lines = result.stdout.strip().splitlines()
    assert 'warn get_metadata_json: "name" is missing or empty' in result.stdout
    assert lines[-1] == f"{path}: valid (9 checks passed, 1 setting tried, 1 warning)"


@pytest.mark.parametrize("args, message", [
    (["MISSING"], "MISSING: no such file"),
    (["FOLDER"], "FOLDER: is a folder, not a model file"),
    (["MODEL", "--rate", "0"], "--rate 0 is outside 8000..768000"),
    (["MODEL", "--rate", "48k"], "--rate takes whole numbers, got '48k'"),
    (["MODEL", "--block", "64,"], "--block takes whole numbers, got ''"),
    (["MODEL", "--block", "100000"], "--block 100000 is outside 1..65536"),
    (["MODEL", "--frobnicate"], "unrecognized arguments: --frobnicate"),
])
def test_usage_errors_exit_2_with_one_line(tmp_path, capsys, args, message):
    save_script(Raw(), tmp_path / "model.pt")
    names = {"MISSING": str(tmp_path / "none.pt"), "FOLDER": str(tmp_path), "MODEL": str(tmp_path / "model.pt")}
    args = [names.get(a, a) for a in args]
    message = message.replace("MISSING", names["MISSING"]).replace("FOLDER", names["FOLDER"])
    for extra in ([], ["--json"]):
        try:
            code = main(["check", *args, *extra])
        except SystemExit as e:  # argparse's own errors
            code = e.code
        out, err = capsys.readouterr()
        assert code == 2 and out == ""
        lines = err.splitlines()
        assert len(lines) == 1 and message in lines[0], err


def test_the_executable_reports_a_missing_file_in_one_line(tmp_path):
    result = run_tool("check", tmp_path / "none.pt", "--json")
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == f"aurivox-model: error: {tmp_path / 'none.pt'}: no such file\n"
