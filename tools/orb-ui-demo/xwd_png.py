#!/usr/bin/env python3
"""xwd_png.py OUT.png [R,G,B] [L,T,R,B ...]: reads a 24/32-bit TrueColor XWD dump (xwd -root)
on stdin, writes it as a PNG and, given a colour, prints how many pixels are within 8 of it;
then, for each box, how many of its pixels stand out from the box's commonest colour by at
least 100 in luminance (the ink of text drawn there)."""
import struct
import sys
import zlib


def main():
    data = sys.stdin.buffer.read()
    h = struct.unpack(">25I", data[:100])
    header_size, width, height = h[0], h[4], h[5]
    byte_order, bpp, bpl, ncolors = h[7], h[11], h[12], h[19]
    if bpp != 32:
        sys.exit("xwd_png: only 32 bits per pixel")
    base = header_size + ncolors * 12
    want = tuple(int(v) for v in sys.argv[2].split(",")) if len(sys.argv) > 2 else None
    boxes = [tuple(int(v) for v in a.split(",")) for a in sys.argv[3:]]
    pixels = []
    rows = []
    near = 0
    for y in range(height):
        row = data[base + y * bpl: base + y * bpl + width * 4]
        out = bytearray(b"\0")
        for x in range(width):
            px = row[x * 4: x * 4 + 4]
            b, g, r = (px[0], px[1], px[2]) if byte_order == 0 else (px[3], px[2], px[1])
            out += bytes((r, g, b))
            pixels.append((r, g, b))
            if want and abs(r - want[0]) <= 8 and abs(g - want[1]) <= 8 and abs(b - want[2]) <= 8:
                near += 1
        rows.append(bytes(out))

    def chunk(kind, body):
        c = kind + body
        return struct.pack(">I", len(body)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b"")
    with open(sys.argv[1], "wb") as f:
        f.write(png)
    if want:
        print(near)
    for left, top, right, bottom in boxes:
        lum = [(p[0] * 299 + p[1] * 587 + p[2] * 114) // 1000
               for y in range(max(top, 0), min(bottom, height))
               for p in pixels[y * width + max(left, 0): y * width + min(right, width)]]
        if not lum:
            print(0)
            continue
        common = max(set(lum), key=lum.count)
        print(sum(1 for v in lum if abs(v - common) >= 100))


main()
