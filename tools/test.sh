#!/usr/bin/env bash
# The whole test suite on a fresh Debian 12 machine: installs what it needs,
# builds the Release and the sanitizer configurations (-j2), runs every test of
# both with CTest and ends with one summary line over both runs.
set -uo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh || exit 1

JOBS=${JOBS:-2}
total_pass=0
total_fail=0
status=0

run_config() {
    local name=$1; shift
    local dir=build/$name
    echo "=== [$name] configure and build"
    cmake -S . -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 \
        || { cat "$dir.configure.log"; return 1; }
    cmake --build "$dir" -j "$JOBS" || return 1
    echo "=== [$name] tests"
    local log=$dir/ctest.log
    ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout 600 2>&1 | tee "$log"
    local rc=${PIPESTATUS[0]}
    local line
    line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
    if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
        local failed=${BASH_REMATCH[1]} count=${BASH_REMATCH[2]}
        total_fail=$((total_fail + failed))
        total_pass=$((total_pass + count - failed))
    else
        total_fail=$((total_fail + 1))
    fi
    return "$rc"
}

mkdir -p build
run_config release -DCMAKE_BUILD_TYPE=Release || status=1
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_config asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE=ON -DORVANE_BENCH=OFF || status=1

echo "Total: ${total_pass} passed, ${total_fail} failed"
exit "$status"
