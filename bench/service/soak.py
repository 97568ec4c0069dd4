"""Soak run: does the service's resident memory stop growing over many passes?

Runs the service continuously on the unpaced simulator with fading on (one
missed pass turns a signal inactive, so the scene's pulsed carrier comes and
goes), streaming to the recording ingest server of the tests, until it has
completed a number of passes; then stops it with SIGTERM. The resident set is
sampled from /proc every 0.2 s. Start is taken after the second pass (plans,
windows and templates made), so what follows is the steady state.

usage: python3 bench/service/soak.py [build dir] [engine] [passes]
  engine: 20mhz-sweep (default, 1-6000 MHz), legacy-sweep, hybrid-trigger
          (1-6000 MHz) or 20mhz-iq (400-480 MHz)
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
INGEST = os.path.join(HERE, "..", "..", "tests", "upstream", "ingest_server.py")
PASS_RE = re.compile(r"\bPass=(\d+) ")


def rss_mb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return None


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    engine = sys.argv[2] if len(sys.argv) > 2 else "20mhz-sweep"
    passes = int(sys.argv[3]) if len(sys.argv) > 3 else 300
    band = ["400", "480"] if engine == "20mhz-iq" else ["1", "6000"]
    tmp = tempfile.mkdtemp(prefix="orvane-soak-")
    ingest = subprocess.Popen(["/usr/bin/python3", INGEST, os.path.join(tmp, "requests.jsonl")],
                              stdout=subprocess.PIPE, text=True)
    try:
        port = int(ingest.stdout.readline())
        env = dict(os.environ, HACKRF_SIM_SPEED="0", XDG_CACHE_HOME=os.path.join(tmp, "cache"),
                   PATH=os.path.join(build, "sim-bin") + ":" + os.environ["PATH"])
        argv = [os.path.join(build, "orvane-client-v3.bin"), "--headless", "--silent", "--engine", engine,
                "--scope", "custom", "--start-mhz", band[0], "--stop-mhz", band[1], "--fade-passes", "1",
                "--status-interval", "0.5", "--log-dir", os.path.join(tmp, "logs"),
                "--upstream-url", "http://127.0.0.1:%d/api/ingest" % port, "--push-interval", "1"]
        proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        state = {"pass": 0}

        def read_output():
            for line in proc.stdout:
                m = PASS_RE.search(line)
                if m:
                    state["pass"] = int(m.group(1))

        reader = threading.Thread(target=read_output, daemon=True)
        reader.start()
        samples = []  # (pass, seconds since start, rss MB)
        t0 = time.monotonic()
        while proc.poll() is None and state["pass"] <= passes:
            r = rss_mb(proc.pid)
            if r is not None:
                samples.append((state["pass"], time.monotonic() - t0, r))
            time.sleep(0.2)
        proc.send_signal(signal.SIGTERM)
        rc = proc.wait(timeout=60)
        reader.join(timeout=5)
        with open(os.path.join(tmp, "requests.jsonl")) as f:
            requests = sum(1 for _ in f)
    finally:
        ingest.terminate()
        ingest.wait(timeout=10)
        shutil.rmtree(tmp, ignore_errors=True)

    steady = [s for s in samples if s[0] >= 3]
    if len(steady) < 4:
        print("too few samples after the second pass: %d" % len(steady))
        return 1
    start, end = steady[0], steady[-1]
    peak = max(steady, key=lambda s: s[2])
    half = steady[len(steady) // 2]
    print("engine=%s passes=%d in %.0f s, exit status %d, %d requests at the ingest server"
          % (engine, end[0], end[1], rc, requests))
    print("rss_mb start=%.1f (pass %d) peak=%.1f (pass %d) end=%.1f (pass %d); second half grew %+.1f MB"
          % (start[2], start[0], peak[2], peak[0], end[2], end[0], end[2] - half[2]))
    quarters = [steady[min(len(steady) - 1, i * len(steady) // 4)] for i in range(5)]
    print("by quarter: " + "  ".join("pass %d: %.1f MB" % (q[0], q[2]) for q in quarters))
    return 0 if rc == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
