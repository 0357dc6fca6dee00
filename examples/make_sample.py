#!/usr/bin/env python3
"""Writes examples/sample.swf: a small uncompressed movie for `make demo`.

Three rectangles drawn with DefineShape3 and placed on the stage, a frame
rectangle stored with 14-bit fields, and a SetBackgroundColor tag stored in
the long form although its body is only 3 bytes, as is a FrameLabel.
"""
import pathlib
import struct


class Bits:
    def __init__(self):
        self.bits = []

    def put(self, value, n):
        for i in range(n - 1, -1, -1):
            self.bits.append((value >> i) & 1)

    def bytes(self):
        padded = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(int("".join(map(str, padded[i:i + 8])), 2) for i in range(0, len(padded), 8))


def signed_bits(*values):
    """Fewest bits that hold every value as a signed field."""
    return max(max(v.bit_length() if v >= 0 else (-v - 1).bit_length() for v in values) + 1, 1)


def rect(xmin, xmax, ymin, ymax, nbits=None):
    nbits = nbits or signed_bits(xmin, xmax, ymin, ymax)
    b = Bits()
    b.put(nbits, 5)
    for v in (xmin, xmax, ymin, ymax):
        b.put(v & ((1 << nbits) - 1), nbits)
    return b.bytes()


def tag(code, body, long_form=False):
    if long_form or len(body) >= 63:
        return struct.pack("<HI", code << 6 | 63, len(body)) + body
    return struct.pack("<H", code << 6 | len(body)) + body


def box_shape(shape_id, x, y, w, h, rgba):
    """DefineShape3 body: one solid fill, no lines, four straight edges."""
    styles = bytes([1, 0x00]) + bytes(rgba) + bytes([0]) + bytes([0x10])  # 1 fill bit, 0 line bits
    b = Bits()
    # Style change: move to (x, y), fill style 1.
    b.put(0, 1); b.put(0b00101, 5)
    move = signed_bits(x, y)
    b.put(move, 5); b.put(x & ((1 << move) - 1), move); b.put(y & ((1 << move) - 1), move)
    b.put(1, 1)
    for dx, dy in ((w, 0), (0, h), (-w, 0), (0, -h)):
        n = signed_bits(dx, dy)
        b.put(1, 1); b.put(1, 1); b.put(n - 2, 4); b.put(0, 1)
        b.put(1 if dx == 0 else 0, 1)
        b.put((dy if dx == 0 else dx) & ((1 << n) - 1), n)
    b.put(0, 6)  # end of shape
    return struct.pack("<H", shape_id) + rect(x, x + w, y, y + h) + styles + b.bytes()


def place(shape_id, depth):
    return bytes([0x06]) + struct.pack("<HH", depth, shape_id) + bytes([0x00])


def main():
    boxes = [(1, 400, 400, 2000, 1500, (0xE0, 0x40, 0x30, 0xFF)),
             (2, 3000, 1200, 3600, 2400, (0x30, 0x90, 0xE0, 0xFF)),
             (3, 1000, 4200, 6000, 1200, (0x40, 0xB0, 0x50, 0xFF))]
    tags = tag(9, bytes([0xFF, 0xF8, 0xE8]), long_form=True)  # SetBackgroundColor
    for i, box in enumerate(boxes, 1):
        tags += tag(32, box_shape(*box)) + tag(26, place(box[0], i))
    tags += tag(43, b"start\0", long_form=True)  # FrameLabel
    tags += tag(1, b"") + tag(0, b"")
    frame = rect(0, 8000, 0, 6000, nbits=14)
    rest = frame + struct.pack("<HH", 24 << 8, 1) + tags
    movie = b"FWS" + bytes([8]) + struct.pack("<I", 8 + len(rest)) + rest
    out = pathlib.Path(__file__).with_name("sample.swf")
    out.write_bytes(movie)
    print(f"{out}: {len(movie)} bytes")


if __name__ == "__main__":
    main()
