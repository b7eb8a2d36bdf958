"""Aurivox model-authoring kit: wrap a torch.nn.Module into an Aurivox FX model file,
build and validate its metadata, and check any model file against what the plug-in calls.

kit/ holds what every model author uses: the wrapper and export, the check, info and timing,
metadata, the code-safety rules, installing into the models folder, and the limits shared
with the plug-in. training/ holds what trains models: the demo model and the device capture
(signal, network, trainer, measurements, WAV files). nam/ reads Neural Amp Modeler .nam files,
computes their reference output and imports them as model files. cli.py is the aurivox-model
command.
"""

from .kit.metadata import (
    GAIN_DEFAULTS,
    MetadataError,
    Parameter,
    build_metadata,
    metadata_to_json,
    normalize_metadata,
    parse_metadata,
    metadata_warnings,
    validate_metadata,
)
from .kit.limits import MAX_DELAY_SAMPLES
from .kit.wrapper import AurivoxModule, ExportError, export, wrap
from .kit.check import CheckReport, CheckResult, SettingResult, check_file
from .kit.info import model_info

__all__ = [
    "GAIN_DEFAULTS",
    "MAX_DELAY_SAMPLES",
    "AurivoxModule",
    "CheckReport",
    "CheckResult",
    "SettingResult",
    "ExportError",
    "MetadataError",
    "Parameter",
    "build_metadata",
    "check_file",
    "export",
    "metadata_to_json",
    "metadata_warnings",
    "model_info",
    "normalize_metadata",
    "parse_metadata",
    "validate_metadata",
    "wrap",
]
