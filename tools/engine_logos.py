#!/usr/bin/env python3
"""Draws the engine picker's tiles (web/public/engines/db-<id>.png): a database cylinder in
each engine's own colour. Run again after changing a colour."""
import pathlib
import struct
import zlib

COLOURS = {
    "mysql": (0, 117, 143),
    "sqlserver": (204, 41, 39),
    "oracle": (199, 70, 52),
    "postgres": (51, 103, 145),
    "mongodb": (77, 153, 74),
    "ignite": (240, 90, 40),
    "snowflake": (41, 181, 232),
    "bigquery": (66, 133, 244),
    "db2": (5, 48, 173),
    "opensearch": (0, 94, 184),
    "elasticsearch": (254, 197, 20),
    "dynamodb": (64, 83, 175),
}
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
    out = pathlib.Path(__file__).resolve().parent.parent / "web" / "public" / "engines"
    out.mkdir(parents=True, exist_ok=True)
    for engine, colour in COLOURS.items():
        (out / f"db-{engine}.png").write_bytes(tile(colour))


if __name__ == "__main__":
    main()
