#!/usr/bin/env bash
# Runs page_policy.py (the page's Content-Security-Policy in its real browser) on a virtual
# display. Usage: page_policy.sh HELPER PAGE_HTML PYTHON
set -euo pipefail
helper="$(realpath "$1")" page="$(realpath "$2")" python="$3"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../hosts/host_env.sh"
host_setup browser-page-policy
start_xvfb
"$python" "$here/page_policy.py" "$helper" "$page"
