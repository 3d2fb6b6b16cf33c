#!/usr/bin/env bash
# Installs what is missing, builds everything under the address and
# undefined-behaviour sanitizers and runs every test; runs them again in an
# optimized build without sanitizers; then builds the user-space side as
# 32-bit programs and runs its tests there too.
# With ZMT_DROP_BUILDS=1 each build tree is removed once its tests passed, so
# that only one tree takes disk space at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
for preset in debug opt user32; do
  df -h . | tail -1 | awk -v p="$preset" '{print "test.sh: " p ": " $4 " free on " $6}'
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
  if [ "${ZMT_DROP_BUILDS:-0}" = 1 ]; then
    rm -rf "build/$preset"
  fi
done
