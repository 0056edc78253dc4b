#!/usr/bin/env python3
# Draws the two 64x64 tray icons kept beside this script and embedded into the
# executable: zolt-color.png (RGBA, 16 bits a channel) and zolt-white.png
# (gray + alpha, 8 bits a channel, gray 255 everywhere, the shape in alpha).
# Run it again only to change the artwork: python3 draw_icons.py
import math
import os
import struct
import zlib

SIZE = 64
SAMPLES = 4  # per axis, for soft edges


def drop_coverage(x, y):
    """Coverage (0..1) of the pixel at (x, y) by the icon's shape: a color drop
    whose rounded belly sits low and whose tip points up, with a round hole."""
    inside = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            px = x + (sx + 0.5) / SAMPLES
            py = y + (sy + 0.5) / SAMPLES
            if in_drop(px, py) and not in_hole(px, py):
                inside += 1
    return inside / (SAMPLES * SAMPLES)


def in_drop(px, py):
    cx, cy, r = 32.0, 39.0, 20.0
    if (px - cx) ** 2 + (py - cy) ** 2 <= r * r:
        return True
    # The tip: a triangle from the circle's tangent points up to (32, 3).
    tip_y = 3.0
    if py < tip_y or py > cy:
        return False
    d = cy - tip_y
    # Tangent half-angle of the cone around the circle.
    half = math.asin(r / d)
    dx = abs(px - cx)
    return dx <= (py - tip_y) * math.tan(half)


def in_hole(px, py):
    return (px - 25.0) ** 2 + (py - 42.0) ** 2 <= 4.5 ** 2


def hue_color(x, y):
    """A hue sweep around the drop's belly, lighter toward the top."""
    angle = math.atan2(y - 39.0, x - 32.0)
    h = (angle / (2 * math.pi)) % 1.0
    light = 0.55 + 0.25 * (1.0 - y / SIZE)
    return hsl_to_rgb(h, 0.85, light)


def hsl_to_rgb(h, s, l):
    def f(n):
        k = (n + h * 12) % 12
        a = s * min(l, 1 - l)
        return l - a * max(-1, min(k - 3, 9 - k, 1))

    return f(0), f(8), f(4)


def png(width, height, color_type, bit_depth, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    color_rows, white_rows = [], []
    for y in range(SIZE):
        color_row, white_row = bytearray(), bytearray()
        for x in range(SIZE):
            a = drop_coverage(x, y)
            r, g, b = hue_color(x + 0.5, y + 0.5)
            for v in (r, g, b, a):
                color_row += struct.pack(">H", round(v * 65535))
            white_row += bytes((255, round(a * 255)))
        color_rows.append(bytes(color_row))
        white_rows.append(bytes(white_row))
    with open(os.path.join(here, "zolt-color.png"), "wb") as f:
        f.write(png(SIZE, SIZE, 6, 16, color_rows))
    with open(os.path.join(here, "zolt-white.png"), "wb") as f:
        f.write(png(SIZE, SIZE, 4, 8, white_rows))


if __name__ == "__main__":
    main()
