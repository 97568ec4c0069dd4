#!/usr/bin/env bash
# The main job on a fresh Debian 12 machine: installs what it needs, builds the
# Release configuration and runs the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j 2
exec build/release/orvane-client-v3.bin --check-deps
