#!/usr/bin/env python3
"""Prints the decode benchmark's results (Google Benchmark JSON) as the side-by-side table.

For each recording: the pixels and wire bytes of one playback, the session's and
libvncclient's Mpx/s and MB/s, the limits (memcpy of as many frame pixels, bare inflate of
the same compressed bytes, stb's decoder on the same JPEG images) and the targets, which are
reported, never enforced:
  Raw and the xterm recordings: session >= 2x libvncclient;
  Zlib, ZRLE, Tight lossless: session >= 1.0x libvncclient and >= 90% of bare inflate;
  Tight JPEG: session >= 90% of stb's own decoder.
"""
import json
import sys

UNIT = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            kind, recording = b["run_name"].split("/")[:2]
            runs.setdefault(recording, {})[kind] = {"error": b.get("error_message", "error")}
            continue
        aggregate = b.get("aggregate_name")
        if aggregate not in (None, "median"):
            continue
        kind, recording = b["run_name"].split("/")[:2]
        seconds = b["real_time"] * UNIT[b["time_unit"]]
        entry = {"seconds": seconds, "pixels": b.get("pixels", 0), "bytes": b.get("wire_bytes", 0)}
        # A median beats a single run of the same benchmark.
        if aggregate == "median" or kind not in runs.get(recording, {}):
            runs.setdefault(recording, {})[kind] = entry
    return runs


def rate(entry, field, scale=1e6):
    if not entry or "error" in entry or entry["seconds"] <= 0:
        return None
    return entry[field] / entry["seconds"] / scale


def fmt(value, width=8, digits=1):
    return ("-" if value is None else f"{value:.{digits}f}").rjust(width)


def main():
    runs = load(sys.argv[1])
    header = (f"{'recording':28} {'Mpx':>7} {'MB':>7} | {'session':>8} {'MB/s':>7} | "
              f"{'libvnc':>8} {'MB/s':>7} | {'ratio':>6} | {'memcpy':>8} {'%infl':>6} "
              f"{'%stb':>6} | target")
    print("Mpx/s unless noted; ratio = session / libvncclient; %infl and %stb: the session's "
          "speed as a share of the limit")
    print(header)
    print("-" * len(header))
    notes = []
    for recording in sorted(runs):
        r = runs[recording]
        s, l = r.get("session"), r.get("libvncclient")
        for name, entry in (("session", s), ("libvncclient", l)):
            if entry and "error" in entry:
                notes.append(f"{recording}: {name}: {entry['error']}")
        base = next((e for e in (s, l, r.get("limit_memcpy")) if e and "error" not in e), None)
        pixels = base["pixels"] / 1e6 if base else None
        wire = base["bytes"] / 1e6 if base else None
        sm, lm = rate(s, "pixels"), rate(l, "pixels")
        ratio = sm / lm if sm and lm else None
        inflate = r.get("limit_inflate")
        stb = r.get("limit_stb_jpeg")
        share_inflate = (inflate["seconds"] / s["seconds"] * 100
                         if inflate and s and "error" not in s and "error" not in inflate else None)
        share_stb = (stb["seconds"] / s["seconds"] * 100
                     if stb and s and "error" not in s and "error" not in stb else None)

        targets = []
        lossy = "jpeg" in recording
        if "-raw-" in recording or recording.startswith("xterm"):
            targets.append(("2x libvnc", ratio is not None and ratio >= 2.0))
        if not lossy and "-raw-" not in recording:
            targets.append(("1.0x libvnc", ratio is not None and ratio >= 1.0))
            if share_inflate is not None:
                targets.append(("90% inflate", share_inflate >= 90))
        if lossy and share_stb is not None:
            targets.append(("90% stb", share_stb >= 90))
        verdict = ", ".join(f"{t} {'met' if ok else 'MISSED'}" for t, ok in targets)
        print(f"{recording:28} {fmt(pixels, 7)} {fmt(wire, 7, 2)} | {fmt(sm)} "
              f"{fmt(rate(s, 'bytes'), 7)} | {fmt(lm)} {fmt(rate(l, 'bytes'), 7)} | "
              f"{fmt(ratio, 6, 2)} | {fmt(rate(r.get('limit_memcpy'), 'pixels'))} "
              f"{fmt(share_inflate, 6, 0)} {fmt(share_stb, 6, 0)} | {verdict}")

    queue = [(rec, r["zlib_codec_queue"], r["zlib_plain_inflate"]) for rec, r in sorted(runs.items())
             if "zlib_codec_queue" in r and "zlib_plain_inflate" in r]
    if queue:
        print()
        print("Zlib codec: chunked reading with inflation on its own queue against a plain "
              "single-thread inflate of the same rectangles")
        print(f"{'recording':28} {'queue ms':>9} {'plain ms':>9} {'queue/plain':>11}")
        for rec, q, p in queue:
            if "error" in q or "error" in p:
                print(f"{rec:28} {q.get('error', '') or p.get('error', '')}")
                continue
            print(f"{rec:28} {q['seconds'] * 1e3:9.2f} {p['seconds'] * 1e3:9.2f} "
                  f"{q['seconds'] / p['seconds']:11.2f}")
    for note in notes:
        print("note:", note)


if __name__ == "__main__":
    main()
