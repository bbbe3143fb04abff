#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy on the C++ files changed since a base commit,
# and fails on any finding. A changed header is checked through the .cpp file of the same name.
#   tools/check_tidy.sh            since the commit tools/tidy_base names: the last one at which
#                                  the whole tree passed (move it forward after a whole run)
#   tools/check_tidy.sh REV        since REV (origin/main, HEAD~3, ...); uncommitted edits count
#   tools/check_tidy.sh --all      every file
# A base missing from the history (a shallow clone) checks every file. The compile commands
# come from BUILD (default build), configured as `make build` does.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
for tool in clang-tidy run-clang-tidy; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing (Debian package clang-tidy)" >&2
    exit 1
  fi
done
if [ ! -f "$build/compile_commands.json" ]; then
  echo "$build/compile_commands.json is missing: configure $build first (make build)" >&2
  exit 1
fi

base=${1:-$(cat tools/tidy_base)}
if [ "$base" != --all ] && git cat-file -e "$base^{commit}" 2>/dev/null; then
  mapfile -t changed < <(git diff --name-only --diff-filter=d "$base" -- '*.cpp' '*.h')
else
  [ "$base" = --all ] || echo "Base $base is not in this clone's history: checking every file"
  mapfile -t changed < <(git ls-files -- '*.cpp' '*.h')
fi

# Only files the build compiles have a command (the fuzz targets build in build-fuzz alone).
files=()
for f in "${changed[@]}"; do
  [ "${f%.h}" != "$f" ] && f=${f%.h}.cpp
  if [ -f "$f" ] && grep -qF "\"file\": \"$PWD/$f\"" "$build/compile_commands.json"; then
    files+=("$f")
  fi
done
if [ ${#files[@]} -eq 0 ]; then
  echo "clang-tidy: no changed C++ file to check"
  exit 0
fi
mapfile -t files < <(printf '%s\n' "${files[@]}" | sort -u)
echo "clang-tidy: ${#files[@]} file(s)"
# run-clang-tidy takes regular expressions: each path escaped and anchored.
patterns=()
for f in "${files[@]}"; do
  patterns+=("^$(printf '%s' "$PWD/$f" | sed 's/[][\.*^$()+?{}|]/\\&/g')\$")
done
# The compile commands are gcc's, -Werror included: clang's own warnings differ from gcc's, and
# the build already judges warnings, so here they stay warnings outside the checks.
run-clang-tidy -p "$build" -j"$(nproc)" -quiet -extra-arg=-Wno-error "${patterns[@]}"
