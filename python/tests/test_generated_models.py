"""The native tests rely on these files' exact names and behaviours; pin them here."""

import json
import math

import pytest
import torch

from support import generate_models


def load(models_dir, name):
    module = torch.jit.load(str(models_dir / f"{name}.pt"))
    module.eval()
    return module


def block(n=512):
    gen = torch.Generator().manual_seed(3)
    return torch.rand(2, n, generator=gen) * 2 - 1, torch.rand(4, n, generator=gen)


def test_every_file_is_written_and_nothing_else(models_dir, generator, operator_models):
    models = [name + ".pt" for name in generator.ALL_NAMES + operator_models.NAMES]
    expected = models + list(generator.CAPTURE_FILES) + [operator_models.TABLE_FILE]
    assert sorted(p.name for p in models_dir.iterdir()) == sorted(expected)


def test_the_unity_capture_is_a_nam_model_whose_output_is_its_input(models_dir):
    from aurivox_model.nam.reader import parse_nam
    from aurivox_model.nam.reference import reference_output

    model = parse_nam((models_dir / "unity_capture.nam").read_text(encoding="utf-8"), "unity_capture.nam")
    signal = torch.linspace(-0.9, 0.9, 257, dtype=torch.float64).numpy()
    assert model.name == "Unity capture"
    assert reference_output(model, signal).tolist() == pytest.approx(signal.tolist(), abs=1e-7)


def test_a_second_run_writes_the_same_bytes_and_one_summary_line(models_dir, tmp_path):
    out = tmp_path / "new" / "models"  # parents are created too
    result = generate_models(out)
    assert result.stderr == ""
    lines = result.stdout.splitlines()
    assert len(lines) == 1 and lines[0].startswith("wrote ") and str(out) in lines[0]
    for path in models_dir.iterdir():
        assert (out / path.name).read_bytes() == path.read_bytes(), path.name


def test_truncated_is_the_first_half_of_passthrough(models_dir):
    full = (models_dir / "passthrough.pt").read_bytes()
    assert (models_dir / "truncated.pt").read_bytes() == full[: len(full) // 2]


def test_not_torchscript_is_a_few_hundred_bytes_of_text(models_dir):
    data = (models_dir / "not_torchscript.pt").read_bytes()
    assert 100 <= len(data) <= 1000
    data.decode("ascii")


@pytest.mark.parametrize("name, expected", [
    ("passthrough", lambda a, p: a),
    ("delays", lambda a, p: a),
    ("slow_first_block", lambda a, p: a),
    ("overlap_detector", lambda a, p: a),
    ("big_alloc", lambda a, p: a),
    ("longer_output", lambda a, p: torch.cat([a, torch.zeros(2, 10)], 1)),
    ("dc_output", lambda a, p: torch.full((2, a.size(1)), 0.5)),
    ("params_echo", lambda a, p: p[:2]),
    ("returns_none", lambda a, p: None),
    ("nan_output", lambda a, p: torch.stack([torch.full((a.size(1),), math.nan),
                                             torch.full((a.size(1),), math.inf)])),
    ("one_row_output", lambda a, p: a[:1]),
    ("wrong_rank_output", lambda a, p: a.unsqueeze(0)),
    ("empty_output", lambda a, p: a[:, :0]),
    ("repeated_output", lambda a, p: a.repeat(1, 32)),
    ("nonfinite_mix_output", lambda a, p: torch.stack([
        torch.where(torch.arange(a.size(1)) % 3 == 0, torch.tensor(math.nan), a[0]),
        torch.where(torch.arange(a.size(1)) % 4 == 1, torch.tensor(math.inf),
                    torch.where(torch.arange(a.size(1)) % 4 == 3, torch.tensor(-math.inf), a[1]))])),
])
def test_forward_bt_results(models_dir, name, expected):
    module = load(models_dir, name)
    audio, params = block(300)
    with torch.inference_mode():
        module.reset()
        out = module.forward_bt(audio, params)
    want = expected(audio, params)
    if want is None:
        assert out is None
        return
    assert out.dtype == torch.float32
    assert out.shape == want.shape
    torch.testing.assert_close(out, want, equal_nan=True)
    assert out.is_contiguous()
    assert out.data_ptr() != audio.data_ptr()  # a copy, never the caller's tensor


@pytest.mark.parametrize("name, dtype, contiguous", [
    ("float64_output", torch.float64, True),
    ("non_contiguous_output", torch.float32, False),
])
def test_layout_faults(models_dir, name, dtype, contiguous):
    audio, params = block(64)
    out = load(models_dir, name).forward_bt(audio, params)
    assert out.dtype == dtype and out.is_contiguous() == contiguous
    torch.testing.assert_close(out.to(torch.float32), audio)


@pytest.mark.parametrize("name, buffering, model", [
    ("passthrough", 0, 0),
    ("delays", 32, 64),
    ("model_delay_64", 0, 64),
    ("huge_delays", 10000000, 200000),
    ("negative_delays", -100, -5),
])
def test_delays(models_dir, name, buffering, model):
    module = load(models_dir, name)
    assert module.calc_buffering_delay_samples() == buffering
    assert module.calc_model_delay_samples() == model
    assert module.set_daw_sample_rate_and_buffer_size(44100, 512) == 0


def test_recorder_logs_each_call_with_its_arguments(models_dir):
    module = load(models_dir, "recorder")
    audio, params = block(512)
    with torch.inference_mode():
        module.set_daw_sample_rate_and_buffer_size(44100, 512)
        module.reset()
        module.forward_bt(audio, params)
        module.forward_bt(audio[:, :17], params[:, :17])
        module.calc_buffering_delay_samples()
        module.calc_model_delay_samples()
        module.get_metadata_json()
    assert module.get_call_log() == [
        "set_daw_sample_rate_and_buffer_size(44100,512)", "reset", "forward_bt(512)",
        "forward_bt(17)", "calc_buffering_delay_samples", "calc_model_delay_samples",
        "get_metadata_json"]
    module.clear_call_log()
    assert module.get_call_log() == []


@pytest.mark.parametrize("name, method, args", [
    ("raises_forward_bt", "forward_bt", block(8)),
    ("raises_reset", "reset", ()),
    ("raises_set_daw_sample_rate_and_buffer_size", "set_daw_sample_rate_and_buffer_size", (48000, 512)),
    ("raises_calc_buffering_delay_samples", "calc_buffering_delay_samples", ()),
    ("raises_calc_model_delay_samples", "calc_model_delay_samples", ()),
    ("raises_get_metadata_json", "get_metadata_json", ()),
] + [("raises_always", m, a) for m, a in [
    ("forward_bt", block(8)), ("reset", ()), ("set_daw_sample_rate_and_buffer_size", (48000, 512)),
    ("calc_buffering_delay_samples", ()), ("calc_model_delay_samples", ()), ("get_metadata_json", ())]])
def test_raising_methods_name_themselves(models_dir, name, method, args):
    module = load(models_dir, name)
    with pytest.raises(Exception, match=f"{method} always fails"):
        getattr(module, method)(*args)


def test_raising_models_keep_the_other_methods_working(models_dir):
    module = load(models_dir, "raises_reset")
    audio, params = block(8)
    torch.testing.assert_close(module.forward_bt(audio, params), audio)
    assert json.loads(module.get_metadata_json())["name"] == "raises_reset"


@pytest.mark.parametrize("name, present, absent", [
    ("missing_methods", ["forward_bt"], ["reset", "set_daw_sample_rate_and_buffer_size",
                                         "calc_buffering_delay_samples", "calc_model_delay_samples",
                                         "get_metadata_json"]),
    ("no_forward_bt", ["reset", "set_daw_sample_rate_and_buffer_size", "calc_buffering_delay_samples",
                       "calc_model_delay_samples", "get_metadata_json"], ["forward_bt"]),
])
def test_missing_methods(models_dir, name, present, absent):
    module = load(models_dir, name)
    assert all(module._c._has_method(m) for m in present)
    assert not any(module._c._has_method(m) for m in absent)


@pytest.mark.parametrize("name, method, args, expected", [
    ("forward_returns_string", "forward_bt", block(8), "not a tensor"),
    ("set_daw_returns_none", "set_daw_sample_rate_and_buffer_size", (48000, 512), None),
    ("delays_return_float", "calc_buffering_delay_samples", (), 3.5),
    ("delays_return_float", "calc_model_delay_samples", (), 3.5),
    ("metadata_not_string", "get_metadata_json", (), 42),
])
def test_wrong_result_types(models_dir, name, method, args, expected):
    result = getattr(load(models_dir, name), method)(*args)
    assert result == expected and type(result) is type(expected)


def metadata_text(models_dir, name):
    return load(models_dir, name).get_metadata_json()


@pytest.mark.parametrize("name, fragments", [
    ("metadata_n_values", ['"default_value": 2, "n_values": 5}', '"default_value": 7, "n_values": 5}',
                           '"default_value": 0.3, "n_values": 5.0}', '"default_value": 3, "n_values": 4}',
                           '"wet_default_value": 0.8', '"dry_default_value": 0.2',
                           '"input_gain_default_value": 0.5', '"output_gain_default_value": 0.25']),
    ("metadata_small_n_values", ['"default_value": 0.7, "n_values": 1}', '"default_value": 1.5, "n_values": 0}',
                                 '"default_value": -0.2, "n_values": -3}', '"default_value": 0.4}']),
    ("metadata_integer_gains", ['"wet_default_value": 1,', '"dry_default_value": 0,',
                                '"input_gain_default_value": 1,', '"output_gain_default_value": 0}',
                                '"default_value": 0.1}', '"default_value": 0.4}']),
    ("metadata_decimal_gains", ['"wet_default_value": 1.0,', '"dry_default_value": 0.0,',
                                '"input_gain_default_value": 0.5,', '"output_gain_default_value": 0.75}',
                                '"default_value": 0.2}', '"default_value": 0.3}']),
    ("metadata_nonfinite", ['"wet_default_value": 1e999', '"dry_default_value": -1e999',
                            '"default_value": 1e999}', '"default_value": 0.25}', '"default_value": 0.75}',
                            '"input_gain_default_value": 0.5', '"output_gain_default_value": 0.5']),
])
def test_metadata_texts_keep_their_spelling(models_dir, name, fragments):
    text = metadata_text(models_dir, name)
    for fragment in fragments:
        assert fragment in text, (fragment, text)
    doc = json.loads(text)
    assert sorted(doc["aurivox_parameters"]) == ["p1", "p2", "p3", "p4"]


@pytest.mark.parametrize("name, text", [
    ("metadata_invalid_json", "{not json"),
    ("metadata_missing_members", "{}"),
])
def test_literal_metadata_texts(models_dir, name, text):
    assert metadata_text(models_dir, name) == text


def test_default_metadata_is_the_neutral_one(models_dir):
    doc = json.loads(metadata_text(models_dir, "passthrough"))
    assert doc["name"] == "passthrough"
    assert [doc["aurivox_parameters"][f"p{k}"]["default_value"] for k in range(1, 5)] == [0.5] * 4
    text = metadata_text(models_dir, "passthrough")
    for spelled in ('"wet_default_value": 1.0', '"dry_default_value": 0.0',
                    '"input_gain_default_value": 0.5', '"output_gain_default_value": 0.5'):
        assert spelled in text


def test_slow_first_block_is_slow_again_after_each_reset(models_dir):
    """The state flag, not the clock: the work itself is measured where it was tuned."""
    module = load(models_dir, "slow_first_block")
    audio, params = block(16)
    module.reset()
    assert module.first_block
    module.forward_bt(audio, params)
    assert not module.first_block and module.burn_result == pytest.approx(1 / 64)
    module.forward_bt(audio, params)
    assert not module.first_block
    module.reset()
    assert module.first_block


def test_overlap_detector_counts_nothing_for_sequential_calls(models_dir):
    module = load(models_dir, "overlap_detector")
    audio, params = block(64)
    with torch.inference_mode():
        module.set_daw_sample_rate_and_buffer_size(48000, 64)
        module.reset()
        module.forward_bt(audio, params)
        module.calc_buffering_delay_samples()
        module.calc_model_delay_samples()
        module.get_metadata_json()
    assert module.get_overlaps() == 0
