"""Refusing model files that do more than compute, the way the plug-in refuses them.

A TorchScript model is a program. Its archive may hold code that TorchScript runs while it
loads (a class's __setstate__), records that inflate to far more memory than the file holds,
and methods that call operators which read and write files, start threads or talk to other
processes. The plug-in looks at all of that before any of the model's code runs
(Source/ModelArchive.cpp for the archive, Source/ModelCodeInspector.cpp for the code); the
same rules live here, with the same operator list (model_operators.txt, shipped with the kit
and built into the plug-in) and the same refusal lines, so that `check` and `info` refuse a
file before anyone ships it:

    this model <reason>; it was not loaded
    this model <reason> (<operator>); it was not loaded
"""

import functools
import re
import zipfile
import zlib
from dataclasses import dataclass
from importlib import resources
from typing import Dict, FrozenSet, Iterator, List, Optional

import torch

from .limits import MAX_MODEL_BYTES, MAX_MODEL_RECORDS

OPERATOR_LIST_FILE = "model_operators.txt"

# The plug-in's own limits (limits.py); a model has a few dozen records.
MAX_UNPACKED_BYTES = MAX_MODEL_BYTES
MAX_RECORDS = MAX_MODEL_RECORDS

UNLISTED_REASON = "uses an operator that is not tensor computation"
HIDDEN_CALL_REASON = "calls code that cannot be inspected"
LOAD_TIME_CODE_REASON = "runs its own code while it loads (__setstate__)"
# What inlining leaves of a call goes where the walk cannot follow, whatever the list says.
HIDDEN_CALLS = frozenset({"prim::CallMethod", "prim::CallFunction"})

_LOAD_TIME_CODE = b"__setstate__"
_READ_CHUNK = 1 << 20
_OPERATOR_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*::[A-Za-z_][A-Za-z0-9_]*")


def refusal_line(reason: str) -> str:
    """The one line the plug-in, its tools and the kit print for a refused model."""
    return f"this model {reason}; it was not loaded"


class ModelRefused(Exception):
    """The file was refused before any of its code ran; str() is the refusal line."""

    def __init__(self, reason: str):
        super().__init__(refusal_line(reason))
        self.reason = reason


# --------------------------------------------------------------------------- operator list


@dataclass(frozen=True)
class OperatorList:
    allowed: FrozenSet[str]
    refused: Dict[str, str]  # operator -> reason

    def reason_to_refuse(self, operator: str) -> str:
        """Empty when the operator is allowed; otherwise the reason (without the operator)."""
        if operator in self.allowed:
            return ""
        return self.refused.get(operator, UNLISTED_REASON)


def parse_operator_list(text: str) -> OperatorList:
    """Reads the list's format; raises ValueError naming the line of anything the plug-in's
    reader would take differently from what was meant (a wildcard, an overload name, a name
    given twice)."""
    allowed = set()
    refused: Dict[str, str] = {}
    for number, raw in enumerate(text.splitlines(), start=1):
        line = raw.strip(" \t\r")
        if not line or line.startswith("#"):
            continue
        if line.startswith("!"):
            name, _, reason = line[1:].partition(" ")
            name = name.strip(" \t")
            reason = reason.strip(" \t") or UNLISTED_REASON
        else:
            name, reason = line, ""
        if not _OPERATOR_NAME.fullmatch(name):
            raise ValueError(f"{OPERATOR_LIST_FILE} line {number}: {line!r} is not one qualified "
                             "operator name (namespace::name, no overload, no wildcard)")
        if name in allowed or name in refused:
            raise ValueError(f"{OPERATOR_LIST_FILE} line {number}: {name} is listed twice")
        if reason:
            refused[name] = reason
        else:
            allowed.add(name)
    return OperatorList(frozenset(allowed), refused)


def operator_list_text() -> str:
    return resources.files(__package__).joinpath(OPERATOR_LIST_FILE).read_text(encoding="utf-8")


@functools.lru_cache(maxsize=None)
def operator_list() -> OperatorList:
    """The list the kit ships, read once."""
    return parse_operator_list(operator_list_text())


# --------------------------------------------------------------------------- the archive


def _megabytes(count: int) -> str:
    return f"{(count + (1 << 20) - 1) >> 20} MB"


def _names_load_time_code(archive: zipfile.ZipFile, info: zipfile.ZipInfo) -> bool:
    """Searches a code record in pieces, so a large one is never held whole."""
    tail = b""
    with archive.open(info) as record:
        while True:
            chunk = record.read(_READ_CHUNK)
            if not chunk:
                return False
            if _LOAD_TIME_CODE in tail + chunk:
                return True
            tail = chunk[-(len(_LOAD_TIME_CODE) - 1):]


def archive_refusal(path, max_unpacked_bytes: int = MAX_UNPACKED_BYTES) -> str:
    """Why the archive must not reach torch.jit.load, or "" when it may.

    Reads the zip directory only, plus the code records (each at most its declared size,
    which the limit bounds). A file that is no zip archive at all is left to the loader,
    whose own error says what the file is.
    """
    try:
        with zipfile.ZipFile(path) as archive:
            records = archive.infolist()
    except (OSError, EOFError, ValueError, NotImplementedError, zipfile.BadZipFile):
        return ""
    if len(records) > MAX_RECORDS:
        return f"holds {len(records)} records, more than the {MAX_RECORDS} a model may hold"
    # TorchScript allocates each record at its declared size as it inflates it: a small file
    # of deflated zeros would take gigabytes.
    if sum(info.file_size for info in records) > max_unpacked_bytes:
        return f"would take more than {_megabytes(max_unpacked_bytes)} of memory once unpacked"
    with zipfile.ZipFile(path) as archive:
        for info in records:
            if not info.filename.endswith(".py"):
                continue
            try:
                found = _names_load_time_code(archive, info)
            except (OSError, EOFError, ValueError, NotImplementedError, RuntimeError, zlib.error,
                    zipfile.BadZipFile, zipfile.LargeZipFile):
                return f"is not a TorchScript archive (its code record {info.filename} cannot be read)"
            # Unpickling calls a class's __setstate__ for each of its objects, before anyone
            # can look at the graphs.
            if found:
                return LOAD_TIME_CODE_REASON
    return ""


# --------------------------------------------------------------------------- the code


def _graph_operators(graph) -> Iterator[str]:
    """Every node's kind, blocks and subgraphs included, in the plug-in's order: all nodes of
    a block, then the blocks found in it, depth first, each in graph order."""
    pending = [graph.block()]
    while pending:
        block = pending.pop()
        inner = []
        for node in block.nodes():
            yield node.kind()
            inner.extend(node.blocks())
            for name in node.attributeNames():
                kind = node.kindOf(name)
                if kind == "g":
                    inner.append(node.g(name).block())
                elif kind == "gs":
                    inner.extend(g.block() for g in node.gs(name))
        pending.extend(reversed(inner))


def _inlined_graphs(module) -> Iterator[torch._C.Graph]:
    """The graph of each method of the module and of every submodule, methods in name order:
    a copy (the model runs the original), with every call it can resolve inlined."""
    for _, owner in module.named_modules():
        for method in sorted(owner._c._method_names()):
            graph = owner._c._get_method(method).graph.copy()
            torch._C._jit_pass_inline(graph)
            yield graph


def module_operators(module) -> List[str]:
    """The distinct operators a loaded module's methods use once inlined, sorted."""
    found = set()
    for graph in _inlined_graphs(module):
        found.update(_graph_operators(graph))
    return sorted(found)


def module_refusal(module, operators: Optional[OperatorList] = None) -> str:
    """Why a loaded module must not run, or "": the first operator the list refuses, with the
    operator in parentheses ("reads or writes files (aten::from_file)")."""
    operators = operators or operator_list()
    for graph in _inlined_graphs(module):
        for kind in _graph_operators(graph):
            if kind in HIDDEN_CALLS:
                return f"{HIDDEN_CALL_REASON} ({kind})"
            reason = operators.reason_to_refuse(kind)
            if reason:
                return f"{reason} ({kind})"
    return ""


def load_model(path, map_location: str = "cpu"):
    """torch.jit.load, between the plug-in's two inspections; raises ModelRefused with the
    refusal line, or whatever torch.jit.load raises for a file that is no model."""
    reason = archive_refusal(path)
    if reason:
        raise ModelRefused(reason)
    module = torch.jit.load(str(path), map_location=map_location)
    reason = module_refusal(module)
    if reason:
        raise ModelRefused(reason)
    return module
