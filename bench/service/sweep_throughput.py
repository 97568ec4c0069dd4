"""Can the service keep up with the fastest realistic sweep on one core?

The simulated hackrf_sweep paces a 1-6000 MHz sweep at the finest bin width
(2445 Hz, 2045 values a line) to about 0.75 s, roughly 1600 lines a second,
and reports how many lines it wrote, how long its writes sat blocked on a full
pipe and how far it ever fell behind its tuning schedule. A reader that falls
behind shows up there: the pipe fills, writes block and the schedule slips.

Three runs, the tool pinned to one core and the reader to the other:
  paced    the service (20mhz-sweep engine) reading the paced sweep
  capacity the service reading an unpaced sweep: the most lines it can take
  baseline `cat > /dev/null` reading the unpaced sweep: what the tool itself
           can produce, so capacity is read as a ratio against it

usage: python3 bench/service/sweep_throughput.py [build dir] [seconds per run]
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def parse_stats(path):
    with open(path) as f:
        last = f.read().strip().splitlines()[-1]
    return {k: float(v) for k, v in (item.split("=") for item in last.split())}


def cpu_sec(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def pinned_tool_dir(tmp, sim_bin, core):
    """A PATH entry whose hackrf_sweep is the simulator pinned to `core`."""
    wrap = os.path.join(tmp, "wrap")
    os.makedirs(wrap, exist_ok=True)
    script = os.path.join(wrap, "hackrf_sweep")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nexec taskset -c %d %s \"$@\"\n" % (core, os.path.join(sim_bin, "hackrf_sweep")))
    os.chmod(script, 0o755)
    return wrap


def run_service(build, tmp, speed, seconds, tool_core, service_core):
    stats = os.path.join(tmp, "stats-%s.txt" % speed)
    env = dict(os.environ)
    env.update(HACKRF_SIM_SPEED=str(speed), HACKRF_SIM_STATS_FILE=stats,
               XDG_CACHE_HOME=os.path.join(tmp, "cache"),
               PATH=pinned_tool_dir(tmp, os.path.join(build, "sim-bin"), tool_core) + ":" + env["PATH"])
    argv = ["taskset", "-c", str(service_core), os.path.join(build, "orvane-client-v3.bin"),
            "--headless", "--silent", "--engine", "20mhz-sweep", "--bin-width", "2445",
            "--scope", "custom", "--start-mhz", "1", "--stop-mhz", "6000", "--no-disk-logs"]
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The first seconds plan FFTs and start the tool; measure a settled stretch.
    time.sleep(3)
    cpu0, t0 = cpu_sec(proc.pid), time.monotonic()
    time.sleep(seconds)
    cpu1, t1 = cpu_sec(proc.pid), time.monotonic()
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=30)
    s = parse_stats(stats)
    s["service_cpu_share"] = (cpu1 - cpu0) / (t1 - t0)
    return s


def run_cat(build, tmp, seconds, tool_core):
    stats = os.path.join(tmp, "stats-cat.txt")
    env = dict(os.environ, HACKRF_SIM_SPEED="0", HACKRF_SIM_STATS_FILE=stats)
    tool = subprocess.Popen(["taskset", "-c", str(tool_core), os.path.join(build, "sim-bin", "hackrf_sweep"),
                             "-f", "1:6000", "-w", "2445"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    sink = subprocess.Popen(["cat"], stdin=tool.stdout, stdout=subprocess.DEVNULL)
    tool.stdout.close()
    time.sleep(seconds)
    tool.send_signal(signal.SIGTERM)
    tool.wait(timeout=30)
    sink.wait(timeout=30)
    return parse_stats(stats)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
    if os.cpu_count() < 2:
        print("needs two cores: one for the tool, one for the reader")
        return 1
    tmp = tempfile.mkdtemp(prefix="orvane-throughput-")
    try:
        paced = run_service(build, tmp, 1, seconds, tool_core=1, service_core=0)
        capacity = run_service(build, tmp, 0, seconds, tool_core=1, service_core=0)
        base = run_cat(build, tmp, seconds, tool_core=1)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    def rate(s):
        return s["lines"] / s["elapsed_sec"]

    print("paced:    lines=%d in %.1f s = %.0f lines/s (schedule 1600/s), writes blocked %.2f s, "
          "furthest behind schedule %.3f s, service CPU %.0f%% of one core"
          % (paced["lines"], paced["elapsed_sec"], rate(paced), paced["blocked_sec"], paced["max_lag_sec"],
             100 * paced["service_cpu_share"]))
    print("capacity: service reads %.0f lines/s unpaced (CPU %.0f%% of one core) = %.2fx the paced rate"
          % (rate(capacity), 100 * capacity["service_cpu_share"], rate(capacity) / 1600.0))
    print("baseline: cat reads %.0f lines/s unpaced; service/cat = %.2f"
          % (rate(base), rate(capacity) / rate(base)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
