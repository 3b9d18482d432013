#!/usr/bin/env python3
"""Writes the synthesized seeds of tests/fuzz/corpus/ and turns recorded server sessions
into seeds.

  make_seeds.py synth CORPUS_DIR
      well-formed inputs for every harness, in each harness's input layout (see the
      harness's header comment), covering the paths no recorded server takes (Apple's
      messages, session selection, Diffie-Hellman, refusals).
  make_seeds.py recorded CORPUS_DIR NAME RECORDING COLOUR [SECURITY]
      a velmora-probe --record file (server bytes from the version string on): a handshake
      seed, and, when the session got past ServerInit in the clear, a message-loop seed and
      one codec seed per encoding found in its updates. COLOUR is the probe's --color
      (millions, thousands, hundreds); SECURITY the type the probe asked for (1 or 2).
"""
import os
import plistlib
import struct
import sys
import zlib

PF32 = bytes([32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0])
PF32_BIG = bytes([32, 24, 1, 1, 0, 255, 0, 255, 0, 255, 0, 8, 16, 0, 0, 0])
PF555 = bytes([16, 15, 0, 1, 0, 31, 0, 31, 0, 31, 10, 5, 0, 0, 0, 0])
PF332 = bytes([8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 0, 3, 6, 0, 0, 0])
# The four formats the client asks for, as the codec harness numbers them.
SUPPORTED = {0: PF32, 2: PF555, 3: PF332}
COLOUR_BITS = {"millions": 0, "thousands": 1, "hundreds": 2}
# Bytes a pixel of the format the session uses in each colour mode (hundreds: the server's).
MODE_FORMAT = {"millions": (0, PF32), "thousands": (2, PF555)}

# RFC 2409 group 2: a 1024-bit MODP prime, generator 2.
MODP1024 = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879"
    "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B"
    "0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF", 16)


def u8(v): return struct.pack(">B", v & 0xFF)
def u16(v): return struct.pack(">H", v & 0xFFFF)
def u32(v): return struct.pack(">I", v & 0xFFFFFFFF)
def s32(v): return struct.pack(">i", v)


def write(corpus, harness, name, data):
    folder = os.path.join(corpus, harness)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# Server bytes ---------------------------------------------------------------------------

def server_init(width, height, name=b"desk", pf=PF32):
    return u16(width) + u16(height) + pf + u32(len(name)) + name


def apple_server_init(width, height, flags, name=b"mac", features=0xFFFFFFFFFFFFFFFF):
    block = bytes(5) + u8(flags) + struct.pack(">QQ", features, 0)
    return u16(width) + u16(height) + PF32 + u32(len(block) + len(name)) + block + name


def rect(x, y, w, h, encoding):
    return u16(x) + u16(y) + u16(w) + u16(h) + s32(encoding)


def update(*rects, count=None):
    return b"\x00\x00" + u16(len(rects) if count is None else count) + b"".join(rects)


def raw_pixels(w, h, bpp, seed=0):
    out = bytearray()
    for i in range(w * h):
        v = (i * 2654435761 + seed) & 0xFFFFFFFF
        out += v.to_bytes(4, "little")[:bpp]
    return bytes(out)


def raw_rect(x, y, w, h, bpp, seed=0):
    return rect(x, y, w, h, 0) + raw_pixels(w, h, bpp, seed)


def cursor_rect(w, h, bpp):
    mask = bytes([0xAA]) * (((w + 7) // 8) * h)
    return rect(1, 1, w, h, -239) + raw_pixels(w, h, bpp, 7) + mask


def apple_cursor_rect(identifier, w, h, with_data=True):
    if not with_data:
        return rect(0, 0, w, h, 1104) + u32(identifier) + u32(0)
    planes = raw_pixels(w, h, 4, 3) + bytes([0x80]) * (w * h)
    data = zlib.compress(planes)
    return rect(2, 2, w, h, 1104) + u32(identifier) + u32(len(data)) + data


def display_info_1101(width, height, displays):
    body = u16(width) + u16(height) + u32(0) + u16(len(displays))
    for display_id, w, h in displays:
        body += u32(display_id) + u16(w) + u16(h) + u32(0) + PF32
    return rect(0, 0, width, height, 1101) + body


def display_info_1105(width, height, displays):
    body = u16(0) + u16(0) + u16(0) + u16(width) + u16(height) + u32(0) + u32(0)
    body += u16(len(displays))
    for display_id, left, top, w, h, scale in displays:
        body += struct.pack(">dd", scale, 1.0) + u32(display_id)
        body += u16(top) + u16(left) + u16(top + h) + u16(left + w)  # points
        body += u16(top) + u16(left) + u16(top + h) + u16(left + w)  # pixels
        body += u32(1) + PF32
    return rect(0, 0, width, height, 1105) + u16(len(body)) + body


def keepalive(last):
    return bytes([0x14, 0, 0, 4, 0, 1, 0, last])


def apple_pasteboard(text):
    data = zlib.compress(text)
    # type, 3 bytes, … with the compressed size at message offset 12.
    head = u8(31) + bytes(3) + u32(0) + u32(len(text)) + u32(len(data))
    return head + data


def file_transfer_34(payload):
    return u8(34) + u8(0) + u32(len(payload) + 8) + bytes(8) + payload


def upload_request_30(path):
    return u8(30) + bytes(3) + u32(1) + u32(len(path)) + path


def dragout_reply_32(listing):
    data = zlib.compress(listing)
    return u8(32) + bytes(3) + u32(1) + u32(len(listing)) + u32(len(data)) + data


# Synthesized seeds ----------------------------------------------------------------------

def handshake_seeds(corpus):
    def put(name, flags, data):
        write(corpus, "handshake", name, u8(flags) + data)

    init = server_init(64, 48)
    challenge = bytes(range(16))
    put("v33-none", 0, b"RFB 003.003\n" + u32(1) + init)
    put("v33-vnc", 1, b"RFB 003.003\n" + u32(2) + challenge + u32(0) + init)
    put("v33-refused", 0, b"RFB 003.003\n" + u32(0) + u32(6) + b"go away")
    put("v37-none", 0, b"RFB 003.007\n" + u8(2) + u8(1) + u8(2) + init)
    put("v38-vnc", 1, b"RFB 003.008\n" + u8(1) + u8(2) + challenge + u32(0) + init)
    put("v38-failed", 1, b"RFB 003.008\n" + u8(1) + u8(2) + challenge + u32(1) + u32(13) +
        b"bad password.")
    put("v38-no-types", 0, b"RFB 003.008\n" + u8(0) + u32(11) + b"not today.")
    put("v41-none", 0, b"RFB 004.001\n" + u8(1) + u8(1) + u32(0) + init)
    put("v38-tls-garbage", 0, b"RFB 003.008\n" + u8(1) + u8(18) +
        bytes([0x16, 3, 3, 0, 4, 2, 0, 0, 0]))
    put("bad-version", 0, b"RFB 003.999\n")
    put("not-rfb", 0, b"HTTP/1.1 200\n")
    # Apple: 3.889, Diffie-Hellman type 30 with a 1024-bit group, then ServerInit.
    key = MODP1024.to_bytes(128, "big")
    dh = u16(2) + u16(128) + key + (4).to_bytes(128, "big")
    put("apple-dh-extras", 2, b"RFB 003.889\n" + u8(2) + u8(30) + u8(2) + dh + u32(0) +
        server_init(64, 48, b"mac"))
    put("apple-dh-guest", 3, b"RFB 003.889\n" + u8(1) + u8(32) + dh + u32(0) +
        server_init(64, 48, b"mac"))
    selection_info = bytes(12) + b"alice".ljust(64, b"\0")
    allowed = u16(80) + u16(1) + bytes(14) + bytes(64)
    denied = u16(80) + u16(1) + bytes.fromhex("0100004a000100000005 00000000".replace(" ", ""))
    denied += b"bob".ljust(64, b"\0")
    put("apple-selection-allowed", 4, b"RFB 003.889\n" + u8(1) + u8(1) + u32(0) +
        apple_server_init(64, 48, 6) + selection_info + allowed)
    put("apple-selection-denied", 4 | 0x10, b"RFB 003.889\n" + u8(1) + u8(1) + u32(0) +
        apple_server_init(64, 48, 6) + selection_info + denied)
    put("apple-block-no-selection", 4, b"RFB 003.889\n" + u8(1) + u8(1) + u32(0) +
        apple_server_init(64, 48, 2))
    put("apple-dh-selection", 4 | 2, b"RFB 003.889\n" + u8(1) + u8(30) + dh + u32(0) +
        apple_server_init(64, 48, 6) + selection_info + allowed)


def messages_seeds(corpus):
    def put(name, flags, width, height, data, pf=PF32):
        write(corpus, "messages", name, u8(flags) + u16(width) + u16(height) + pf + data)

    millions, thousands, hundreds = 0, 1 << 2, 2 << 2
    plain, extras, selection = 0, 1, 2
    put("raw-bell-cuttext", plain | millions, 64, 48,
        update(raw_rect(0, 0, 64, 48, 4)) + b"\x02" + b"\x03\x00\x00\x00" + u32(5) + b"hello")
    put("raw-thousands", plain | thousands, 32, 24, update(raw_rect(0, 0, 32, 24, 2),
                                                           raw_rect(8, 8, 4, 4, 2, 1)))
    put("raw-hundreds-server-format", plain | hundreds, 32, 24,
        update(raw_rect(0, 0, 32, 24, 4)), pf=PF32_BIG)
    put("raw-hundreds-server-8bpp", plain | hundreds, 32, 24,
        update(raw_rect(0, 0, 32, 24, 1)), pf=PF332)
    put("cursor-copyrect", plain | millions, 48, 32,
        update(raw_rect(0, 0, 48, 32, 4), cursor_rect(8, 8, 4), rect(16, 8, 16, 16, 1) +
               u16(0) + u16(0), rect(5, 6, 0, 0, 1100)))
    put("desktop-size", plain | millions, 32, 32,
        update(rect(0, 0, 40, 20, -223)) + update(raw_rect(0, 0, 40, 20, 4)))
    put("lastrect", plain | millions, 16, 16,
        update(raw_rect(0, 0, 16, 16, 4), rect(0, 0, 0, 0, -224), count=65535) + b"\x02")
    put("unknown-type", plain | millions, 16, 16, b"\x02\x01\x00")
    put("unknown-encoding", plain | millions, 16, 16, update(rect(0, 0, 4, 4, 5)))
    put("out-of-bounds", plain | millions, 16, 16, update(raw_rect(10, 10, 7, 2, 4)))
    put("apple-displays-cursor", selection | millions, 64, 48,
        update(display_info_1105(64, 48, [(1, 0, 0, 64, 48, 1.0)]),
               display_info_1101(64, 48, [(1, 64, 48), (2, 32, 24)]),
               apple_cursor_rect(7, 8, 8), apple_cursor_rect(7, 8, 8, with_data=False),
               raw_rect(0, 0, 64, 48, 4)))
    put("apple-notices-pasteboard", extras | millions, 32, 24,
        keepalive(2) + keepalive(3) + keepalive(4) + keepalive(9) +
        apple_pasteboard(b"pasteboard text") + update(raw_rect(0, 0, 32, 24, 4)))
    put("apple-file-transfer", selection | millions, 32, 24,
        file_transfer_34(b"\x00\x01payload") + upload_request_30(b"/Users/alice/file") +
        dragout_reply_32(b"listing") + b"\x02")


def codec_bench(pf_index, width, height, rects, pf=PF32):
    out = u8(pf_index) + u16(width) + u16(height) + pf
    for (x, y, w, h, road), data in rects:
        out += u16(x) + u16(y) + u16(w) + u16(h) + u8(road) + data
    return out


def raw_seeds(corpus):
    for index, bpp in ((0, 4), (1, 2), (2, 2), (3, 1)):
        write(corpus, "codec_raw", f"raw-{bpp * 8}bpp-{index}", codec_bench(index, 32, 24, [
            ((0, 0, 32, 24, 0), raw_pixels(32, 24, bpp)),
            ((3, 4, 5, 6, 1), raw_pixels(5, 6, bpp, 9))]))
    odd = bytes([24, 24, 1, 1, 0, 255, 0, 255, 0, 255, 0, 8, 16, 0, 0, 0])
    write(corpus, "codec_raw", "raw-server-24bpp", codec_bench(0x80, 16, 16, [
        ((0, 0, 16, 16, 0), raw_pixels(16, 16, 3))], pf=odd))


def copyrect_seeds(corpus):
    def record(kind, *words):
        return u8(kind) + b"".join(u16(w) for w in words)

    write(corpus, "copyrect", "fill-and-copy", u16(64) + u16(48) +
          record(1, 0, 0, 32, 24, 0x00FF, 0x2030) + record(0, 32, 24, 32, 24, 0, 0) +
          record(0, 8, 8, 16, 16, 0, 4) + record(0, 60, 40, 8, 8, 0, 0))
    write(corpus, "copyrect", "overlapping", u16(33) + u16(17) +
          record(1, 0, 0, 33, 17, 0x1234, 0x5678) + record(0, 1, 1, 32, 16, 0, 0) +
          record(0, 0, 0, 32, 16, 1, 1))


def zlib_seeds(corpus):
    def record(op, data):
        return u8(op) + u16(len(data)) + data

    z = zlib.compressobj()
    pieces = [z.compress(b"the quick brown fox " * 20) + z.flush(zlib.Z_SYNC_FLUSH),
              z.compress(bytes(range(256)) * 8) + z.flush(zlib.Z_SYNC_FLUSH),
              z.compress(b"\x00" * 5000) + z.flush(zlib.Z_SYNC_FLUSH),
              z.flush(zlib.Z_FINISH)]
    ops = [0, 0 | 3 << 5, 1 | 2 << 3, 2 | 8 << 3, 3 | 5 << 3 | 2 << 6]
    for op in ops:
        write(corpus, "zlib_streams", f"stream-op{op}", b"".join(record(op, p) for p in pieces))
    write(corpus, "zlib_streams", "fresh", record(4, zlib.compress(b"abc" * 100)))
    write(corpus, "zlib_streams", "mixed", record(0, pieces[0]) + record(2 | 4 << 3, pieces[1]) +
          record(3 | 7 << 3 | 3 << 6, pieces[2]) + record(1, pieces[3]))


def plist_seeds(corpus):
    table = {"name": "en_US", "version": 3, "keys": {"a": [0x61, 0], "A": [0x41, 1]},
             "dead": [True, False, 1.5], "data": b"\x00\x01", "nested": [[{"x": [1, 2]}]]}
    write(corpus, "property_list", "table.xml", plistlib.dumps(table, fmt=plistlib.FMT_XML))
    write(corpus, "property_list", "table.bin", plistlib.dumps(table, fmt=plistlib.FMT_BINARY))
    catalogue = {"keyboards": [{"locale": "de_DE", "url": "https://example.invalid/de.plist",
                                "sha1": "00" * 20}], "generated": 12345}
    write(corpus, "property_list", "catalogue.xml",
          plistlib.dumps(catalogue, fmt=plistlib.FMT_XML))
    write(corpus, "property_list", "catalogue.bin",
          plistlib.dumps(catalogue, fmt=plistlib.FMT_BINARY))


def zlib_codec_seeds(corpus):
    # One stream across the rectangles, each piece ending in a sync flush, as servers send.
    for index, bpp in ((0, 4), (2, 2)):
        z = zlib.compressobj()
        rects = []
        for (x, y, w, h, road) in ((0, 0, 32, 24, 0), (4, 4, 9, 7, 1), (10, 2, 20, 20, 2)):
            data = z.compress(raw_pixels(w, h, bpp, x)) + z.flush(zlib.Z_SYNC_FLUSH)
            rects.append(((x, y, w, h, road), u32(len(data)) + data))
        write(corpus, "codec_zlib", f"zlib-{bpp * 8}bpp", codec_bench(index, 32, 24, rects))


def cpixel(v, bpp):
    return v.to_bytes(4, "little")[:3 if bpp == 4 else bpp]


def zrle_tiles(w, h, bpp, kinds):
    """A ZRLE rectangle's tiles, each of the subencoding next in `kinds` (cycled)."""
    out = bytearray()
    i = 0
    for ty in range(0, h, 64):
        for tx in range(0, w, 64):
            tw, th = min(64, w - tx), min(64, h - ty)
            kind = kinds[i % len(kinds)]
            i += 1
            n = tw * th
            if kind == "raw":
                out += u8(0) + b"".join(cpixel(p * 7919, bpp) for p in range(n))
            elif kind == "solid":
                out += u8(1) + cpixel(0x00336699, bpp)
            elif kind == "packed":  # palette of 4: 2 bits an index, rows padded to bytes
                out += u8(4) + b"".join(cpixel(c * 0x404040, bpp) for c in range(4))
                for y in range(th):
                    row = [(x + y) % 4 for x in range(tw)] + [0] * 3
                    out += bytes((row[k] << 6 | row[k + 1] << 4 | row[k + 2] << 2 | row[k + 3])
                                 for k in range(0, tw, 4))
            elif kind == "rle":
                out += u8(128)
                left = n
                while left:
                    run = min(left, 300)
                    out += cpixel(left * 31, bpp)
                    r = run - 1
                    while r >= 255:
                        out += u8(255)
                        r -= 255
                    out += u8(r)
                    left -= run
            elif kind == "palette-rle":
                out += u8(128 + 3) + b"".join(cpixel(c * 0x102030, bpp) for c in range(3))
                left = n
                while left:
                    run = min(left, 70)
                    if run == 1:
                        out += u8(1)
                    else:
                        out += u8(0x80 | 2) + u8(run - 1)
                    left -= run
    return bytes(out)


def zrle_seeds(corpus):
    for index, bpp in ((0, 4), (2, 2)):
        z = zlib.compressobj()
        rects = []
        for (x, y, w, h, road), kinds in (((0, 0, 80, 70, 0), ["solid", "packed", "raw",
                                                                "palette-rle"]),
                                          ((3, 5, 17, 9, 2), ["packed"]),
                                          ((0, 0, 66, 3, 1), ["palette-rle", "solid"])):
            data = z.compress(zrle_tiles(w, h, bpp, kinds)) + z.flush(zlib.Z_SYNC_FLUSH)
            rects.append(((x, y, w, h, road), u32(len(data)) + data))
        write(corpus, "codec_zrle", f"zrle-{bpp * 8}bpp", codec_bench(index, 96, 80, rects))


def compact_length(n):
    out = bytes([n & 0x7F | (0x80 if n > 0x7F else 0)])
    if n > 0x7F:
        out += bytes([(n >> 7) & 0x7F | (0x80 if n > 0x3FFF else 0)])
    if n > 0x3FFF:
        out += bytes([n >> 14])
    return out


def tight_seeds(corpus):
    for index, bpp in ((0, 4), (2, 2)):
        tp = 3 if bpp == 4 else bpp
        streams = [zlib.compressobj() for _ in range(4)]

        def block(stream, data):
            if len(data) < 12:
                return data
            z = streams[stream].compress(data) + streams[stream].flush(zlib.Z_SYNC_FLUSH)
            return compact_length(len(z)) + z

        w, h = 20, 10
        rects = [
            ((0, 0, 32, 24, 0), u8(0x80) + bytes(range(7, 7 + tp))),  # fill
            ((1, 1, w, h, 0), u8(0x00) + block(0, raw_pixels(w, h, tp))),  # copy, stream 0
            ((2, 3, w, h, 1), u8(0x40 | 0x10) + u8(1) + u8(1) + bytes(range(2 * tp)) +
             block(1, bytes([0b10110010, 0b01000000, 0b11110000] * h))),  # two colours
            ((4, 4, w, h, 0), u8(0x40 | 0x20) + u8(1) + u8(4) + bytes(range(5 * tp)) +
             block(2, bytes((x * y) % 5 for y in range(h) for x in range(w)))),  # palette
            ((0, 0, 2, 1, 0), u8(0x00) + raw_pixels(2, 1, tp)),  # under 12 bytes: no zlib
        ]
        if bpp != 1:  # gradient
            rects.append(((5, 5, w, h, 1), u8(0x40) + u8(2) + block(0, raw_pixels(w, h, tp, 3))))
        # Every stream reset, then stream 3 afresh.
        streams[3] = zlib.compressobj()
        rects.append(((0, 0, 8, 8, 0), u8(0x0F | 0x40 | 0x30) + u8(0) +
                      block(3, raw_pixels(8, 8, tp))))
        write(corpus, "codec_tight", f"tight-{bpp * 8}bpp", codec_bench(index, 32, 24, rects))


def jpeg_image(w, h, sampling):
    """A small baseline JPEG made with ImageMagick, or nothing when it is missing."""
    import subprocess
    import tempfile
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "image.jpg")
        try:
            subprocess.run(["convert", "-size", f"{w}x{h}", "gradient:red-blue", "-quality", "60",
                            "-sampling-factor", sampling, "-strip", path], check=True)
        except (OSError, subprocess.CalledProcessError):
            return None
        with open(path, "rb") as f:
            return f.read()


def tight_jpeg_seeds(corpus):
    for name, sampling, index, roads in (("420", "2x2", 0, (0, 1)), ("444", "1x1", 0, (1, 0)),
                                         ("422-16bpp", "2x1", 2, (0, 1))):
        image = jpeg_image(24, 16, sampling)
        if image is None:
            return
        records = b""
        for i, road in enumerate(roads):
            records += u16(i * 4) + u16(i * 2) + u16(24) + u16(16) + u8(road) + u16(len(image))
            records += image
        write(corpus, "codec_tight_jpeg", f"jpeg-{name}",
              u8(index) + u16(48) + u16(32) + PF32 + records)


def description(kind, name, size, nesting=0, target=b""):
    body = u8(kind) + u8(0) + bytes(32) + bytes(8) + struct.pack(">Q", size) + u16(0)
    body += (u32(1700000000) + u32(0)) * 3 + u32(1700000000) + bytes(8)
    body += u32(16 if kind != 1 else 0)
    body += u16(nesting) + u16(0o644 if kind == 1 else 0o755) + u16(0) + u32(len(name))
    body += u16(len(target) - 1 if target else 0)
    assert len(body) == 104, len(body)
    return body + name + b"\0" + target


def ft(subtype, number, body=b""):
    return u8(34) + u8(0) + u32(8 + len(body)) + u16(1) + u16(subtype) + u32(number) + body


def summary(total, files, directories):
    return (u32(1) + u32(0) + struct.pack(">QQ", total, total) + u32(0) + u32(files) + u32(0) +
            u32(files) + u32(0) + u32(directories) + u32(0))


def file_transfer_seeds(corpus):
    def put(name, flags, data):
        write(corpus, "file_transfer", name, u8(flags) + data)

    text = b"hello from the server\n" * 3
    compressed = zlib.compress(text)
    put("tree", 0,
        ft(100, 1, summary(len(text) * 2, 2, 1)) +
        ft(101, 1, description(2, b"folder", 0)) +
        ft(101, 1, description(1, b"plain.txt", len(text), 1)) +
        ft(102, 1, u32(len(text)) + text) +
        ft(101, 1, description(1, b"packed.txt", len(text), 1)) +
        ft(103, 1, u16(0) + u32(len(text)) + u32(len(compressed)) + compressed) +
        ft(101, 1, description(3, b"link", 0, 1, b"plain.txt")) +
        ft(104, 1))
    put("single-file-overwrite", 2,
        ft(100, 2, summary(5, 1, 0)) + ft(101, 2, description(1, b"b", 5)) +
        ft(102, 2, u32(5) + b"12345") + ft(104, 2) +
        ft(100, 1, summary(5, 1, 0)) + ft(101, 1, description(1, b"b", 5)) +
        ft(102, 1, u32(5) + b"abcde") + ft(104, 1))
    put("hostile-names", 0,
        ft(101, 1, description(1, b"../escape", 3)) + ft(102, 1, u32(3) + b"abc") +
        ft(101, 2, description(2, b"d", 0)) + ft(101, 2, description(1, b"d/../../x", 1, 1)) +
        ft(101, 2, description(3, b"l", 0, 1, b"/etc/passwd")) + ft(104, 2) + ft(104, 1))
    put("upload-progress", 0,
        ft(300, 3, struct.pack(">d", 0.5)) + ft(300, 3, struct.pack(">d", float("nan"))) +
        ft(200, 3, bytes(5)) + ft(77, 9, b"unknown") + u8(30) + bytes(3) + u32(5) + u32(4) +
        b"/tmp" + dragout_reply_32(b"listing"))
    def text(t):
        return u32(len(t)) + t

    def section(name, pairs, payload):
        return (text(name) + u32(0) + u32(len(pairs)) +
                b"".join(text(k) + text(v) for k, v in pairs) + u32(len(payload)) + payload)

    url = section(b"public.file-url", [(b"com.apple.ostype", b"furl")],
                  b"file:///Users/alice/Desktop/report.pdf")
    put("drag-info-list", 1,
        u32(2) + url + section(b"com.apple.finder.node", [], b"node") +
        u32(1) + section(b"com.apple.remotedesktop.dragimage-png", [], b"\x89PNG....") +
        u32(1) + url)


def keyboard_seeds(corpus, tables):
    def record(kind, data):
        return u8(kind) + u16(len(data)) + data

    def table_file(name):
        with open(os.path.join(tables, name + ".plist"), "rb") as f:
            return f.read()

    typing = "a\0ä\0ß\0@\0€\0Return\0~".encode()
    en, de = table_file("en_US"), table_file("de")
    de_mac = plistlib.dumps(plistlib.loads(table_file("de_DE_mac")), fmt=plistlib.FMT_BINARY)
    write(corpus, "keyboard_tables", "de-mac",
          record(0, en) + record(5, de) + record(7, de_mac) + record(0x80, typing))
    write(corpus, "keyboard_tables", "override-win",
          record(0, en) + record(5 | 8, de) + record(4, table_file("base_win")) +
          record(0x80 | 4 | 1, typing) + record(0x80 | 2, typing))
    nested = {"x": ["y", ["y", 0x78]], "y": ["x"], "q": [[[[[[[[[[0x71]]]]]]]]]],
              "z": [2 ** 40, -1, "z"], "w": 0x77}
    write(corpus, "keyboard_tables", "nested",
          record(6, plistlib.dumps(nested)) + record(0x80, b"x\0q\0z\0w"))


def synth(corpus):
    handshake_seeds(corpus)
    messages_seeds(corpus)
    raw_seeds(corpus)
    copyrect_seeds(corpus)
    zlib_seeds(corpus)
    plist_seeds(corpus)
    zlib_codec_seeds(corpus)
    zrle_seeds(corpus)
    tight_seeds(corpus)
    tight_jpeg_seeds(corpus)
    file_transfer_seeds(corpus)
    keyboard_seeds(corpus, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                        "..", "resources", "VncKeyboards"))


# Recorded sessions ----------------------------------------------------------------------

class Cursor:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise EOFError
        piece = self.data[self.at:self.at + n]
        self.at += n
        return piece

    def u8(self): return self.take(1)[0]
    def u16(self): return struct.unpack(">H", self.take(2))[0]
    def u32(self): return struct.unpack(">I", self.take(4))[0]
    def s32(self): return struct.unpack(">i", self.take(4))[0]


def tight_length(c):
    length = 0
    for shift in (0, 7, 14):
        b = c.u8()
        length |= (b & (0x7F if shift < 14 else 0xFF)) << shift
        if shift == 14 or not b & 0x80:
            break
    return length


def tight_rect(c, w, h, bpp):
    """Skips one Tight rectangle; bpp is the bytes of a pixel (TPIXEL: 3 for 32-bit)."""
    tpixel = 3 if bpp == 4 else bpp
    control = c.u8()
    kind = control >> 4
    if kind == 8:  # fill
        c.take(tpixel)
        return
    if kind == 9:  # JPEG
        c.take(tight_length(c))
        return
    if kind > 9:
        raise ValueError("Tight control %x" % control)
    filter_id = c.u8() if control & 0x40 else 0
    row_bits = w * tpixel * 8
    if filter_id == 1:  # palette
        colours = c.u8() + 1
        c.take(colours * tpixel)
        row_bits = w * (1 if colours <= 2 else 8)
    elif filter_id not in (0, 2):
        raise ValueError("Tight filter %d" % filter_id)
    size = (row_bits + 7) // 8 * h
    if size < 12:
        c.take(size)
    else:
        c.take(tight_length(c))


def recorded(corpus, name, recording, colour, security):
    with open(recording, "rb") as f:
        data = f.read()
    flags = {1: 0, 2: 1}[security]
    c = Cursor(data)
    try:
        version = c.take(12)
        if version[:8] != b"RFB 003." or int(version[8:11]) < 7:
            raise EOFError
        types = c.take(c.u8())
        if security not in types:
            raise EOFError
        if security == 2:
            c.take(16)
        if int(version[8:11]) >= 8 or security == 2:
            if c.u32() != 0:
                raise EOFError
        width, height = c.u16(), c.u16()
        server_pf = c.take(16)
        c.take(c.u32())
    except EOFError:
        write(corpus, "handshake", name, u8(flags) + data)
        return
    messages_start = c.at
    # The handshake harness needs the bytes up to ServerInit only.
    write(corpus, "handshake", name, u8(flags) + data[:messages_start])
    colour_bits = COLOUR_BITS[colour]
    index, pf = MODE_FORMAT.get(colour, (0x80, server_pf))
    bpp = pf[0] // 8
    write(corpus, "messages", name,
          u8(colour_bits << 2) + u16(width) + u16(height) + server_pf + data[messages_start:])

    # Codec rectangles by encoding, in the codec harness's layout.
    codec_names = {0: "codec_raw", 6: "codec_zlib", 7: "codec_tight", 16: "codec_zrle"}
    found = {}
    jpegs = []
    try:
        while c.at < len(c.data):
            kind = c.u8()
            if kind == 2:
                continue
            if kind == 3:
                c.take(3)
                c.take(c.u32())
                continue
            if kind != 0:
                break
            c.u8()
            for _ in range(c.u16()):
                x, y, w, h, encoding = c.u16(), c.u16(), c.u16(), c.u16(), c.s32()
                start = c.at
                if encoding == 0:
                    c.take(w * h * bpp)
                elif encoding == 1:
                    c.take(4)
                elif encoding in (6, 16):
                    c.take(c.u32())
                elif encoding == 7:
                    tight_rect(c, w, h, bpp)
                elif encoding == -239:
                    c.take(w * h * bpp + (w + 7) // 8 * h)
                elif encoding == -224:
                    break
                elif encoding == -223:
                    width, height = w, h
                elif encoding in (-232, -257, -258, -307, -313):
                    raise ValueError("unexpected pseudo-encoding %d" % encoding)
                else:
                    raise ValueError("unknown encoding %d" % encoding)
                if encoding in codec_names:
                    found.setdefault(encoding, []).append(
                        ((x, y, w, h, 0), c.data[start:c.at]))
                if encoding == 7 and c.data[start] >> 4 == 9:
                    image = Cursor(c.data[start + 1:c.at])
                    tight_length(image)
                    jpegs.append(u16(x) + u16(y) + u16(w) + u16(h) + u8(0) +
                                 u16(len(image.data) - image.at) + image.data[image.at:])
    except (EOFError, ValueError):
        pass
    for encoding, rects in found.items():
        write(corpus, codec_names[encoding], name,
              codec_bench(index, width, height, rects[:40], pf=server_pf))
    if jpegs:
        write(corpus, "codec_tight_jpeg", name,
              u8(index) + u16(width) + u16(height) + server_pf + b"".join(jpegs[:8]))


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "synth":
        synth(sys.argv[2])
    elif len(sys.argv) >= 6 and sys.argv[1] == "recorded":
        security = int(sys.argv[6]) if len(sys.argv) > 6 else 1
        recorded(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], security)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
