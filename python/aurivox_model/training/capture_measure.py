"""Measuring a written capture model the way the plug-in runs it: its output over parts of
the capture signal, block by block after a reset, and its cost per block with the plug-in's
thread and executor settings. The trainer reports the cost; bench/capture judges accuracy
and cost from these."""

import statistics
import time
from typing import Dict, List, Sequence, Tuple

import numpy as np
import torch

from ..kit.check import _test_block
from ..kit.timing import plugin_settings


def error_to_signal_ratio(err: float, energy: float) -> float:
    """Error-to-signal ratio: error energy over the target's energy."""
    return err / max(energy, 1e-12)


def render_regions(path: str, dry: np.ndarray, regions: List[Tuple[int, int]], params: Sequence[float],
                   block: int = 4096) -> List[np.ndarray]:
    """A saved model file's output over each region of the dry signal, run block by block
    as the plug-in runs it: reset, then from far enough before the region that the
    network's whole look-back holds the signal before it."""
    module = torch.jit.load(str(path), map_location="cpu")
    module.eval()
    outputs = []
    p = torch.tensor(list(params), dtype=torch.float32).view(4, 1)
    with torch.inference_mode():
        for s, e in regions:
            lo = max(0, s - 4 * block)
            x = torch.from_numpy(np.ascontiguousarray(dry[lo:e], dtype=np.float32))
            module.reset()
            out = []
            for i in range(0, x.numel(), block):
                chunk = x[i:i + block]
                audio = chunk.unsqueeze(0).expand(2, chunk.numel()).contiguous()
                out.append(module.forward_bt(audio, p.expand(4, chunk.numel()).contiguous())[0])
            outputs.append(torch.cat(out)[s - lo:].double().numpy())
    return outputs


def model_esr(path: str, dry: np.ndarray, wet: np.ndarray, regions: List[Tuple[int, int]],
              params: Sequence[float]) -> float:
    """ESR of a saved model file against a lined-up recording over the regions."""
    err = energy = 0.0
    for (s, e), y in zip(regions, render_regions(path, dry, regions, params)):
        target = wet[s:e].astype(np.float64)
        err += float(((y - target) ** 2).sum())
        energy += float((target ** 2).sum())
    return error_to_signal_ratio(err, energy)


def block_costs(path: str, sample_rate: int = 48000, blocks: Sequence[int] = (128, 512),
                runs: int = 100) -> List[Dict[str, float]]:
    """Median cost of forward_bt per block with the plug-in's settings, as the calling
    thread's CPU time (the work the model needs: on a busy machine the wall time also counts
    the waits for a core) and as wall time."""
    out = []
    with plugin_settings(threads=1):
        module = torch.jit.load(str(path), map_location="cpu")
        module.eval()
        with torch.inference_mode():
            for block in blocks:
                audio, params = _test_block(block)
                module.set_daw_sample_rate_and_buffer_size(sample_rate, block)
                module.reset()
                for _ in range(20):
                    module.forward_bt(audio, params)
                module.reset()
                cpu, wall = [], []
                for _ in range(runs):
                    c, w = time.thread_time(), time.perf_counter()
                    module.forward_bt(audio, params)
                    cpu.append(1000.0 * (time.thread_time() - c))
                    wall.append(1000.0 * (time.perf_counter() - w))
                budget = 1000.0 * block / sample_rate
                median = statistics.median(cpu)
                out.append({"block_size": block, "median_ms": median, "wall_median_ms": statistics.median(wall),
                            "budget_ms": budget, "share": median / budget})
    return out
