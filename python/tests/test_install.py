"""The kit as a user installs it: a virtual environment that sees Debian's PyTorch, the kit
installed into it offline, imported from a folder that is not the repository."""

import os
import shutil
import subprocess

import pytest

from support import PYTHON, REPO

VENV = REPO / ".venv"
IMPORT = "import aurivox_model, torch; print(aurivox_model.__file__)"


def clean_env():
    # Nothing may point the interpreter at the source tree except the installation itself.
    return {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV", "PYTHONHOME")}


def run(args, cwd, timeout=300):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, cwd=cwd,
                          env=clean_env(), timeout=timeout)


def assert_imports_the_checkout(python, cwd):
    result = run([python, "-c", IMPORT], cwd)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(REPO / "python" / "aurivox_model" / "__init__.py")


def make_venv(tmp_path):
    probe = run([PYTHON, "-c", "import ensurepip, venv"], tmp_path)
    if probe.returncode != 0:
        pytest.skip("Debian's python3-venv is not installed (scripts/install-deps.sh installs it)")
    venv = tmp_path / "venv"
    created = run([PYTHON, "-m", "venv", "--system-site-packages", venv], tmp_path)
    assert created.returncode == 0, created.stderr
    return venv


def test_the_projects_venv_imports_the_kit_from_anywhere(tmp_path):
    python = VENV / "bin" / "python"
    if not python.exists():
        pytest.skip(f"{VENV} does not exist: scripts/install-deps.sh creates it")
    assert_imports_the_checkout(python, tmp_path)
    result = run([VENV / "bin" / "aurivox-model", "--help"], tmp_path)
    assert result.returncode == 0 and "check" in result.stdout, result.stderr


def test_a_fresh_venv_installs_the_kit_offline_as_documented(tmp_path):
    venv = make_venv(tmp_path)
    installed = run([venv / "bin" / "python", "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
                     "--no-index", "--no-build-isolation", "--no-deps", "--editable", REPO / "python"], tmp_path)
    assert installed.returncode == 0, installed.stderr
    assert_imports_the_checkout(venv / "bin" / "python", tmp_path)
    # The console script is the same tool as tools/aurivox-model, exit codes included.
    missing = run([venv / "bin" / "aurivox-model", "check", tmp_path / "none.pt"], tmp_path)
    assert missing.returncode == 2
    assert missing.stderr == f"aurivox-model: error: {tmp_path / 'none.pt'}: no such file\n"


def test_a_regular_install_carries_both_parts_and_the_files_the_plug_in_shares(tmp_path):
    # Not editable, and from a copy: only what pyproject.toml lists reaches site-packages, so a
    # subpackage or data file it forgets is missing here although the checkout has it.
    source = tmp_path / "source"
    shutil.copytree(REPO / "python", source, ignore=shutil.ignore_patterns("tests", "__pycache__", "*.egg-info"))
    venv = make_venv(tmp_path)
    installed = run([venv / "bin" / "python", "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
                     "--no-index", "--no-build-isolation", "--no-deps", source], tmp_path)
    assert installed.returncode == 0, installed.stderr
    probe = ("import aurivox_model, aurivox_model.training.capture_training, aurivox_model.training.demo\n"
             "import aurivox_model.nam.importer, aurivox_model.nam.fixtures\n"
             "from aurivox_model.kit.code_safety import operator_list\n"
             "assert operator_list().allowed\n"
             "print(aurivox_model.__file__)")
    result = run([venv / "bin" / "python", "-c", probe], tmp_path)
    assert result.returncode == 0, result.stderr
    assert "site-packages" in result.stdout
    missing = run([venv / "bin" / "python", "-m", "aurivox_model", "check", tmp_path / "none.pt"], tmp_path)
    assert (missing.returncode, missing.stderr) == (2, f"aurivox-model: error: {tmp_path / 'none.pt'}: no such file\n")


def test_the_tool_needs_no_venv(tmp_path):
    # Debian's python3 alone, started from elsewhere, with no kit installed anywhere.
    result = run([REPO / "tools" / "aurivox-model", "check", "--help"], tmp_path)
    assert result.returncode == 0 and "--rate" in result.stdout, result.stderr
