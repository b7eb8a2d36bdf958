""".nam files (Neural Amp Modeler's JSON model format, 0.5.x): reading them with limits
(reader), their plain NumPy reference computation (reference), their streaming TorchScript
form (streaming), importing them as Aurivox FX model files (importer), describing and
checking them (describe), and the fixtures the native engine's agreement test reads
(fixtures, `python3 -m aurivox_model.nam.fixtures OUTDIR`).

Only the reader is imported here: the rest needs NumPy or PyTorch and is imported where used.
"""

from .reader import NamError, NamModel, parse_nam, read_nam

__all__ = ["NamError", "NamModel", "parse_nam", "read_nam"]
