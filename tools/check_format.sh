#!/usr/bin/env bash
# Fails when a C++ file the repository holds differs from what clang-format makes of it with the
# repository's .clang-format, naming each place. Reformat with: clang-format -i FILE
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null; then
  echo "clang-format is missing (Debian package clang-format)" >&2
  exit 1
fi
git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
