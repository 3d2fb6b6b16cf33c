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
import zlib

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


def mel_log(entities):
    """A QUERY_MEL reply: the 165-byte header, then the entities."""
    body = b"".join(struct.pack("<HH", code, 4 + len(b)) + b for code, b in entities)
    serial = b"1234D5678".ljust(129, b"\0")
    head = struct.pack("<7I", 165 + len(body), 20, 2, 4, 4096, 3, 19000) + serial + struct.pack("<II", 1, 2)
    return head + body


def seeds_mel_binary():
    retire = [0] * 15
    for chip in (0, 31, 479):
        retire[chip // 32] |= 1 << (chip % 32)
    full = mel_log([
        (0x0001, struct.pack("<HI", 17, 2) + struct.pack("<HHI", 3, 17, 0x85) + struct.pack("<HHI", 41, 17, 0x81)),
        (0x0201, struct.pack("<Q", 5000000000)),
        (0x0202, struct.pack("<Q", 123)),
        (0x0203, struct.pack("<Q", 1700000000)),
        (0x0102, struct.pack("<H", 17) + struct.pack("<15I", *retire)),
        (0x0101, struct.pack("<H", 17)),
        (0x0002, struct.pack("<HI", 9, 1) + struct.pack("<HH", 5, 9)),
        (0x0003, struct.pack("<HI", 10, 1) + struct.pack("<HH", 6, 10)),
        (0x0005, struct.pack("<H", 0xFFFF) + b"zmt-fmt\0" + b"worn-out" + struct.pack("<I", 1) + struct.pack("<HH", 12, 300)),
        (0x0204, b""),
        (0x0004, struct.pack("<III", 7, 0x80000001, 2)),
        (0x0006, struct.pack("<QIII", 0x123456789A, 1, 2, 3)),
        (0x0321, struct.pack("<I", 12)),
        (0x0000, b""),
    ])
    bad_length = mel_log([(0x0006, struct.pack("<QIII", 1, 1, 1, 1))])
    bad_length = bad_length[:167] + struct.pack("<H", 0) + bad_length[169:]
    return {
        "header_only": mel_log([]),
        "every_kind": full,
        "zero_length": bad_length,
        "info_first": mel_log([(0x0203, struct.pack("<Q", 1))]),
    }


def seeds_mel_xml():
    head = '<?xml version="1.0"?>\n<media_event_log version="3" serial="1234D5678" pads="20">\n'
    tail = "</media_event_log>\n"
    events = [
        '<event type="ecc correction" leb="17" erase_count="5000000000" written_bytes="1" timestamp="2">'
        '<correction count="300" chip="3" peb="17"/><correction count="7" chip="3"/></event>',
        '<event type="erase failure" leb="9"><failure chip="0"/><failure chip="479"/></event>',
        '<event type="program failure" leb="10"><failure chip="33"/></event>',
        '<event type="explicit retirement" tool="zmt-format" reason="worn" injected="true">'
        '<failure chip="12" peb="300"/></event>',
        '<event type="user failure" reason="admin"/>',
        '<event type="initialization failure"><action type="quarantine">'
        '<part pad="7" bank="2147483649" slice="2"/></action></event>',
        '<event type="FPGA upset" timestamp="78187493530" SBEU_count="1" SBEU_fatal_count="2" MBEU_count="3"/>',
    ]
    return {
        "every_type.xml": (head + "\n".join(events) + "\n" + tail).encode(),
        "nested.xml": ('<media_event_log version="3"><media_event_log version="3">' + events[1] +
                       "</media_event_log></media_event_log>").encode(),
        "bad_chip.xml": (head + '<event type="ecc correction" leb="1"><correction chip="-1" count="1"/></event>' +
                         tail).encode(),
        "no_log.xml": b"<other><event type=\"FPGA upset\"/></other>",
    }


def xsvf_vec(value, bits):
    n = (bits + 7) // 8
    return value.to_bytes(n, "big")


def seeds_xsvf():
    start = bytes([0x07, 0, 0x13, 0, 0x14, 0, 0x12, 0, 0x12, 1])
    sir = lambda ir: bytes([0x02, 6]) + xsvf_vec(ir, 6)
    size = lambda n: bytes([0x08]) + struct.pack(">I", n)
    idcode = (start + sir(0x09) + size(32) + bytes([0x01]) + xsvf_vec(0xFFFFFFFF, 32) +
              bytes([0x04]) + struct.pack(">I", 0) + bytes([0x09]) + xsvf_vec(0, 32) + xsvf_vec(0x0362D093, 32) +
              b"\x00")
    a, b = 0x0123456789ABCDEF, 0xFEDCBA9876543210
    user = (start + bytes([0x15]) + struct.pack(">H", 6) + xsvf_vec(0x02, 6) + size(64) + bytes([0x03]) +
            xsvf_vec(a, 64) + bytes([0x01]) + xsvf_vec((1 << 64) - 1, 64) + bytes([0x07, 2, 0x09]) +
            xsvf_vec(b, 64) + xsvf_vec(a, 64) + b"\x00")
    split = (start + sir(0x02) + size(16) + bytes([0x0C]) + xsvf_vec(0x7788, 16) + size(32) + bytes([0x0D]) +
             xsvf_vec(0x33445566, 32) + size(16) + bytes([0x0E]) + xsvf_vec(0x1122, 16) + size(16) +
             bytes([0x01]) + xsvf_vec(0xFFFF, 16) + bytes([0x0F]) + xsvf_vec(0, 16) + xsvf_vec(0x7788, 16) +
             size(32) + bytes([0x10]) + xsvf_vec(0, 32) + xsvf_vec(0x33445566, 32) + size(16) + bytes([0x11]) +
             xsvf_vec(0, 16) + xsvf_vec(0x1122, 16) + b"\x00")
    inc = (start + sir(0x05) + size(16) + bytes([0x0A]) + xsvf_vec(0x00FF, 16) + xsvf_vec(0xFF00, 16) +
           bytes([0x0B]) + xsvf_vec(0x00FE, 16) + bytes([2, 0xAB, 0xCD]) + b"\x00")
    waits = (start + bytes([0x16]) + b"comment\x00" + bytes([0x17, 1, 6]) + struct.pack(">I", 1500) +
             bytes([0x13, 1]) + sir(0x07) + bytes([0x14, 1]) + size(8) + bytes([0x03, 0x5A, 0x12, 13, 0x12, 0]) +
             b"\x00")
    return {"idcode": idcode, "user": user, "split": split, "increment": inc, "waits": waits,
            "no_complete": start + sir(0x3F)}


def zip_bytes(members):
    """A zip of (name, data, method, crc_xor, size_extra) members: method 0
    stored or 8 deflated; crc_xor and size_extra damage the recorded CRC and
    uncompressed size."""
    local, central = b"", b""
    for name, data, method, crc_xor, size_extra in members:
        n = name.encode()
        crc = zlib.crc32(data) ^ crc_xor
        if method == 8:
            c = zlib.compressobj(9, zlib.DEFLATED, -15)
            body = c.compress(data) + c.flush()
        else:
            body = data
        usize = len(data) + size_extra
        fields = struct.pack("<HHHHHIIIHH", 20, 0, method, 0, 0x21, crc, len(body), usize, len(n), 0)
        central += b"PK\x01\x02" + struct.pack("<H", 20) + fields + struct.pack("<HHHII", 0, 0, 0, 0, len(local)) + n
        local += b"PK\x03\x04" + fields + n + body
    end = b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, len(members), len(members), len(central), len(local), 0)
    return local + central + end


KPX_INFO = b"""[fwinfo]
version = 4.1.2.900
name = firmware
desc = "all boards; FPGA"
date = 20140508
rev = 12
[General]
file = g.bin
[ABC123-01]
file = fpga_2.0.1.7.bin
version = 1.2.3
format = bin
ecc = 39
optrom = 1f0000
avrfile = smp.hex
avrversion = 66051
optromfile = rom_5.bin
dpfile = dp.bin
[ABC...-01.]
file = wild.bin
ecc = x
cntrpdifile = c_3.bin
adaptpdifile = a.bin
"""


def seeds_kpx_archive():
    def m(name, data, method=8, crc_xor=0, size_extra=0):
        return (name, data, method, crc_xor, size_extra)
    images = [m("fpga_2.0.1.7.bin", b"FPGA" * 8), m("smp.hex", b":00000001FF\n", 0), m("rom_5.bin", b"\x55" * 40, 0),
              m("dp.bin", b"DP"), m("wild.bin", b"W"), m("c_3.bin", b"", 0), m("a.bin", b"A")]
    return {
        "archive": zip_bytes([m("INFO", KPX_INFO)] + images),
        "info_only": zip_bytes([m("INFO", b"[fwinfo]\nversion=1\n[P]\nfile=p.bin\n", 0)]),
        "no_info": zip_bytes([m("p.bin", b"p", 0)]),
        "bad_crc": zip_bytes([m("INFO", b"[P]\nfile=p.bin\n", 0), m("p.bin", b"image", 0, crc_xor=1)]),
        "short_member": zip_bytes([m("INFO", b"[P]\nfile=p.bin\n", 0), m("p.bin", b"image", 0, size_extra=9)]),
    }


def seeds_kpx_parts():
    def member(name, data, flags=0):
        return name.encode() + b"\0" + bytes([flags, len(data)]) + data
    images = (member("fpga_2.0.1.7.bin", b"FPGA" * 8) + member("smp.hex", b":00000001FF\n", 4) +
              member("rom_5.bin", b"\x55" * 40, 4) + member("dp.bin", b"DP") + member("wild.bin", b"W") +
              member("c_3.bin", b"") + member("a.bin", b"A"))
    one = b"[P]\nfile = p.bin\n\0"
    return {
        "archive": KPX_INFO + b"\0" + images,
        "bad_crc": one + member("p.bin", b"image", 1),
        "short_member": one + member("p.bin", b"image", 2),
        "absent_member": one + member("q.bin", b"image"),
    }


def seeds_kpx_info():
    return {
        "full": KPX_INFO,
        "forms": b"k = v\n[s]\na = \"q;#\" x\nb = 'r'\nc = ;\nd =\ne = \"\"\n# c\n; bad\n[t]\r\nf=1\n",
        "error_last": b"[s]\nfile = a\nbroken\n",
        "empty": b"",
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
