#!/usr/bin/env python3
"""Draws the Tevalo Connect badge of the discovered list: resources/tq-normal.png.

A white cloud on a purple disc, 64 x 64 RGBA, antialiased by 4 x 4 supersampling. Only the
standard library: run it again after changing a shape.
"""
import os
import struct
import zlib

SIZE = 64
SAMPLES = 4
PURPLE = (163, 53, 206)


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def cloud(x, y):
    parts = [circle(24, 36, 9), circle(33, 28, 12), circle(42, 36, 9)]
    base = 24 <= x <= 42 and 31 <= y <= 45
    return base or any(part(x, y) for part in parts)


def pixel(px, py):
    disc = cover = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            if circle(32, 32, 30)(x, y):
                disc += 1
                if cloud(x, y):
                    cover += 1
    n = SAMPLES * SAMPLES
    if disc == 0:
        return (0, 0, 0, 0)
    white = cover / disc
    color = tuple(round(c * (1 - white) + 255 * white) for c in PURPLE)
    return color + (round(255 * disc / n),)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = b"".join(b"\0" + bytes(v for p in row for v in p) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    out = os.path.join(os.path.dirname(__file__), "..", "resources", "tq-normal.png")
    with open(out, "wb") as f:
        f.write(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()
