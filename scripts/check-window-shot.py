#!/usr/bin/env python3
"""Checks a screenshot (binary PPM) of the client's home screen, 400 x 680.
  check-window-shot.py SHOT.ppm HEADER_HEX RING_CENTRE_X RING_CENTRE_Y TEXT_TOP TEXT_BOTTOM
    the header colour, the connect ring, and Chinese text drawn as glyphs rather than as boxes;
    coordinates are the window's own: a scaled shot (a display scaling) is read at the same
    places scaled, and must be the whole window at one device pixel per pixel or more;
  check-window-shot.py --red-text SHOT.ppm TOP BOTTOM
    an error text (red) drawn between the two rows.
Exits 1 with a line per failed check."""
import math
import sys


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise SystemExit(f"{path}: not an 8-bit binary PPM")
    w, h = int(fields[1]), int(fields[2])
    return w, h, data[pos + 1:pos + 1 + w * h * 3]


def red_text(path, top, bottom):
    w, _, px = read_ppm(path)
    red = 0
    for y in range(int(top), int(bottom)):
        for x in range(w):
            r, g, b = px[(y * w + x) * 3:(y * w + x) * 3 + 3]
            red += r > 170 and g < 120 and b < 120
    print(f"shot check: {red} red pixels in rows {top} to {bottom}")
    sys.exit(0 if red >= 150 else 1)


def main():
    if sys.argv[1] == "--red-text":
        red_text(*sys.argv[2:5])
    path, header, cx, cy, top, bottom = sys.argv[1:7]
    w, h, px = read_ppm(path)
    cx, cy, top, bottom = int(cx), int(cy), int(top), int(bottom)
    failures = []
    scale = w / 400
    if scale < 1 or abs(h - 680 * scale) > 2 * scale:
        failures.append(f"window is {w} x {h}: not 400 x 680 at a scale of 1 or more")
    # Read in the window's own pixels, nearest neighbour.
    dw, dh = w, h
    dev = lambda v, size: min(size - 1, int(round(v * scale)))
    at = lambda x, y: (dev(y, dh) * dw + dev(x, dw)) * 3
    pixel = lambda x, y: tuple(px[at(x, y):at(x, y) + 3])
    w = 400

    want = tuple(int(header[i:i + 2], 16) for i in (1, 3, 5))
    near = lambda a, b, tol: all(abs(p - q) <= tol for p, q in zip(a, b))
    corners = [pixel(x, y) for x, y in ((5, 5), (w - 5, 5), (w // 2, 3))]
    if not all(near(c, want, 12) for c in corners):
        failures.append(f"header is {corners}, not {header}")

    # The ring: a light circle of radius about 60 on the dark header colour.
    def lit(x, y):
        return sum(pixel(x, y)) > sum(want) + 120
    hits = 0
    for step in range(72):
        a = step * 2 * math.pi / 72
        if any(lit(int(cx + r * math.cos(a)), int(cy + r * math.sin(a))) for r in range(56, 65)):
            hits += 1
    if hits < 60:
        failures.append(f"ring seen on {hits} of 72 rays around ({cx}, {cy})")

    # The status line: glyph cells split at blank columns. Boxes drawn for missing glyphs all
    # look alike; real Chinese glyphs differ from each other.
    # Ink is well above the background, so the soft edges that anti-aliasing gives touching
    # glyphs do not join them into one cell.
    ink_level = sum(want) + 0.55 * (765 - sum(want))
    ink = [[sum(pixel(x, y)) > ink_level for x in range(w)] for y in range(top, bottom)]
    cols = [any(row[x] for row in ink) for x in range(w)]
    cells, x = [], 0
    while x < w:
        if cols[x]:
            start = x
            while x < w and cols[x]:
                x += 1
            if x - start >= 4:
                cells.append(tuple(tuple(row[start:x]) for row in ink))
        x += 1
    shapes = len(set(cells))
    if len(cells) < 5 or shapes < 0.7 * len(cells):
        failures.append(f"status line has {len(cells)} glyphs of {shapes} shapes (boxes?)")

    for line in failures:
        print("shot check: " + line)
    print(f"shot check: scale {scale:.3f}, header {corners[0]}, ring {hits}/72, "
          f"status glyphs {len(cells)} ({shapes} shapes)")
    sys.exit(1 if failures else 0)


main()
