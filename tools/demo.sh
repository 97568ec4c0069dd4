#!/usr/bin/env bash
# The main job on a fresh Debian 12 machine, without a HackRF: installs what it
# needs, builds the Release configuration, records two reference signals from
# the simulated radio, then runs one pass of the headless service over
# 80-160 MHz on the simulator and shows what it found.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j 2 --target orvane-client-v3 hackrf_sim

demo=build/demo
rm -rf "$demo"
mkdir -p "$demo"
sim=build/release/sim-bin
# Reference recordings of two of the simulated scene's signals, at the
# service's default input bandwidth of 4 MS/s, with the scene's noise floor.
"$sim/hackrf_sim" record --signal fm-broadcast --out "$demo/fm_98.bin" --rate 4000000 \
    --samples 1000000 --noise-dbfs-hz -113
"$sim/hackrf_sim" record --signal pager --out "$demo/pager_152.bin" --rate 4000000 \
    --samples 1000000 --noise-dbfs-hz -113

# The simulator stands in for hackrf_transfer and hackrf_sweep: first on PATH.
PATH="$PWD/$sim:$PATH" HACKRF_SIM_SPEED=1 build/release/orvane-client-v3.bin \
    --headless --single-pass --engine 20mhz-iq --scope custom --start-mhz 80 --stop-mhz 160 \
    --lna 16 --vga 20 --match-thresh 45 --verbose-compare \
    --sig-file "98:$demo/fm_98.bin" --sig-file "152.84:$demo/pager_152.bin" \
    --gps-mode manual --gps-lat 52.3550 --gps-lon 4.9000 \
    --log-dir "$demo/scan_logs"

echo
echo "== Signals found (summary CSV under $demo/scan_logs):"
cat "$demo"/scan_logs/signal_all_found_*.csv
