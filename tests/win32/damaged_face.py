#!/usr/bin/env python3
"""Writes a damaged copy of a TrueType face: every glyph location points past
the end of the file, as in a face planted to crash a font reader.

usage: damaged_face.py FACE OUT
"""
import struct
import sys


def main():
    data = bytearray(open(sys.argv[1], "rb").read())
    tables = {}
    count = struct.unpack_from(">H", data, 4)[0]
    for i in range(count):
        tag, _, offset, length = struct.unpack_from(">4sIII", data, 12 + 16 * i)
        tables[tag] = (offset, length)
    long_offsets = struct.unpack_from(">h", data, tables[b"head"][0] + 50)[0] == 1
    offset, length = tables[b"loca"]
    past_end = len(data) * 4
    if long_offsets:
        for at in range(offset, offset + length - 3, 4):
            struct.pack_into(">I", data, at, past_end + (at - offset))
    else:
        # Short offsets are halved: the largest reaches 128 KiB past the glyph table.
        for at in range(offset, offset + length - 1, 2):
            struct.pack_into(">H", data, at, 0xFFFF)
    open(sys.argv[2], "wb").write(data)


if __name__ == "__main__":
    main()
