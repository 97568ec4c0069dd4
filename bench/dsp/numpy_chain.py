"""The 20 MHz block chain in numpy, as the baseline of BM_Block20MHzFromBytes.

From the capture's 2,000,000 signed bytes: conversion to normalised complex
samples, Welch spectrum (1,000,000 samples, 40000 points, 8 Blackman frames in
groups of 4, DC removal and centre null), 31 slices of 2000 bins, four prepared
templates, cosine / Pearson / Jensen-Shannon scoring with the +-2 bin lag
search, merging. Prints the median time per block in milliseconds as
"numpy_block_ms=<value>".

usage: numpy_chain.py [capture.bin]  (the bytes bench_dsp --capture_out writes;
without it, a capture of its own)
"""
import sys
import time

import numpy as np

SR = 20e6
N = 40000
FRAMES = 8


def window_blackman(n):
    k = np.arange(n)
    return (0.42 - 0.5 * np.cos(2 * np.pi * k / (n - 1)) + 0.08 * np.cos(4 * np.pi * k / (n - 1))).astype(np.float32)


WIN = window_blackman(N)
SCALE = np.float32(1.0 / float(np.sum(WIN, dtype=np.float64)))


def welch(iq):
    x = iq - iq.mean()
    f = min(FRAMES, max(1, len(x) // N))
    acc = np.zeros(N, dtype=np.float64)
    for g in range(0, f, 4):
        rows = min(4, f - g)
        seg = x[g * N:(g + rows) * N].reshape(rows, N) * WIN
        mag = np.abs(np.fft.fftshift(np.fft.fft(seg, axis=1), axes=1)).astype(np.float32) * SCALE
        acc += np.sum(mag * mag, axis=0, dtype=np.float64)
    db = (10 * np.log10(acc / f + 1e-15)).astype(np.float32)
    c, h = N // 2, max(2, int(round(N * 0.0005)))
    db[max(0, c - h):min(N - 1, c + h) + 1] = np.median(db)
    return db, SR / N


def center_on_peak(a):
    n = len(a)
    s = n // 2 - int(np.argmax(a))
    if s == 0:
        return a.copy()
    out = np.zeros_like(a)
    if s > 0:
        out[s:] = a[:n - s]
    else:
        out[:n + s] = a[-s:]
    return out


def prepare(a):
    f = np.median(a)
    rel = np.maximum(a - f, 0).astype(np.float32)
    rel = center_on_peak(rel)
    nrm = np.linalg.norm(rel)
    cos = rel / nrm if nrm > 1e-9 else np.zeros_like(rel)
    sd = rel.std()
    z = (rel - rel.mean()) / sd if sd > 1e-9 else np.zeros_like(rel)
    p = rel.astype(np.float64) + 1e-9
    return cos, z, p / p.sum()


def cut(v, lag):
    return v[lag:] if lag > 0 else v[:len(v) + lag]


def cut_r(v, lag):
    return v[:len(v) - lag] if lag > 0 else v[-lag:]


def score(s, r):
    n = len(s[0])
    c0 = float(np.dot(s[0], r[0]))
    best, lag = c0, 0
    if n >= 32 and c0 >= 0.30:
        for L in (-2, -1, 1, 2):
            v = float(np.dot(cut(s[0], L), cut_r(r[0], L)))
            if v > best:
                best, lag = v, L
    if lag:
        sc, sz, sp = cut(s[0], lag), cut(s[1], lag), cut(s[2], lag)
        rc, rz, rp = cut_r(r[0], lag), cut_r(r[1], lag), cut_r(r[2], lag)
        sp, rp = sp / sp.sum(), rp / rp.sum()
    else:
        sc, sz, sp, rc, rz, rp = s[0], s[1], s[2], r[0], r[1], r[2]
    m = len(sc)
    c = min(max(float(np.dot(sc, rc)), 0.0), 1.0)
    rho = min(max(float(np.dot(sz, rz)) / max(1, m), 0.0), 1.0)
    mid = (sp + rp) / 2
    jsd = 0.5 * np.sum(sp * np.log(sp / mid)) + 0.5 * np.sum(rp * np.log(rp / mid))
    j = min(max(1 - jsd / np.log(2), 0.0), 1.0)
    kl = float(np.sum(sp * np.log(sp / rp)))
    return (0.45 * c + 0.35 * rho + 0.20 * j) * 100, kl


def analyze(psd, f0, f1, refs, thresh=-80.0, min_snr=6.0):
    m = len(psd)
    h = (f1 - f0) / m
    b = max(16, int(round(1e6 / h)))
    t = int(round(2.0e6 / h))
    lo, hi = t, m - t
    step = max(1, int(round(b * 0.5)))
    starts = list(range(lo, hi - b + 1, step))
    if hi - b > starts[-1]:
        starts.append(hi - b)
    dets = {}
    for a in starts:
        sl = psd[a:a + b]
        noise = float(np.median(sl))
        p = int(np.argmax(sl))
        peak = float(sl[p])
        if peak < thresh or peak - noise < min_snr:
            continue
        freq = (f0 + (a + p + 0.5) * h) / 1e6
        vec = prepare(sl)
        best = max((score(vec, r)[0] for r in refs), default=-1.0)
        key = round(round(freq / 0.25) * 0.25, 4)
        if key not in dets or best > dets[key][0]:
            dets[key] = (best, freq)
    return dets


def synth(n, sr, f0, kind):
    t = np.arange(n) / sr
    if kind == "a":
        m = 25000 * np.sin(2 * np.pi * 4500 * t)
        x = np.exp(1j * (2 * np.pi * f0 * t + m / 4500)) + 0.62 * np.exp(2j * np.pi * (f0 + 85000) * t) \
            + 0.45 * np.exp(2j * np.pi * (f0 - 120000) * t) + 0.30 * np.exp(2j * np.pi * (f0 + 175000) * t)
    else:
        x = 0.9 * np.exp(2j * np.pi * (f0 - 70000) * t) + 0.9 * np.exp(2j * np.pi * (f0 + 70000) * t) \
            + 0.4 * np.exp(2j * np.pi * (f0 - 20000) * t)
    return x


def bytes_to_iq(raw):
    return raw.astype(np.float32).view(np.complex64) * np.float32(1.0 / 128.0)


def main():
    rng = np.random.default_rng(7)
    n = 1_000_000
    if len(sys.argv) > 1:
        raw = np.fromfile(sys.argv[1], dtype=np.int8)
    else:
        iq = (0.05 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
              + 0.2 * synth(n, SR, -3.68e6, "a") + 0.18 * synth(n, SR, 1.98e6, "b") + (0.18 - 0.14j))
        inter = np.empty(2 * n)
        inter[0::2], inter[1::2] = iq.real, iq.imag
        raw = np.clip(np.rint(inter * 128), -128, 127).astype(np.int8)
    raw = raw[:len(raw) // 2 * 2]
    refs = []
    for i in range(4):
        tpl = rng.normal(-90, 1, 2000).astype(np.float32)
        tpl[900 + 20 * i:1100 - 10 * i] += 40
        refs.append(prepare(tpl))
    times = []
    active = 0
    for _ in range(15):
        t0 = time.perf_counter()
        psd, _ = welch(bytes_to_iq(raw))
        dets = analyze(psd, 90e6, 110e6, refs)
        times.append(time.perf_counter() - t0)
        active = len(dets)
    print("numpy_block_ms=%.3f detections=%d" % (1000 * float(np.median(times)), active))


if __name__ == "__main__":
    sys.exit(main())
