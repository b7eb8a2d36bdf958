"""Turning a .nam file into an Aurivox FX model file.

The streaming module (streaming.py) is pre-warmed and settled here, wrapped as a mono model
(the plug-in's two channels are averaged into the model's one input and its output goes to
both), written through the kit's `export`, which checks the written file at every sample rate
and block size the checker tries, and optionally installed into the plug-in's models folder.
"""

import os
import re
from dataclasses import dataclass
from typing import Callable, Dict, List, Optional

from ..kit.install import InstallError, install_model, install_target
from ..kit.metadata import Parameter, build_metadata
from ..kit.wrapper import ExportError, export, wrap
from .reader import NamError, NamModel, read_nam

# Texts taken from the file are shortened to this: the plug-in shows them in one line.
MAX_TEXT = 120
_CONTROL = re.compile(r"[\x00-\x1f\x7f]+")


class ImportFailed(Exception):
    """A file that could not be imported; the message is one line."""


def _text(value, limit: int = MAX_TEXT) -> str:
    if not isinstance(value, str):
        return ""
    text = _CONTROL.sub(" ", value).strip()
    return text if len(text) <= limit else text[:limit - 1].rstrip() + "…"


def nam_metadata(model: NamModel) -> Dict:
    """The metadata of the imported model: the file's name (else its file name), its author
    (modeled_by), the four controls unused."""
    meta = model.metadata
    gear = " ".join(t for t in (_text(meta.get("gear_make")), _text(meta.get("gear_model"))) if t)
    kind = ", ".join(t.replace("_", " ") for t in (_text(meta.get("gear_type")), _text(meta.get("tone_type"))) if t)
    subject = f" of {gear}" + (f" ({kind})" if kind else "") if gear else (f" ({kind})" if kind else "")
    rate = f"{model.sample_rate:g} Hz" + ("" if model.sample_rate_given else " (assumed; the file gives none)")
    description = (f"Neural Amp Modeler model{subject}, imported from {_text(os.path.basename(model.path))}: "
                   f"{model.architecture}, {len(model.weights)} weights, made for {rate}.")
    controls = [Parameter(f"Unused {i}", "Not used by this model.", default=0.0) for i in range(1, 5)]
    # Only a rate the file states is declared: without one, the model plays at the session's
    # rate, as the native engine plays the file itself.
    stated = model.sample_rate_given and float(model.sample_rate).is_integer()
    return build_metadata(_text(model.name) or "Imported model", controls, description=description,
                          author=_text(model.author), version="1.0.0",
                          sample_rate=int(model.sample_rate) if stated else None)


def wrap_nam(model: NamModel):
    """The scripted model (the six methods the plug-in calls), without writing a file."""
    from .streaming import build_streaming_model

    return wrap(build_streaming_model(model), nam_metadata(model), mono=True)


def default_output(nam_path: str, out_dir: Optional[str] = None) -> str:
    stem = os.path.splitext(os.path.basename(nam_path))[0]
    return os.path.join(out_dir if out_dir is not None else os.path.dirname(os.path.abspath(nam_path)),
                        stem + ".pt")


@dataclass
class ImportResult:
    source: str
    ok: bool
    message: str            # the reason when not ok
    out: Optional[str] = None
    installed: Optional[str] = None
    summary: str = ""

    def line(self) -> str:
        name = os.path.basename(self.source)
        if not self.ok:
            return f"FAIL {name}: {self.message}"
        where = f" -> {self.out}" + (f", installed as {self.installed}" if self.installed else "")
        return f"ok   {name}{where} ({self.summary})"


def import_nam(path: str, out: Optional[str] = None, install: bool = False, replace: bool = False) -> ImportResult:
    """Imports one .nam file; raises ImportFailed with a one-line reason."""
    from .streaming import build_streaming_model

    out = out or default_output(path)
    if not out.endswith(".pt") or os.path.basename(out).startswith("."):
        raise ImportFailed(f"{out}: name a .pt file (the plug-in lists *.pt files not starting with a dot)")
    try:
        model = read_nam(path)
    except NamError as e:
        raise ImportFailed(str(e)) from None
    try:
        if install:
            # Before the work, so a clash is reported without writing anything.
            install_target(out, replace=replace)
        report = export(build_streaming_model(model), nam_metadata(model), out, mono=True)
        installed = str(install_model(out, replace=replace)) if install else None
    except (ExportError, InstallError) as e:
        raise ImportFailed(str(e)) from None
    assert report is not None and report.ok
    return ImportResult(path, True, "", out=out, installed=installed, summary=model.summary())


def nam_files(folder: str) -> List[str]:
    """The .nam files directly inside a folder, in name order."""
    names = sorted(n for n in os.listdir(folder)
                   if n.lower().endswith(".nam") and os.path.isfile(os.path.join(folder, n)))
    return [os.path.join(folder, n) for n in names]


def import_folder(folder: str, out_dir: Optional[str] = None, install: bool = False, replace: bool = False,
                  progress: Optional[Callable[[int, int, str], None]] = None,
                  report: Optional[Callable[[ImportResult], None]] = None) -> List[ImportResult]:
    """Imports every .nam file in `folder` into `out_dir` (the folder itself by default); a
    file that fails is reported and the others go on. progress(done, total, name) is called
    before each file, report(result) after it."""
    files = nam_files(folder)
    out_dir = folder if out_dir is None else out_dir
    results = []
    for i, path in enumerate(files):
        if progress is not None:
            progress(i, len(files), os.path.basename(path))
        try:
            result = import_nam(path, default_output(path, out_dir), install=install, replace=replace)
        except ImportFailed as e:
            result = ImportResult(path, False, str(e))
        results.append(result)
        if report is not None:
            report(result)
    if progress is not None and files:
        progress(len(files), len(files), "")
    return results
