"""Session fixtures: the generated test models and the real demo model, each built once
into temporary folders."""

import importlib.util
import sys
from pathlib import Path

import pytest

# The tests import support.py as a plain module whatever pytest's import mode is.
sys.path.insert(0, str(Path(__file__).resolve().parent))

from support import GENERATOR, OPERATOR_MODELS, generate_models, run_tool  # noqa: E402


@pytest.fixture(scope="session")
def generator():
    spec = importlib.util.spec_from_file_location("make_test_models", GENERATOR)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def operator_models():
    """tests/models/operator_models.py: its file names and its table (the files themselves
    are written into models_dir)."""
    spec = importlib.util.spec_from_file_location("operator_models", OPERATOR_MODELS)
    module = importlib.util.module_from_spec(spec)
    # Registered first: TorchScript reads the source of the interface it declares.
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def models_dir(tmp_path_factory):
    out = tmp_path_factory.mktemp("test-models")
    generate_models(out)
    return out


@pytest.fixture(scope="session")
def demo_build(tmp_path_factory):
    """The real `aurivox-model demo` command, full training, run once."""
    path = tmp_path_factory.mktemp("demo") / "tube-drive.pt"
    result = run_tool("demo", "--out", path, timeout=600)
    return path, result


@pytest.fixture
def cli(capsys):
    """The command line in this process: (exit code, stdout, stderr)."""
    from aurivox_model.cli import main

    def run(*args):
        try:
            code = main([str(a) for a in args])
        except SystemExit as e:  # argparse's own usage errors
            code = e.code
        out, err = capsys.readouterr()
        return code, out, err

    return run
