#!/usr/bin/env python3
"""Draws the engine picker's tiles (web/public/engines/db-<id>.png): a database cylinder in
each engine's own colour, its `logoColour` in config/engines.json. Run again after adding an engine
or changing a colour."""
import json
import pathlib
import struct
import zlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
CATALOGUE = json.loads((ROOT / "config" / "engines.json").read_text(encoding="utf-8"))
SIZE, SS = 64, 4


def inside(x, y):
    """0 outside, 1 body, 2 top face, 3 ring line, for a point in 0..1 units."""
    cx, rx, ry, top, bottom = 0.5, 0.36, 0.1, 0.2, 0.8
    in_top = ((x - cx) / rx) ** 2 + ((y - top) / ry) ** 2 <= 1
    in_bottom = ((x - cx) / rx) ** 2 + ((y - bottom) / ry) ** 2 <= 1
    in_body = abs(x - cx) <= rx and top <= y <= bottom
    if in_top:
        return 2
    if not (in_body or in_bottom):
        return 0
    for ring in (0.4, 0.6):
        d = ((x - cx) / rx) ** 2 + ((y - ring) / ry) ** 2
        if y > ring and 0.85 <= d <= 1.0:
            return 3
    return 1


def tile(colour):
    rows = []
    light = tuple(min(255, c + 70) for c in colour)
    dark = tuple(max(0, c - 50) for c in colour)
    for py in range(SIZE):
        row = bytearray([0])
        for px in range(SIZE):
            acc = [0, 0, 0, 0]
            for sy in range(SS):
                for sx in range(SS):
                    kind = inside((px + (sx + 0.5) / SS) / SIZE, (py + (sy + 0.5) / SS) / SIZE)
                    if kind:
                        c = {1: colour, 2: light, 3: dark}[kind]
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 1
            n = acc[3]
            row += bytes((acc[0] // n, acc[1] // n, acc[2] // n, 255 * n // (SS * SS)) if n else (0, 0, 0, 0))
        rows.append(bytes(row))
    raw = zlib.compress(b"".join(rows), 9)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
        + chunk(b"IDAT", raw)
        + chunk(b"IEND", b"")
    )


def main():
    out = ROOT / "web" / "public" / "engines"
    out.mkdir(parents=True, exist_ok=True)
    for engine in CATALOGUE:
        (out / f"db-{engine['id']}.png").write_bytes(tile(tuple(engine["logoColour"])))


if __name__ == "__main__":
    main()
