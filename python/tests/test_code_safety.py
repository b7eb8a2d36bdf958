"""A model file is a program: check and info refuse, before any of its code runs, what the
plug-in refuses, with the plug-in's own line."""

import io
import json
import zipfile
import zlib
from typing import List, Tuple

import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F

from aurivox_model import check_file, export, model_info
from aurivox_model.kit import code_safety
from aurivox_model.kit.code_safety import (HIDDEN_CALL_REASON, MAX_UNPACKED_BYTES, UNLISTED_REASON, ModelRefused,
                                           archive_refusal, load_model, module_operators, module_refusal,
                                           operator_list, parse_operator_list)
from aurivox_model.kit.info import InfoError
from aurivox_model.training.demo import metadata as demo_metadata

FILES = "reads or writes files"


def line(reason: str) -> str:
    return f"this model {reason}; it was not loaded"


def roundtrip(module: nn.Module, trace_inputs=None):
    """Scripted (or traced) and loaded back, as a model file reaches the plug-in."""
    scripted = torch.jit.trace(module, trace_inputs) if trace_inputs else torch.jit.script(module)
    buffer = io.BytesIO()
    torch.jit.save(scripted, buffer)
    buffer.seek(0)
    return torch.jit.load(buffer)


@pytest.fixture(scope="module")
def table(models_dir, operator_models):
    with open(models_dir / operator_models.TABLE_FILE, encoding="utf-8") as f:
        return json.load(f)


# --------------------------------------------------------------------------- the list


def test_the_shipped_list_parses_with_a_reason_on_every_refusal():
    text = code_safety.operator_list_text()
    operators = parse_operator_list(text)  # raises on a wildcard, an overload or a repeat
    assert len(operators.allowed) > 1000 and len(operators.refused) > 50
    explicit = [l.strip() for l in text.splitlines() if l.strip().startswith("!")]
    assert all(len(l.split(" ", 1)) == 2 for l in explicit), "every refused operator says why"
    for reason in set(operators.refused.values()):
        # Read after "this model ": lower case, no full stop.
        assert reason[0].islower() and not reason.endswith("."), reason
    assert {op.split("::")[0] for op in operators.allowed} == {"aten", "prim"}


@pytest.mark.parametrize("text, allowed, refused", [
    ("aten::conv1d\n", {"aten::conv1d"}, {}),
    ("# a comment\n\n  prim::If \t\r\n", {"prim::If"}, {}),
    ("!aten::from_file reads or writes files\n", set(), {"aten::from_file": FILES}),
    ("!aten::save   reads or writes files  \n", set(), {"aten::save": FILES}),
    ("!prim::Print\n", set(), {"prim::Print": UNLISTED_REASON}),
])
def test_the_format(text, allowed, refused):
    operators = parse_operator_list(text)
    assert operators.allowed == allowed and operators.refused == refused


@pytest.mark.parametrize("text", [
    "aten::*\n",                            # no wildcards
    "aten::add.Tensor\n",                   # names, not overloads
    "conv1d\n",                             # qualified
    "aten::conv1d aten::conv2d\n",          # one a line
    "aten::add\naten::add\n",               # once
    "aten::add\n!aten::add computes\n",     # on one side
])
def test_what_the_plugins_reader_would_take_otherwise_is_an_error(text):
    with pytest.raises(ValueError):
        parse_operator_list(text)


@pytest.mark.parametrize("op, reason", [
    ("aten::conv1d", ""), ("aten::lstm", ""), ("aten::gru", ""), ("aten::stft", ""), ("aten::format", ""),
    ("aten::__getitem__", ""), ("prim::If", ""), ("prim::Loop", ""), ("prim::RaiseException", ""),
    ("prim::CreateObject", ""),
    ("aten::from_file", FILES),
    ("aten::save", FILES),
    ("prim::fork", "runs code on other threads"),
    ("aten::wait", "waits for code running on other threads"),
    ("prim::CallMethod", HIDDEN_CALL_REASON),
    ("prim::Enter", HIDDEN_CALL_REASON),
    ("prim::PythonOp", "calls Python code"),
    ("prim::Print", "writes to the console"),
    ("prim::rpc_async", "talks to other processes or machines"),
    ("c10d::send", "talks to other processes or machines"),
    ("profiler::_record_function_enter", "records profiling data"),
    ("quantized::linear_prepack", "uses a native class whose code cannot be inspected"),
    ("quantized::add", UNLISTED_REASON),
    ("aten::set_", UNLISTED_REASON),
    ("nobody::anything", UNLISTED_REASON),
])
def test_verdicts(op, reason):
    assert operator_list().reason_to_refuse(op) == reason


def test_no_registered_operator_that_reaches_outside_is_allowed():
    operators = operator_list()
    outside = set()
    for schema in torch._C._jit_get_all_schemas():
        name, text = schema.name, str(schema)
        short = name.split("::")[1].lower()
        if ("torch.classes" in text or "Future" in text or "RRef" in text
                or any(word in short for word in ("file", "save", "load", "pickle", "record_function", "rpc"))
                or name.split("::")[0] not in ("aten", "prim")):
            outside.add(name)
    assert outside and not outside & operators.allowed


# --------------------------------------------------------------------------- the table of models


def test_the_table_lists_both_sides_and_every_file(table, operator_models):
    assert sorted(table) == sorted(name + ".pt" for name in operator_models.NAMES)
    outcomes = set(table.values())
    assert "loads" in outcomes and len(outcomes) > 8
    for name, outcome in table.items():
        assert name.startswith("loads_" if outcome == "loads" else "refused_"), name


def test_the_table_through_check(models_dir, table, cli):
    for name, expected in table.items():
        code, out, _ = cli("check", models_dir / name, "--json", "--rate", "48000", "--block", "64,333")
        report = json.loads(out)
        if expected == "loads":
            assert (code, report["valid"], report["errors"]) == (0, True, []), name
        else:
            assert (code, report["status"], report["load_error"], report["errors"]) == (
                1, "invalid", expected, [expected]), name


def test_check_prints_the_refusal_as_its_summary(models_dir, table):
    path = models_dir / "refused_from_file.pt"
    report = check_file(path)
    assert not report.loaded and report.exit_code == 1
    assert report.format_text() == f"{path}: INVALID: {table['refused_from_file.pt']}"


def test_loading_models_pass_every_default_setting(models_dir, table):
    for name in (n for n, outcome in table.items() if outcome == "loads"):
        report = check_file(models_dir / name)
        assert report.ok, (name, report.errors)


def test_the_table_through_info(models_dir, table, cli):
    for name, expected in table.items():
        if expected == "loads":
            continue
        with pytest.raises(InfoError) as refused:
            model_info(models_dir / name, runs=1)
        assert str(refused.value) == expected, name
    code, _, err = cli("info", models_dir / "refused_fork.pt")
    assert code == 1 and table["refused_fork.pt"] in err
    info = model_info(models_dir / "loads_knob_capture.pt", block_sizes=(64,), runs=1, time_limit=0.05)
    assert info["name"] == "loads_knob_capture"


def test_the_oversized_archive_is_a_megabyte_of_real_deflated_zeros(models_dir):
    path = models_dir / "refused_unpacks_beyond_1gb.pt"
    assert path.stat().st_size < 2 << 20
    with zipfile.ZipFile(path) as archive:
        data = next(i for i in archive.infolist() if i.filename.endswith("/data.pkl"))
        assert data.compress_type == zipfile.ZIP_DEFLATED and data.file_size > MAX_UNPACKED_BYTES
        assert sum(i.file_size for i in archive.infolist()) > MAX_UNPACKED_BYTES
        with archive.open(data) as record:
            assert record.read(8 << 20) == bytes(8 << 20)
    crc, zeros = 0, bytes(1 << 20)
    for _ in range(data.file_size >> 20):
        crc = zlib.crc32(zeros, crc)
    assert data.file_size % (1 << 20) == 0 and data.CRC == crc


def test_no_ordinary_test_model_is_refused(models_dir, table):
    for path in sorted(models_dir.glob("*.pt")):
        if path.name in table:
            continue
        assert archive_refusal(path) == "", path.name
        if zipfile.is_zipfile(path):
            try:
                load_model(path)
            except ModelRefused as e:
                pytest.fail(f"{path.name}: {e}")


# --------------------------------------------------------------------------- the kit's own models


def test_the_demo_model_passes(demo_build):
    path, result = demo_build
    assert result.returncode == 0, result.stderr
    assert module_refusal(torch.jit.load(str(path))) == ""


class Gain(nn.Module):
    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        return audio * (2.0 * params[0])


class MonoLookahead(nn.Module):
    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        return audio * params[0]

    def model_delay(self, sample_rate: int) -> int:
        return sample_rate // 200


@pytest.mark.parametrize("model, mono", [(Gain(), False), (MonoLookahead(), True)], ids=["gain", "mono"])
def test_the_readmes_examples_export(tmp_path, model, mono):
    report = export(model, demo_metadata(), tmp_path / "example.pt", mono=mono)
    assert report.ok, report.errors


def test_export_refuses_a_model_the_plugin_would_refuse(tmp_path):
    class Reads(nn.Module):
        def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
            return audio + torch.from_file("/etc/hostname", False, 1, dtype=torch.uint8).float().sum() * 0.0

    from aurivox_model import ExportError
    with pytest.raises(ExportError, match=r"reads or writes files \(aten::from_file\); it was not loaded"):
        export(Reads(), demo_metadata(), tmp_path / "reads.pt")
    assert list(tmp_path.iterdir()) == []


# --------------------------------------------------------------------------- ordinary layers


class Layer(nn.Module):
    def __init__(self, layer: nn.Module):
        super().__init__()
        self.layer = layer

    def forward(self, x: torch.Tensor):
        return self.layer(x)


LAYERS = {
    "conv1d": nn.Conv1d(2, 4, 3, padding=1, dilation=2),
    "conv1d_reflect": nn.Conv1d(2, 4, 3, padding=1, padding_mode="reflect"),
    "conv1d_same": nn.Conv1d(2, 4, 3, padding="same"), "conv2d": nn.Conv2d(2, 4, 3),
    "conv_transpose1d": nn.ConvTranspose1d(2, 4, 3, stride=2), "conv_transpose2d": nn.ConvTranspose2d(2, 4, 3),
    "lstm_cell": nn.LSTMCell(4, 8), "gru_cell": nn.GRUCell(4, 8), "rnn_cell": nn.RNNCell(4, 8),
    "linear": nn.Linear(4, 4), "batch_norm": nn.BatchNorm1d(4), "layer_norm": nn.LayerNorm(4),
    "group_norm": nn.GroupNorm(2, 4), "instance_norm": nn.InstanceNorm1d(4, affine=True),
    "max_pool": nn.MaxPool1d(2), "avg_pool": nn.AvgPool1d(2), "adaptive_pool": nn.AdaptiveAvgPool1d(2),
    "upsample": nn.Upsample(scale_factor=2, mode="linear"), "reflection_pad": nn.ReflectionPad1d(2),
    "dropout": nn.Dropout(0.1), "embedding": nn.Embedding(10, 4), "pixel_shuffle": nn.PixelShuffle(2),
    "softmax": nn.Softmax(dim=1), "flatten": nn.Flatten(),
}
for _name in ("ReLU", "LeakyReLU", "PReLU", "ELU", "SELU", "GELU", "SiLU", "Mish", "Tanh", "Sigmoid", "Hardtanh",
              "Softplus", "Softsign", "GLU", "Hardswish"):
    LAYERS[_name.lower()] = getattr(nn, _name)()
# Layers whose forward takes more than one tensor or returns a tuple are scripted as they are.
WHOLE = {
    "lstm": nn.LSTM(4, 8, 2, batch_first=True, bidirectional=True), "gru": nn.GRU(4, 8), "rnn": nn.RNN(4, 8),
    "multihead_attention": nn.MultiheadAttention(4, 2), "transformer": nn.TransformerEncoderLayer(4, 2, 8),
}


class Spectral(nn.Module):
    """What an author of a spectral effect writes: STFT, FFTs, windows, padding, interpolation."""

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        window = torch.hann_window(64)
        spectrum = torch.stft(audio, 64, 16, window=window, return_complex=True)
        gains = F.interpolate(params[:1].unsqueeze(0), size=spectrum.size(1), mode="linear", align_corners=False)
        out = torch.istft(spectrum * gains.squeeze(0).unsqueeze(-1), 64, 16, window=window, length=audio.size(1))
        padded = F.pad(audio, [1, 1], mode="reflect")
        return out + torch.fft.irfft(torch.fft.rfft(padded), padded.size(1))[:, 1:-1] * 0.0


@pytest.mark.parametrize("name", [*LAYERS, *WHOLE])
def test_ordinary_layers_are_allowed_scripted(name):
    module = roundtrip(WHOLE[name] if name in WHOLE else Layer(LAYERS[name]))
    assert module_refusal(module) == ""


def test_traced_layers_and_spectral_code_are_allowed():
    class Traced(nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = nn.Conv1d(1, 4, 3, padding=1)
            self.norm = nn.BatchNorm1d(4)
            self.lstm = nn.LSTM(4, 4, batch_first=True)
            self.head = nn.utils.weight_norm(nn.Linear(4, 1))

        def forward(self, audio, params):
            h = self.norm(torch.tanh(self.conv(audio.unsqueeze(1))))
            y, _ = self.lstm(h.transpose(1, 2))
            return self.head(y).squeeze(2) * params[0]

    traced = roundtrip(Traced().eval(), (torch.zeros(2, 64), torch.zeros(4, 64)))
    assert "aten::_convolution" in module_operators(traced)
    assert module_refusal(traced) == ""
    assert module_refusal(roundtrip(Spectral())) == ""


# --------------------------------------------------------------------------- the walk


class ReadsInANestedBlock(nn.Module):
    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        for i in range(2):
            if audio.size(1) > 1000000 + i:
                audio = audio + torch.from_file("/etc/hostname", False, 1, dtype=torch.uint8).float()
        return audio


def read_a_file(audio: torch.Tensor) -> torch.Tensor:
    return audio + torch.from_file("/etc/hostname", False, 1, dtype=torch.uint8).float()


class CallsAFunction(nn.Module):
    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        return read_a_file(audio)


class Reader(nn.Module):
    def forward(self, audio: torch.Tensor) -> torch.Tensor:
        return read_a_file(audio)


class CallsASubmodule(nn.Module):
    def __init__(self):
        super().__init__()
        self.reader = Reader()

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        return self.reader(audio)


class UnusedReader(nn.Module):
    def forward(self, audio: torch.Tensor) -> torch.Tensor:
        return audio

    @torch.jit.export
    def unused(self, audio: torch.Tensor) -> torch.Tensor:
        return read_a_file(audio)


class HoldsAnUnusedMethod(nn.Module):
    def __init__(self):
        super().__init__()
        self.reader = UnusedReader()

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        return self.reader(audio)


class PrintsInAnEarlierMethod(nn.Module):
    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        return read_a_file(audio)

    @torch.jit.export
    def a_method(self) -> None:
        print("a")


class PrintsInABlockBeforeASave(nn.Module):
    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        if audio.size(1) > 1000000:
            print("a long block")
        torch.save(audio, "/dev/null")
        return audio


class PrintsInTheFirstBranchAndSavesInTheSecond(nn.Module):
    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        if audio.size(1) > 1000000:
            print("a long block")
        else:
            torch.save(audio, "/dev/null")
        return audio


@pytest.mark.parametrize("model, reason", [
    (ReadsInANestedBlock(), "reads or writes files (aten::from_file)"),
    (CallsAFunction(), "reads or writes files (aten::from_file)"),
    (CallsASubmodule(), "reads or writes files (aten::from_file)"),
    (HoldsAnUnusedMethod(), "reads or writes files (aten::from_file)"),
    # Methods in name order: a_method comes before forward.
    (PrintsInAnEarlierMethod(), "writes to the console (prim::Print)"),
    # The plug-in's order: a block's own nodes before the blocks inside them.
    (PrintsInABlockBeforeASave(), "reads or writes files (aten::save)"),
    # ... and a node's blocks in their order.
    (PrintsInTheFirstBranchAndSavesInTheSecond(), "writes to the console (prim::Print)"),
], ids=["nested_block", "function", "submodule", "unused_method", "method_order", "block_order", "branch_order"])
def test_the_walk_finds_the_first_refused_operator_in_the_plugins_order(model, reason):
    assert module_refusal(roundtrip(model)) == reason


def test_a_refused_file_runs_none_of_its_code(tmp_path, monkeypatch):
    loaded = []
    monkeypatch.setattr(torch.jit, "load", lambda *a, **k: loaded.append(a) or pytest.fail("loaded"))
    path = tmp_path / "setstate.pt"
    write_zip(path, [("m/code/__torch__.py", b"def __setstate__(self, state: int) -> None:\n  pass\n")])
    with pytest.raises(ModelRefused, match=r"^this model runs its own code while it loads \(__setstate__\); "
                                           r"it was not loaded$"):
        load_model(path)
    assert loaded == []


# --------------------------------------------------------------------------- the archive


def write_zip(path, records: List[Tuple[str, bytes]], deflate: bool = False):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED if deflate else zipfile.ZIP_STORED) as z:
        for name, data in records:
            z.writestr(name, data)


CODE = b"def forward(self, x: Tensor) -> Tensor:\n  return x\n"
LOADER = b"def __setstate__(self, state: Tuple[Tensor]) -> None:\n  return None\n"
# Straddles the 1 MiB pieces the search reads.
STRADDLING = b"#" * ((1 << 20) - 5) + LOADER


@pytest.mark.parametrize("records, deflate, limit, reason", [
    ([("m/code/__torch__.py", CODE), ("m/data.pkl", b"x" * 600)], False, None, ""),
    ([("m/data/0", b"x" * 600), ("m/data/1", b"x" * 400)], False, 1000, ""),
    ([("m/data/0", b"x" * 600), ("m/data/1", b"x" * 401)], False, 1000,
     "would take more than 1 MB of memory once unpacked"),
    ([("m/code/__torch__.py", CODE + LOADER)], False, None, "runs its own code while it loads (__setstate__)"),
    ([("m/code/__torch__/inner.py", CODE + LOADER)], True, None, "runs its own code while it loads (__setstate__)"),
    ([("m/code/__torch__.py", STRADDLING)], True, None, "runs its own code while it loads (__setstate__)"),
    # Only code runs; the name elsewhere is data.
    ([("m/code/__torch__.py.debug_pkl", LOADER), ("m/data.pkl", LOADER)], False, None, ""),
], ids=["ordinary", "at_the_limit", "past_the_limit", "setstate", "deflated_setstate", "straddling_setstate",
       "setstate_in_data"])
def test_the_archive(tmp_path, records, deflate, limit, reason):
    path = tmp_path / "m.pt"
    write_zip(path, records, deflate)
    assert archive_refusal(path, **({"max_unpacked_bytes": limit} if limit else {})) == reason


def test_the_archive_limits_its_records(tmp_path, monkeypatch):
    monkeypatch.setattr(code_safety, "MAX_RECORDS", 3)
    path = tmp_path / "m.pt"
    write_zip(path, [(f"m/data/{i}", b"x") for i in range(4)])
    assert archive_refusal(path) == "holds 4 records, more than the 3 a model may hold"


def test_a_code_record_that_cannot_be_read(tmp_path):
    path = tmp_path / "m.pt"
    write_zip(path, [("m/code/__torch__.py", CODE * 50)], deflate=True)
    data = bytearray(path.read_bytes())
    start = data.index(b"m/code/__torch__.py") + len("m/code/__torch__.py")
    data[start + 10:start + 30] = b"\xff" * 20  # the deflated stream, damaged
    path.write_bytes(bytes(data))
    assert archive_refusal(path) == "is not a TorchScript archive (its code record m/code/__torch__.py cannot be read)"


@pytest.mark.parametrize("data", [b"", b"plain text, not an archive"])
def test_what_is_no_archive_is_left_to_the_loader(tmp_path, data):
    path = tmp_path / "m.pt"
    path.write_bytes(data)
    assert archive_refusal(path) == ""
