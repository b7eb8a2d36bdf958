#!/usr/bin/python3
"""Writes the model files that the native and kit tests load.

    /usr/bin/python3 tests/models/make_test_models.py --out DIR

Self-contained (torch only), deterministic, and quiet: one summary line on success. Each
model is a pass-through unless its name says otherwise; README.md beside this script
lists what every file is for. The metadata texts are written by hand because the native
reader types numbers by their spelling (5 versus 5.0, 1 versus 1.0).
"""

import argparse
import json
import os
import sys
import time
from typing import Callable, Dict, List, Optional

import torch

# CPU work, single threaded; 64x64 products are too small for the BLAS to split across
# threads, so the cost does not depend on the caller's thread count. Once TorchScript has
# optimised the loop, one product takes about 25 us here: slow_always spends about 50 ms in
# every block, five 10 ms blocks' worth, so that it stays slower than real time on a faster
# machine too.
SLOW_FIRST_BLOCK_ITERATIONS = 2500
SLOW_ALWAYS_ITERATIONS = 2000
OVERLAP_DETECTOR_ITERATIONS = 42
BIG_ALLOC_FLOATS = 16 * 1024 * 1024  # 64 MB of float32
REPEATED_OUTPUT_TIMES = 32
# Metadata built when asked for, so the file stays small: a million nested '[' that a
# recursive JSON reader cannot get through on any thread's stack.
DEEP_METADATA_NESTING = 1000000


# --------------------------------------------------------------------------- metadata


def metadata_text(name: str, params: Optional[List[str]] = None, gains: Optional[Dict[str, str]] = None) -> str:
    """Builds the JSON text from raw fragments so every number keeps its exact spelling."""
    if params is None:
        params = ['"default_value": 0.5'] * 4
    all_gains = {
        "wet_default_value": "1.0",
        "dry_default_value": "0.0",
        "input_gain_default_value": "0.5",
        "output_gain_default_value": "0.5",
    }
    all_gains.update(gains or {})
    entries = ", ".join(
        f'"p{k}": {{"name": "P{k}", "description": "Test control {k}", {fragment}}}'
        for k, fragment in enumerate(params, start=1)
    )
    gain_text = ", ".join(f'"{key}": {value}' for key, value in all_gains.items())
    return (
        f'{{"name": "{name}", "description": "Aurivox test model {name}", '
        f'"author": "Aurivox tests", "version": "1.0.0", '
        f'"aurivox_parameters": {{{entries}}}, {gain_text}}}'
    )


DECIMAL_PARAMS = [f'"default_value": 0.{k}' for k in range(1, 5)]

SPECIAL_METADATA = {
    "metadata_n_values": metadata_text(
        "metadata_n_values",
        [
            '"default_value": 2, "n_values": 5',
            '"default_value": 7, "n_values": 5',
            '"default_value": 0.3, "n_values": 5.0',
            '"default_value": 3, "n_values": 4',
        ],
        {"wet_default_value": "0.8", "dry_default_value": "0.2",
         "input_gain_default_value": "0.5", "output_gain_default_value": "0.25"},
    ),
    "metadata_small_n_values": metadata_text(
        "metadata_small_n_values",
        [
            '"default_value": 0.7, "n_values": 1',
            '"default_value": 1.5, "n_values": 0',
            '"default_value": -0.2, "n_values": -3',
            '"default_value": 0.4',
        ],
    ),
    "metadata_integer_gains": metadata_text(
        "metadata_integer_gains",
        DECIMAL_PARAMS,
        {"wet_default_value": "1", "dry_default_value": "0",
         "input_gain_default_value": "1", "output_gain_default_value": "0"},
    ),
    "metadata_decimal_gains": metadata_text(
        "metadata_decimal_gains",
        DECIMAL_PARAMS,
        {"wet_default_value": "1.0", "dry_default_value": "0.0",
         "input_gain_default_value": "0.5", "output_gain_default_value": "0.75"},
    ),
    "metadata_labels": metadata_text(
        "metadata_labels",
        ['"default_value": 0.5', '"default_value": 0.5',
         '"default_value": 1, "n_values": 3, "labels": ["Soft", "Medium", "Hard"]', '"default_value": 0.5'],
    ),
    "metadata_invalid_json": "{not json",
    "metadata_missing_members": "{}",
    "metadata_nonfinite": metadata_text(
        "metadata_nonfinite",
        ['"default_value": 1e999', '"default_value": 0.25', '"default_value": 0.5', '"default_value": 0.75'],
        {"wet_default_value": "1e999", "dry_default_value": "-1e999"},
    ),
}


# --------------------------------------------------------------------------- models


class Contract(torch.nn.Module):
    """The five methods besides forward_bt, with well-behaved defaults."""

    def __init__(self, name: str, buffering_delay: int = 0, model_delay: int = 0, metadata: Optional[str] = None):
        super().__init__()
        self.metadata = metadata if metadata is not None else metadata_text(name)
        self.buffering_delay = buffering_delay
        self.model_delay = model_delay

    @torch.jit.export
    def reset(self) -> None:
        pass

    @torch.jit.export
    def set_daw_sample_rate_and_buffer_size(self, sample_rate: int, block_size: int) -> int:
        return 0

    @torch.jit.export
    def calc_buffering_delay_samples(self) -> int:
        return self.buffering_delay

    @torch.jit.export
    def calc_model_delay_samples(self) -> int:
        return self.model_delay

    @torch.jit.export
    def get_metadata_json(self) -> str:
        return self.metadata


class Passthrough(Contract):
    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        return audio.clone()


class MemoryDelay(Contract):
    """A real delay of `delay` samples that keeps the last samples of each block for the next:
    zero padding, a lost or a repeated sample all show in its output. It also refuses a block of
    another size than the one it was prepared for, as a model with fixed buffers would."""

    history: torch.Tensor
    block_size: int

    def __init__(self, name: str, delay: int):
        super().__init__(name, model_delay=delay)
        self.delay = delay
        self.history = torch.zeros(2, delay)
        self.block_size = 0

    @torch.jit.export
    def reset(self) -> None:
        self.history = torch.zeros(2, self.delay)

    @torch.jit.export
    def set_daw_sample_rate_and_buffer_size(self, sample_rate: int, block_size: int) -> int:
        self.block_size = block_size
        return 0

    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        n = audio.size(1)
        if self.block_size > 0 and n != self.block_size:
            raise RuntimeError(f"this model was prepared for blocks of {self.block_size} samples, not {n}")
        joined = torch.cat([self.history, audio], 1)
        self.history = joined[:, n:].clone()
        return joined[:, :n].clone()


class ForwardOnly(torch.nn.Module):
    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        return audio.clone()


class ReturnsNone(Contract):
    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        return None


class LongerOutput(Contract):
    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        return torch.cat([audio, torch.zeros(2, 10, dtype=audio.dtype)], 1)


class DcOutput(Contract):
    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        return torch.full([2, audio.size(1)], 0.5, dtype=torch.float32)


class ParamsEcho(Contract):
    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        return torch.stack([params[0], params[1]]).contiguous()


class Recorder(Contract):
    """Logs every contract call, so native tests can assert the exact call order."""

    call_log: List[str]

    def __init__(self, name: str):
        super().__init__(name)
        self.call_log = []

    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        self.call_log.append("forward_bt(" + str(audio.size(1)) + ")")
        return audio.clone()

    @torch.jit.export
    def reset(self) -> None:
        self.call_log.append("reset")

    @torch.jit.export
    def set_daw_sample_rate_and_buffer_size(self, sample_rate: int, block_size: int) -> int:
        self.call_log.append(
            "set_daw_sample_rate_and_buffer_size(" + str(sample_rate) + "," + str(block_size) + ")")
        return 0

    @torch.jit.export
    def calc_buffering_delay_samples(self) -> int:
        self.call_log.append("calc_buffering_delay_samples")
        return self.buffering_delay

    @torch.jit.export
    def calc_model_delay_samples(self) -> int:
        self.call_log.append("calc_model_delay_samples")
        return self.model_delay

    @torch.jit.export
    def get_metadata_json(self) -> str:
        self.call_log.append("get_metadata_json")
        return self.metadata

    @torch.jit.export
    def get_call_log(self) -> List[str]:
        return self.call_log

    @torch.jit.export
    def clear_call_log(self) -> None:
        self.call_log.clear()


def burn_cpu(iterations: int) -> float:
    x = torch.full([64, 64], 1.0 / 64.0)
    for _ in range(iterations):
        # Each entry stays 1/64, so the loop neither overflows nor underflows.
        x = torch.mm(x, x)
    return float(x[0, 0])


class SlowFirstBlock(Contract):
    """The first forward_bt after each reset burns about 300 ms; the rest pass through."""

    def __init__(self, name: str, iterations: int):
        super().__init__(name)
        self.iterations = iterations
        self.first_block = True
        # Stored so the optimiser cannot drop the loop as dead code.
        self.burn_result = 0.0

    @torch.jit.export
    def reset(self) -> None:
        self.first_block = True

    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        if self.first_block:
            self.first_block = False
            self.burn_result = burn_cpu(self.iterations)
        return audio.clone()


class SlowFirstPrepare(Passthrough):
    """The first set_daw_sample_rate_and_buffer_size after the load burns about a second, as a
    large model's first preparation does; later ones are quick."""

    def __init__(self, name: str, iterations: int):
        super().__init__(name)
        self.iterations = iterations
        self.prepared_once = False
        self.burn_result = 0.0

    @torch.jit.export
    def set_daw_sample_rate_and_buffer_size(self, sample_rate: int, block_size: int) -> int:
        if not self.prepared_once:
            self.prepared_once = True
            self.burn_result = burn_cpu(self.iterations)
        return 0


class SlowAlways(Contract):
    def __init__(self, name: str, iterations: int):
        super().__init__(name)
        self.iterations = iterations
        self.burn_result = 0.0

    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        self.burn_result = burn_cpu(self.iterations)
        return audio.clone()


class CostByP1(Contract):
    """Passes audio through after burning CPU in proportion to p1: round(p1 * 10000) products of
    16x16 matrices, a few microseconds each. The benchmarks set p1 for a cost that is a given
    share of the block."""

    def __init__(self, name: str):
        super().__init__(name)
        self.burn_result = 0.0

    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        x = torch.full([16, 16], 1.0 / 16.0)
        for _ in range(int(float(params[0, 0]) * 10000.0 + 0.5)):
            x = torch.mm(x, x)
        self.burn_result = float(x[0, 0])
        return audio.clone()


class OverlapDetector(Contract):
    """Marks itself busy inside forward_bt (about 5 ms) and counts every other contract call
    that arrives while it is busy: the host must never reconfigure a model that is running."""

    def __init__(self, name: str, iterations: int):
        super().__init__(name)
        self.iterations = iterations
        self.busy = False
        self.overlaps = 0
        self.burn_result = 0.0

    def _check(self) -> None:
        if self.busy:
            self.overlaps += 1

    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        self._check()
        self.busy = True
        self.burn_result = burn_cpu(self.iterations)
        self.busy = False
        return audio.clone()

    @torch.jit.export
    def reset(self) -> None:
        self._check()

    @torch.jit.export
    def set_daw_sample_rate_and_buffer_size(self, sample_rate: int, block_size: int) -> int:
        self._check()
        return 0

    @torch.jit.export
    def calc_buffering_delay_samples(self) -> int:
        self._check()
        return 0

    @torch.jit.export
    def calc_model_delay_samples(self) -> int:
        self._check()
        return 0

    @torch.jit.export
    def get_metadata_json(self) -> str:
        self._check()
        return self.metadata

    @torch.jit.export
    def get_overlaps(self) -> int:
        return self.overlaps


class RaisesForward(Contract):
    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        raise RuntimeError("forward_bt always fails in this test model")


class RaisesReset(Passthrough):
    @torch.jit.export
    def reset(self) -> None:
        raise RuntimeError("reset always fails in this test model")


class RaisesSetDaw(Passthrough):
    @torch.jit.export
    def set_daw_sample_rate_and_buffer_size(self, sample_rate: int, block_size: int) -> int:
        raise RuntimeError("set_daw_sample_rate_and_buffer_size always fails in this test model")


class RaisesBufferingDelay(Passthrough):
    @torch.jit.export
    def calc_buffering_delay_samples(self) -> int:
        raise RuntimeError("calc_buffering_delay_samples always fails in this test model")


class RaisesModelDelay(Passthrough):
    @torch.jit.export
    def calc_model_delay_samples(self) -> int:
        raise RuntimeError("calc_model_delay_samples always fails in this test model")


class RaisesMetadata(Passthrough):
    @torch.jit.export
    def get_metadata_json(self) -> str:
        raise RuntimeError("get_metadata_json always fails in this test model")


class RaisesAlways(torch.nn.Module):
    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        raise RuntimeError("forward_bt always fails in this test model")

    @torch.jit.export
    def reset(self) -> None:
        raise RuntimeError("reset always fails in this test model")

    @torch.jit.export
    def set_daw_sample_rate_and_buffer_size(self, sample_rate: int, block_size: int) -> int:
        raise RuntimeError("set_daw_sample_rate_and_buffer_size always fails in this test model")

    @torch.jit.export
    def calc_buffering_delay_samples(self) -> int:
        raise RuntimeError("calc_buffering_delay_samples always fails in this test model")

    @torch.jit.export
    def calc_model_delay_samples(self) -> int:
        raise RuntimeError("calc_model_delay_samples always fails in this test model")

    @torch.jit.export
    def get_metadata_json(self) -> str:
        raise RuntimeError("get_metadata_json always fails in this test model")


class ForwardReturnsString(Contract):
    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> str:
        return "not a tensor"


class SetDawReturnsNone(Passthrough):
    @torch.jit.export
    def set_daw_sample_rate_and_buffer_size(self, sample_rate: int, block_size: int) -> Optional[int]:
        return None


class DelaysReturnFloat(Passthrough):
    @torch.jit.export
    def calc_buffering_delay_samples(self) -> float:
        return 3.5

    @torch.jit.export
    def calc_model_delay_samples(self) -> float:
        return 3.5


class MetadataNotString(Passthrough):
    @torch.jit.export
    def get_metadata_json(self) -> int:
        return 42


class DeeplyNestedMetadata(Passthrough):
    def __init__(self, name: str, depth: int):
        super().__init__(name)
        self.depth = depth

    @torch.jit.export
    def get_metadata_json(self) -> str:
        return "".join(["["] * self.depth)


class NanOutput(Contract):
    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        n = audio.size(1)
        return torch.stack([torch.full([n], float("nan")), torch.full([n], float("inf"))])


class OneRowOutput(Contract):
    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        return audio[0:1].clone()


class Float64Output(Contract):
    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        return audio.to(torch.float64)


class NonContiguousOutput(Contract):
    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        # A transposed view of an [N, 2] copy: shape [2, N], strides [1, 2].
        return audio.t().contiguous().t()


class WrongRankOutput(Contract):
    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        return audio.unsqueeze(0).clone()


class NonFiniteMixOutput(Contract):
    """Sound with holes: NaN on every third left sample, +inf and -inf in turn on every other
    right sample, the input elsewhere. The finite samples must still be heard."""

    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        index = torch.arange(audio.size(1))
        left = torch.where(index % 3 == 0, torch.full_like(audio[0], float("nan")), audio[0])
        right = torch.where(index % 4 == 1, torch.full_like(audio[1], float("inf")), audio[1])
        right = torch.where(index % 4 == 3, torch.full_like(audio[1], float("-inf")), right)
        return torch.stack([left, right]).contiguous()


class EmptyOutput(Contract):
    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        return audio[:, 0:0].clone()


class RepeatedOutput(Contract):
    """Returns its input `times` times over: far more samples than it was given, every block."""

    def __init__(self, name: str, times: int):
        super().__init__(name)
        self.times = times

    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        return audio.repeat(1, self.times)


class BigAlloc(Contract):
    def __init__(self, name: str, floats: int):
        super().__init__(name)
        self.floats = floats
        # Stored so the optimiser cannot drop the allocation as dead code.
        self.last_value = 0.0

    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        # Uninitialised on purpose: the point is allocator and leak-check churn, not a
        # deadline miss, which zero-filling 64 MB every block would add.
        big = torch.empty([self.floats])
        big[self.floats - 1] = 1.0
        self.last_value = float(big[self.floats - 1])
        return audio.clone()


class ColumnSliceOutput(Contract):
    """Returns the input as a column slice of a wider buffer, as a padded convolution leaves it:
    each row is contiguous, the whole is not."""

    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        padded = torch.cat([torch.zeros(2, 8, dtype=audio.dtype), audio], 1)
        return padded[:, 8:]


class FixedBlockSize(Contract):
    """Written for blocks of 512 samples only: any other block size raises."""

    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        if audio.size(1) != 512:
            raise RuntimeError("this model only takes blocks of 512 samples")
        return audio.clone()


class FirLowPass48k(Contract):
    """A low-pass FIR whose 16 taps are fixed in samples, so that its corner (a tenth of the rate
    it runs at) and its delay (7.5 samples) move with the rate: made for 48 kHz, as its metadata
    declares ("sample_rate": 48000). It keeps the last 15 samples of each block for the next."""

    history: torch.Tensor

    def __init__(self, name: str):
        super().__init__(name, metadata=metadata_text(name)[:-1] + ', "sample_rate": 48000}')
        offsets = torch.arange(16, dtype=torch.float64) - 7.5
        taps = torch.sinc(0.2 * offsets) * torch.hann_window(16, periodic=False, dtype=torch.float64)
        # Symmetric: conv1d's correlation is the convolution itself.
        self.taps = (taps / taps.sum()).float().view(1, 1, 16)
        self.history = torch.zeros(2, 15)

    @torch.jit.export
    def reset(self) -> None:
        self.history = torch.zeros(2, 15)

    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        signal = torch.cat([self.history, audio[0:2]], dim=1)
        self.history = signal[:, -15:].clone()
        return torch.nn.functional.conv1d(signal.unsqueeze(1), self.taps).squeeze(1)


class RaisesAtHighRates(Passthrough):
    """Refuses sample rates above 48 kHz."""

    @torch.jit.export
    def set_daw_sample_rate_and_buffer_size(self, sample_rate: int, block_size: int) -> int:
        if sample_rate > 48000:
            raise RuntimeError("this model only runs at 48 kHz or below")
        return 0


class RunawayOutput(Contract):
    """Finite but absurd output: the input times 1e37."""

    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        return audio * 1.0e37


class NeverReturns(Contract):
    """One contract method never returns (it spins on the CPU for ever): `method` names it, and
    forward_bt hangs only after `after_calls` calls that return (so a warm-up goes through)."""

    def __init__(self, name: str, method: str, after_calls: int = 0):
        super().__init__(name)
        self.method = method
        self.after_calls = after_calls
        self.calls = 0

    def _maybe_spin(self, method: str) -> None:
        if self.method != method:
            return
        self.calls += 1
        if self.calls <= self.after_calls:
            return
        n = 0
        while n >= 0:
            n = (n + 1) % 1000

    @torch.jit.export
    def reset(self) -> None:
        self._maybe_spin("reset")

    @torch.jit.export
    def set_daw_sample_rate_and_buffer_size(self, sample_rate: int, block_size: int) -> int:
        self._maybe_spin("set_daw_sample_rate_and_buffer_size")
        return 0

    @torch.jit.export
    def calc_buffering_delay_samples(self) -> int:
        self._maybe_spin("calc_buffering_delay_samples")
        return 0

    @torch.jit.export
    def calc_model_delay_samples(self) -> int:
        self._maybe_spin("calc_model_delay_samples")
        return 0

    @torch.jit.export
    def get_metadata_json(self) -> str:
        self._maybe_spin("get_metadata_json")
        return self.metadata

    @torch.jit.export
    def forward_bt(self, audio: torch.Tensor, params: torch.Tensor) -> Optional[torch.Tensor]:
        self._maybe_spin("forward_bt")
        return audio.clone()


# --------------------------------------------------------------------------- table


def _models() -> Dict[str, Callable[[str], torch.nn.Module]]:
    models: Dict[str, Callable[[str], torch.nn.Module]] = {
        "passthrough": lambda n: Passthrough(n),
        "delays": lambda n: Passthrough(n, buffering_delay=32, model_delay=64),
        "model_delay_64": lambda n: Passthrough(n, model_delay=64),
        "memory_delay_64": lambda n: MemoryDelay(n, 64),
        "returns_none": lambda n: ReturnsNone(n),
        "longer_output": lambda n: LongerOutput(n),
        "dc_output": lambda n: DcOutput(n),
        "params_echo": lambda n: ParamsEcho(n),
        "recorder": lambda n: Recorder(n),
        "slow_first_block": lambda n: SlowFirstBlock(n, SLOW_FIRST_BLOCK_ITERATIONS),
        "slow_first_prepare": lambda n: SlowFirstPrepare(n, 4 * SLOW_FIRST_BLOCK_ITERATIONS),
        "raises_forward_bt": lambda n: RaisesForward(n),
        "raises_reset": lambda n: RaisesReset(n),
        "raises_set_daw_sample_rate_and_buffer_size": lambda n: RaisesSetDaw(n),
        "raises_calc_buffering_delay_samples": lambda n: RaisesBufferingDelay(n),
        "raises_calc_model_delay_samples": lambda n: RaisesModelDelay(n),
        "raises_get_metadata_json": lambda n: RaisesMetadata(n),
        "missing_methods": lambda n: ForwardOnly(),
        "no_forward_bt": lambda n: Contract(n),
        "forward_returns_string": lambda n: ForwardReturnsString(n),
        "set_daw_returns_none": lambda n: SetDawReturnsNone(n),
        "delays_return_float": lambda n: DelaysReturnFloat(n),
        "metadata_not_string": lambda n: MetadataNotString(n),
        "metadata_deep_nesting": lambda n: DeeplyNestedMetadata(n, DEEP_METADATA_NESTING),
        "raises_always": lambda n: RaisesAlways(),
        "slow_always": lambda n: SlowAlways(n, SLOW_ALWAYS_ITERATIONS),
        "cost_by_p1": lambda n: CostByP1(n),
        "overlap_detector": lambda n: OverlapDetector(n, OVERLAP_DETECTOR_ITERATIONS),
        "nan_output": lambda n: NanOutput(n),
        "one_row_output": lambda n: OneRowOutput(n),
        "float64_output": lambda n: Float64Output(n),
        "non_contiguous_output": lambda n: NonContiguousOutput(n),
        "wrong_rank_output": lambda n: WrongRankOutput(n),
        "huge_delays": lambda n: Passthrough(n, buffering_delay=10000000, model_delay=200000),
        "negative_delays": lambda n: Passthrough(n, buffering_delay=-100, model_delay=-5),
        "big_alloc": lambda n: BigAlloc(n, BIG_ALLOC_FLOATS),
        "nonfinite_mix_output": lambda n: NonFiniteMixOutput(n),
        "empty_output": lambda n: EmptyOutput(n),
        "repeated_output": lambda n: RepeatedOutput(n, REPEATED_OUTPUT_TIMES),
        "column_slice_output": lambda n: ColumnSliceOutput(n),
        "fixed_block_512": lambda n: FixedBlockSize(n),
        "raises_above_48k": lambda n: RaisesAtHighRates(n),
        "fir_lowpass_48k": lambda n: FirLowPass48k(n),
        "runaway_output": lambda n: RunawayOutput(n),
        "never_returns_reset": lambda n: NeverReturns(n, "reset", after_calls=2),
        "never_returns_set_daw_sample_rate_and_buffer_size": lambda n: NeverReturns(n, "set_daw_sample_rate_and_buffer_size"),
        "never_returns_calc_buffering_delay_samples": lambda n: NeverReturns(n, "calc_buffering_delay_samples"),
        "never_returns_calc_model_delay_samples": lambda n: NeverReturns(n, "calc_model_delay_samples"),
        "never_returns_get_metadata_json": lambda n: NeverReturns(n, "get_metadata_json"),
        "never_returns_forward_bt": lambda n: NeverReturns(n, "forward_bt", after_calls=100),
    }
    for name, text in SPECIAL_METADATA.items():
        models[name] = lambda n, text=text: Passthrough(n, metadata=text)
    return models


MODELS = _models()
NOT_TORCHSCRIPT_TEXT = (
    "This file is plain text, not a TorchScript archive. Aurivox FX test models use it to "
    "check that loading a file that is not a model fails cleanly with an error message "
    "instead of crashing. A real model file is a zip archive written by torch.jit.save.\n"
)
EXTRA_FILES = ("not_torchscript", "truncated")
ALL_NAMES = tuple(MODELS) + EXTRA_FILES
# Neural Amp Modeler captures, named with their extension (the names above are .pt files).
CAPTURE_FILES = ("unity_capture.nam",)


def write_models(out_dir: str) -> List[str]:
    """Writes every file into out_dir; returns their paths in a fixed order."""
    os.makedirs(out_dir, exist_ok=True)
    paths = []
    for name, build in MODELS.items():
        path = os.path.join(out_dir, name + ".pt")
        torch.jit.save(torch.jit.script(build(name)), path)
        paths.append(path)

    path = os.path.join(out_dir, "not_torchscript.pt")
    with open(path, "w", encoding="utf-8") as f:
        f.write(NOT_TORCHSCRIPT_TEXT)
    paths.append(path)

    with open(os.path.join(out_dir, "passthrough.pt"), "rb") as f:
        data = f.read()
    path = os.path.join(out_dir, "truncated.pt")
    with open(path, "wb") as f:
        f.write(data[: len(data) // 2])
    paths.append(path)

    # A Neural Amp Modeler capture whose output is its input (a Linear model of one tap of 1),
    # for the host and page tests of the native engine: heard as the input, named like a capture.
    unity = {"version": "0.5.4", "architecture": "Linear", "config": {"receptive_field": 1, "bias": False},
             "weights": [1.0], "sample_rate": 48000,
             "metadata": {"name": "Unity capture", "modeled_by": "Aurivox tests", "gear_make": "Aurivox",
                          "gear_model": "Wire", "gear_type": "pedal", "tone_type": "clean", "input_level_dbu": 12.0}}
    path = os.path.join(out_dir, CAPTURE_FILES[0])
    with open(path, "w", encoding="utf-8") as f:
        json.dump(unity, f)
    paths.append(path)

    # The models on both sides of the operator line, and the table that says which side.
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from operator_models import write_operator_models
    paths.extend(write_operator_models(out_dir))
    return paths


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Write the Aurivox FX test model files.")
    parser.add_argument("--out", required=True, metavar="DIR", help="folder to write into (created)")
    args = parser.parse_args(argv)
    start = time.perf_counter()
    try:
        paths = write_models(args.out)
    except OSError as e:
        print(f"make_test_models: error: {e}", file=sys.stderr)
        return 1
    print(f"wrote {len(paths)} test models to {args.out} in {time.perf_counter() - start:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
