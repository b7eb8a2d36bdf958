"""The aurivox-model command line: check, info, export, import, demo, bench, capture-signal, train."""

import argparse
import json
import os
import runpy
import sys
import textwrap
import traceback
from typing import List, Optional

PROG = "aurivox-model"


class UserError(Exception):
    """A problem the user can fix; printed as one line, without a traceback."""

    exit_code = 1


class UsageError(UserError):
    """The command line itself is wrong (a missing file, a bad option value)."""

    exit_code = 2


def _error(message: str) -> None:
    print(f"{PROG}: error: {message}", file=sys.stderr)


class _Parser(argparse.ArgumentParser):
    """argparse with its errors on one line: a script reading standard error gets the cause,
    not a usage block."""

    def error(self, message):
        print(f"{self.prog}: error: {message} (see '{self.prog} --help')", file=sys.stderr)
        sys.exit(2)


def _int_list(option: str, values, low: int, high: int, default):
    """The values of a repeatable option that also takes commas: --rate 44100,48000 --rate 96000."""
    if not values:
        return list(default)
    out = []
    for text in values:
        for item in text.split(","):
            item = item.strip()
            try:
                value = int(item)
            except ValueError:
                raise UsageError(f"{option} takes whole numbers, got {item!r}") from None
            if not low <= value <= high:
                raise UsageError(f"{option} {value} is outside {low}..{high}")
            if value not in out:
                out.append(value)
    return out


def _nam_path(path: str) -> bool:
    """A .nam file (Neural Amp Modeler's JSON format): check and info read it instead of
    loading a model. A missing one is a usage error, as for a model file."""
    from .nam.describe import is_nam_path

    if not is_nam_path(path):
        return False
    if not os.path.exists(path):
        raise UsageError(f"{path}: no such file")
    if os.path.isdir(path):
        raise UsageError(f"{path}: is a folder, not a .nam file")
    return True


def _cmd_check(args) -> int:
    if _nam_path(args.file):
        from .nam.describe import format_nam_check, nam_check

        report = nam_check(args.file)
        print(json.dumps(report, indent=2, allow_nan=False) if args.json else format_nam_check(report))
        return report["exit_code"]

    from .kit.check import (DEFAULT_BLOCK_SIZES, DEFAULT_SAMPLE_RATES, MAX_BLOCK_SIZE, MAX_SAMPLE_RATE,
                        MIN_SAMPLE_RATE, check_file, report_json)

    rates = _int_list("--rate", args.rate, MIN_SAMPLE_RATE, MAX_SAMPLE_RATE, DEFAULT_SAMPLE_RATES)
    blocks = _int_list("--block", args.block, 1, MAX_BLOCK_SIZE, DEFAULT_BLOCK_SIZES)
    report = check_file(args.file, sample_rates=rates, block_sizes=blocks)
    if report.usage_error:
        raise UsageError(f"{args.file}: {report.usage_error}")
    if args.json:
        print(report_json(report))
    else:
        print(report.format_text())
    return report.exit_code


def _cmd_info(args) -> int:
    if _nam_path(args.file):
        from .nam.describe import format_nam_info, nam_info
        from .nam.reader import NamError

        try:
            info = nam_info(args.file)
        except NamError as e:
            raise UserError(f"{args.file}: {e}; '{PROG} check {args.file}' says the same") from e
        print(json.dumps(info, indent=2, allow_nan=False) if args.json else format_nam_info(info))
        return 0

    from .kit.info import InfoError, InfoUsageError, format_info, model_info

    if args.runs < 1:
        raise UsageError("--runs must be at least 1")
    try:
        info = model_info(args.file, runs=args.runs)
    except InfoUsageError as e:
        raise UsageError(str(e)) from e
    except InfoError as e:
        raise UserError(f"{args.file}: {e}; '{PROG} check {args.file}' tells more") from e
    print(json.dumps(info, indent=2, allow_nan=False) if args.json else format_info(info))
    return 0


def _load_export_script(path: str):
    if not os.path.isfile(path):
        raise UsageError(f"{path}: no such file")
    # Like running the script directly: modules beside it can be imported.
    script_dir = os.path.dirname(os.path.abspath(path))
    sys.path.insert(0, script_dir)
    try:
        namespace = runpy.run_path(path, run_name="__aurivox_export__")
    except SystemExit as e:
        raise UserError(f"{path} exited while loading (exit code {e.code})") from None
    except Exception as e:
        raise UserError(f"{path} raised {type(e).__name__}: {e}") from e
    finally:
        sys.path.remove(script_dir)
    build = namespace.get("build_model")
    if not callable(build):
        raise UserError(f"{path} must define build_model() returning a torch.nn.Module")
    if "METADATA" not in namespace:
        raise UserError(f"{path} must define METADATA (a dict in the metadata format, or its JSON text)")
    mono = namespace.get("MONO", False)
    if not isinstance(mono, bool):
        raise UserError(f"MONO in {path} must be True or False, got {mono!r}")
    return namespace


def _cmd_export(args) -> int:
    import torch

    from .kit.metadata import MetadataError
    from .kit.wrapper import ExportError, export

    namespace = _load_export_script(args.script)
    try:
        model = namespace["build_model"]()
    except Exception as e:
        raise UserError(f"build_model() in {args.script} raised {type(e).__name__}: {e}") from e
    if not isinstance(model, torch.nn.Module):
        raise UserError(f"build_model() in {args.script} returned {type(model).__name__}, expected a torch.nn.Module")
    try:
        report = export(
            model,
            namespace["METADATA"],
            args.out,
            buffering_delay=namespace.get("BUFFERING_DELAY"),
            model_delay=namespace.get("MODEL_DELAY"),
            check=not args.no_check,
            mono=namespace.get("MONO", False),
        )
    except MetadataError as e:
        raise UserError(f"METADATA in {args.script} is invalid: {e}") from e
    except ExportError as e:
        raise UserError(str(e)) from e
    if report is None:
        print(f"{args.out}: written (not checked)")
    elif args.verbose:
        print(report.format_text())
    else:
        for warning in report.warnings:
            print(f"warn {warning}")
        print(report.summary())
    return 0


def _cmd_import(args) -> int:
    from .nam.importer import ImportFailed, default_output, import_folder, import_nam, nam_files

    source = args.source
    if not os.path.exists(source):
        raise UsageError(f"{source}: no such file or folder")
    if not os.path.isdir(source):
        if not source.lower().endswith(".nam"):
            raise UsageError(f"{source}: not a .nam file")
        out = args.out
        if out is not None and os.path.isdir(out):
            out = default_output(source, out)
        elif out is not None and not out.endswith(".pt"):
            raise UsageError(f"--out {out}: name a .pt file or a folder")
        try:
            result = import_nam(source, out, install=args.install, replace=args.replace)
        except ImportFailed as e:
            raise UserError(f"{source}: {e}") from e
        print(result.line())
        return 0

    if args.out is not None and (args.out.endswith(".pt") or (os.path.exists(args.out) and not os.path.isdir(args.out))):
        raise UsageError(f"--out {args.out}: with a folder to import, name a folder to write into")
    files = nam_files(source)
    if not files:
        raise UserError(f"{source}: no .nam files in this folder")
    if args.out is not None:
        os.makedirs(args.out, exist_ok=True)
    progress = _Progress("importing")

    def show(done: int, total: int, name: str) -> None:
        progress(done / total, f"{done}/{total} {name}".rstrip())

    results = import_folder(source, args.out, install=args.install, replace=args.replace, progress=show,
                            report=lambda result: progress.log(result.line()))
    progress.end_line()
    failed = sum(1 for r in results if not r.ok)
    summary = f"{len(results) - failed} of {len(results)} .nam files imported"
    print(summary + (f"; {failed} refused" if failed else ""))
    return 0 if failed == 0 else 1


def _cmd_demo(args) -> int:
    from .training.demo import build_demo

    if args.steps < 1:
        raise UsageError("--steps must be at least 1")
    report = build_demo(args.out, steps=args.steps, seed=args.seed)
    return 0 if report.ok else 1


def _cmd_bench(args) -> int:
    from .kit.check import check_file
    from .kit.timing import bench_file

    numbers = (("--block", args.block), ("--rate", args.rate), ("--blocks", args.blocks),
               ("--threads", args.threads))
    for name, value in numbers:
        if value < 1:
            raise UsageError(f"{name} must be at least 1")
    report = check_file(args.file, sample_rates=[args.rate], block_sizes=[args.block])
    if report.usage_error:
        raise UsageError(f"{args.file}: {report.usage_error}")
    if not report.ok:
        raise UserError(f"{args.file} does not pass the check; run '{PROG} check {args.file}'")
    result = bench_file(args.file, sample_rate=args.rate, block_size=args.block,
                        blocks=args.blocks, threads=args.threads)
    print(json.dumps(result.to_json(), indent=2) if args.json else result.format_text())
    return 0


def _cmd_capture_signal(args) -> int:
    from .training.capture_signal import MAX_RATE, MIN_RATE, describe_layout, generate
    from .training.wavfile import write_wav

    if not MIN_RATE <= args.rate <= MAX_RATE:
        raise UsageError(f"--rate must be {MIN_RATE}..{MAX_RATE}, got {args.rate}")
    if not args.out.lower().endswith(".wav"):
        raise UsageError(f"{args.out}: the capture signal is written as a .wav file")
    signal, layout = generate(args.rate)
    write_wav(args.out, args.rate, signal, bits=args.bits)
    print(describe_layout(args.rate))
    kind = "32-bit float" if args.bits == 32 else f"{args.bits}-bit"
    print(f"{args.out}: {layout.length / args.rate:.2f} s at {args.rate} Hz, {kind} mono; play it through "
          f"the device and record the device's output at {args.rate} Hz from before the start to after the end")
    return 0


class _Progress:
    """A one-line progress bar on standard error: redrawn in place on a terminal, one line
    per tenth of the budget in a log file."""

    WIDTH = 24

    def __init__(self, label: str = "training"):
        self.label = label
        self.tty = sys.stderr.isatty()
        self.next_tenth = 0.1
        self.drawn = False

    def __call__(self, share: float, text: str) -> None:
        filled = int(round(self.WIDTH * share))
        line = f"{self.label} [{'#' * filled}{'.' * (self.WIDTH - filled)}] {100 * share:3.0f} %  {text}"
        if self.tty:
            sys.stderr.write("\r\033[K" + line)
            sys.stderr.flush()
            self.drawn = True
        elif share >= self.next_tenth:
            while self.next_tenth <= share:
                self.next_tenth += 0.1
            print(line, file=sys.stderr, flush=True)

    def end_line(self) -> None:
        if self.drawn:
            sys.stderr.write("\n")
            self.drawn = False

    def log(self, message: str) -> None:
        self.end_line()
        print(message, flush=True)


def _cmd_train(args) -> int:
    from .kit.install import InstallError
    from .kit.wrapper import ExportError
    from .training.capture_signal import CaptureError
    from .training.capture_training import make_capture, parse_setting

    if args.minutes <= 0:
        raise UsageError("--minutes must be more than 0")
    if args.steps is not None and args.steps < 1:
        raise UsageError("--steps must be at least 1")
    if not args.out.endswith(".pt") or os.path.basename(args.out).startswith("."):
        raise UsageError(f"--out {args.out}: name a .pt file (the plug-in lists *.pt files)")
    for path in [args.dry, *args.wet]:
        if not os.path.isfile(path):
            raise UsageError(f"{path}: no such file")
    try:
        settings = [parse_setting(text) for text in args.at or []]
        knob_names = {}
        for text in args.knob_name or []:
            key, sep, label = text.partition("=")
            key = key.strip().lower()
            if not sep or key not in ("p1", "p2") or not label.strip():
                raise UsageError(f"--knob-name takes p1=NAME or p2=NAME, got {text!r}")
            knob_names[key] = label.strip()
    except CaptureError as e:
        raise UsageError(str(e)) from None
    progress = _Progress()
    try:
        make_capture(args.dry, args.wet, settings, args.out, name=args.name, knob_names=knob_names,
                     author=args.author, minutes=args.minutes, max_steps=args.steps, seed=args.seed,
                     channel=args.channel, install=args.install, replace=args.replace,
                     log=progress.log, progress=progress)
    except (CaptureError, ExportError, InstallError) as e:
        progress.end_line()
        raise UserError(str(e)) from e
    return 0


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description="Check, describe, export and benchmark Aurivox FX model files; import .nam files; "
                    "capture devices.",
    )
    parser.add_argument("--debug", action="store_true", help="show Python tracebacks on errors")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True

    p = sub.add_parser("check", help="verify a model file against what the plug-in calls",
                       description="Calls the model as the plug-in does at every pairing of the sample "
                                   "rates and block sizes. A .nam file is read and validated instead (its "
                                   "version, config, weight count and values). Exit 0: valid (warnings "
                                   "allowed); 1: invalid; 2: usage error (no such file, a bad option).")
    p.add_argument("file", metavar="FILE")
    p.add_argument("--rate", action="append", metavar="HZ",
                   help="sample rate to try; repeat or separate by commas (default 44100,48000,96000)")
    p.add_argument("--block", action="append", metavar="N",
                   help="block size to try; repeat or separate by commas (default 32,64,512,2048,333)")
    p.add_argument("--json", action="store_true", help="print a machine-readable report")
    p.set_defaults(func=_cmd_check)

    from .kit.info import DEFAULT_RUNS

    p = sub.add_parser("info", help="describe a model: metadata, latency per rate, cost per block",
                       description="Prints the name, controls and default mix, the latency at 44.1, 48 and "
                                   "96 kHz, and the measured cost of a block of 32, 64, 128, 512 and 2048 "
                                   "samples at 48 kHz (median and 99th percentile). For a .nam file: its "
                                   "architecture, weight count, sample rate, structure and metadata.")
    p.add_argument("file", metavar="FILE")
    p.add_argument("--runs", type=int, default=DEFAULT_RUNS,
                   help=f"most timed blocks per block size (default {DEFAULT_RUNS}; fewer for a slow model)")
    p.add_argument("--json", action="store_true", help="print the description as JSON")
    p.set_defaults(func=_cmd_info)

    p = sub.add_parser("export", help="wrap a model script's module into a checked model file",
                       description="SCRIPT defines build_model() returning a torch.nn.Module that maps "
                                   "audio [2, N] and params [4, N] to audio [2, N], and METADATA; "
                                   "optionally BUFFERING_DELAY and MODEL_DELAY (ints, samples) and "
                                   "MONO (True: the module maps [1, N] to [1, N]).")
    p.add_argument("script", metavar="SCRIPT.py")
    p.add_argument("--out", required=True, metavar="FILE", help="model file to write")
    p.add_argument("--no-check", action="store_true", help="skip checking the written file")
    p.add_argument("-v", "--verbose", action="store_true", help="print every check, not only the summary")
    p.set_defaults(func=_cmd_export)

    p = sub.add_parser("import", help="turn a .nam file (or a folder of them) into checked model files",
                       description="Reads a Neural Amp Modeler .nam file (version 0.5.x: WaveNet, LSTM or "
                                   "Linear), writes the same model as a checked Aurivox FX model file and, with "
                                   "--install, puts it into the plug-in's models folder. Given a folder, imports "
                                   "every .nam file in it, one line per file; the exit code is 0 only when all "
                                   "of them were imported.")
    p.add_argument("source", metavar="FILE.nam|FOLDER")
    p.add_argument("--out", metavar="FILE.pt|FOLDER",
                   help="model file to write (default: beside the .nam file, named after it); for a folder, "
                        "the folder to write into (default: the same folder)")
    p.add_argument("--install", action="store_true", help="also put the model into the plug-in's models folder")
    p.add_argument("--replace", action="store_true", help="with --install: overwrite a model of the same name")
    p.set_defaults(func=_cmd_import)

    from .training.demo import DEFAULT_SEED, DEFAULT_STEPS

    p = sub.add_parser("demo", help="train and write the Tube Drive demo model")
    p.add_argument("--out", required=True, metavar="FILE", help="model file to write")
    p.add_argument("--steps", type=int, default=DEFAULT_STEPS, help=f"training steps (default {DEFAULT_STEPS})")
    p.add_argument("--seed", type=int, default=DEFAULT_SEED, help="training seed")
    p.set_defaults(func=_cmd_demo)

    p = sub.add_parser("bench", help="time forward_bt per block, as the plug-in runs it")
    p.add_argument("file", metavar="FILE")
    p.add_argument("--block", type=int, default=512, help="block size N (default 512)")
    p.add_argument("--rate", type=int, default=48000, help="sample rate (default 48000)")
    p.add_argument("--blocks", type=int, default=200, help="timed blocks (default 200)")
    p.add_argument("--threads", type=int, default=1, help="intra-op threads (default 1)")
    p.add_argument("--json", action="store_true", help="print the result as JSON")
    p.set_defaults(func=_cmd_bench)

    from .training.capture_signal import DEFAULT_RATE
    from .training.capture_signal import __doc__ as layout_doc
    from .training.capture_training import DEFAULT_MINUTES
    from .training.capture_training import DEFAULT_SEED as TRAIN_SEED

    layout_text = layout_doc[layout_doc.index("Layout"):layout_doc.index("Validation")].strip()
    p = sub.add_parser("capture-signal", help="write the excitation signal to play through a device",
                       formatter_class=argparse.RawDescriptionHelpFormatter,
                       description=textwrap.fill(
                           "Writes the capture signal (about three minutes, mono, always the same "
                           "samples at a given rate). Play it through the device, record the "
                           "device's output at the same rate, then 'aurivox-model train'.", 78)
                       + "\n\n" + layout_text)
    p.add_argument("out", metavar="OUT.wav")
    p.add_argument("--rate", type=int, default=DEFAULT_RATE, help=f"sample rate (default {DEFAULT_RATE})")
    p.add_argument("--bits", type=int, choices=(16, 24, 32), default=24,
                   help="16- or 24-bit integer, or 32-bit float (default 24)")
    p.set_defaults(func=_cmd_capture_signal)

    p = sub.add_parser("train", help="train a model of a device from the capture signal and its recording",
                       formatter_class=argparse.RawDescriptionHelpFormatter,
                       description=textwrap.fill(
                           "Lines the recording up with the capture signal by the clicks at both "
                           "ends, trains a small causal network on the training parts, stops "
                           "when the validation parts stop improving or the budget is spent, "
                           "writes and checks the model, and prints its validation "
                           "error-to-signal ratio and its cost per block.", 78) + "\n\n" + textwrap.fill(
                           "Knob captures: --wet a.wav --at p1=0 --wet b.wav --at p1=0.5 "
                           "--wet c.wav --at p1=1 trains one model whose p1 interpolates between "
                           "the captured settings (p1 and p2 may be captured; the n-th --at is the "
                           "setting of the n-th --wet). The model's p3 is its output level and p4 "
                           "its dry/wet mix.", 78))
    p.add_argument("--dry", required=True, metavar="CAPTURE.wav", help="the capture signal as played")
    p.add_argument("--wet", required=True, action="append", metavar="RECORDED.wav",
                   help="the device's output, recorded while the capture signal played; repeat for knob captures")
    p.add_argument("--at", action="append", metavar="p1=V[,p2=V]",
                   help="the knob setting (0..1) of a --wet: the n-th --at goes with the n-th --wet")
    p.add_argument("--out", required=True, metavar="NAME.pt", help="model file to write")
    p.add_argument("--name", help="the model's name in the plug-in (default: NAME)")
    p.add_argument("--knob-name", action="append", metavar="p1=NAME", help="name of a captured knob")
    p.add_argument("--author", default="", help="the model's author")
    p.add_argument("--minutes", type=float, default=DEFAULT_MINUTES,
                   help=f"CPU minutes for the whole capture, training and check (default {DEFAULT_MINUTES:g})")
    p.add_argument("--steps", type=int, help="stop after this many training steps at most")
    p.add_argument("--seed", type=int, default=TRAIN_SEED, help=f"training seed (default {TRAIN_SEED})")
    p.add_argument("--channel", type=int, help="the channel of a multi-channel recording (from 1; default 1)")
    p.add_argument("--install", action="store_true", help="also put the model into the plug-in's models folder")
    p.add_argument("--replace", action="store_true", help="with --install: overwrite a model of the same name")
    p.set_defaults(func=_cmd_train)
    return parser


def main(argv: Optional[List[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return args.func(args)
    except UserError as e:
        if args.debug:
            traceback.print_exc()
        _error(str(e))
        return e.exit_code
    except KeyboardInterrupt:
        _error("interrupted")
        return 130
    except BrokenPipeError:
        # The reader (head, a closed pager) went away; nothing left to tell anyone.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except OSError as e:
        if args.debug:
            traceback.print_exc()
        _error(f"{e.filename or ''}{': ' if e.filename else ''}{e.strerror or e}")
        return 1
