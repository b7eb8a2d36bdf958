"""Writes the models the backend benchmarks compare: the trainer's standard WaveNet (16 and 8
channels, dilations 1..512 twice, kernel 3: 13,802 weights) and an LSTM of one layer of 24 units,
each as a .nam file (played by the native engine) and as its TorchScript import (played through
LibTorch), from fixed seeds.

    python3 bench/make_backend_models.py OUTDIR
"""

import os
import sys

from aurivox_model.nam.fixtures import FIXTURES, Fixture, build_fixture
from aurivox_model.nam.importer import import_nam

MODELS = (
    ("standard_wavenet", next(fx for fx in FIXTURES if fx.name == "wavenet_standard")),
    ("lstm_1x24", Fixture("lstm_1x24", "LSTM, one layer of 24", "LSTM",
                          {"input_size": 1, "hidden_size": 24, "num_layers": 1}, 48000, 401, 0.6)),
)


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for name, fixture in MODELS:
        text, _, _ = build_fixture(fixture)
        nam = os.path.join(out_dir, name + ".nam")
        with open(nam, "w", encoding="utf-8") as f:
            f.write(text)
        import_nam(nam, os.path.join(out_dir, name + ".pt"))
        print(f"{name}: {nam} and its TorchScript import")
    return 0


if __name__ == "__main__":
    sys.exit(main())
