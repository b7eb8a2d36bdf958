import math

import pytest
import torch

from aurivox_model import check_file
from aurivox_model.training import demo

SR = demo.SAMPLE_RATE


def sine(freq, n=4800, amp=0.5):
    return amp * torch.sin(2 * math.pi * freq * torch.arange(n) / SR)


def controls(p1=0.5, p2=0.6, p3=0.3, p4=0.75, batch=1):
    return torch.tensor([p1, p2, p3, p4]).view(1, 4, 1).expand(batch, 4, 1)


def harmonic(y, freq, k):
    """Amplitude of the k-th harmonic, on whole periods after the filters have settled."""
    y = y[y.numel() // 4:]
    n = int(SR / freq) * (y.numel() // int(SR / freq))
    y = y[-n:]
    t = torch.arange(n) / SR
    c = (y * torch.cos(2 * math.pi * k * freq * t)).mean()
    s = (y * torch.sin(2 * math.pi * k * freq * t)).mean()
    return 2 * math.hypot(c.item(), s.item())


# ----------------------------------------------------------------------------- reference


def test_reference_level_is_a_clean_gain():
    x = sine(220).unsqueeze(0)
    unity = demo.reference(x, controls(p4=0.75))
    hot = demo.reference(x, controls(p4=1.0))
    quiet = demo.reference(x, controls(p4=0.0))
    torch.testing.assert_close(hot, unity * 10 ** (6 / 20))
    torch.testing.assert_close(quiet, unity * 10 ** (-18 / 20))


def test_reference_drive_adds_harmonics():
    x = sine(200).unsqueeze(0)
    thd = []
    for drive in (0.0, 0.5, 1.0):
        y = demo.reference(x, controls(p1=drive, p3=0.0, p2=1.0))[0]
        thd.append(harmonic(y, 200, 3) / harmonic(y, 200, 1))
    assert thd[0] < thd[1] < thd[2]
    assert thd[2] > 0.1


def test_reference_character_adds_even_harmonics():
    x = sine(200).unsqueeze(0)
    second = [harmonic(demo.reference(x, controls(p1=0.5, p2=1.0, p3=c))[0], 200, 2) for c in (0.0, 1.0)]
    assert second[0] < 1e-4 and second[1] > 0.05


def test_reference_tone_opens_the_top_end():
    noise = torch.randn(1, 9600, generator=torch.Generator().manual_seed(0)) * 0.05
    energies = []
    for tone in (0.0, 0.5, 1.0):
        y = demo.reference(noise, controls(p1=0.0, p2=tone))[0]
        spectrum = torch.fft.rfft(y).abs() ** 2
        energies.append(spectrum[int(5000 / SR * y.numel()):].sum().item())
    assert energies[0] < energies[1] < energies[2]


def test_reference_is_silent_on_silence_whatever_the_bias():
    assert torch.all(demo.reference(torch.zeros(1, 256), controls(p3=1.0)) == 0)


# ----------------------------------------------------------------------------- streaming


@pytest.fixture
def stream_model():
    torch.manual_seed(5)
    return demo.TubeDriveModel(demo.TubeDriveNet().eval())


def signal(n=2000, seed=9):
    gen = torch.Generator().manual_seed(seed)
    audio = (torch.rand(2, n, generator=gen) * 2 - 1) * 0.5
    params = torch.linspace(0, 1, n).repeat(4, 1)
    params[1] = 1 - params[1]
    params[2] = 0.3
    return audio, params


def run_blocks(model, audio, params, sizes):
    outs, start = [], 0
    for size in sizes:
        outs.append(model(audio[:, start:start + size], params[:, start:start + size]))
        start += size
    assert start == audio.size(1)
    return torch.cat(outs, 1)


@pytest.mark.parametrize("scripted", [False, True])
def test_block_size_does_not_change_the_output(stream_model, scripted):
    model = torch.jit.script(stream_model) if scripted else stream_model
    audio, params = signal()
    with torch.inference_mode():
        model.reset()
        whole = model(audio, params)
        model.reset()
        pieces = run_blocks(model, audio, params, [1, 37, 512, 126, 1000, 0, 324])
    assert whole.shape == (2, 2000)
    torch.testing.assert_close(pieces, whole, atol=1e-5, rtol=1e-4)


def test_output_is_causal_and_channels_are_independent(stream_model):
    audio, params = signal()
    changed = audio.clone()
    changed[0, 1200:] = 0.9   # the future of the left channel
    changed[1, :] = 0.0       # all of the right channel
    with torch.no_grad():
        stream_model.reset()
        a = stream_model(audio, params)
        stream_model.reset()
        b = stream_model(changed, params)
    torch.testing.assert_close(a[0, :1200], b[0, :1200])
    assert not torch.allclose(a[0, 1200:], b[0, 1200:])


def test_reset_forgets_the_previous_stream(stream_model):
    audio, params = signal()
    with torch.no_grad():
        stream_model.reset()
        fresh = stream_model(audio[:, :512], params[:, :512])
        stream_model(audio[:, 512:], params[:, 512:])
        stream_model.reset()
        again = stream_model(audio[:, :512], params[:, :512])
    torch.testing.assert_close(again, fresh)


def test_state_from_inference_mode_is_usable_outside_it(stream_model):
    model = torch.jit.script(stream_model)
    audio, params = signal(600)
    with torch.inference_mode():
        model(audio, params)
    model.reset()
    model(audio, params)
    model(audio, params)


# ----------------------------------------------------------------------------- training


def test_training_is_deterministic_and_restores_torch_settings():
    threads = torch.get_num_threads()
    first, loss1 = demo.train(steps=3, log=None)
    second, loss2 = demo.train(steps=3, log=None)
    assert loss1 == loss2
    for (name, a), (_, b) in zip(first.state_dict().items(), second.state_dict().items()):
        assert torch.equal(a, b), name
    assert torch.get_num_threads() == threads
    assert not torch.are_deterministic_algorithms_enabled()


def test_a_short_build_writes_a_valid_file(tmp_path):
    lines = []
    report = demo.build_demo(tmp_path / "short.pt", steps=20, log=lines.append)
    assert report.ok, report.format_text()
    assert any(line.startswith("step    20/20") for line in lines)
    assert any(line.startswith("final loss") for line in lines)
    assert lines[-1] == report.summary()


# ----------------------------------------------------------------------------- the shipped demo


@pytest.fixture(scope="module")
def demo_model(demo_build):
    path, result = demo_build
    assert result.returncode == 0, result.stdout + result.stderr
    module = torch.jit.load(str(path))
    module.eval()
    return path, result.stdout, module


def test_demo_command_reports_progress_and_a_valid_file(demo_model):
    path, stdout, _ = demo_model
    lines = stdout.strip().splitlines()
    assert sum(line.startswith("step ") for line in lines) >= 5
    final = [line for line in lines if line.startswith("final loss")]
    assert len(final) == 1 and float(final[0].rsplit(" ", 1)[1]) < 0.05
    assert lines[-1] == f"{path}: valid (23 checks passed, 15 settings tried)"
    assert check_file(path).ok


def test_demo_metadata_describes_the_four_controls(demo_model):
    path, _, module = demo_model
    report = check_file(path)
    meta = report.metadata
    assert meta["name"] == "Tube Drive"
    assert [meta["aurivox_parameters"][f"p{k}"]["name"] for k in range(1, 5)] == \
        ["Drive", "Tone", "Character", "Level"]
    assert all(meta["aurivox_parameters"][f"p{k}"]["description"] for k in range(1, 5))
    assert module.calc_buffering_delay_samples() == 0 and module.calc_model_delay_samples() == 0


def pluck(n, freq, seed):
    gen = torch.Generator().manual_seed(seed)
    t = torch.arange(n) / SR
    tone = sum(torch.sin(2 * math.pi * freq * h * t + torch.rand(1, generator=gen).item()) / h *
               torch.exp(-t * (3.0 + 2.0 * h)) for h in range(1, 8))
    return tone / tone.abs().max()


@pytest.mark.parametrize("settings", [
    dict(p1=0.2, p2=0.9, p3=0.1, p4=0.75),
    dict(p1=0.5, p2=0.6, p3=0.3, p4=0.75),
    dict(p1=0.9, p2=0.2, p3=0.7, p4=0.5),
])
def test_demo_emulates_the_reference_while_streaming(demo_model, settings):
    _, _, module = demo_model
    n = 512 * 20
    audio = torch.stack([0.6 * pluck(n, 110.0, 1), 0.3 * pluck(n, 329.6, 2)])
    values = torch.tensor([settings[f"p{k}"] for k in range(1, 5)])
    params = values.view(4, 1).expand(4, n).contiguous()
    with torch.inference_mode():
        module.reset()
        out = torch.cat([module.forward_bt(audio[:, i:i + 512], params[:, i:i + 512])
                         for i in range(0, n, 512)], 1)
    target = demo.reference(audio, values.view(1, 4, 1).expand(2, 4, 1))
    esr = ((out - target) ** 2).sum() / (target ** 2).sum()
    assert esr.item() < 0.05


@pytest.mark.parametrize("k", [0, 1, 2, 3])
def test_each_demo_control_changes_the_sound(demo_model, k):
    _, _, module = demo_model
    n = 4096
    audio = torch.stack([0.5 * pluck(n, 196.0, 3), 0.5 * pluck(n, 196.0, 3)])
    outs = []
    for value in (0.2, 0.8):
        params = torch.tensor([0.5, 0.6, 0.3, 0.75]).view(4, 1).repeat(1, n)
        params[k] = value
        with torch.inference_mode():
            module.reset()
            outs.append(module.forward_bt(audio, params))
    change = (outs[0] - outs[1]).pow(2).mean().sqrt() / outs[0].pow(2).mean().sqrt()
    assert change.item() > 0.1
