#!/usr/bin/env python3
"""The web icons of the page bundle (favicon, touch icon, the manifest's icons), drawn by the same
routine as the desktop icon set. The maskable icon has a full-bleed background with the emblem
inside the central safe zone. The PNGs are committed; rerun only to change them."""
import importlib.util
import struct
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
OUT = HERE.parent / "public"
spec = importlib.util.spec_from_file_location("icons", HERE.parent.parent / "bundle" / "icons" / "make-icons.py")
icons = importlib.util.module_from_spec(spec)
spec.loader.exec_module(icons)

BACKGROUND = (22, 24, 38)


def encode(n, pixel):
    rows = b"".join(b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(n)) for y in range(n))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def maskable(n, inner):
    pad = (n - inner) // 2

    def pixel(x, y):
        u, v = x - pad, y - pad
        if 0 <= u < inner and 0 <= v < inner:
            r, g, b, a = icons.shade(u, v, inner)
            if a:
                k = a / 255
                return tuple(round(c * k + bg * (1 - k)) for c, bg in zip((r, g, b), BACKGROUND)) + (255,)
        return BACKGROUND + (255,)

    return encode(n, pixel)


def main():
    (OUT / "icons").mkdir(parents=True, exist_ok=True)
    for name, n in {"favicon-32.png": 32, "apple-touch-icon.png": 180, "icons/icon-192.png": 192, "icons/icon-512.png": 512}.items():
        (OUT / name).write_bytes(icons.png(n))
    (OUT / "icons" / "maskable-512.png").write_bytes(maskable(512, 380))


if __name__ == "__main__":
    main()
