#!/usr/bin/env python3
"""Draws Tarnholm's icon set (a gold shield with a keep's tower on a dark tile) without any
image library, and writes the PNG sizes plus the .ico and .icns containers that embed them."""
import struct
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent


def shade(x, y, n):
    u, v = (x + 0.5) / n, (y + 0.5) / n
    # rounded dark tile
    r = 0.18
    cx = min(max(u, r), 1 - r)
    cy = min(max(v, r), 1 - r)
    if (u - cx) ** 2 + (v - cy) ** 2 > r * r:
        return (0, 0, 0, 0)
    bg = (22, 24, 38, 255)
    # shield: flat top, sides curving to a point
    su, sv = (u - 0.5) / 0.34, (v - 0.16) / 0.70
    if 0 <= sv <= 1:
        half = 1.0 if sv < 0.45 else max(0.0, 1 - ((sv - 0.45) / 0.55) ** 1.6)
        if abs(su) <= half:
            edge = half - abs(su) < 0.12 or sv < 0.05
            gold = (214, 168, 72, 255) if edge else (150, 105, 38, 255)
            # tower with crenellations
            tu, tv = su, sv
            if abs(tu) < 0.34 and 0.28 < tv < 0.72:
                if tv < 0.36 and (int((tu + 0.34) / 0.17) % 2 == 1):
                    return gold
                if 0.52 < tv < 0.72 and abs(tu) < 0.1:
                    return (22, 24, 38, 255)  # gate
                return (236, 220, 180, 255)
            return gold
    return bg


def png(n):
    rows = b"".join(b"\x00" + b"".join(bytes(shade(x, y, n)) for x in range(n)) for y in range(n))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def main():
    sizes = {"32x32.png": 32, "128x128.png": 128, "128x128@2x.png": 256}
    images = {name: png(n) for name, n in sizes.items()}
    for name, data in images.items():
        (HERE / name).write_bytes(data)
    # .ico: directory of PNG images
    entries = [(32, images["32x32.png"]), (128, images["128x128.png"]), (256, images["128x128@2x.png"])]
    offset = 6 + 16 * len(entries)
    ico = struct.pack("<HHH", 0, 1, len(entries))
    body = b""
    for n, data in entries:
        ico += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    (HERE / "icon.ico").write_bytes(ico + body)
    # .icns: ic07 (128) and ic08 (256) PNG elements
    elems = b""
    for tag, data in ((b"ic07", images["128x128.png"]), (b"ic08", images["128x128@2x.png"])):
        elems += tag + struct.pack(">I", 8 + len(data)) + data
    (HERE / "icon.icns").write_bytes(b"icns" + struct.pack(">I", 8 + len(elems)) + elems)


if __name__ == "__main__":
    main()
