#!/usr/bin/env python3
"""Prints the decode benchmark's results (Google Benchmark JSON) as the side-by-side table.

For each recording: the pixels and wire bytes of one playback, the session's and
libvncclient's Mpx/s and MB/s, the limits (a bare loop of 1 MiB reads of the same player,
memcpy of as many frame pixels, bare inflate of the same compressed bytes, stb's decoder on
the same JPEG images), the session's read calls per MB and sleeps (thread wake-ups) per
rectangle, the processor time (user and system) of the session, of libvncclient and of the
bare reads, and the targets, which are reported, never enforced:
  every stream: session >= 1.0x libvncclient (Raw >= 0.95x: both reach the socket's limit);
  Raw and CopyRect+Raw: session >= 90% of the bare reads, and <= 20 reads per MB;
  xterm ZRLE, Tight and Zlib: session >= 1.5x libvncclient;
  Zlib, ZRLE, Tight lossless: session >= 90% of zlib's bare inflate, and above it (100%)
    when the session inflates with ISA-L (its bare inflate is checked byte for byte against
    zlib's first); VELMORA_INFLATER=zlib runs the session with zlib;
  Tight JPEG (any Tight stream that holds JPEG images): session >= 90% of stb's own decoder;
  every stream: wake-ups per rectangle <= 0.5.
A recording below its floor (too little content to measure decoding rather than set-up) is
refused: no ratio is printed for it.
"""
import json
import sys

UNIT = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}

# (what the recording's name contains, least Mpx decoded, least MB on the wire)
FLOORS = [("xterm-", 50, 0), ("slides-", 15, 0), ("-raw-", 0, 30), ("-copyrect-", 0, 30)]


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
        entry = {"seconds": seconds, "pixels": b.get("pixels", 0), "bytes": b.get("wire_bytes", 0),
                 "rects": b.get("rects", 0), "reads": b.get("reads"), "sleeps": b.get("sleeps"),
                 "cpu_ms": b.get("cpu_ms"), "isal": b.get("isal")}
        # A median beats a single run of the same benchmark.
        if aggregate == "median" or kind not in runs.get(recording, {}):
            runs.setdefault(recording, {})[kind] = entry
    return runs


def ok(entry):
    return entry is not None and "error" not in entry and entry["seconds"] > 0


def rate(entry, field, scale=1e6):
    return entry[field] / entry["seconds"] / scale if ok(entry) else None


def share(limit, entry):
    return limit["seconds"] / entry["seconds"] * 100 if ok(limit) and ok(entry) else None


def fmt(value, width=8, digits=1):
    return ("-" if value is None else f"{value:.{digits}f}").rjust(width)


def below_floor(recording, pixels, wire):
    for part, mpx, mb in FLOORS:
        if part in recording and ((pixels or 0) < mpx or (wire or 0) < mb):
            return f"below the floor of {mpx} Mpx and {mb} MB"
    return None


def main():
    runs = load(sys.argv[1])
    header = (f"{'recording':30} {'Mpx':>6} {'MB':>7} | {'session':>7} {'MB/s':>6} | "
              f"{'libvnc':>7} {'MB/s':>6} | {'ratio':>5} | {'recv':>6} {'%recv':>5} "
              f"{'memcpy':>7} {'%infl':>5} {'isal':>5} {'%stb':>5} | {'rd/MB':>5} {'lrd/MB':>6} "
              f"{'wk/rc':>5} {'lwk/rc':>6} | {'cpu':>6} {'lcpu':>6} {'rcpu':>6} {'cpu x':>5} | target")
    print("Mpx/s unless noted, timed from the end of the handshake to the stream's end for "
          "the session and libvncclient alike; ratio = session / libvncclient; recv: the bare "
          "1 MiB reads in "
          "MB/s; %recv, %infl and %stb: the session's speed as a share of the limit; isal: "
          "ISA-L's bare inflate against zlib's (x); rd/MB: "
          "read calls per MB and wk/rc: thread wake-ups per rectangle, of the session (l: of "
          "libvncclient); cpu, lcpu, rcpu: processor ms of the session, libvncclient and the "
          "bare reads; cpu x: libvncclient's processor time / the session's")
    print(header)
    print("-" * len(header))
    notes = []
    missed = 0
    for recording in sorted(runs):
        r = runs[recording]
        s, l = r.get("session"), r.get("libvncclient")
        for name, entry in (("session", s), ("libvncclient", l)):
            if entry and "error" in entry:
                notes.append(f"{recording}: {name}: {entry['error']}")
        base = next((e for e in (s, l, r.get("limit_memcpy")) if e and "error" not in e), None)
        pixels = base["pixels"] / 1e6 if base else None
        wire = base["bytes"] / 1e6 if base else None
        floor = below_floor(recording, pixels, wire)
        if floor:
            print(f"{recording:30} {fmt(pixels, 6)} {fmt(wire, 7, 2)} | REFUSED: {floor}")
            continue
        sm, lm = rate(s, "pixels"), rate(l, "pixels")
        ratio = sm / lm if sm and lm else None
        bare = r.get("limit_recv")
        share_recv = share(bare, s)
        share_inflate = share(r.get("limit_inflate"), s)
        isal_speedup = (r["limit_inflate"]["seconds"] / r["limit_isal"]["seconds"]
                        if ok(r.get("limit_inflate")) and ok(r.get("limit_isal")) else None)
        if r.get("limit_isal") and "error" in r["limit_isal"]:
            notes.append(f"{recording}: ISA-L: {r['limit_isal']['error']}")
        share_stb = share(r.get("limit_stb_jpeg"), s)

        def per(entry, field, unit):
            if not ok(entry) or entry.get(field) is None or not unit:
                return None
            return entry[field] / unit
        reads_mb = per(s, "reads", wire)
        lreads_mb = per(l, "reads", wire)
        wakes = per(s, "sleeps", base["rects"] if base else 0)
        lwakes = per(l, "sleeps", base["rects"] if base else 0)

        def cpu(entry):
            return entry.get("cpu_ms") if ok(entry) else None
        scpu, lcpu, rcpu = cpu(s), cpu(l), cpu(bare)
        cpu_ratio = lcpu / scpu if scpu and lcpu else None

        targets = []
        # Lossy is what the stream holds, not what its name says: a server answers a quality
        # level with JPEG, and then its few zlib bytes are no limit for it.
        lossy = "limit_stb_jpeg" in r
        raw = "-raw-" in recording or "-copyrect-" in recording
        targets.append(("0.95x" if raw else "1.0x",
                        ratio is not None and ratio >= (0.95 if raw else 1.0)))
        if recording.startswith("xterm") and not raw:
            targets.append(("1.5x", ratio is not None and ratio >= 1.5))
        if raw:
            targets.append(("90% recv", share_recv is not None and share_recv >= 90))
            targets.append(("20 rd/MB", reads_mb is not None and reads_mb <= 20))
        # With ISA-L inflating, the session beats zlib's own bare inflate.
        isal = ok(s) and bool(s.get("isal"))
        if not lossy and not raw and share_inflate is not None:
            need = 100 if isal else 90
            targets.append((f"{need}% infl", share_inflate >= need))
        if lossy and share_stb is not None:
            targets.append(("90% stb", share_stb >= 90))
        targets.append(("0.5 wk/rc", wakes is not None and wakes <= 0.5))
        missed += sum(1 for _, met in targets if not met)
        verdict = ", ".join(f"{t} {'met' if met else 'MISSED'}" for t, met in targets)
        print(f"{recording:30} {fmt(pixels, 6)} {fmt(wire, 7, 2)} | {fmt(sm, 7)} "
              f"{fmt(rate(s, 'bytes'), 6)} | {fmt(lm, 7)} {fmt(rate(l, 'bytes'), 6)} | "
              f"{fmt(ratio, 5, 2)} | {fmt(rate(bare, 'bytes'), 6)} {fmt(share_recv, 5, 0)} "
              f"{fmt(rate(r.get('limit_memcpy'), 'pixels'), 7)} {fmt(share_inflate, 5, 0)} "
              f"{fmt(isal_speedup, 5, 2)} "
              f"{fmt(share_stb, 5, 0)} | {fmt(reads_mb, 5)} {fmt(lreads_mb, 6)} "
              f"{fmt(wakes, 5, 2)} {fmt(lwakes, 6, 2)} | {fmt(scpu, 6)} {fmt(lcpu, 6)} "
              f"{fmt(rcpu, 6)} {fmt(cpu_ratio, 5, 2)} | {verdict}")

    queue = [(rec, r["zlib_codec"], r["zlib_plain_inflate"]) for rec, r in sorted(runs.items())
             if "zlib_codec" in r and "zlib_plain_inflate" in r]
    if queue:
        print()
        print("Zlib codec: the codec's reading and inflation against a plain single-thread "
              "inflate of the same rectangles")
        print(f"{'recording':30} {'codec ms':>9} {'plain ms':>9} {'codec/plain':>11}")
        for rec, q, p in queue:
            if "error" in q or "error" in p:
                print(f"{rec:30} {q.get('error', '') or p.get('error', '')}")
                continue
            print(f"{rec:30} {q['seconds'] * 1e3:9.2f} {p['seconds'] * 1e3:9.2f} "
                  f"{q['seconds'] / p['seconds']:11.2f}")
    for note in notes:
        print("note:", note)
    print(f"\n{missed} target(s) missed")


if __name__ == "__main__":
    main()
