"""Putting a model file into the plug-in's models folder.

The folder is the one the plug-in reads: JUCE's user application data folder, then the data
folder and models folder names the plug-in shares with the kit (limits.py). The page lists the folder's *.pt files as they
appear, so a file is written under a hidden name first (the page skips names starting with
a dot) and renamed into place: the list never shows half a file. Like aurivox-render
--install, an existing file of the same name with other content is not overwritten unless
asked to.
"""

import filecmp
import os
import shutil
import sys
from pathlib import Path

from .files import replaced_atomically
from .limits import DATA_FOLDER_PATH, MODELS_FOLDER_NAME


class InstallError(Exception):
    """The model cannot be installed; the message is one line."""


def models_folder() -> Path:
    home = Path.home()
    if sys.platform == "darwin":
        base = home / "Library"
    elif sys.platform.startswith("win"):
        base = Path(os.environ.get("APPDATA") or home / "AppData" / "Roaming")
    else:
        base = Path(os.environ.get("XDG_CONFIG_HOME") or home / ".config")
    return base.joinpath(*DATA_FOLDER_PATH.split("/"), MODELS_FOLDER_NAME)


def install_target(path, replace: bool = False) -> Path:
    """Where `path` goes; InstallError when another file of that name is there already and
    replace is False. Callers that train first ask this before they start."""
    name = os.path.basename(os.fspath(path))
    if not name.endswith(".pt") or name.startswith("."):
        raise InstallError(f"{name}: the plug-in lists only files named *.pt that do not start with a dot")
    target = models_folder() / name
    if target.is_dir():
        raise InstallError(f"{target} is a folder")
    if target.exists() and not replace and not _same(path, target):
        raise InstallError(f"the models folder already holds another {name}; --replace overwrites it")
    return target


def _same(a, b) -> bool:
    return os.path.isfile(a) and filecmp.cmp(a, b, shallow=False)


def install_model(path, replace: bool = False) -> Path:
    """Copies the model file into the models folder; returns the installed path."""
    path = os.fspath(path)
    target = install_target(path, replace)
    if target.exists() and _same(path, target):
        return target
    with replaced_atomically(target, ".pt") as tmp:
        shutil.copyfile(path, tmp)
    return target
