#!/usr/bin/env bash
# Runs webview_transport.py (the page's browser program under load) on a virtual display.
# Usage: webview_transport.sh HELPER PYTHON
set -euo pipefail
helper="$(realpath "$1")" python="$2"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../hosts/host_env.sh"
host_setup browser-transport
start_xvfb
"$python" "$here/webview_transport.py" "$helper" "$here/transport_fixture.html"
