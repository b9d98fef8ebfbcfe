#!/usr/bin/env python3
"""Draws the application icon (a white ring with a lightning bolt on a blue rounded square) and
writes it as a PNG-in-ICO with 16, 24, 32, 48, 64 and 256 pixel images. Standard library only."""
import math
import struct
import sys
import zlib

BLUE_TOP = (0x2F, 0x7C, 0xF6)
BLUE_BOTTOM = (0x1A, 0x27, 0x44)
WHITE = (0xFF, 0xFF, 0xFF)
GREEN = (0x22, 0xC5, 0x5E)

# Lightning bolt in unit coordinates (0..1), clockwise.
BOLT = [(0.56, 0.18), (0.32, 0.54), (0.48, 0.54), (0.42, 0.82), (0.68, 0.44), (0.52, 0.44)]


def inside_polygon(x, y, poly):
    hit = False
    j = len(poly) - 1
    for i, (xi, yi) in enumerate(poly):
        xj, yj = poly[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


def sample(u, v):
    """Colour and alpha of the icon at unit point (u, v)."""
    radius = 0.22
    dx = max(abs(u - 0.5) - (0.5 - radius), 0.0)
    dy = max(abs(v - 0.5) - (0.5 - radius), 0.0)
    if dx * dx + dy * dy > radius * radius:
        return (0, 0, 0), 0.0
    colour = tuple(int(t + (b - t) * v) for t, b in zip(BLUE_TOP, BLUE_BOTTOM))
    ring = math.hypot(u - 0.5, v - 0.5)
    if abs(ring - 0.36) < 0.045:
        colour = WHITE
    if inside_polygon(u, v, BOLT):
        colour = GREEN
    return colour, 1.0


def render(size, grid=4):
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(grid):
                for sx in range(grid):
                    (r, g, b), a = sample((x + (sx + 0.5) / grid) / size,
                                          (y + (sy + 0.5) / grid) / size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = grid * grid
            alpha = acc[3] / n
            if alpha > 0:
                row += bytes([round(acc[0] / acc[3]), round(acc[1] / acc[3]),
                              round(acc[2] / acc[3]), round(alpha * 255)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        body += data
    return out + body


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else "resources/app_icon.ico"
    images = [(s, render(s)) for s in (16, 24, 32, 48, 64, 256)]
    with open(target, "wb") as f:
        f.write(ico(images))
    print(f"wrote {target}")


if __name__ == "__main__":
    main()
