#!/usr/bin/env bash
# Fails when a source file of the back end outside platform/ includes one of the platform's back
# rooms (platform/mapped/, platform/host/, platform/described/), naming each place. The rest of
# the program reaches the machine through the headers directly in platform/. Tests and tools
# build machines of their own, so they may include the machines' headers.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
found=$(grep -rnE --include='*.cpp' --include='*.h' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]platform/(mapped|host|described)/' \
  backend/src | grep -v '^backend/src/platform/' || true)
if [ -n "$found" ]; then
  echo "Outside backend/src/platform/, include only the headers directly in platform/:" >&2
  echo "$found" >&2
  exit 1
fi
