#!/usr/bin/env python3
"""Draws the two 44 x 44 tray icons (black on transparent, shaped by alpha): a boat with cabin
and funnel above three waves; the active one adds a filled dot at the upper right. Writes
tray-idle.png and tray-active.png beside this script. Run it again after changing the drawing;
the PNG files are committed and embedded in the library at build time."""
import math
import os
import struct
import zlib

N = 44
SS = 4  # samples per pixel side, for smooth edges


def inside_boat(x, y, active):
    # Hull: a trapezoid, wide deck at y=24, narrower keel at y=31.
    if 24 <= y <= 31:
        t = (y - 24) / 7.0
        left = 6 + 5 * t
        right = 38 - 5 * t
        if left <= x <= right:
            return True
    # Cabin on the deck.
    if 15 <= y <= 24 and 13 <= x <= 27:
        # window cut out of the cabin
        if 17 <= y <= 20 and 16 <= x <= 24:
            return False
        return True
    # Funnel behind the cabin.
    if 8 <= y <= 15 and 20 <= x <= 25:
        return True
    # Three waves under the hull.
    for i, base in enumerate((34.5, 38.0, 41.5)):
        wave = base + 1.1 * math.sin((x + i * 2.5) * 2 * math.pi / 9.0)
        if abs(y - wave) <= 0.9 and 3 <= x <= 41:
            return True
    if active:
        if (x - 37.5) ** 2 + (y - 6.5) ** 2 <= 5.0 ** 2:
            return True
    return False


def render(active):
    rows = []
    for py in range(N):
        row = bytearray([0])  # filter type 0
        for px in range(N):
            hits = 0
            for sy in range(SS):
                for sx in range(SS):
                    x = px + (sx + 0.5) / SS
                    y = py + (sy + 0.5) / SS
                    if inside_boat(x, y, active):
                        hits += 1
            alpha = round(255 * hits / (SS * SS))
            row += bytes((0, 0, 0, alpha))
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", N, N, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


here = os.path.dirname(os.path.abspath(__file__))
for name, active in (("tray-idle.png", False), ("tray-active.png", True)):
    with open(os.path.join(here, name), "wb") as f:
        f.write(render(active))
