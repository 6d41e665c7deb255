#!/usr/bin/env python3
"""Draws the KOVRA Zuzi icon and writes it as src/app/resources/kovra-zuzi.ico.

A rounded square in deep blue (a soft top-to-bottom gradient) with a white
"K". Pure Python: every pixel's coverage comes from 4x4 sub-samples of exact
shapes, and each size is drawn on its own (not scaled down), so the small
sizes stay crisp. The icon file holds PNG images of 16, 32, 48 and 256 px,
which every supported Windows reads.

Usage: scripts/gen-icon.py [output.ico]
"""
import math
import os
import struct
import sys
import zlib

SIZES = (16, 32, 48, 256)
SUBSAMPLES = 4  # per axis

TOP = (0x2B, 0x5F, 0xD9)     # gradient, top
BOTTOM = (0x12, 0x2E, 0x7A)  # gradient, bottom
WHITE = (0xFF, 0xFF, 0xFF)


def in_rounded_square(x, y, inset, radius):
    lo, hi = inset, 1.0 - inset
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def near_segment(x, y, ax, ay, bx, by, half_width):
    dx, dy = bx - ax, by - ay
    t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    px, py = ax + t * dx, ay + t * dy
    return (x - px) ** 2 + (y - py) ** 2 <= half_width ** 2


def in_letter_k(x, y):
    top, bottom = 0.24, 0.76
    if y < top or y > bottom:
        return False
    if 0.30 <= x <= 0.43:  # the stem
        return True
    w = 0.068
    # Upper arm from the stem's middle to the top right, lower arm from the
    # upper arm down to the bottom right; both cut flat at the letter's height.
    return (near_segment(x, y, 0.40, 0.56, 0.70, 0.22, w)
            or near_segment(x, y, 0.50, 0.46, 0.74, 0.80, w))


def draw(size):
    # Small icons get a little more margin and a smaller corner radius.
    inset = 0.03 if size >= 48 else 0.0
    radius = 0.20 if size >= 48 else 0.16
    rows = []
    step = 1.0 / (size * SUBSAMPLES)
    for py in range(size):
        row = bytearray([0])  # PNG filter type 0 (None)
        for px in range(size):
            square = letter = 0
            for sy in range(SUBSAMPLES):
                y = (py * SUBSAMPLES + sy + 0.5) * step
                for sx in range(SUBSAMPLES):
                    x = (px * SUBSAMPLES + sx + 0.5) * step
                    if in_rounded_square(x, y, inset, radius):
                        square += 1
                        if in_letter_k(x, y):
                            letter += 1
            n = SUBSAMPLES * SUBSAMPLES
            if square == 0:
                row += bytes(4)
                continue
            t = (py + 0.5) / size
            bg = [TOP[i] + (BOTTOM[i] - TOP[i]) * t for i in range(3)]
            mix = letter / square
            rgb = [round(bg[i] * (1 - mix) + WHITE[i] * mix) for i in range(3)]
            row += bytes(rgb) + bytes([round(255 * square / n)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size  # 0 means 256
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return header + entries + blobs


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        here, "..", "src", "app", "resources", "kovra-zuzi.ico")
    images = [(size, png(size, draw(size))) for size in SIZES]
    with open(out, "wb") as f:
        f.write(ico(images))
    print(f"wrote {os.path.normpath(out)}: {', '.join(str(s) for s in SIZES)} px")


if __name__ == "__main__":
    main()
