#!/bin/sh
# Builds and runs the search index benchmark: a described PC whose E: drive holds a backup of
# 1,000,000 empty files (a current copy and three sets of older copies). Arguments go to the
# program (--files N, --sets N, --set-files N, --dir DIR). Needs about 1 GB of disk
# for the files' inodes in the temporary folder ($TMPDIR, else /tmp).
set -eu
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target bench_index
exec "$BUILD/tools/bench_index" "$@"
