#!/usr/bin/python3
"""Turns a Google Benchmark JSON run of AurivoxBenchmarks into the performance tables.

    /usr/bin/python3 bench/summarize_performance.py bench/results/performance.json > bench/results/performance.md

scripts/bench.sh runs it after every run, so the tables are always those of the current results.
"""

import json
import sys


def rows(benchmarks, prefix):
    return [b for b in benchmarks if b["name"].startswith(prefix)]


def table(title, benchmarks, prefix, columns, shown):
    shown.append(prefix)
    found = rows(benchmarks, prefix)
    if not found:
        return []
    lines = [f"## {title}", "", "| case | " + " | ".join(c for c, _ in columns) + " |",
             "|---|" + "---|" * len(columns)]
    for b in found:
        name = b["name"][len(prefix):].replace("/iterations:1", "").replace("/real_time", "").replace("/manual_time", "")
        cells = []
        for _, key in columns:
            value = b.get(key)
            cells.append("" if value is None else (f"{value:.3g}" if isinstance(value, float) else str(value)))
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    return lines + [""]


# What Google Benchmark writes for every run; anything else on a run is a benchmark's own counter.
STANDARD_KEYS = {"name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
                 "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit",
                 "items_per_second", "bytes_per_second", "label", "aggregate_name", "aggregate_unit"}


def other_table(benchmarks, prefixes):
    """Every run the tables above leave out, with its times and its own counters."""
    found = [b for b in benchmarks if not b["name"].startswith(tuple(prefixes))]
    if not found:
        return []
    lines = ["## Every other benchmark", "", "| case | real time | CPU time | counters |", "|---|---|---|---|"]
    for b in found:
        unit = b.get("time_unit", "")
        counters = ", ".join(f"{k} {b[k]:.3g}" if isinstance(b[k], float) else f"{k} {b[k]}"
                             for k in b if k not in STANDARD_KEYS)
        lines.append(f"| {b['name']} | {b['real_time']:.3g} {unit} | {b['cpu_time']:.3g} {unit} | {counters} |")
    return lines + [""]


def join_copy_through_the_paths_buffers(benchmarks):
    """Sets each own-cost case beside the copy through buffers of the path's own sizes, a
    benchmark of its own in the same run."""
    copies = {b["name"].split("/")[1]: b for b in rows(benchmarks, "PlainCopy_ThroughThePathsBuffers/")}
    for b in rows(benchmarks, "AudioPath_OwnCost/"):
        copy = copies.get(b["name"].split("/")[1])
        if copy is not None and copy.get("copy_ns_per_sample"):
            b["path_buffers_copy_ns_per_sample"] = copy["copy_ns_per_sample"]
            b["own_over_path_buffers_copy"] = b["own_ns_per_sample"] / copy["copy_ns_per_sample"]


def main(argv):
    with open(argv[1]) as f:
        run = json.load(f)
    benchmarks = run["benchmarks"]
    join_copy_through_the_paths_buffers(benchmarks)
    context = run["context"]
    shown = []
    out = [f"# Performance, {context.get('date', '')}", "",
           f"{context.get('num_cpus')} CPUs at {context.get('mhz_per_cpu')} MHz, "
           f"load average {context.get('load_avg')}; 48 kHz, Release.", ""]
    out += table("The two backends side by side through ModelEngine::forward, mono input (model/backend/block)",
                 benchmarks, "forwardCpu/",
                 [("CPU µs per block", "cpu_us_per_block"), ("share of the block", "share_of_block")], shown)
    out += table("Hand-over reaction (output queued − block posted − model time)", benchmarks, "HandOver_Reaction/",
                 [("median, blocks", "reaction_median_blocks"), ("99th percentile, blocks", "reaction_p99_blocks"),
                  ("median, µs", "reaction_median_us")], shown)
    out += table("Audio path's own cost (offline, pass-through model), ns per channel sample", benchmarks, "AudioPath_OwnCost/",
                 [("path", "path_ns_per_sample"), ("model", "model_ns_per_sample"), ("own", "own_ns_per_sample"),
                  ("plain copy", "copy_ns_per_sample"), ("own / copy", "own_over_copy"),
                  ("copy through the path's buffers", "path_buffers_copy_ns_per_sample"),
                  ("own / that copy", "own_over_path_buffers_copy")], shown)
    out += table("Synthetic model, cost set to a share of the block (block/percent)", benchmarks, "SyntheticLoad_Live/",
                 [("blocks", "blocks"), ("late", "late_blocks"), ("late, no stall before", "late_blocks_without_stall"),
                  ("late, neither stall nor slow call", "late_blocks_unexplained"),
                  ("late, slow call, its thread off its core", "late_blocks_slow_call_off_core"),
                  ("late, slow call, its own CPU time over the wait", "late_blocks_slow_call_on_core"),
                  ("model's thread off its core, % of call time", "model_off_core_percent"),
                  ("steal %", "steal_percent"),
                  ("model cost %", "model_cost_percent"),
                  ("model cost %, worst second", "model_cost_worst_second_percent"),
                  ("seconds the model took over the block", "seconds_model_over_block"),
                  ("late in seconds the model kept up (and the one before)", "late_blocks_while_model_kept_up"),
                  ("probe > ½ block", "probe_late_over_half_block"), ("probe > block", "probe_late_over_block"),
                  ("probe worst, blocks", "probe_worst_blocks")], shown)
    out += table("Demo model live", benchmarks, "DemoModel_LiveMinute/",
                 [("blocks", "blocks"), ("late", "late_blocks"), ("late, no stall before", "late_blocks_without_stall"),
                  ("late, neither stall nor slow call", "late_blocks_unexplained"),
                  ("late, slow call, its thread off its core", "late_blocks_slow_call_off_core"),
                  ("late, slow call, its own CPU time over the wait", "late_blocks_slow_call_on_core"),
                  ("model's thread off its core, % of call time", "model_off_core_percent"),
                  ("steal %", "steal_percent"),
                  ("probe > block", "probe_late_over_block"),
                  ("probe worst, blocks", "probe_worst_blocks"), ("process CPU %", "process_cpu_percent"),
                  ("bare model CPU %", "bare_model_cpu_percent"), ("CPU / bare model", "cpu_over_bare_model"),
                  ("wait µs/block", "wait_us_per_block"),
                  ("model call µs, live", "model_call_us_live"), ("model call µs, bare loop", "model_call_us_bare"),
                  ("paced bare model CPU %", "paced_model_cpu_percent"), ("CPU / paced bare model", "cpu_over_paced_model"),
                  ("model call µs, paced bare loop", "model_call_us_paced"),
                  ("model call µs, paced bare loop spinning", "model_call_us_paced_spinning"),
                  ("page faults per block, live", "page_faults_per_block_live"),
                  ("page faults per call, bare loop", "page_faults_per_call_bare"),
                  ("model call µs, bare loop through malloc", "model_call_us_bare_through_malloc"),
                  ("page faults per call, bare loop through malloc", "page_faults_per_call_bare_through_malloc")], shown)
    out += table("The demo model's own CPU time per call, by the time away from it before the call (block size), µs",
                 benchmarks, "DemoModel_CallAfterIdle/",
                 [("back to back", "call_cpu_us_back_to_back"),
                  ("after sleeping 0.25 ms", "call_cpu_us_after_sleeping_250us"),
                  ("after sleeping 1 ms", "call_cpu_us_after_sleeping_1ms"),
                  ("after sleeping 3 ms", "call_cpu_us_after_sleeping_3ms"),
                  ("after sleeping a block", "call_cpu_us_after_sleeping_a_block"),
                  ("after spinning a block", "call_cpu_us_after_spinning_a_block"),
                  ("sleeping a block / back to back", "over_back_to_back_after_sleeping_a_block"),
                  ("spinning a block / back to back", "over_back_to_back_after_spinning_a_block")], shown)
    out += table("Instances of the demo model in one process (instances/block)", benchmarks, "DemoModel_Instances/",
                 [("late (all)", "late_blocks_total"), ("late (worst)", "late_blocks_worst_instance"),
                  ("blocks each", "blocks_per_instance"), ("audio thread CPU %", "audio_thread_cpu_percent_mean"),
                  ("process CPU %", "process_cpu_percent"), ("per instance %", "process_cpu_percent_per_instance"),
                  ("probe > block", "probe_late_over_block"), ("probe worst, blocks", "probe_worst_blocks"),
                  ("RSS of last instance, MB", "rss_last_instance_mb"),
                  ("beyond model file, MB", "rss_last_instance_beyond_model_mb")], shown)
    out += other_table(benchmarks, shown)
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
