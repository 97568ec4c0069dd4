#!/usr/bin/env bash
# The whole test suite on a fresh Debian 12 machine: installs what it needs,
# builds every configuration with -j2 and runs its tests with CTest:
#   release  the program, tools and benchmarks  (Release, built with its
#            warnings as errors; no tests: the asan run below runs each one)
#   asan     all tests                          (AddressSanitizer + UBSan)
#   tsan     every concurrency test             (ThreadSanitizer)
#   fuzz     the libFuzzer targets, time-bound  (clang)
# It ends with one summary line over all of them.
set -uo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh || exit 1

JOBS=${JOBS:-2}
total_pass=0
total_fail=0
status=0

# run_config NAME "BUILD TARGETS" "CTEST ARGS" CMAKE-ARGS...
# CTEST ARGS "-" builds the configuration without running tests.
run_config() {
    local name=$1 targets=$2 ctest_args=$3
    shift 3
    local dir=build/$name start=$SECONDS
    mkdir -p "$dir"
    echo "=== [$name] configure and build"
    if ! cmake -S . -B "$dir" -G Ninja "$@" >"$dir/configure.log" 2>&1; then
        cat "$dir/configure.log"
        total_fail=$((total_fail + 1))
        return 1
    fi
    # shellcheck disable=SC2086
    if ! cmake --build "$dir" -j "$JOBS" ${targets:+--target $targets}; then
        total_fail=$((total_fail + 1))
        return 1
    fi
    if [ "$ctest_args" = "-" ]; then
        echo "=== [$name] built in $((SECONDS - start)) s"
        return 0
    fi
    echo "=== [$name] tests"
    local log=$dir/ctest.log
    # shellcheck disable=SC2086
    ctest --test-dir "$dir" -j "${TEST_JOBS:-$JOBS}" --output-on-failure --timeout 600 $ctest_args 2>&1 | tee "$log"
    local rc=${PIPESTATUS[0]}
    local line
    line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
    if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
        total_fail=$((total_fail + BASH_REMATCH[1]))
        total_pass=$((total_pass + BASH_REMATCH[2] - BASH_REMATCH[1]))
    else
        total_fail=$((total_fail + 1))
        rc=1
    fi
    echo "=== [$name] built and tested in $((SECONDS - start)) s"
    return "$rc"
}

# Every test runs once, under the sanitizers, where it checks the most; the
# optimised build still has to compile cleanly, benchmarks included, since it
# is what users run and measure.
# Unity builds: each target's files compile in batches of eight, which parses
# the headers they share once per batch instead of once per file.
run_config release "" "-" -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF -DCMAKE_UNITY_BUILD=ON || status=1

# intercept_tls_get_addr=0: the tests load the CUDA runtime when this machine
# has one (the GPU probe; it stays loaded), and the sanitizer's record of that
# library's thread-local block is sometimes garbage, which ends the leak check
# at exit with "Tracer caught signal 11". Without the interception the leak
# check still scans every thread's stack and static thread-local storage.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:intercept_tls_get_addr=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tools/lsan.supp:print_suppressions=0
# -O1 and line tables only: the sanitizers' own advice, and about half the
# compile time of -O2 -g, which this configuration's build is most of the suite.
# Most of these tests spend their time waiting on a child, a peer or a virtual
# X server rather than computing: twice as many as the cores keep them busy.
TEST_JOBS=$((JOBS * 2)) run_config asan "" "" -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
    -DORVANE_SANITIZE=ON -DORVANE_BENCH=OFF -DCMAKE_UNITY_BUILD=ON || status=1

unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# Every concurrency test, in whichever folder: the tests are named for it
# ("Concurren"), so only the test binaries of folders that have one are built.
tsan_targets=$(grep -l 'Concurren' tests/*/*_test.cpp 2>/dev/null | cut -d/ -f2 | sort -u |
    sed 's/^/test_/' | tr '\n' ' ')
# The same -O1 and line tables as the ASan build: ThreadSanitizer's reports
# need only file and line for each frame of the two racing stacks.
run_config tsan "${tsan_targets:-test_compute}" "-R Concurren" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
    -DORVANE_TSAN=ON -DORVANE_BENCH=OFF -DCMAKE_UNITY_BUILD=ON || status=1
echo "=== [tsan] targets: ${tsan_targets}"
unset TSAN_OPTIONS

if [ -f fuzz/CMakeLists.txt ]; then
    run_config fuzz "fuzzers" "-L fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_FUZZ=ON -DORVANE_BENCH=OFF \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ || status=1
fi

echo "Total: ${total_pass} passed, ${total_fail} failed"
exit "$status"
