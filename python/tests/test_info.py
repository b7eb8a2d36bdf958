import json

import pytest
import torch

from aurivox_model import Parameter, build_metadata, export

from support import run_tool

METADATA = build_metadata(
    "Info Model",
    [Parameter("Drive", "How hard", default=0.25),
     Parameter("Unused"),
     Parameter("Mode", "Shape", default=2, n_values=3, labels=["Soft", "Medium", "Hard"]),
     Parameter("Level", default=0.75)],
    description="A model to describe", author="tests", version="2.1.0",
    wet=0.75, dry=0.25, input_gain=0.25, output_gain=1.0)


class Lookahead(torch.nn.Module):
    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        return audio * params[0]

    def model_delay(self, sample_rate: int) -> int:
        return sample_rate // 100  # 10 ms


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    path = tmp_path_factory.mktemp("info") / "info.pt"
    export(Lookahead(), METADATA, path, buffering_delay=64)
    return path


def test_json_describes_metadata_latency_and_cost(cli, model):
    code, out, err = cli("info", model, "--json", "--runs", 3)
    assert code == 0, err
    info = json.loads(out)
    assert (info["name"], info["description"], info["author"], info["version"]) == \
        ("Info Model", "A model to describe", "tests", "2.1.0")
    assert info["controls"][0] == {"id": "p1", "name": "Drive", "description": "How hard",
                                   "n_values": None, "labels": None, "default": 0.25}
    assert info["controls"][2] == {"id": "p3", "name": "Mode", "description": "Shape",
                                   "n_values": 3, "labels": ["Soft", "Medium", "Hard"], "default": 2}
    assert {k: g["value"] for k, g in info["gains"].items()} == {
        "wet_default_value": 0.75, "dry_default_value": 0.25,
        "input_gain_default_value": 0.25, "output_gain_default_value": 1.0}
    assert [(l["sample_rate"], l["buffering_delay"], l["model_delay"], l["total"]) for l in info["latency"]] == [
        (44100, 64, 441, 505), (48000, 64, 480, 544), (96000, 64, 960, 1024)]
    assert info["latency"][1]["total_ms"] == pytest.approx(1000 * 544 / 48000)
    assert [c["block_size"] for c in info["cost"]] == [32, 64, 128, 512, 2048]
    for c in info["cost"]:
        assert c["sample_rate"] == 48000 and 1 <= c["runs"] <= 3
        assert 0 < c["median_ms"] <= c["p99_ms"]
        assert c["budget_ms"] == pytest.approx(1000 * c["block_size"] / 48000)
        assert c["median_fraction"] == pytest.approx(c["median_ms"] / c["budget_ms"])
        assert c["p99_fraction"] == pytest.approx(c["p99_ms"] / c["budget_ms"])


def test_text_names_controls_defaults_and_each_rate(model):
    result = run_tool("info", model, "--runs", 2)
    assert result.returncode == 0, result.stderr
    text = result.stdout
    for line in [
        "  name         Info Model",
        "  p3 Mode: 3 values: Soft | Medium | Hard, default 2 (Hard)",
        "  p1 Drive: continuous 0..1, default 0.25",
        "defaults     wet 0.75 (75 %), dry 0.25 (25 %), input gain 0.25 (-15.0 dB), output gain 1 (+30.0 dB)",
        "   44100 Hz: buffering 64 + model 441 = 505 samples (11.45 ms)",
        "   96000 Hz: buffering 64 + model 960 = 1024 samples (10.67 ms)",
    ]:
        assert line in text.splitlines(), (line, text)
    assert sum(l.startswith("  block ") for l in text.splitlines()) == 5


def test_gains_the_plugin_ignores_show_its_own_defaults(cli, tmp_path):
    # Written by hand: the kit's builder would re-spell the integer.
    text = json.dumps({**{k: v for k, v in METADATA.items() if k != "dry_default_value"},
                       "wet_default_value": 1, "output_gain_default_value": "loud"})

    class Raw(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.text = text

        @torch.jit.export
        def forward_bt(self, audio: torch.Tensor, params: torch.Tensor):
            return audio.clone()

        @torch.jit.export
        def reset(self) -> None:
            pass

        @torch.jit.export
        def set_daw_sample_rate_and_buffer_size(self, sample_rate: int, block_size: int) -> int:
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

    torch.jit.save(torch.jit.script(Raw()), str(tmp_path / "raw.pt"))
    code, out, err = cli("info", tmp_path / "raw.pt", "--json", "--runs", 1)
    assert code == 0, err
    gains = json.loads(out)["gains"]
    assert gains["wet_default_value"] == {"value": 1.0, "from_file": False}
    assert gains["output_gain_default_value"] == {"value": 0.5, "from_file": False}
    assert gains["dry_default_value"] == {"value": 0.5, "from_file": False}
    assert gains["input_gain_default_value"] == {"value": 0.25, "from_file": True}


@pytest.mark.parametrize("name, code, fragment", [
    (None, 2, "no such file"),
    ("raises_forward_bt", 1, "forward_bt raised RuntimeError: forward_bt always fails"),
    ("metadata_invalid_json", 1, "get_metadata_json: metadata is not valid JSON"),
    ("missing_methods", 1, "the file has no get_metadata_json method"),
    ("truncated", 1, "not a loadable TorchScript model"),
])
def test_a_file_it_cannot_describe_is_one_line(cli, models_dir, tmp_path, name, code, fragment):
    path = tmp_path / "none.pt" if name is None else models_dir / f"{name}.pt"
    result_code, out, err = cli("info", path, "--runs", 1)
    assert result_code == code and out == ""
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"aurivox-model: error: {path}: ") and fragment in lines[0], err
