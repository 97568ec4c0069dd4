"""The benchmark figures drawn by matplotlib's Agg backend, built as a
matplotlib desktop would build them (same sizes, artists and data volumes as
tests/chart/chart_scenes.h), and their CPU time per drawn frame."""
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

FLOOR_DB = -110.0
REF_DB = -20.0


def spectrum_frames(bins, frames):
    rng = np.random.default_rng(7)
    x = np.linspace(90.0, 110.0, bins)
    out = []
    for f in range(frames):
        v = rng.normal(-95.0, 2.5, bins)
        v = np.maximum(v, -40.0 - 4.0 * ((x - 96.3) / 0.01) ** 2)
        v = np.maximum(v, -55.0 + f * 0.5 - ((x - 101.2) / 0.2) ** 2 * 20.0)
        v = np.maximum(v, -70.0 - ((x - 104.75) / 0.5) ** 2 * 10.0)
        out.append(v.astype(np.float32))
    return x.astype(np.float32), out


def style_axes(ax):
    ax.set_facecolor("#0b0d10")
    ax.tick_params(colors="#d0d7de", labelsize=8)
    for s in ax.spines.values():
        s.set_color("#30363d")
    ax.grid(True, linestyle="--", color="#30363d", alpha=0.65)


class SpectrumFigure:
    def __init__(self, freq, first):
        self.fig = plt.figure(figsize=(10, 6), dpi=100, facecolor="#121417")
        gs = self.fig.add_gridspec(2, 1, height_ratios=[1.35, 1.0], hspace=0.28)
        self.ax = self.fig.add_subplot(gs[0])
        self.wf_ax = self.fig.add_subplot(gs[1], sharex=self.ax)
        for ax in (self.ax, self.wf_ax):
            style_axes(ax)
        self.live, = self.ax.plot(freq, first, color="#00e5ff", lw=1.2, label="Live PSD")
        self.max_line, = self.ax.plot(freq, first, color="#ff5252", lw=0.9, alpha=0.85, label="Max Hold")
        self.min_line, = self.ax.plot(freq, first, color="#69f0ae", lw=0.9, alpha=0.85, label="Min Hold")
        self.peak, = self.ax.plot([], [], "o", color="yellow", markersize=6, label="Peak")
        self.note = self.ax.annotate("", xy=(0, 0), xytext=(8, 6), textcoords="offset points",
                                     color="#ffeb3b", fontsize=8, fontweight="bold")
        self.ax.set_ylabel("Power (dBFS)", color="#d0d7de", fontsize=9)
        self.ax.set_title("Live RF Power Spectral Density (FFT)", color="#f0f6fc", fontsize=10)
        leg = self.ax.legend(loc="upper right", fontsize=8, facecolor="#161b22", edgecolor="#30363d")
        for t in leg.get_texts():
            t.set_color("#d0d7de")
        self.ax.set_ylim(FLOOR_DB, REF_DB)
        self.wf_ax.set_xlabel("Frequency (MHz)", color="#d0d7de", fontsize=9)
        self.wf_ax.set_ylabel("History (Frames)", color="#d0d7de", fontsize=9)
        self.fill = None
        self.max_hold = first.copy()
        self.min_hold = first.copy()
        self.waterfall = np.full((60, len(freq)), FLOOR_DB, dtype=np.float32)
        self.image = self.wf_ax.imshow(self.waterfall, aspect="auto", cmap="viridis", vmin=FLOOR_DB, vmax=REF_DB,
                                       extent=[freq[0], freq[-1], 60, 0], interpolation="nearest")

    def update(self, freq, psd):
        np.maximum(self.max_hold, psd, out=self.max_hold)
        np.minimum(self.min_hold, psd, out=self.min_hold)
        self.ax.set_xlim(freq[0], freq[-1])
        self.live.set_data(freq, psd)
        self.max_line.set_data(freq, self.max_hold)
        self.min_line.set_data(freq, self.min_hold)
        if self.fill is not None:
            self.fill.remove()
        self.fill = self.ax.fill_between(freq, FLOOR_DB, psd, color="#00e5ff", alpha=0.18)
        i = int(np.argmax(psd))
        self.peak.set_data([freq[i]], [psd[i]])
        self.note.xy = (freq[i], psd[i])
        self.note.set_text("%.3f MHz\n%.1f dBFS" % (freq[i], psd[i]))
        self.waterfall[1:] = self.waterfall[:-1]
        self.waterfall[0] = psd
        self.image.set_data(self.waterfall)
        self.fig.canvas.draw()


class MonitorFigure:
    def __init__(self, entries, matches=6):
        rng = np.random.default_rng(3)
        self.fig = plt.figure(figsize=(5.6, 4.4), dpi=96, facecolor="#121417")
        self.fig.subplots_adjust(left=0.13, right=0.97, top=0.90, bottom=0.13)
        ax = self.fig.add_subplot(111)
        style_axes(ax)
        ax.grid(True, linestyle="--", color="#30363d", alpha=0.6)
        x = rng.uniform(80.0, 160.0, entries)
        y = rng.uniform(-80.0, -35.0, entries)
        mx = rng.uniform(80.0, 160.0, matches)
        my = rng.uniform(-80.0, -35.0, matches) + 15.0
        floor = min(y.min(), my.min()) - 10.0
        groups = [(x, y, "#8b949e", "#e6edf3", "#8b949e", "o", 38, 1.4, 4, "Signal"),
                  (mx[0::2], my[0::2], "#2ea043", "#3fb950", "#ffffff", "D", 65, 2.0, 5, "Primary Match"),
                  (mx[1::2], my[1::2], "#f85149", "#ff7b72", "#ffffff", "*", 110, 2.2, 6, "Duplicate / Harmonic")]
        for gx, gy, stem, face, edge, marker, area, width, z, label in groups:
            ax.vlines(gx, floor, gy, colors=stem, linewidth=width, alpha=0.9, zorder=z - 0.5)
            ax.scatter(gx, gy, s=area, c=face, marker=marker, edgecolors=edge, linewidths=0.7, zorder=z,
                       label=label)
        for i, (px, py) in enumerate(zip(mx[0::2], my[0::2])):
            ax.annotate("#%d (93%%)" % (i + 1), (px, py), xytext=(0, 6), textcoords="offset points",
                        ha="center", fontsize=7.5, color="#3fb950", fontweight="bold", zorder=7)
        ax.set_ylim(floor, max(y.max(), my.max()) + 10.0)
        leg = ax.legend(loc="upper right", fontsize=7.5, facecolor="#161b22", edgecolor="#30363d")
        for t in leg.get_texts():
            t.set_color("#d0d7de")
        n = entries + matches
        ax.set_title("Live Signals: %d | Logged: %d | Matches: %d" % (n, n, matches), color="#f0f6fc", fontsize=9)
        ax.set_xlabel("Frequency (MHz)", color="#d0d7de", fontsize=8)
        ax.set_ylabel("Max Power (dB)", color="#d0d7de", fontsize=8)

    def update(self):
        self.fig.canvas.draw()


def cpu_ms_per_frame(step, min_seconds):
    step()  # first draw builds caches on both sides
    frames = 0
    start = time.process_time()
    while True:
        step()
        frames += 1
        elapsed = time.process_time() - start
        if elapsed >= min_seconds and frames >= 5:
            return elapsed * 1000.0 / frames


def measure(min_seconds=2.0):
    freq, spectra = spectrum_frames(20000, 8)
    spectrum = SpectrumFigure(freq, spectra[0])
    k = [0]

    def spectrum_step():
        spectrum.update(freq, spectra[k[0] % len(spectra)])
        k[0] += 1

    monitor = MonitorFigure(5000)
    return {
        "spectrum_ms": cpu_ms_per_frame(spectrum_step, min_seconds),
        "monitor_ms": cpu_ms_per_frame(monitor.update, min_seconds),
        "spectrum_figure": spectrum.fig,
        "monitor_figure": monitor.fig,
    }
