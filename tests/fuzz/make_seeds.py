#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/<target>/.

    python3 tests/fuzz/make_seeds.py [TARGET...]

Seeds are small and deterministic, so rerunning leaves the checked-in files
unchanged. One function per target, named seeds_<target>, returns a dict of
file name to bytes.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def crc16_ccitt(data, crc=0xFFFF):
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def info_record(rec_id, items):
    body = b"".join(bytes([tag, len(v)]) + v for tag, v in items)
    crc = crc16_ccitt(body)
    return bytes([2, rec_id]) + struct.pack("<H", len(body) + 2) + body + struct.pack("<H", crc)


def seeds_info_record():
    product = info_record(1, [(1, b"ABC123-01"), (2, struct.pack("<I", 7))])
    board = info_record(2, [(1, b"SN0001"), (3, struct.pack("<H", 0x1234)), (4, b"\x01")])
    device = info_record(3, [(1, struct.pack("<I", 16))])
    return {
        "empty": b"",
        "erased": b"\xff" * 16,
        "one_device": device + b"\x00",
        "chain": product + board + device + b"\x00",
        "bad_crc": device[:-1] + bytes([device[-1] ^ 0xFF]) + b"\x00",
    }


def main(argv):
    targets = argv[1:] or [n[len("seeds_"):] for n in globals() if n.startswith("seeds_")]
    for t in targets:
        fn = globals().get("seeds_" + t)
        if fn is None:
            sys.exit("make_seeds: no seeds for target %s" % t)
        d = os.path.join(HERE, "corpus", t)
        os.makedirs(d, exist_ok=True)
        for name, data in sorted(fn().items()):
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main(sys.argv)
