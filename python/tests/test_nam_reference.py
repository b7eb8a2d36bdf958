"""The NumPy reference against outputs worked out by hand and against PyTorch's own LSTM: the
ground truth the importer and the native engine are compared with must itself be right."""

import json

import numpy as np
import pytest
import torch

from aurivox_model.nam.reader import parse_nam
from aurivox_model.nam.reference import reference_output


def wavenet(layers, weights, head_scale):
    doc = {"version": "0.5.4", "architecture": "WaveNet",
           "config": {"layers": layers, "head": None, "head_scale": head_scale},
           "weights": list(weights) + [head_scale]}
    return parse_nam(json.dumps(doc))


def array(channels=1, head_size=1, kernel_size=1, dilations=(1,), activation="ReLU", gated=False, head_bias=False,
          input_size=1):
    return {"input_size": input_size, "condition_size": 1, "head_size": head_size, "channels": channels,
            "kernel_size": kernel_size, "dilations": list(dilations), "activation": activation, "gated": gated,
            "head_bias": head_bias}


def test_the_last_tap_multiplies_the_current_sample():
    # rechannel 1; convolution taps (older, current) = (2, 3), bias 0.5; mixin 1; 1x1 0, 0; head 1.
    model = wavenet([array(kernel_size=2)], [1, 2, 3, 0.5, 1, 0, 0, 1], 1.0)
    out = reference_output(model, [1.0, 0.0, 0.0])
    # relu(3 + 0.5 + 1), relu(2 + 0.5), relu(0.5)
    np.testing.assert_allclose(out, [4.5, 2.5, 0.5])


def test_dilation_spaces_the_taps():
    model = wavenet([array(kernel_size=2, dilations=(3,))], [1, 1, 0, 0, 0, 0, 0, 1], 1.0)
    np.testing.assert_allclose(reference_output(model, [1.0, 0, 0, 0, 0]), [0, 0, 0, 1, 0])


def test_layers_add_their_residual_and_the_condition_and_sum_into_the_head():
    # Layer 0: conv 1, bias 0, mixin 0, 1x1 2 with bias 0.1. Layer 1: conv 1, mixin 1 (the raw
    # input). Head 1 with bias 0.3, head_scale 2.
    weights = [1,  1, 0, 0, 2, 0.1,  1, 0, 1, 0, 0,  1, 0.3]
    model = wavenet([array(dilations=(1, 1), head_bias=True)], weights, 2.0)
    out = reference_output(model, [0.5, -0.5])
    # 0.5: a0 = 0.5, x1 = 0.5 + 2 * 0.5 + 0.1 = 1.6, a1 = relu(1.6 + 0.5) = 2.1; (0.5 + 2.1 + 0.3) * 2
    # -0.5: a0 = 0, x1 = -0.5 + 0.1, a1 = relu(-0.4 - 0.5) = 0; (0 + 0 + 0.3) * 2
    np.testing.assert_allclose(out, [5.8, 0.6])


def test_gated_layers_take_the_activation_of_the_first_half_times_the_sigmoid_of_the_second():
    # Convolution rows (1, 2): z = (x, 2x); ReLU, not tanh, on the first half.
    model = wavenet([array(gated=True)], [1, 1, 2, 0, 0, 0, 0, 0, 0, 1], 1.0)
    out = reference_output(model, [1.0, -1.0, 3.0])
    sigmoid = lambda v: 1 / (1 + np.exp(-v))  # noqa: E731
    np.testing.assert_allclose(out, [1 * sigmoid(2.0), 0.0, 3 * sigmoid(6.0)])


def test_a_later_array_reads_the_residual_and_continues_the_previous_head():
    # Array 0: rechannel 1, layer conv 1, head 2. Array 1: rechannel 3, layer conv 1, head 1.
    weights = [1, 1, 0, 0, 0, 0, 2,
               3, 1, 0, 0, 0, 0, 1]
    model = wavenet([array(), array()], weights, 1.5)
    # x = 1: array 0 head 2 * 1 = 2, residual 1; array 1: 2 + relu(3 * 1) = 5; 1.5 * 5
    np.testing.assert_allclose(reference_output(model, [1.0]), [7.5])


def test_prewarm_settles_a_wavenet_into_its_response_to_silence():
    # A bias makes silence produce output; the first layer's output feeds the second through
    # its dilated taps, which see the settled value only after the pre-warm.
    weights = [1,  1, 1, 0.5, 0, 1, 0.25,  1, 1, 0, 0, 0, 0,  1]
    model = wavenet([array(kernel_size=2, dilations=(1, 4))], weights, 1.0)
    assert model.prewarm_samples == 1 + 1 + 4
    warm = reference_output(model, np.zeros(3))
    cold = reference_output(model, np.zeros(3), prewarm=False)
    np.testing.assert_allclose(warm, np.full(3, warm[0]))
    assert not np.allclose(cold, warm)


def test_linear_taps_start_at_the_current_sample():
    doc = {"version": "0.5.4", "architecture": "Linear", "config": {"receptive_field": 3, "bias": True},
           "weights": [1.0, 0.5, 0.25, 0.1]}
    out = reference_output(parse_nam(json.dumps(doc)), [1.0, 0.0, 0.0, 0.0])
    np.testing.assert_allclose(out, [1.1, 0.6, 0.35, 0.1])


@pytest.mark.parametrize("layers, hidden", [(1, 3), (2, 5)])
def test_lstm_matches_pytorch_with_the_trainers_weight_layout(layers, hidden):
    torch.manual_seed(7 + layers)
    lstm = torch.nn.LSTM(1, hidden, layers).double()
    head = torch.nn.Linear(hidden, 1).double()
    h0 = torch.randn(layers, 1, hidden, dtype=torch.float64) * 0.3
    c0 = torch.randn(layers, 1, hidden, dtype=torch.float64) * 0.3
    with torch.no_grad():
        for p in list(lstm.parameters()) + list(head.parameters()):
            p.copy_(p.float().double())   # exactly representable in the file's float32
        h0, c0 = h0.float().double(), c0.float().double()
    # The trainer's export: per layer [W_ih | W_hh] row by row, b_ih + b_hh, h0, c0; then the head.
    weights = []
    for i in range(layers):
        w = torch.cat([getattr(lstm, f"weight_ih_l{i}"), getattr(lstm, f"weight_hh_l{i}")], 1)
        b = getattr(lstm, f"bias_ih_l{i}") + getattr(lstm, f"bias_hh_l{i}")
        weights += [w.flatten(), b.float().double(), h0[i, 0], c0[i, 0]]
    weights += [head.weight.flatten(), head.bias]
    flat = torch.cat([t.detach().flatten() for t in weights]).tolist()
    doc = {"version": "0.5.4", "architecture": "LSTM", "sample_rate": 8000,
           "config": {"input_size": 1, "hidden_size": hidden, "num_layers": layers}, "weights": flat}
    model = parse_nam(json.dumps(doc))
    signal = np.sin(np.arange(300) * 0.07) * 0.8

    full = torch.cat([torch.zeros(model.prewarm_samples), torch.from_numpy(signal)]).reshape(-1, 1, 1)
    with torch.no_grad():
        out, _ = lstm(full, (h0, c0))
        expected = head(out[:, 0]).reshape(-1)[model.prewarm_samples:].numpy()
    np.testing.assert_allclose(reference_output(model, signal), expected, atol=1e-6)
