"""Captures of three reference devices, end to end, with their accuracy, cost and pictures.

Each device (python/tests/reference_devices.py) is fed the capture signal and recorded with
a delay and a noise floor, as an interface would; the recording then goes through the same
code as 'aurivox-model train' (line-up, training on a CPU-time budget, export, check, cost).
The accuracy is measured again on the written model file, run block by block as the
plug-in runs it, over the validation parts that training never saw. A knob capture of the
tube-style device at p1 = 0, 0.5 and 1 is judged at those settings and at 0.25, which it
never heard. When the C++ render tool is built, each model also plays in its live mode.

Writes the results to bench/results/capture.json and .md, the work files and one picture
per device to build/capture/. Not part of the test run: it takes a quarter of an hour of CPU.
"""

import argparse
import concurrent.futures
import json
import multiprocessing
import os
import platform
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))
sys.path.insert(0, str(REPO / "python" / "tests"))

import numpy as np  # noqa: E402
import torch  # noqa: E402

from aurivox_model.training import capture_signal  # noqa: E402
from aurivox_model.training.capture_measure import block_costs, render_regions  # noqa: E402
from aurivox_model.training.capture_training import make_capture  # noqa: E402
from aurivox_model.training.wavfile import write_wav  # noqa: E402
import reference_devices  # noqa: E402

RATE = 48000
# (device, delay the interface adds, ESR the capture must reach)
DEVICES = [("soft-clipper", 64, 0.01), ("tube-stage", 211, 0.01), ("fuzz", 1000, 0.03)]
KNOB_POINTS = (0.0, 0.5, 1.0)
KNOB_UNHEARD = 0.25
KNOB_LIMIT, KNOB_UNHEARD_LIMIT = 0.02, 0.05
COST_LIMIT = 0.5           # share of the block's duration at 128 samples
NOISE_DB = -100.0
PLAIN = (0.0, 0.0, 0.75, 1.0)   # p1, p2 unused; level 0 dB; fully wet
RENDERERS = ("build/tools/aurivox-render", "build/tools/render/aurivox-render")


def run(label, dry_path, wets, settings, out, minutes, knob_names=None):
    """make_capture with its CPU and wall time; its lines go to stdout with a label."""
    cpu, wall = time.process_time(), time.perf_counter()
    summary = make_capture(str(dry_path), [str(w) for w in wets], settings, str(out), knob_names=knob_names,
                           author="Aurivox bench", minutes=minutes,
                           log=lambda line: print(f"[{label}] {line}", flush=True))
    summary["total_cpu_seconds"] = time.process_time() - cpu
    summary["wall_seconds"] = time.perf_counter() - wall
    return summary


def live_render(model, excerpt):
    """The model in aurivox-render's live mode at 512 samples, with a private models folder."""
    tool = next((REPO / r for r in RENDERERS if (REPO / r).is_file()), None)
    if tool is None:
        return {"skipped": "aurivox-render is not built (cmake --build build --target aurivox-render)"}
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        out = os.path.join(home, "out.wav")
        result = subprocess.run([str(tool), "--model", str(model), "--input", str(excerpt), "--output", out,
                                 "--mode", "live", "--block", "512", "--json", "--quiet"],
                                capture_output=True, text=True, env=env, timeout=600)
    if result.returncode != 0:
        return {"exit_code": result.returncode, "error": result.stderr.strip()}
    report = json.loads(result.stdout)
    return {key: report[key] for key in ("blocks", "late_blocks", "real_time_factor", "failed_blocks",
                                         "nonfinite_samples")} | {"load_average": os.getloadavg()[0]}


def picture(path, title, target, output, rate, esr):
    """Target against model over a short excerpt (the loudest 25 ms of the first validation
    phrase) and the long-term spectra of both and of their difference."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    phrase, y_phrase = target["phrase"], output["phrase"]
    n = int(0.025 * rate)
    energy = np.convolve(phrase ** 2, np.ones(n), "valid")
    start = int(np.argmax(energy))
    t = np.arange(n) / rate * 1000.0

    def spectrum(x):
        frame = 4096
        window = np.hanning(frame)
        frames = [x[i:i + frame] * window for i in range(0, x.size - frame, frame // 2)]
        power = np.mean([np.abs(np.fft.rfft(f)) ** 2 for f in frames], 0)
        return np.fft.rfftfreq(frame, 1 / rate), 10 * np.log10(power + 1e-20)

    fig, (a, b) = plt.subplots(2, 1, figsize=(10, 7))
    a.plot(t, phrase[start:start + n], label="device (target)", linewidth=1.6)
    a.plot(t, y_phrase[start:start + n], label="model", linewidth=1.0, linestyle="--")
    a.set_xlabel("ms")
    a.set_title(f"{title}: loudest 25 ms of a validation phrase")
    a.legend(loc="upper right")
    f, pt = spectrum(target["all"])
    _, pm = spectrum(output["all"])
    _, pe = spectrum(target["all"] - output["all"])
    b.semilogx(f[1:], pt[1:], label="device")
    b.semilogx(f[1:], pm[1:], label="model", linestyle="--")
    b.semilogx(f[1:], pe[1:], label="difference", alpha=0.7)
    b.set_xlim(20, rate / 2)
    b.set_xlabel("Hz")
    b.set_ylabel("dB")
    b.set_title(f"spectra over the validation parts (ESR {esr:.4f})")
    b.legend(loc="lower left")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def judge_file(model, dry, wet, lay, params):
    """ESR of the model file over the validation parts, and the material for its picture."""
    regions = lay.regions(validation=True)
    outputs = render_regions(model, dry, regions, params)
    err = sum(float(((y - wet[s:e]) ** 2).sum()) for (s, e), y in zip(regions, outputs))
    energy = sum(float((wet[s:e].astype(np.float64) ** 2).sum()) for s, e in regions)
    phrase_index = next(i for i, (s, e) in enumerate(regions)
                        if any(p.kind == "pluck" and p.start == s for p in lay.parts))
    s, e = regions[phrase_index]
    target = {"phrase": wet[s:e].astype(np.float64), "all": np.concatenate([wet[s:e] for s, e in regions])}
    output = {"phrase": outputs[phrase_index], "all": np.concatenate(outputs)}
    return err / energy, target, output


def cost_entry(costs):
    """The cost per block as the results keep it: median CPU time of forward_bt, and its wall time."""
    cost = {c["block_size"]: c for c in costs}
    return {"cost_128_ms": cost[128]["median_ms"], "cost_128_share": cost[128]["share"],
            "cost_128_wall_ms": cost[128]["wall_median_ms"],
            "cost_512_ms": cost[512]["median_ms"], "cost_512_share": cost[512]["share"],
            "cost_512_wall_ms": cost[512]["wall_median_ms"], "load_average_at_cost": os.getloadavg()[0]}


def capture_device(name, delay, limit, work, minutes):
    """One plain capture; returns its entry without the live run."""
    dry, lay = capture_signal.generate(RATE)
    dry_path = work / "capture.wav"
    device = reference_devices.DEVICES[name]
    recorded = reference_devices.record(device, dry, RATE, delay=delay, noise_db=NOISE_DB, seed=delay)
    wet_path = work / f"{name}-recorded.wav"
    write_wav(wet_path, RATE, recorded)
    model = work / f"{name}.pt"
    summary = run(name, dry_path, [wet_path], [], model, minutes)
    lined_up = summary["recordings"][0].wet
    esr, target, output = judge_file(model, dry.astype(np.float32), lined_up, lay, PLAIN)
    picture(work / f"{name}.png", name, target, output, RATE, esr)
    return {
        "device": name, "model": str(model), "delay_added": delay, "delay_found": summary["delays"][0],
        "validation_esr": summary["validation_esr"], "model_file_esr": esr, "limit": limit,
        "steps": summary["steps"], "stopped_early": summary["stopped_early"],
        "train_cpu_seconds": summary["train_cpu_seconds"], "total_cpu_seconds": summary["total_cpu_seconds"],
        "wall_seconds": summary["wall_seconds"], **cost_entry(summary["cost"]),
    }


def capture_knob(work, minutes):
    """The knob capture of the tube-style device; returns its entry without the live run."""
    dry, lay = capture_signal.generate(RATE)
    device = reference_devices.tube_stage
    wets, settings = [], []
    for p1 in KNOB_POINTS:
        path = work / f"tube-stage-p1-{p1:g}-recorded.wav"
        write_wav(path, RATE, reference_devices.record(device, dry, RATE, delay=211, p1=p1, noise_db=NOISE_DB))
        wets.append(path)
        settings.append({"p1": p1})
    model = work / "tube-stage-knob.pt"
    summary = run("knob", work / "capture.wav", wets, settings, model, minutes, knob_names={"p1": "Drive"})
    points = []
    for p1 in (*KNOB_POINTS, KNOB_UNHEARD):
        wet = device(dry, RATE, p1).astype(np.float32)
        esr, target, output = judge_file(model, dry.astype(np.float32), wet, lay, (p1, 0.0, 0.75, 1.0))
        limit = KNOB_UNHEARD_LIMIT if p1 == KNOB_UNHEARD else KNOB_LIMIT
        points.append({"p1": p1, "captured": p1 != KNOB_UNHEARD, "model_file_esr": esr, "limit": limit,
                       "passed": bool(esr <= limit)})
        if p1 == KNOB_UNHEARD:
            picture(work / "tube-stage-knob.png", f"tube-stage knob capture at p1 = {p1:g} (never recorded)",
                    target, output, RATE, esr)
    return {
        "device": "tube-stage", "model": str(model), "points": points, "validation_esr": summary["validation_esr"],
        "validation_esr_per_recording": summary["validation_esr_per_recording"],
        "steps": summary["steps"], "train_cpu_seconds": summary["train_cpu_seconds"],
        "total_cpu_seconds": summary["total_cpu_seconds"], "wall_seconds": summary["wall_seconds"],
        **cost_entry(summary["cost"]),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=3.0,
                        help="CPU minutes per capture, line-up, training, export and check (default 3)")
    parser.add_argument("--knob-minutes", type=float, default=None,
                        help="budget of the knob capture (default: --minutes)")
    parser.add_argument("--jobs", type=int, default=2,
                        help="captures trained at once, one thread each (default 2: the machine's cores)")
    parser.add_argument("--work", default=str(REPO / "build" / "capture"))
    parser.add_argument("--results", default=str(REPO / "bench" / "results" / "capture"))
    parser.add_argument("--only", action="append", help="only these devices (and 'knob')")
    parser.add_argument("--remeasure", action="store_true",
                        help="measure the cost per block of the last run's models again and play them "
                             "live again, updating the results: timing needs a machine that is not "
                             "saturated, training does not")
    args = parser.parse_args()
    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    wanted = set(args.only or [d for d, _, _ in DEVICES] + ["knob"])
    if args.remeasure:
        results = json.loads(Path(args.results).with_suffix(".json").read_text())
        entries = results["devices"]
        knob_entry = results["knob"]
        for entry in entries + ([knob_entry] if knob_entry else []):
            entry.pop("live_512", None)
            entry.update(cost_entry(block_costs(str(REPO / entry["model"]), RATE, runs=300)))
        results["cost_remeasured"] = True
        return finish(results, entries, knob_entry, work / "excerpt.wav", args.results, None, work)

    started = time.perf_counter()
    dry, lay = capture_signal.generate(RATE)
    write_wav(work / "capture.wav", RATE, dry)
    excerpt = work / "excerpt.wav"      # 10 s of plucked notes for the live run
    first_phrase = next(p for p in lay.parts if p.kind == "pluck" and p.validation)
    write_wav(excerpt, RATE, dry[first_phrase.start:first_phrase.start + 10 * RATE])

    results = {"machine": {"cores": os.cpu_count(), "python": platform.python_version(), "torch": torch.__version__,
                           "load_average_at_start": os.getloadavg()[0]},
               "rate": RATE, "minutes": args.minutes, "knob_minutes": args.knob_minutes or args.minutes,
               "devices": [], "knob": None}
    # Each capture trains on one thread in a process of its own; CPU time is counted per process.
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers=max(1, args.jobs), mp_context=context) as pool:
        knob = pool.submit(capture_knob, work, args.knob_minutes or args.minutes) if "knob" in wanted else None
        plain = [pool.submit(capture_device, name, delay, limit, work, args.minutes)
                 for name, delay, limit in DEVICES if name in wanted]
        entries = [f.result() for f in plain]
        knob_entry = knob.result() if knob else None

    return finish(results, entries, knob_entry, excerpt, args.results, started, work)


def finish(results, entries, knob_entry, excerpt, results_path, started, work):
    """Plays each model live, judges it, and writes the results."""
    results["devices"] = []
    # The live runs come after the training, so they do not compete with it for the cores.
    for entry in entries + ([knob_entry] if knob_entry else []):
        # Paths in the results are the repository's, not this checkout's.
        entry["model"] = os.path.relpath(REPO / entry["model"], REPO)
    for entry in entries:
        entry["live_512"] = live_render(REPO / entry["model"], excerpt)
        entry["passed"] = bool(entry["model_file_esr"] <= entry["limit"] and entry["delay_found"] == entry["delay_added"]
                               and entry["total_cpu_seconds"] <= 180 and entry["cost_128_share"] < COST_LIMIT
                               and entry["live_512"].get("late_blocks", 0) == 0)
        results["devices"].append(entry)
        print(json.dumps(entry), flush=True)
    if knob_entry:
        knob_entry["live_512"] = live_render(REPO / knob_entry["model"], excerpt)
        knob_entry["passed"] = (all(p["passed"] for p in knob_entry["points"])
                                and knob_entry["cost_128_share"] < COST_LIMIT
                                and knob_entry["live_512"].get("late_blocks", 0) == 0)
        results["knob"] = knob_entry
        print(json.dumps(knob_entry), flush=True)

    if started is not None:
        results["wall_seconds"] = time.perf_counter() - started
    results["load_average_at_live_runs"] = os.getloadavg()[0]
    # The demo model played the same way right after: late blocks there too mean the machine
    # was too busy to tell, not that a capture is too slow.
    demo = REPO / "build" / "models" / "tube-drive.pt"
    results["demo_model_live_512"] = live_render(demo, excerpt) if demo.is_file() else {
        "skipped": "the demo model is not built"}
    results["passed"] = all(d["passed"] for d in results["devices"]) and (
        results["knob"] is None or results["knob"]["passed"])
    results_path = Path(results_path)
    results_path.parent.mkdir(parents=True, exist_ok=True)
    results_path.with_suffix(".json").write_text(json.dumps(results, indent=2) + "\n")
    results_path.with_suffix(".md").write_text(markdown(results))
    print(f"results: {results_path.with_suffix('.json')}, pictures: {work}/*.png")
    return 0 if results["passed"] else 1


def _live_text(live):
    if "skipped" in live:
        return "skipped: " + live["skipped"]
    if "error" in live:
        return f"failed (exit {live['exit_code']}): {live['error']}"
    return (f"{live['late_blocks']} late of {live['blocks']} blocks, real-time factor {live['real_time_factor']:.2f} "
            f"(load average {live['load_average']:.1f})")


def markdown(r):
    lines = [
        "# Device captures: reference devices",
        "",
        f"`bash scripts/bench-capture.sh` on {r['machine']['cores']} cores (torch {r['machine']['torch']}, "
        f"load average {r['machine']['load_average_at_start']:.1f} at the start), {r['rate']} Hz, "
        f"a budget of {r['minutes']:g} CPU minutes per capture (`--minutes`). ESR: error-to-signal ratio of the written "
        "model file, run block by block, over the validation parts of the capture signal (never trained on).",
        "",
        "| Device | ESR | Limit | Delay added / found | Steps | Training CPU | Whole capture CPU | Cost at 128 (CPU time) | Live at 512 | Passed |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for d in r["devices"]:
        lines.append(
            f"| {d['device']} | {d['model_file_esr']:.4f} | {d['limit']} | {d['delay_added']} / {d['delay_found']} | "
            f"{d['steps']} | {d['train_cpu_seconds']:.0f} s | {d['total_cpu_seconds']:.0f} s | "
            f"{d['cost_128_ms']:.2f} ms ({100 * d['cost_128_share']:.0f} %, load {d['load_average_at_cost']:.1f}) | "
            f"{_live_text(d['live_512'])} | "
            f"{'yes' if d['passed'] else 'no'} |")
    k = r.get("knob")
    if k:
        lines += ["", f"Knob capture of the tube-style device (p1 = drive): {k['steps']} steps, "
                      f"{k['train_cpu_seconds']:.0f} s of training CPU, {k['total_cpu_seconds']:.0f} s in all; "
                      f"cost at 128 samples {k['cost_128_ms']:.2f} ms ({100 * k['cost_128_share']:.0f} %, "
                      f"load average {k['load_average_at_cost']:.1f}); "
                      f"live at 512: {_live_text(k['live_512'])}.", "",
                  "| p1 | Captured | ESR | Limit | Passed |", "|---|---|---|---|---|"]
        for p in k["points"]:
            lines.append(f"| {p['p1']:g} | {'yes' if p['captured'] else 'no'} | {p['model_file_esr']:.4f} | "
                         f"{p['limit']} | {'yes' if p['passed'] else 'no'} |")
    if "demo_model_live_512" in r:
        lines += ["", f"For comparison, the demo model (Tube Drive) live at 512 right after: "
                      f"{_live_text(r['demo_model_live_512'])}."]
    lines += ["", f"All passed: {'yes' if r['passed'] else 'no'}. Pictures: `build/capture/*.png`.", ""]
    return "\n".join(lines)


if __name__ == "__main__":
    sys.exit(main())
