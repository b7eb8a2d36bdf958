"""Aurivox model-authoring kit: wrap a torch.nn.Module into an Aurivox FX model file,
build and validate its metadata, and check any model file against what the plug-in calls."""

from .metadata import (
    GAIN_DEFAULTS,
    MetadataError,
    Parameter,
    build_metadata,
    metadata_to_json,
    normalize_metadata,
    parse_metadata,
    validate_metadata,
)
from .wrapper import MAX_DELAY_SAMPLES, AurivoxModule, ExportError, export, wrap
from .check import CheckReport, CheckResult, check_file

__all__ = [
    "GAIN_DEFAULTS",
    "MAX_DELAY_SAMPLES",
    "AurivoxModule",
    "CheckReport",
    "CheckResult",
    "ExportError",
    "MetadataError",
    "Parameter",
    "build_metadata",
    "check_file",
    "export",
    "metadata_to_json",
    "normalize_metadata",
    "parse_metadata",
    "validate_metadata",
    "wrap",
]
