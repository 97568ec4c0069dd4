"""Times our chart module and matplotlib's Agg backend on the same figures in
one run and prints the ratios (CPU time per drawn frame, one core each).

usage: /usr/bin/python3 bench/chart/run_chart_bench.py [path to bench_chart] [folder for the baseline PNGs]
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import mpl_figures  # noqa: E402


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else "build/release/bench/chart/bench_chart"
    png_dir = sys.argv[2] if len(sys.argv) > 2 else None
    out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_min_time=2"],
                         check=True, capture_output=True, text=True).stdout
    ours = {}
    for b in json.loads(out)["benchmarks"]:
        scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}[b["time_unit"]]
        ours[b["name"]] = b["cpu_time"] * scale
    base = mpl_figures.measure()
    if png_dir:
        os.makedirs(png_dir, exist_ok=True)
        base["spectrum_figure"].savefig(os.path.join(png_dir, "mpl_spectrum.png"),
                                        facecolor=base["spectrum_figure"].get_facecolor())
        base["monitor_figure"].savefig(os.path.join(png_dir, "mpl_monitor.png"),
                                       facecolor=base["monitor_figure"].get_facecolor())
    spectrum, monitor = ours["BM_SpectrumFrame"], ours["BM_MonitorFrame"]
    print("spectrum_frame_ms=%.2f matplotlib_ms=%.2f speedup=%.1fx (goals >= 10x and < 16 ms)"
          % (spectrum, base["spectrum_ms"], base["spectrum_ms"] / spectrum))
    print("monitor_frame_ms=%.2f matplotlib_ms=%.2f speedup=%.1fx (goal >= 10x)"
          % (monitor, base["monitor_ms"], base["monitor_ms"] / monitor))
    print("photo_block_ms=%.2f (un-premultiplied copy of a 1000 x 600 frame)" % ours["BM_SpectrumPhotoBlock"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
