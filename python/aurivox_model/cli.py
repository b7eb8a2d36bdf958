"""The aurivox-model command line: check, export, demo, bench."""

import argparse
import json
import os
import runpy
import sys
import traceback
from typing import List, Optional

PROG = "aurivox-model"


class UserError(Exception):
    """A problem the user can fix; printed as one line, without a traceback."""


def _error(message: str) -> None:
    print(f"{PROG}: error: {message}", file=sys.stderr)


def _cmd_check(args) -> int:
    from .check import check_file, report_json

    report = check_file(args.file)
    if args.json:
        print(report_json(report))
    else:
        print(report.format_text())
    return report.exit_code


def _load_export_script(path: str):
    if not os.path.isfile(path):
        raise UserError(f"{path}: no such file")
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
    return namespace


def _cmd_export(args) -> int:
    import torch

    from .metadata import MetadataError
    from .wrapper import ExportError, export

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
            buffering_delay=namespace.get("BUFFERING_DELAY", 0),
            model_delay=namespace.get("MODEL_DELAY", 0),
            check=not args.no_check,
        )
    except MetadataError as e:
        raise UserError(f"METADATA in {args.script} is invalid: {e}") from e
    except ExportError as e:
        raise UserError(str(e)) from e
    if report is None:
        print(f"{args.out}: written (not checked)")
    else:
        print(report.format_text() if args.verbose else report.summary())
    return 0


def _cmd_demo(args) -> int:
    from .demo import build_demo

    if args.steps < 1:
        raise UserError("--steps must be at least 1")
    report = build_demo(args.out, steps=args.steps, seed=args.seed)
    return 0 if report.ok else 1


def _cmd_bench(args) -> int:
    from .bench import bench_file
    from .check import check_file

    numbers = (("--block", args.block), ("--rate", args.rate), ("--blocks", args.blocks),
               ("--threads", args.threads))
    for name, value in numbers:
        if value < 1:
            raise UserError(f"{name} must be at least 1")
    report = check_file(args.file)
    if not report.ok:
        raise UserError(f"{args.file} does not pass the check; run '{PROG} check {args.file}'")
    result = bench_file(args.file, sample_rate=args.rate, block_size=args.block,
                        blocks=args.blocks, threads=args.threads)
    print(json.dumps(result.to_json(), indent=2) if args.json else result.format_text())
    return 0


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Check, export and benchmark Aurivox FX model files.",
    )
    parser.add_argument("--debug", action="store_true", help="show Python tracebacks on errors")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    p = sub.add_parser("check", help="verify a model file against what the plug-in calls",
                       description="Exit 0: valid; 1: invalid; 2: not a loadable TorchScript file.")
    p.add_argument("file", metavar="FILE")
    p.add_argument("--json", action="store_true", help="print a machine-readable report")
    p.set_defaults(func=_cmd_check)

    p = sub.add_parser("export", help="wrap a model script's module into a checked model file",
                       description="SCRIPT defines build_model() returning a torch.nn.Module that maps "
                                   "audio [2, N] and params [4, N] to audio [2, N], and METADATA; "
                                   "optionally BUFFERING_DELAY and MODEL_DELAY (ints, samples).")
    p.add_argument("script", metavar="SCRIPT.py")
    p.add_argument("--out", required=True, metavar="FILE", help="model file to write")
    p.add_argument("--no-check", action="store_true", help="skip checking the written file")
    p.add_argument("-v", "--verbose", action="store_true", help="print every check, not only the summary")
    p.set_defaults(func=_cmd_export)

    from .demo import DEFAULT_SEED, DEFAULT_STEPS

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
        return 1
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
