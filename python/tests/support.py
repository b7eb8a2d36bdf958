"""Paths and helpers shared by the tests (fixtures live in conftest.py)."""

import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
TOOL = REPO / "tools" / "aurivox-model"
GENERATOR = REPO / "tests" / "models" / "make_test_models.py"
OPERATOR_MODELS = REPO / "tests" / "models" / "operator_models.py"
PYTHON = "/usr/bin/python3"

if str(REPO / "python") not in sys.path:
    sys.path.insert(0, str(REPO / "python"))


def run_tool(*args, timeout=300):
    """The real executable, as a user or the build runs it."""
    return subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True, timeout=timeout)


def generate_models(out):
    """Runs the generator as the build does: in a process of its own (scripting the same
    classes twice in one process renames their TorchScript types)."""
    result = subprocess.run([PYTHON, str(GENERATOR), "--out", str(out)], capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    return result
