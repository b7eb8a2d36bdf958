import json
from typing import List

import pytest
import torch

from aurivox_model import (
    MAX_DELAY_SAMPLES,
    ExportError,
    MetadataError,
    Parameter,
    build_metadata,
    export,
    wrap,
)

METADATA = build_metadata("Wrapped", [Parameter(f"P{k}") for k in range(1, 5)])


def block(n=64, seed=0):
    gen = torch.Generator().manual_seed(seed)
    return torch.rand(2, n, generator=gen) * 2 - 1, torch.rand(4, n, generator=gen)


class Double64(torch.nn.Module):
    """Returns float64: the wrapper must hand float32 to the plug-in."""

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        return audio.to(torch.float64) * 2.0


class Transposed(torch.nn.Module):
    """Returns a [2, N] view with column-major strides."""

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        return (audio * params[0]).t().contiguous().t()


class OneRow(torch.nn.Module):
    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        return audio[0:1]


class Shorter(torch.nn.Module):
    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        return audio[:, 1:]


class OneSampleDelay(torch.nn.Module):
    """Stateful: output is the input delayed by one sample, across blocks."""

    prepared: List[int]

    def __init__(self):
        super().__init__()
        self.last = torch.zeros(2, 1)
        self.prepared = []

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        out = torch.cat([self.last, audio[:, :-1]], 1)
        self.last = audio[:, -1:].clone()
        return out

    def reset(self) -> None:
        self.last = torch.zeros(2, 1)

    def prepare(self, sample_rate: int, block_size: int) -> None:
        self.prepared = [sample_rate, block_size]


@pytest.mark.parametrize("model, expected", [
    (Double64(), lambda a, p: a * 2.0),
    (Transposed(), lambda a, p: a * p[0]),
])
def test_forward_bt_hands_out_float32_contiguous_rows(model, expected):
    scripted = wrap(model, METADATA)
    audio, params = block()
    out = scripted.forward_bt(audio, params)
    assert out.dtype == torch.float32
    assert out.is_contiguous()
    assert out.shape == (2, 64)
    torch.testing.assert_close(out, expected(audio, params))


@pytest.mark.parametrize("model", [OneRow(), Shorter()])
def test_forward_bt_rejects_a_model_that_does_not_keep_two_rows_of_n(model):
    scripted = wrap(model, METADATA)
    with pytest.raises(Exception, match=r"expected \[2, 64\]"):
        scripted.forward_bt(*block())


def test_state_survives_between_blocks_and_reset_clears_it():
    scripted = wrap(OneSampleDelay(), METADATA)
    a1, p = block(8, seed=1)
    a2, _ = block(8, seed=2)
    scripted.reset()
    scripted.forward_bt(a1, p)
    out = scripted.forward_bt(a2, p)
    torch.testing.assert_close(out[:, 0], a1[:, -1])  # carried over from the previous block
    scripted.reset()
    out = scripted.forward_bt(a2, p)
    assert torch.all(out[:, 0] == 0)


def test_bookkeeping_methods_report_what_export_was_given():
    scripted = wrap(OneSampleDelay(), METADATA, buffering_delay=32, model_delay=1)
    assert scripted.set_daw_sample_rate_and_buffer_size(44100, 256) == 0
    assert scripted.model.prepared == [44100, 256]
    assert scripted.calc_buffering_delay_samples() == 32
    assert scripted.calc_model_delay_samples() == 1
    assert json.loads(scripted.get_metadata_json()) == METADATA


def test_a_model_without_reset_or_prepare_gets_harmless_defaults():
    scripted = wrap(Double64(), METADATA)
    scripted.reset()
    assert scripted.set_daw_sample_rate_and_buffer_size(48000, 512) == 0


@pytest.mark.parametrize("kwargs, fragment", [
    (dict(buffering_delay=-1), "buffering delay is -1"),
    (dict(model_delay=MAX_DELAY_SAMPLES + 1), f"model delay is {MAX_DELAY_SAMPLES + 1}"),
    (dict(buffering_delay=MAX_DELAY_SAMPLES, model_delay=1), "at most 105598"),
    (dict(buffering_delay=3.5), "must be an int"),
])
def test_wrap_rejects_delays_the_plugin_cannot_hold(kwargs, fragment):
    with pytest.raises(ExportError, match=fragment):
        wrap(Double64(), METADATA, **kwargs)


def test_wrap_reports_a_module_that_does_not_compile():
    class Pythonic(torch.nn.Module):
        def forward(self, audio, params):
            return torch.tensor([len({1: audio}.items.__name__)])

    with pytest.raises(ExportError, match="cannot be compiled to TorchScript"):
        wrap(Pythonic(), METADATA)


def test_wrap_rejects_something_that_is_not_a_module():
    with pytest.raises(ExportError, match="expected a torch.nn.Module"):
        wrap(lambda a, p: a, METADATA)


def test_export_round_trip(tmp_path):
    path = tmp_path / "sub" / "delay.pt"
    report = export(OneSampleDelay(), METADATA, path, model_delay=1)
    assert report.ok, report.format_text()
    loaded = torch.jit.load(str(path))
    reference = OneSampleDelay()
    for seed in (1, 2, 3):
        audio, params = block(16, seed)
        torch.testing.assert_close(loaded.forward_bt(audio, params), reference(audio, params))
    assert loaded.calc_model_delay_samples() == 1
    assert json.loads(loaded.get_metadata_json())["name"] == "Wrapped"
    assert [p.name for p in tmp_path.joinpath("sub").iterdir()] == ["delay.pt"]  # no temporary left
    plain = tmp_path / "plain"
    plain.write_bytes(b"")
    assert path.stat().st_mode == plain.stat().st_mode  # readable like any file the user writes


def test_export_leaves_no_file_when_the_check_fails(tmp_path):
    class Nan(torch.nn.Module):
        def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
            return audio * float("nan")

    with pytest.raises(ExportError, match="not finite"):
        export(Nan(), METADATA, tmp_path / "nan.pt")
    assert list(tmp_path.iterdir()) == []


def test_export_rejects_invalid_metadata_before_writing(tmp_path):
    bad = dict(METADATA, aurivox_parameters={"p1": {"default_value": 0.5}})
    with pytest.raises(MetadataError, match="p2"):
        export(Double64(), bad, tmp_path / "x.pt")
    assert list(tmp_path.iterdir()) == []


def test_export_fixes_gain_spelling_in_the_saved_file(tmp_path):
    metadata = dict(METADATA, wet_default_value=1, dry_default_value=0)
    export(Double64(), metadata, tmp_path / "g.pt")
    text = torch.jit.load(str(tmp_path / "g.pt")).get_metadata_json()
    assert '"wet_default_value": 1.0' in text and '"dry_default_value": 0.0' in text


# ----------------------------------------------------------------------------- delays that follow the host


class Lookahead(torch.nn.Module):
    """Looks 5 ms ahead: its delay in samples depends on the rate."""

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        return audio

    def model_delay(self, sample_rate: int) -> int:
        return sample_rate // 200


class Framed(Lookahead):
    """Processes in frames of 256 samples: buffers what a smaller block leaves over."""

    def buffering_delay(self, sample_rate: int, block_size: int) -> int:
        return 0 if block_size % 256 == 0 else 256


@pytest.mark.parametrize("rate, block, model_delay, buffering_delay", [
    (44100, 512, 220, 0),
    (48000, 64, 240, 256),
    (96000, 333, 480, 256),
    (22050, 2048, 110, 0),
])
def test_delay_hooks_follow_the_hosts_settings(rate, block, model_delay, buffering_delay):
    scripted = wrap(Framed(), METADATA)
    scripted.set_daw_sample_rate_and_buffer_size(rate, block)
    assert scripted.calc_model_delay_samples() == model_delay
    assert scripted.calc_buffering_delay_samples() == buffering_delay


def test_a_saved_model_keeps_its_delay_hook(tmp_path):
    report = export(Lookahead(), METADATA, tmp_path / "look.pt")
    assert [(s.sample_rate, s.model_delay) for s in report.settings if s.block_size == 512] == \
        [(44100, 220), (48000, 240), (96000, 480)]
    loaded = torch.jit.load(str(tmp_path / "look.pt"))
    loaded.set_daw_sample_rate_and_buffer_size(96000, 128)
    assert loaded.calc_model_delay_samples() == 480


def test_export_refuses_a_hook_delay_the_plugin_cannot_hold_naming_the_rate(tmp_path):
    class LongLookahead(torch.nn.Module):
        def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
            return audio

        def model_delay(self, sample_rate: int) -> int:
            return sample_rate * 6 // 5  # 1.2 s

    with pytest.raises(ExportError, match=r"115200 samples is outside 0\.\.105598 \(at 96000 Hz with every block"):
        export(LongLookahead(), METADATA, tmp_path / "long.pt")
    assert list(tmp_path.iterdir()) == []


class DelayAttribute(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.model_delay = 3

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        return audio


@pytest.mark.parametrize("model, kwargs, fragment", [
    (Lookahead(), dict(model_delay=12), "model delay is given twice"),
    (Framed(), dict(buffering_delay=0), "buffering delay is given twice"),
    (DelayAttribute(), {}, "attribute 'model_delay' is not a method"),
])
def test_a_delay_is_given_one_way_only(model, kwargs, fragment):
    with pytest.raises(ExportError, match=fragment):
        wrap(model, METADATA, **kwargs)


# ----------------------------------------------------------------------------- mono models


class MonoDrive(torch.nn.Module):
    """A mono model: refuses anything but one channel."""

    def forward(self, audio: torch.Tensor, params: torch.Tensor) -> torch.Tensor:
        if audio.size(0) != 1:
            raise RuntimeError("expected one channel")
        return torch.tanh(3.0 * audio) * params[0]


@pytest.mark.parametrize("left, right", [
    (lambda t: torch.sin(t), lambda t: torch.sin(t)),           # a centred source keeps its level
    (lambda t: torch.sin(t), lambda t: torch.zeros_like(t)),    # one side only: half the level in
    (lambda t: torch.sin(t), lambda t: -torch.sin(t)),          # opposite channels cancel
    (lambda t: 0.2 * torch.ones_like(t), lambda t: torch.cos(3 * t)),
])
def test_mono_models_get_the_mean_of_both_channels_and_fill_both(left, right):
    t = torch.linspace(0, 20, 96)
    audio = torch.stack([left(t), right(t)])
    params = torch.rand(4, 96, generator=torch.Generator().manual_seed(5))
    out = wrap(MonoDrive(), METADATA, mono=True).forward_bt(audio, params)
    expected = torch.tanh(3.0 * (audio[0] + audio[1]) / 2) * params[0]
    assert out.shape == (2, 96) and out.dtype == torch.float32 and out.is_contiguous()
    torch.testing.assert_close(out[0], expected)
    torch.testing.assert_close(out[1], expected)


def test_a_mono_model_exports_and_passes_the_check(tmp_path):
    report = export(MonoDrive(), METADATA, tmp_path / "mono.pt", mono=True)
    assert report.ok, report.format_text()


def test_a_one_row_result_without_mono_says_how_to_fix_it():
    scripted = wrap(OneRow(), METADATA)
    with pytest.raises(Exception, match=r"expected \[2, 64\]; for a mono model pass mono=True"):
        scripted.forward_bt(*block())

