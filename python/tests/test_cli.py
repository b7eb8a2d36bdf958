import json
import subprocess
import textwrap

import pytest
import torch

from support import TOOL, run_tool


MODEL_SOURCE = '''
import torch

class Gain(torch.nn.Module):
    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        return audio * (2.0 * params[0])
'''

METADATA_SOURCE = '''
METADATA = {
    "name": "Gain", "description": "p1 sets the gain", "author": "tests", "version": "0.1.0",
    "aurivox_parameters": {
        "p1": {"name": "Gain", "default_value": 0.5},
        "p2": {"name": "-", "default_value": 0},
        "p3": {"name": "-", "default_value": 1.0},
        "p4": {"name": "Mode", "default_value": 2.0, "n_values": 3.0, "labels": ["a", "b", "c"]},
    },
    "wet_default_value": 1, "dry_default_value": 0,
}
'''


def write_script(tmp_path, body):
    path = tmp_path / "model_script.py"
    path.write_text(textwrap.dedent(body))
    return path


def test_export_writes_a_checked_model_with_plugin_spelling(tmp_path):
    (tmp_path / "gain_model.py").write_text(MODEL_SOURCE)
    script = write_script(tmp_path, "from gain_model import Gain\n" + METADATA_SOURCE + """
def build_model():
    return Gain()

MODEL_DELAY = 3
BUFFERING_DELAY = 7
""")
    out = tmp_path / "out" / "gain.pt"
    result = run_tool("export", script, "--out", out)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == f"{out}: valid (23 checks passed, 15 settings tried)"

    module = torch.jit.load(str(out))
    audio = torch.ones(2, 8)
    params = torch.full((4, 8), 0.25)
    torch.testing.assert_close(module.forward_bt(audio, params), audio * 0.5)
    assert (module.calc_buffering_delay_samples(), module.calc_model_delay_samples()) == (7, 3)
    text = module.get_metadata_json()
    for spelled in ('"wet_default_value": 1.0', '"dry_default_value": 0.0', '"n_values": 3,',
                    '"input_gain_default_value": 0.5'):
        assert spelled in text


def test_export_of_a_mono_script(tmp_path):
    script = write_script(tmp_path, MODEL_SOURCE + METADATA_SOURCE.replace('"name": "Gain", ', '') + """
def build_model():
    return Gain()

MONO = True
""")
    out = tmp_path / "mono.pt"
    result = run_tool("export", script, "--out", out)
    assert result.returncode == 0, result.stderr
    # The unnamed metadata is worth a warning, not a refusal.
    assert result.stdout.splitlines() == [
        'warn get_metadata_json: "name" is missing or empty; the plug-in shows the model without a name',
        f"{out}: valid (23 checks passed, 15 settings tried, 1 warning)"]
    module = torch.jit.load(str(out))
    audio = torch.tensor([[1.0, 0.0, 0.5], [0.0, 1.0, -0.5]])
    expected = (audio.mean(0) * 2.0 * 0.25).expand(2, 3)
    torch.testing.assert_close(module.forward_bt(audio, torch.full((4, 3), 0.25)), expected)


EXPORT_ERRORS = {
    "no build_model": (METADATA_SOURCE, "must define build_model()"),
    "build_model returns int": ("def build_model():\n    return 3\n" + METADATA_SOURCE,
                                "returned int, expected a torch.nn.Module"),
    "no METADATA": (MODEL_SOURCE + "def build_model():\n    return Gain()\n", "must define METADATA"),
    "script raises": ("raise ValueError('bad idea')\n", "raised ValueError: bad idea"),
    "build_model raises": ("def build_model():\n    raise KeyError('w')\n" + METADATA_SOURCE,
                           "build_model() in"),
    "invalid METADATA": (MODEL_SOURCE + "def build_model():\n    return Gain()\nMETADATA = {'name': 'x'}\n",
                         "METADATA in"),
    "negative delay": (MODEL_SOURCE + "def build_model():\n    return Gain()\n" + METADATA_SOURCE
                       + "MODEL_DELAY = -4\n", "model delay is -4"),
    "MONO not a bool": (MODEL_SOURCE + "def build_model():\n    return Gain()\n" + METADATA_SOURCE
                        + "MONO = 'yes'\n", "MONO in"),
    "delay twice": (MODEL_SOURCE.replace("class Gain(torch.nn.Module):", "class Gain(torch.nn.Module):\n"
                                         "    def model_delay(self, sample_rate: int) -> int:\n"
                                         "        return 1\n")
                    + "def build_model():\n    return Gain()\n" + METADATA_SOURCE + "MODEL_DELAY = 4\n",
                    "model delay is given twice"),
    "not scriptable": ("import torch\nclass M(torch.nn.Module):\n    def forward(self, a, p):\n"
                       "        return {1: a}.items.__name__\n"
                       "def build_model():\n    return M()\n" + METADATA_SOURCE,
                       "cannot be compiled to TorchScript"),
}


@pytest.mark.parametrize("body, fragment", EXPORT_ERRORS.values(), ids=list(EXPORT_ERRORS))
def test_export_errors_are_one_line(cli, tmp_path, body, fragment):
    script = write_script(tmp_path, body)
    code, _, err = cli("export", script, "--out", tmp_path / "x.pt")
    assert code == 1
    lines = err.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("aurivox-model: error: "), err
    assert fragment in lines[0]
    assert not (tmp_path / "x.pt").exists()


def test_the_executable_prints_no_traceback(tmp_path):
    script = write_script(tmp_path, "raise ValueError('bad idea')\n")
    result = run_tool("export", script, "--out", tmp_path / "x.pt")
    assert result.returncode == 1
    assert result.stderr == f"aurivox-model: error: {script} raised ValueError: bad idea\n"


def test_debug_shows_the_traceback(cli, tmp_path):
    script = write_script(tmp_path, "raise ValueError('bad idea')\n")
    code, _, err = cli("--debug", "export", script, "--out", tmp_path / "x.pt")
    assert code == 1 and "Traceback" in err and err.strip().endswith("raised ValueError: bad idea")


def test_export_of_a_missing_script(cli, tmp_path):
    code, _, err = cli("export", tmp_path / "none.py", "--out", tmp_path / "x.pt")
    assert code == 2
    assert err.strip() == f"aurivox-model: error: {tmp_path / 'none.py'}: no such file"


@pytest.mark.parametrize("args, fragment", [
    ([], "the following arguments are required: COMMAND"),
    (["check"], "the following arguments are required: FILE"),
    (["info"], "the following arguments are required: FILE"),
    (["demo"], "the following arguments are required: --out"),
    (["frobnicate"], "invalid choice: 'frobnicate'"),
    (["check", "a", "b"], "unrecognized arguments: b"),
    (["info", "a", "--runs", "x"], "invalid int value: 'x'"),
])
def test_usage_errors(cli, args, fragment):
    code, out, err = cli(*args)
    assert code == 2 and out == ""
    lines = err.splitlines()
    assert len(lines) == 1 and fragment in lines[0] and "--help" in lines[0], err


@pytest.mark.parametrize("args, fragment", [
    (["demo", "--out", "x.pt", "--steps", "0"], "--steps must be at least 1"),
    (["bench", "MODEL", "--block", "0"], "--block must be at least 1"),
    (["info", "MODEL", "--runs", "0"], "--runs must be at least 1"),
])
def test_bad_numbers_are_one_line_usage_errors(cli, models_dir, args, fragment):
    args = [str(models_dir / "passthrough.pt") if a == "MODEL" else a for a in args]
    code, _, err = cli(*args)
    assert code == 2 and err.strip() == f"aurivox-model: error: {fragment}"


def test_bench_reports_against_the_block_budget(cli, models_dir):
    code, out, err = cli("bench", models_dir / "passthrough.pt", "--blocks", 5, "--block", 480,
                         "--rate", 44100, "--json")
    assert code == 0, err
    report = json.loads(out)
    assert report["block_size"] == 480 and report["blocks"] == 5
    assert report["budget_ms"] == pytest.approx(1000 * 480 / 44100)
    assert 0 <= report["median_ms"] <= report["p95_ms"] <= report["max_ms"]


def test_bench_refuses_an_invalid_model(cli, models_dir):
    code, _, err = cli("bench", models_dir / "nan_output.pt", "--blocks", 2)
    assert code == 1 and "does not pass the check" in err


def test_tool_runs_through_a_symbolic_link(tmp_path, models_dir):
    link = tmp_path / "aurivox-model"
    link.symlink_to(TOOL)
    result = subprocess.run([str(link), "check", str(models_dir / "passthrough.pt")],
                            capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
