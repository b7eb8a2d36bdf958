"""`aurivox-model import`, and `check` and `info` given a .nam file."""

import json
import shutil

import numpy as np
import pytest
import torch

from support import run_tool
from aurivox_model.nam.fixtures import FIXTURES, build_fixture, input_signal

FIXTURE = {fx.name: fx for fx in FIXTURES}


@pytest.fixture(scope="module")
def nam_dir(tmp_path_factory):
    """A few small fixtures (and the standard WaveNet), written here without their outputs."""
    out = tmp_path_factory.mktemp("nam-files")
    signal = input_signal()
    for name in ("wavenet_gated_silu_k2", "lstm_2x4", "linear_5", "wavenet_standard"):
        text, _, reference = build_fixture(FIXTURE[name], signal)
        (out / f"{name}.nam").write_text(text)
        np.save(out / f"{name}.npy", reference)
    return out


def test_import_of_a_folder_imports_the_good_files_and_fails_on_the_bad_one(nam_dir, tmp_path, cli):
    folder = tmp_path / "captures"
    folder.mkdir()
    for name in ("wavenet_gated_silu_k2", "lstm_2x4", "linear_5"):
        shutil.copy(nam_dir / f"{name}.nam", folder / f"{name}.nam")
    doc = json.loads((nam_dir / "linear_5.nam").read_text())
    doc["weights"].append(0.5)
    (folder / "broken.nam").write_text(json.dumps(doc))
    (folder / "notes.txt").write_text("not a model")
    out = tmp_path / "models"

    code, stdout, stderr = cli("import", folder, "--out", out)
    assert code == 1, stderr
    lines = stdout.splitlines()
    assert lines[0] == "FAIL broken.nam: weights has 6 numbers, too many: the config needs 5"
    assert [line.split()[:2] for line in lines[1:4]] == [["ok", "linear_5.nam"], ["ok", "lstm_2x4.nam"],
                                                         ["ok", "wavenet_gated_silu_k2.nam"]]
    assert lines[2] == (f"ok   lstm_2x4.nam -> {out / 'lstm_2x4.pt'} (LSTM, 261 weights, 44100 Hz)")
    assert lines[4:] == ["3 of 4 .nam files imported; 1 refused"]
    assert sorted(p.name for p in out.iterdir()) == ["linear_5.pt", "lstm_2x4.pt", "wavenet_gated_silu_k2.pt"]
    assert "importing [" in stderr

    # What was written is the model: its metadata and its output.
    module = torch.jit.load(str(out / "lstm_2x4.pt"))
    meta = json.loads(module.get_metadata_json())
    assert (meta["name"], meta["author"]) == ("Aurivox fixture lstm_2x4", "Aurivox tests")
    assert [meta["aurivox_parameters"][p]["name"] for p in ("p1", "p2", "p3", "p4")] == \
        ["Unused 1", "Unused 2", "Unused 3", "Unused 4"]
    signal = torch.from_numpy(input_signal()[:1000])
    with torch.inference_mode():
        y = module.forward_bt(torch.stack([signal, signal]), torch.zeros(4, 1000))
    np.testing.assert_allclose(y[0].numpy(), np.load(nam_dir / "lstm_2x4.npy")[:1000], atol=1e-5)


def test_import_of_a_folder_where_all_succeed_exits_0(nam_dir, tmp_path, cli):
    folder = tmp_path / "one"
    folder.mkdir()
    shutil.copy(nam_dir / "linear_5.nam", folder / "Clean DI.nam")
    code, stdout, _ = cli("import", folder)
    assert code == 0
    assert stdout.splitlines()[-1] == "1 of 1 .nam files imported"
    assert (folder / "Clean DI.pt").is_file()


def test_import_of_the_standard_wavenet_then_check_and_info(nam_dir, tmp_path, cli):
    # The real executable, as a user runs it; the written file passes the kit's check.
    out = tmp_path / "standard.pt"
    result = run_tool("import", nam_dir / "wavenet_standard.nam", "--out", out)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == (f"ok   wavenet_standard.nam -> {out} (WaveNet, 13802 weights, 48000 Hz)")
    # The weights and the settled history (16 x 2046 + 8 x 2046 floats), not the pre-warm's scratch.
    assert out.stat().st_size < 400_000
    code, stdout, _ = cli("check", out, "--rate", "48000", "--block", "64,333")
    assert code == 0, stdout
    module = torch.jit.load(str(out))
    signal = torch.from_numpy(input_signal())
    with torch.inference_mode():
        y = module.forward_bt(torch.stack([signal, signal]), torch.zeros(4, len(signal)))
    np.testing.assert_allclose(y[0].numpy(), np.load(nam_dir / "wavenet_standard.npy"), atol=1e-5)

    code, stdout, stderr = cli("info", nam_dir / "wavenet_standard.nam", "--json")
    assert code == 0, stderr
    described = json.loads(stdout)
    assert (described["architecture"], described["weights"], described["sample_rate"],
            described["prewarm_samples"]) == ("WaveNet", 13802, 48000, 4093)
    assert [a["channels"] for a in described["structure"]["layer_arrays"]] == [16, 8]
    assert described["metadata"]["modeled_by"] == "Aurivox tests"


def test_import_single_file_with_install(nam_dir, tmp_path, cli, monkeypatch):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    code, stdout, stderr = cli("import", nam_dir / "linear_5.nam", "--out", tmp_path / "five.pt", "--install")
    assert code == 0, stderr
    installed = tmp_path / "config" / "Aurivox" / "AurivoxFX" / "models" / "five.pt"
    assert stdout.strip().endswith(f", installed as {installed} (Linear, 5 weights, 48000 Hz)")
    assert installed.read_bytes() == (tmp_path / "five.pt").read_bytes()


@pytest.mark.parametrize("args, code, message", [
    (["import", "missing.nam"], 2, "missing.nam: no such file or folder"),
    (["import", "model.txt"], 2, "model.txt: not a .nam file"),
    (["import", "bad.nam"], 1, "bad.nam: version 0.6.0 is not supported: this reader takes .nam files of version 0.5.x"),
    (["import", "empty"], 1, "empty: no .nam files in this folder"),
    (["check", "missing.nam"], 2, "missing.nam: no such file"),
    (["info", "bad.nam"], 1, "bad.nam: version 0.6.0 is not supported"),
])
def test_import_check_and_info_errors_are_one_line(tmp_path, cli, monkeypatch, args, code, message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "model.txt").write_text("{}")
    (tmp_path / "bad.nam").write_text(json.dumps({"version": "0.6.0", "architecture": "WaveNet", "config": {},
                                                  "weights": []}))
    (tmp_path / "empty").mkdir()
    got_code, stdout, stderr = cli(*args)
    assert got_code == code
    assert stderr.count("\n") == 1 and message in stderr
    assert not any(p.suffix == ".pt" for p in tmp_path.iterdir())


def test_check_of_a_nam_file_validates_it(nam_dir, tmp_path, cli):
    code, stdout, _ = cli("check", nam_dir / "lstm_2x4.nam")
    assert code == 0
    assert stdout.splitlines()[-1] == (f"{nam_dir / 'lstm_2x4.nam'}: valid .nam file (LSTM, 261 weights, 44100 Hz); "
                                       "'aurivox-model import' writes it as a model file")
    doc = json.loads((nam_dir / "lstm_2x4.nam").read_text())
    doc["weights"][7] = float("nan")
    bad = tmp_path / "nan.nam"
    bad.write_text(json.dumps(doc))
    code, stdout, _ = cli("check", bad, "--json")
    report = json.loads(stdout)
    assert (code, report["valid"], report["errors"]) == (
        1, False, ["weights[7] is NaN; every weight must be a finite number"])
