#!/usr/bin/env bash
# Formats the C++ sources with clang-format 14 and the repository's .clang-format.
#   scripts/format.sh           formats every tracked C++ file in place, naming the ones it changed;
#   scripts/format.sh --check   changes nothing: names each file that is not formatted (with the
#                               start of its diff) and exits 1 if there is any, 0 otherwise.
# Exits 2 when clang-format 14 is missing. Only files git tracks are read: build trees, the page's
# node_modules and untracked files are never touched (a new file is checked once it is added).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: scripts/format.sh [--check]" >&2; exit 2; }
check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  -h|--help) echo "usage: scripts/format.sh [--check]"; exit 0 ;;
  *) usage ;;
esac
[ $# -le 1 ] || usage

# Other major versions format the same configuration differently, so only 14 will do.
clang_format=""
for candidate in clang-format-14 clang-format; do
  if command -v "$candidate" >/dev/null 2>&1; then clang_format="$candidate"; break; fi
done
if [ -z "$clang_format" ]; then
  echo "format.sh: clang-format 14 not found; install the Debian package clang-format-14 (scripts/install-deps.sh)" >&2
  exit 2
fi
major="$("$clang_format" --version | sed -nE 's/.*clang-format version ([0-9]+)\..*/\1/p')"
if [ "$major" != "14" ]; then
  echo "format.sh: $clang_format is version ${major:-unknown}, clang-format 14 is needed; install the Debian package clang-format-14" >&2
  exit 2
fi
if [ ! -f .clang-format ]; then
  echo "format.sh: no .clang-format at the repository root" >&2
  exit 2
fi

# Our C++ code: tracked files only, nothing generated or third-party.
pathspecs=()
for dir in Source modules tests bench tools cmake; do
  pathspecs+=(":(glob)$dir/**/*.cpp" ":(glob)$dir/**/*.h")
done
pathspecs+=(":(exclude,glob)**/node_modules/**" ":(exclude,glob)**/build*/**")
files=()
while IFS= read -r -d '' file; do
  if [ -f "$file" ]; then files+=("$file"); fi   # not a tracked file deleted in the working tree
done < <(git ls-files -z -- "${pathspecs[@]}")
if [ ${#files[@]} -eq 0 ]; then
  echo "format.sh: no C++ files found" >&2
  exit 2
fi

if [ "$check" -eq 1 ]; then
  # One clang-format process for all files: quick when everything is formatted.
  if "$clang_format" --style=file --dry-run -Werror "${files[@]}" >/dev/null 2>&1; then
    echo "format check: ${#files[@]} files formatted"
    exit 0
  fi
  # Something differs (or clang-format failed): go file by file to say which.
  tmp="$(mktemp)"
  trap 'rm -f "$tmp"' EXIT
  unformatted=0
  for file in "${files[@]}"; do
    if ! "$clang_format" --style=file "$file" > "$tmp"; then
      echo "format.sh: clang-format failed on $file" >&2
      exit 2
    fi
    if ! cmp -s "$file" "$tmp"; then
      unformatted=$((unformatted + 1))
      echo "not formatted: $file"
      diff -U 1 "$file" "$tmp" | tail -n +3 | head -n 12 | sed 's/^/    /' || true
    fi
  done
  if [ "$unformatted" -eq 0 ]; then
    echo "format check: ${#files[@]} files formatted"
    exit 0
  fi
  echo "format check: $unformatted of ${#files[@]} files not formatted; scripts/format.sh formats them"
  exit 1
fi

# Format in place, then name the files whose content changed.
declare -A before=()
while IFS= read -r -d '' line; do
  before["${line#*  }"]="${line%%  *}"
done < <(sha256sum -z -- "${files[@]}")
"$clang_format" --style=file -i "${files[@]}"
changed=0
while IFS= read -r -d '' line; do
  file="${line#*  }"
  if [ "${before[$file]}" != "${line%%  *}" ]; then
    echo "formatted: $file"
    changed=$((changed + 1))
  fi
done < <(sha256sum -z -- "${files[@]}")
echo "format: $changed of ${#files[@]} files changed"
