"""What the kit and the plug-in must agree on: the limits the plug-in puts on a model, and
where it looks for models.

shared_limits.json, installed with the kit, is their one definition: the plug-in's build
generates its C++ constants from the same file (AurivoxSharedLimits.h), so a model the kit
passes is never one the plug-in clamps, ignores or refuses for a limit the kit did not know.
"""

import json
from importlib import resources

_SHARED = json.loads(resources.files(__package__).joinpath("shared_limits.json").read_text(encoding="utf-8"))

# Each delay a model reports, and their sum: the plug-in's dry delay line and sample queues
# hold no more, with room left for the block in flight.
MAX_DELAY_SAMPLES: int = _SHARED["max_model_delay_samples"]

# The largest model file the plug-in reads, and the most memory its archive's records may
# take unpacked; and the most records the archive may hold.
MAX_MODEL_BYTES: int = _SHARED["max_model_bytes"]
MAX_MODEL_RECORDS: int = _SHARED["max_model_records"]

# JSON text the plug-in reads at all (a page message, a model's metadata): text longer or
# nested deeper is dropped before its parser, which recurses, sees it.
MAX_JSON_BYTES: int = _SHARED["max_json_bytes"]
MAX_JSON_NESTING_DEPTH: int = _SHARED["max_json_nesting_depth"]

# The rates a model may declare as its own (the metadata's "sample_rate", in Hz): the
# plug-in converts the session's audio to that rate and back.
MIN_MODEL_SAMPLE_RATE: int = _SHARED["min_model_sample_rate"]
MAX_MODEL_SAMPLE_RATE: int = _SHARED["max_model_sample_rate"]

# The plug-in's data folder below the user's application data folder ("/" between the
# parts on every system), and its models folder inside that.
DATA_FOLDER_PATH: str = _SHARED["data_folder_path"]
MODELS_FOLDER_NAME: str = _SHARED["models_folder_name"]
