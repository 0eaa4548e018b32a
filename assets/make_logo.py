#!/usr/bin/env python3
"""Draws the updater's logo: a 420 x 420 8-bit RGBA PNG, written to logo.png beside this script.

The emblem is a blue disc with a lighter ring and a white "K" made of three strokes, on a
transparent background. Edges are anti-aliased by 4 x 4 supersampling, so the image has fully
transparent, fully opaque and partly covered pixels. Only the standard library is used, and the
output is the same byte for byte on every run.
"""

import math
import pathlib
import struct
import zlib

SIZE = 420
SAMPLES = 4
CENTRE = SIZE / 2


def inside_disc(x, y, radius):
    return (x - CENTRE) ** 2 + (y - CENTRE) ** 2 <= radius * radius


def distance_to_segment(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy))


STROKES = [
    (160, 110, 160, 310),  # the stem
    (160, 215, 265, 110),  # the upper arm
    (185, 195, 270, 310),  # the lower leg
]


def colour_at(x, y):
    """Straight-alpha colour of one sample point, or None where the image is empty."""
    if not inside_disc(x, y, 205):
        return None
    for ax, ay, bx, by in STROKES:
        if distance_to_segment(x, y, ax, ay, bx, by) <= 19:
            return (255, 255, 255)
    if not inside_disc(x, y, 185):
        return (120, 200, 255)  # the ring
    # The disc darkens from top to bottom.
    t = (y - 20) / 380
    return (0, int(169 - 90 * t), int(254 - 80 * t))


def pixel(px, py):
    r = g = b = covered = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            c = colour_at(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)
            if c is not None:
                r, g, b, covered = r + c[0], g + c[1], b + c[2], covered + 1
    if covered == 0:
        return (0, 0, 0, 0)
    return (r // covered, g // covered, b // covered, covered * 255 // (SAMPLES * SAMPLES))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def main():
    rows = bytearray()
    for py in range(SIZE):
        rows.append(0)  # filter: none
        for px in range(SIZE):
            rows.extend(pixel(px, py))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA, not interlaced
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9))
           + chunk(b"IEND", b""))
    (pathlib.Path(__file__).parent / "logo.png").write_bytes(png)


if __name__ == "__main__":
    main()
