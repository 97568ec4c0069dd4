"""Runs the DSP benchmarks and the numpy baseline and prints the ratios.

Every figure is a ratio against a baseline measured in the same run. The whole
set runs --repeat times (default 3) and each printed figure is the median of
its repeats.

usage: /usr/bin/python3 bench/dsp/run_dsp_bench.py <path to bench_dsp> [--repeat N]
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# The block's stages, each timed alone on the same data by bench_dsp, with the
# benchmark of its floor: reading what the stage must read and writing what it
# must write, once each, with no arithmetic (None: the stage is its own floor
# or has parts with floors of their own).
STAGES = [
    ("mean (byte sums)", "BM_StageMean", "BM_FloorMean"),
    ("convert+window", "BM_StageConvertWindow", "BM_FloorConvertWindow"),
    ("transforms (bare FFTW)", "BM_BareFftw8Frames", None),
    ("magnitudes+log+DC null", "BM_StageMagnitudesLog", None),
    ("slicing", "BM_StageSlicing", "BM_FloorSlicing"),
    ("scoring", None, "BM_FloorScoring"),  # slice-and-score less slicing
]
# Parts of the magnitudes stage, each timed alone.
SUB_STAGES = [
    ("power sums", "BM_StagePowerSums", "BM_FloorPowerSums"),
    ("decibels", "BM_StageDecibels", "BM_FloorDecibels"),
    ("DC null", "BM_StageDcNull", "BM_FloorDcNull"),
]


def run_once(exe, capture):
    out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_min_time=1"],
                         check=True, capture_output=True, text=True).stdout
    cpu = {}
    real = {}
    counters = {}
    for b in json.loads(out)["benchmarks"]:
        scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}[b["time_unit"]]
        cpu[b["name"]] = b["cpu_time"] * scale
        real[b["name"]] = b["real_time"] * scale
        counters[b["name"]] = b
    # Older OpenBLAS builds need OPENBLAS_CORETYPE on some processors; it slows a
    # current numpy, so it is dropped for the baseline's run only.
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    np_out = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "numpy_chain.py"), capture],
                            check=True, capture_output=True, text=True, env=env).stdout
    f = {"numpy_block": float(np_out.split("numpy_block_ms=")[1].split()[0])}
    f.update(cpu)
    f["StageScoring"] = cpu["BM_StageSliceAndScore"] - cpu["BM_StageSlicing"]
    f["slices_active"] = counters["BM_Block20MHzFromBytes"].get("slices_active", 0)
    f["sweep_values_per_sec"] = counters["BM_SweepPath"]["values_per_sec"]
    bare = cpu["BM_BareFftw8Frames"]
    block = cpu["BM_Block20MHzFromBytes"]
    f["welch_bytes_ratio"] = cpu["BM_WelchFromBytes"] / bare
    f["welch_floats_ratio"] = cpu["BM_WelchPsd"] / bare
    f["block_bytes_ratio"] = block / bare
    f["block_floats_ratio"] = cpu["BM_Block20MHz"] / bare
    f["speedup_vs_numpy"] = f["numpy_block"] / block
    # Latency is wall time: with a second thread the caller's CPU time would
    # leave out the wait for it.
    f["latency_1"] = real["BM_BlockLatency/1/real_time"]
    f["latency_2"] = real["BM_BlockLatency/2/real_time"]
    f["latency_ratio"] = f["latency_1"] / f["latency_2"]
    f["bare_lanes_ratio"] = (real["BM_BareFftwLanes/1/real_time"] /
                             real["BM_BareFftwLanes/2/real_time"])
    for _, name, _ in STAGES:
        key = name or "StageScoring"
        f["share_" + key] = f[key] / block
    # Each stage over its floor, within the run.
    for _, name, floor in STAGES + SUB_STAGES:
        if floor:
            f["over_floor_" + floor] = f[name or "StageScoring"] / cpu[floor]
    return f


def main():
    args = sys.argv[1:]
    repeat = 3
    if "--repeat" in args:
        i = args.index("--repeat")
        repeat = int(args[i + 1])
        del args[i:i + 2]
    exe = args[0] if args else "build/release/bench/dsp/bench_dsp"
    # The machine is shared: the load around the runs says how far to trust them.
    load_before = os.getloadavg()
    fd, capture = tempfile.mkstemp(suffix=".bin")
    os.close(fd)
    try:
        subprocess.run([exe, "--capture_out=" + capture], check=True)
        runs = [run_once(exe, capture) for _ in range(repeat)]
    finally:
        os.remove(capture)
    med = {k: statistics.median(r[k] for r in runs) for k in runs[0]}

    load_after = os.getloadavg()
    print("median of %d runs (each ratio taken within its own run)" % repeat)
    print("load average (1, 5, 15 min): before %.2f %.2f %.2f, after %.2f %.2f %.2f"
          % (load_before + load_after))
    print("welch_from_bytes_ms=%.3f bare_fftw_8_frames_ms=%.3f ratio=%.2fx (goal <= 1.5x)"
          % (med["BM_WelchFromBytes"], med["BM_BareFftw8Frames"], med["welch_bytes_ratio"]))
    print("welch_from_floats_ms=%.3f ratio=%.2fx" % (med["BM_WelchPsd"], med["welch_floats_ratio"]))
    print("block_from_bytes_ms=%.3f ratio_to_bare=%.2fx (goal <= 1.6x) numpy_block_from_bytes_ms=%.3f "
          "speedup=%.1fx (goal >= 10x) slices_active=%d"
          % (med["BM_Block20MHzFromBytes"], med["block_bytes_ratio"], med["numpy_block"],
             med["speedup_vs_numpy"], med["slices_active"]))
    print("block_from_floats_ms=%.3f ratio_to_bare=%.2fx" % (med["BM_Block20MHz"], med["block_floats_ratio"]))
    print("block_latency_ms (wall, bytes to slices with matches): 1 thread %.3f, 2 threads %.3f, "
          "speedup=%.2fx (the bare transforms alone on 2 threads: %.2fx)"
          % (med["latency_1"], med["latency_2"], med["latency_ratio"], med["bare_lanes_ratio"]))
    def floor_columns(floor):
        # The floor's time and the stage's time over it (the median of the
        # runs' own ratios).
        if not floor:
            return ""
        return "  floor %7.3f ms  %5.1fx" % (med[floor], med["over_floor_" + floor])

    print("stages, each alone, as a share of the block from bytes, and each against its floor")
    print("(reading its input and writing its output once, no arithmetic):")
    total = 0.0
    for label, name, floor in STAGES:
        key = name or "StageScoring"
        total += med["share_" + key]
        print("  %-24s %7.3f ms  %5.1f%%%s" % (label, med[key], 100 * med["share_" + key],
                                              floor_columns(floor)))
    print("  %-24s %7s     %5.1f%%" % ("sum of stages", "", 100 * total))
    print("  of magnitudes+log+DC null, each alone:")
    for label, name, floor in SUB_STAGES:
        print("    %-22s %7.3f ms  %5.1f%%%s" % (label, med[name],
                                                100 * med[name] / med["BM_Block20MHzFromBytes"],
                                                floor_columns(floor)))
    print("sweep_path_values_per_sec=%.1fM (goal >= 33M)" % (med["sweep_values_per_sec"] / 1e6))
    for i, r in enumerate(runs):
        print("run %d: welch/bare=%.2fx block/bare=%.2fx numpy/block=%.1fx sweep=%.1fM "
              "latency 1/2 threads=%.2fx (bare %.2fx)"
              % (i + 1, r["welch_bytes_ratio"], r["block_bytes_ratio"], r["speedup_vs_numpy"],
                 r["sweep_values_per_sec"] / 1e6, r["latency_ratio"], r["bare_lanes_ratio"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
