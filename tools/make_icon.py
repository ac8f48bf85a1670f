#!/usr/bin/env python3
"""Draws the application icon (icons/icon.png): a 512 x 512 8-bit RGBA PNG.

A rounded dark tile with a light "H". Run it again only to change the icon.
"""
import struct
import sys
import zlib

SIZE = 512


def inside_rounded(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def pixel(x, y):
    px, py = x + 0.5, y + 0.5
    if not inside_rounded(px, py, 24, 24, 488, 488, 96):
        return (0, 0, 0, 0)
    t = (px + py) / (2 * SIZE)
    tile = (int(24 + 20 * t), int(52 + 40 * t), int(60 + 46 * t), 255)
    bars = (
        (150, 128, 214, 384),   # left stem
        (298, 128, 362, 384),   # right stem
        (150, 224, 362, 288),   # cross bar
    )
    for x0, y0, x1, y1 in bars:
        if inside_rounded(px, py, x0, y0, x1, y1, 14):
            return (236, 246, 241, 255)
    return tile


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def draw(path, size, pixel_at):
    """Writes the square image whose pixels pixel_at(x, y) gives as RGBA tuples."""
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            row.extend(pixel_at(x, y))
        rows.append(row)
    with open(path, "wb") as f:
        f.write(png(size, size, rows))


def main(path):
    draw(path, SIZE, pixel)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "icons/icon.png")
