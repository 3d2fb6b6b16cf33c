#!/usr/bin/env bash
# Installs what is missing, builds everything under the address and
# undefined-behaviour sanitizers and runs every test; runs them again in an
# optimized build without sanitizers; then builds the user-space side as
# 32-bit programs and runs its tests there too.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
cmake --preset debug
cmake --build --preset debug
ctest --preset debug
cmake --preset opt
cmake --build --preset opt
ctest --preset opt
cmake --preset user32
cmake --build --preset user32
ctest --preset user32
