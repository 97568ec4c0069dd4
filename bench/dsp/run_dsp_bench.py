"""Runs the DSP benchmarks and the numpy baseline in one go and prints the ratios.

usage: /usr/bin/python3 bench/dsp/run_dsp_bench.py <path to bench_dsp>
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else "build/release/bench/dsp/bench_dsp"
    out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_min_time=1"],
                         check=True, capture_output=True, text=True).stdout
    cpu = {}
    counters = {}
    for b in json.loads(out)["benchmarks"]:
        scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}[b["time_unit"]]
        cpu[b["name"]] = b["cpu_time"] * scale
        counters[b["name"]] = b
    # Older OpenBLAS builds need OPENBLAS_CORETYPE on some processors; it slows a
    # current numpy, so it is dropped for the baseline's run only.
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    np_out = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "numpy_chain.py")], check=True,
                            capture_output=True, text=True, env=env).stdout
    np_ms = float(np_out.split("numpy_block_ms=")[1].split()[0])
    welch, bare = cpu["BM_WelchPsd"], cpu["BM_BareFftw8Frames"]
    block = cpu["BM_Block20MHz"]
    mean_pass = cpu["BM_MeanPass1M"]
    print("welch_psd_ms=%.3f bare_fftw_8_frames_ms=%.3f ratio=%.2fx (goal <= 1.5x)" % (welch, bare, welch / bare))
    print("mean_pass_1M_ms=%.3f (plain double mean of all samples, %.2fx of bare) welch_minus_mean/bare=%.2fx"
          % (mean_pass, mean_pass / bare, (welch - mean_pass) / bare))
    print("block_ms=%.3f numpy_block_ms=%.3f speedup=%.1fx (goal >= 10x) slices_active=%d"
          % (block, np_ms, np_ms / block, counters["BM_Block20MHz"].get("slices_active", 0)))
    print("sweep_path_values_per_sec=%.1fM (goal >= 33M)" % (counters["BM_SweepPath"]["values_per_sec"] / 1e6))
    return 0


if __name__ == "__main__":
    sys.exit(main())
