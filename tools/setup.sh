#!/usr/bin/env bash
# Installs every Debian 12 package that the build, the tests and the demo need.
# Idempotent: packages already present are skipped, and apt's lists are refreshed
# once, only when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config git clang clang-tidy clang-format libclang-rt-14-dev
  # libraries the product links
  libfftw3-dev libsqlite3-dev zlib1g-dev libssl-dev libboost-dev nlohmann-json3-dev
  libfmt-dev libzip-dev tk8.6-dev libcairo2-dev libhpdf-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3-numpy
  # reports and exports read back by their tests: PDF, KML, the systemd unit
  poppler-utils libxml2-utils systemd
  # real peers and probes: the HackRF host tools, the GPU probe's helpers
  hackrf pciutils ocl-icd-libopencl1
  # GPS peers for the reader tests: gpsd fed by gpsfake, socat pseudo-terminal pairs
  gpsd gpsd-clients socat
  # private TLS front for the upstream client tests
  nginx-light
  # the SQLite shell: integrity check of the offline spool after kill -9
  sqlite3
  # the desktop under a virtual X server, its screenshots, and the chart benchmark's baseline
  xvfb x11-utils imagemagick fonts-dejavu-core python3-matplotlib
  # a face with Helvetica's metrics for the window's "Helvetica" fonts: with DejaVu
  # Sans alone (wider) the scanner tab's settings rows outgrow the 1280 px window
  fonts-liberation
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo); fi
echo "[*] Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
