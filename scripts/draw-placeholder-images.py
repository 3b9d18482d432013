#!/usr/bin/env python3
"""Draws the screenshot placeholders' artwork: resources/default-{osx,linux,windows}.png.

A white monitor with an emblem per kind of server (a window with three buttons, a shell
prompt, four panes), 256 x 256 RGBA, antialiased by 4 x 4 supersampling. Only the
standard library: run it again after changing a shape.
"""
import os
import struct
import zlib

SIZE = 256
SAMPLES = 4


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def thick_line(ax, ay, bx, by, w):
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy

    def inside(x, y):
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length2))
        px, py = ax + t * dx, ay + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= (w / 2) ** 2
    return inside


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def polygon(points):
    def inside(x, y):
        result = False
        j = len(points) - 1
        for i, (xi, yi) in enumerate(points):
            xj, yj = points[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                result = not result
            j = i
        return result
    return inside


SCREEN = rounded_rect(28, 50, 228, 176, 4)
BODY = rounded_rect(14, 36, 242, 190, 14)
STAND = union(polygon([(112, 190), (144, 190), (152, 216), (104, 216)]),
              rounded_rect(72, 212, 184, 224, 6))

EMBLEMS = {
    "osx": union(rounded_rect(72, 78, 184, 152, 8)),
    "linux": union(thick_line(84, 92, 112, 113, 12), thick_line(112, 113, 84, 134, 12),
                   rounded_rect(122, 130, 168, 140, 3)),
    "windows": union(rounded_rect(86, 76, 124, 110, 3), rounded_rect(132, 76, 170, 110, 3),
                     rounded_rect(86, 118, 124, 152, 3), rounded_rect(132, 118, 170, 152, 3)),
}
# Cut out of the osx emblem: its title bar's three buttons.
OSX_CUTS = union(circle(86, 90, 4.5), circle(100, 90, 4.5), circle(114, 90, 4.5),
                 rounded_rect(72, 100, 184, 102, 0))


def alpha_at(kind, x, y):
    if BODY(x, y) and not SCREEN(x, y):
        return 1.0
    if STAND(x, y):
        return 0.92
    if SCREEN(x, y):
        if EMBLEMS[kind](x, y) and not (kind == "osx" and OSX_CUTS(x, y)):
            return 1.0
        return 0.28
    return 0.0


def draw(kind):
    rows = []
    step = 1.0 / SAMPLES
    for py in range(SIZE):
        row = bytearray([0])
        for px in range(SIZE):
            total = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    total += alpha_at(kind, px + (sx + 0.5) * step, py + (sy + 0.5) * step)
            a = round(255 * total / (SAMPLES * SAMPLES))
            row += bytes((255, 255, 255, a))
        rows.append(bytes(row))
    return b"".join(rows)


def png(pixels):
    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b""))


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources")
    for kind in ("osx", "linux", "windows"):
        with open(os.path.join(folder, "default-%s.png" % kind), "wb") as out:
            out.write(png(draw(kind)))


if __name__ == "__main__":
    main()
