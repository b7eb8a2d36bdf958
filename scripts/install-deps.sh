#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Aurivox FX needs.
# Idempotent: packages already present are skipped by apt-get itself.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # the sanitizer and fuzzing tree: clang, its runtimes (ASan, UBSan, libFuzzer) and symbolizer
  clang-14 libclang-rt-14-dev llvm-14 clang-format-14
  # JUCE and what its Linux modules link against
  juce-modules-source juce-tools lv2-dev
  libasound2-dev libjack-jackd2-dev libfreetype-dev libfontconfig1-dev
  libx11-dev libxcomposite-dev libxcursor-dev libxext-dev libxinerama-dev libxrandr-dev libxrender-dev
  libwebkit2gtk-4.0-dev libgtk-3-dev libcurl4-openssl-dev libgl-dev
  libvorbis-dev libflac-dev libogg-dev
  # model runtime
  libtorch-dev python3-torch python3-numpy python3-pytest python3-matplotlib
  # the model-authoring kit's virtual environment (.venv), built offline
  python3-venv python3-pip python3-setuptools
  # real-time queues
  libreaderwriterqueue-dev
  # the floor the native .nam engine is measured against: plain Eigen matrix products (header-only)
  libeigen3-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth x11-utils imagemagick
  # the browser tests drive the real window with X input events, and read the page's text as a
  # screen reader does (the accessibility bus)
  xdotool dbus-daemon at-spi2-core gir1.2-atspi-2.0 python3-gi
  lilv-utils jalv jackd2 jack-tools sox
  # the DAW tests: Ardour 7's headless session tools (ardour7-lua, ardour7-export); gdb takes
  # the stacks of an Ardour that hangs
  ardour gdb
  chromium
)

# Node.js: the machine image may ship its own build (with npm bundled), which conflicts with
# Debian's split nodejs/npm packages; take Debian's only where no node exists.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # jackd2 asks about real-time priority; answer it up front.
  echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "All Debian packages present."
fi

# The model-authoring kit, installed into .venv at the repository root: a virtual environment
# that sees Debian's PyTorch (--system-site-packages) and holds the kit in editable mode, so it
# follows this checkout. Offline: setuptools comes from Debian, nothing from a package index.
# Skipped when .venv already has this checkout's kit.
repo="$(cd "$(dirname "$0")/.." && pwd)"
venv="$repo/.venv"
if [ ! -x "$venv/bin/python" ] || ! grep -qx 'include-system-site-packages = true' "$venv/pyvenv.cfg" 2>/dev/null; then
  echo "Creating the kit's virtual environment: $venv"
  /usr/bin/python3 -m venv --system-site-packages "$venv"
fi
kit_init="$(cd / && "$venv/bin/python" -c 'import importlib.util as u; s = u.find_spec("aurivox_model"); print(s.origin if s else "")')"
if [ "$kit_init" != "$repo/python/aurivox_model/__init__.py" ]; then
  echo "Installing the model-authoring kit into $venv"
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check --no-index \
    --no-build-isolation --no-deps --editable "$repo/python"
fi
