#!/usr/bin/env python3
"""Draws the product logo of the local pages (frontend/halyx-logo.png).

A 512 x 512 8-bit RGBA PNG, not interlaced: two peaks, a light one behind a mint
one, on a dark green disc above two strokes of a lake. This is the product's one
mark: the application icon (icons/icon.png, tools/make_icon.py) is drawn from it
too, so the pages, the launcher, the tray and the About dialog agree. Run it
again only to change the logo; its output is the same on every run.
"""
import struct
import sys
import zlib

SIZE = 512
SAMPLES = 4  # per axis: 16 samples a pixel smooth the edges

CENTER = 256.0
DISC_RADIUS = 246.0
HORIZON = 352.0

DISC_TOP = (33, 60, 44)
DISC_BOTTOM = (16, 26, 20)
LIGHT_TOP = (240, 244, 240)
LIGHT_BOTTOM = (186, 200, 190)
MINT_TOP = (150, 222, 179)
MINT_BOTTOM = (98, 170, 128)

REAR_PEAK = ((304.0, 112.0), 1.18)   # apex and run per unit of fall
FRONT_PEAK = ((190.0, 178.0), 1.02)
FRONT_GAP = 9.0                      # dark cut that sets the front peak apart

# Rounded strokes of the lake: x0, x1, centre y, half height, opacity.
LAKE = ((150.0, 362.0, 386.0, 7.0, 0.95), (196.0, 330.0, 414.0, 6.0, 0.6))


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def in_disc(x, y):
    return (x - CENTER) ** 2 + (y - CENTER) ** 2 <= DISC_RADIUS ** 2


def in_peak(x, y, peak, grow=0.0):
    (ax, ay), run = peak
    if y > HORIZON + grow:
        return False
    # Distance below the two slopes, measured along y, widened by grow.
    fall = y - ay + grow * (1 + run * run) ** 0.5 / run
    return fall >= 0 and abs(x - ax) <= fall * run


def in_stroke(x, y, stroke):
    x0, x1, cy, half, _ = stroke
    cx = min(max(x, x0), x1)
    return (x - cx) ** 2 + (y - cy) ** 2 <= half * half


def sample(x, y):
    """Colour and opacity of one sample point."""
    if not in_disc(x, y):
        return None
    t = y / SIZE
    if in_peak(x, y, FRONT_PEAK):
        return mix(MINT_TOP, MINT_BOTTOM, (y - FRONT_PEAK[0][1]) / (HORIZON - FRONT_PEAK[0][1])), 1.0
    if in_peak(x, y, REAR_PEAK) and not in_peak(x, y, FRONT_PEAK, FRONT_GAP):
        return mix(LIGHT_TOP, LIGHT_BOTTOM, (y - REAR_PEAK[0][1]) / (HORIZON - REAR_PEAK[0][1])), 1.0
    disc = mix(DISC_TOP, DISC_BOTTOM, t)
    for stroke in LAKE:
        if in_stroke(x, y, stroke):
            return mix(disc, MINT_TOP, stroke[4]), 1.0
    return disc, 1.0


def pixel(x, y):
    r = g = b = a = 0.0
    step = 1.0 / SAMPLES
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            hit = sample(x + (sx + 0.5) * step, y + (sy + 0.5) * step)
            if hit is None:
                continue
            (cr, cg, cb), ca = hit
            r, g, b, a = r + cr * ca, g + cg * ca, b + cb * ca, a + ca
    if a == 0:
        return (0, 0, 0, 0)
    # Colour is the mean of the covered samples; opacity is the coverage.
    return (round(r / a), round(g / a), round(b / a), round(255 * a / (SAMPLES * SAMPLES)))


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
    main(sys.argv[1] if len(sys.argv) > 1 else "frontend/halyx-logo.png")
