"""Timing forward_bt the way the plug-in's inference job runs it.

The plug-in turns TorchScript's profiling executor off and runs every call in inference
mode on its own thread; the numbers here use the same settings, so they are comparable
with the block budget (block size / sample rate).
"""

import contextlib
import math
import statistics
import time
from dataclasses import dataclass
from typing import List, Optional

import torch

from .check import _test_block


@contextlib.contextmanager
def plugin_settings(threads: int = 1):
    """The plug-in's executor and thread settings for the duration of a measurement."""
    previous_threads = torch.get_num_threads()
    previous_profiling = torch._C._jit_set_profiling_mode(False)
    torch.set_num_threads(threads)
    try:
        yield
    finally:
        torch.set_num_threads(previous_threads)
        torch._C._jit_set_profiling_mode(previous_profiling)


def time_blocks(module, sample_rate: int, block_size: int, blocks: int, warmup: int = 20,
                time_limit: Optional[float] = None, min_blocks: int = 5) -> List[float]:
    """Milliseconds per forward_bt call on a test block, after set-up and warm-up as the
    plug-in does them. With time_limit (seconds) it stops early, after min_blocks at least,
    so a slow model does not hold the caller up."""
    audio, params = _test_block(block_size)
    times: List[float] = []
    with torch.inference_mode():
        module.set_daw_sample_rate_and_buffer_size(sample_rate, block_size)
        module.reset()
        for _ in range(warmup):
            module.forward_bt(audio, params)
        module.reset()
        started = time.perf_counter()
        for _ in range(blocks):
            start = time.perf_counter()
            module.forward_bt(audio, params)
            end = time.perf_counter()
            times.append((end - start) * 1000.0)
            if time_limit is not None and len(times) >= min_blocks and end - started > time_limit:
                break
    return times


def percentile(sorted_times: List[float], fraction: float) -> float:
    """Nearest-rank percentile: a value that was actually measured."""
    rank = max(1, math.ceil(fraction * len(sorted_times)))
    return sorted_times[rank - 1]


@dataclass
class BenchResult:
    path: str
    sample_rate: int
    block_size: int
    threads: int
    blocks: int
    median_ms: float
    p95_ms: float
    max_ms: float

    @property
    def budget_ms(self) -> float:
        return 1000.0 * self.block_size / self.sample_rate

    def format_text(self) -> str:
        return (
            f"{self.path}: forward_bt on [2, {self.block_size}] at {self.sample_rate} Hz, "
            f"{self.threads} thread(s), {self.blocks} blocks: median {self.median_ms:.3f} ms, "
            f"p95 {self.p95_ms:.3f} ms, max {self.max_ms:.3f} ms; "
            f"budget {self.budget_ms:.2f} ms ({100.0 * self.median_ms / self.budget_ms:.1f} % used)"
        )

    def to_json(self):
        d = dict(self.__dict__)
        d["budget_ms"] = self.budget_ms
        return d


def bench_file(path, sample_rate: int = 48000, block_size: int = 512, blocks: int = 200,
               threads: int = 1, warmup: int = 20) -> BenchResult:
    with plugin_settings(threads):
        module = torch.jit.load(str(path), map_location="cpu")
        module.eval()
        times = sorted(time_blocks(module, sample_rate, block_size, blocks, warmup))
    return BenchResult(
        path=str(path), sample_rate=sample_rate, block_size=block_size, threads=threads,
        blocks=blocks, median_ms=statistics.median(times),
        p95_ms=times[min(len(times) - 1, int(0.95 * len(times)))], max_ms=times[-1],
    )
