#!/usr/bin/env python3
"""Writes the seed corpora of the fuzzers into fuzz/corpus/<name>/.

The seeds are small, hand-picked shapes that lead each harness to the deep
paths quickly. The decrypt and roundtrip seeds are protected files made by
the installed pyveskfile module with the committed test identities, so run
this after `./run test` (or with pyveskfile importable) when the identities
change: `python3 fuzz/make_corpus.py`.
"""

import gzip
import hashlib
import io
import pathlib
import struct
import zlib

ROOT = pathlib.Path(__file__).resolve().parent
CORPUS = ROOT / "corpus"
FIXTURES = ROOT.parent / "tests" / "fixtures"


def write(name, seeds):
    folder = CORPUS / name
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        old.unlink()
    for label, data in seeds.items():
        (folder / label).write_bytes(data)


def header_bytes(c01=588, codes=(3, 0, 4, 0, 2, 2, 2, 3, 1), dst_serial=b"0" * 31 + b"1",
                 origin_ca=1, origin_serial=b"0" * 28 + b"ABCD", c14=bytes(256),
                 c15=b"\x5a" * 256):
    return (struct.pack(">H", c01) + bytes(codes) + dst_serial + bytes([origin_ca]) +
            origin_serial + c14 + c15)


def header_seeds():
    return {
        "valid": header_bytes(),
        "valid_with_key": header_bytes(c14=bytes(range(256))),
        "zeros": bytes(588),
        "unknown_codes": header_bytes(c01=0, codes=(1, 0x15, 5, 0xFF, 3, 3, 0, 4, 8),
                                      dst_serial=b"\x00" * 28 + b"1A2B", origin_ca=0,
                                      origin_serial=b"0" * 28 + b"1G00", c15=bytes(256)),
        "short": header_bytes()[:587],
        "with_payload": header_bytes() + b"payload",
    }


def gzip_member(data, flags=0, extra=b"", name=b"", comment=b"", mtime=0):
    head = bytearray(b"\x1f\x8b\x08" + bytes([flags]) + struct.pack("<I", mtime) + b"\x00\x03")
    if flags & 0x04:
        head += struct.pack("<H", len(extra)) + extra
    if flags & 0x08:
        head += name + b"\x00"
    if flags & 0x10:
        head += comment + b"\x00"
    if flags & 0x02:
        head += struct.pack("<H", zlib.crc32(bytes(head)) & 0xFFFF)
    deflate = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = deflate.compress(data) + deflate.flush()
    return bytes(head) + body + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)


def stored_member(data):
    body = b"\x01" + struct.pack("<HH", len(data), len(data) ^ 0xFFFF) + data
    return (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03" + body +
            struct.pack("<II", zlib.crc32(data), len(data)))


def gzip_seeds():
    text = b"hello hello hello, gzip " * 8
    member = gzip_member(text)
    return {
        "empty_member": gzip_member(b""),
        "text": member,
        "all_fields": gzip_member(text, flags=0x1E, extra=b"AB\x02\x00xy", name=b"f.txt",
                                  comment=b"c"),
        "stored": stored_member(b"stored block"),
        "two_members": member + gzip_member(b"second"),
        "trailing": member + b"tail",
        "bad_crc": member[:-8] + b"\x00\x00\x00\x00" + member[-4:],
        "bad_isize": member[:-1] + b"\x7f",
        "not_gzip": b"hello",
        "method_7": b"\x1f\x8b\x07" + member[3:],
        "python_gzip": gzip.compress(bytes(range(256)) * 4, mtime=0),
    }


def utf16_seeds():
    text = "Ação, naïve café — 日本語 😀 \ufeff\x00end"
    return {
        "ascii": b"plain ascii text\n",
        "mixed_utf8": text.encode(),
        "mixed_utf16": text.encode("utf-16-be"),
        "surrogate_pair": b"\xd8\x3d\xde\x00",
        "lone_high": b"\xd8\x3d\x00\x41",
        "lone_low": b"\xdc\x00",
        "odd": b"\x00\x41\x00",
        "bom": b"\xfe\xff\x00\x41",
        "overlong": b"\xc0\x80",
        "encoded_surrogate": b"\xed\xa0\x80",
        "truncated": b"a\xe2\x82",
        "cut_in_two": b"\xe2\x82\x41",
        "above_max": b"\xf4\x90\x80\x80",
    }


def pem_der(path):
    lines = path.read_text().splitlines()
    body = "".join(line for line in lines if not line.startswith("-----"))
    import base64
    return base64.b64decode(body)


def cert_seeds():
    seeds = {}
    for path in sorted([*FIXTURES.glob("*.crt.pem"), *(FIXTURES / "cert").glob("*.crt.pem")]):
        name = path.name.removesuffix(".crt.pem")
        if name.startswith(("rsa8192", "rsa4096", "rsa3072")):
            continue  # big keys add little and slow every run
        seeds["pem_" + name] = b"\x00" + path.read_bytes()
        seeds["der_" + name] = b"\x01" + pem_der(path)
    seeds["pem_two_blocks"] = b"\x00" + b"intro text\n" + (FIXTURES / "origin.crt.pem").read_bytes() * 2
    seeds["pem_header_line"] = b"\x00" + (FIXTURES / "origin.crt.pem").read_bytes().replace(
        b"-----\n", b"-----\nProc-Type: 4,ENCRYPTED\n\n", 1)
    return seeds


def key_seeds():
    seeds = {}
    paths = [FIXTURES / n for n in ("origin.key.pem", "origin.rsa.pem", "rsa1024.key.pem",
                                    "rsa512.key.pem")]
    for path in [*paths, *sorted((FIXTURES / "keys").glob("*.pem"))]:
        name = path.name.removesuffix(".pem").replace(".", "_")
        seeds["text_" + name] = b"\x00" + path.read_bytes()
        text = path.read_text(errors="replace")
        if "-----BEGIN PRIVATE KEY-----" in text and "Proc-Type" not in text:
            try:
                seeds["pkcs8_der_" + name] = b"\x01" + pem_der(path)
            except Exception:
                pass
        if "-----BEGIN RSA PRIVATE KEY-----" in text and "Proc-Type" not in text:
            try:
                seeds["pkcs1_der_" + name] = b"\x02" + pem_der(path)
            except Exception:
                pass
    return seeds


def protected_seeds():
    """Files made by encrypt, as (decrypt seeds, roundtrip seeds)."""
    import pyveskfile as v

    origin_cert = (FIXTURES / "origin.crt.pem").read_bytes()
    origin_key = (FIXTURES / "origin.key.pem").read_bytes()
    dest_cert = (FIXTURES / "destination.crt.pem").read_bytes()
    text = "Relatório mensal — 2024\nlinha 2: ação ✓\n".encode()
    decrypt, roundtrip = {}, {}
    for crypt in (False, True):
        for gz in (False, True):
            for utf16 in (False, True):
                p = v.EncryptParams()
                p.crypt = crypt
                p.compressor = v.Compressors.GZIP if gz else v.Compressors.PLAIN
                p.encoder = v.Encoders.UTF16BE if utf16 else v.Encoders.PLAIN
                name = f"{'crypt' if crypt else 'clear'}_{'gzip' if gz else 'plain'}_" \
                       f"{'utf16' if utf16 else 'bytes'}"
                sealed = v.encrypt(origin_cert, origin_key, dest_cert, p, text)
                decrypt_bits = 0x1F if utf16 else 0x1D  # every check; decode for UTF-16BE
                decrypt[name] = bytes([decrypt_bits]) + sealed
                bits = (crypt << 0) | (gz << 1) | (utf16 << 2) | 0x08
                roundtrip[name] = bytes([bits]) + text
    decrypt["no_checks_clear"] = b"\x00" + decrypt["clear_plain_bytes"][1:]
    decrypt["short"] = b"\x1f" + bytes(100)
    roundtrip["treatment_compress_plain"] = bytes([0x08 | 0x80 | (6 << 4)]) + text
    roundtrip["treatment_normal_gzip"] = bytes([0x0A | 0x80]) + text
    roundtrip["empty"] = b"\x0f"
    roundtrip["binary"] = b"\x0b" + bytes(range(256))
    return decrypt, roundtrip


def main():
    write("header", header_seeds())
    write("gzip", gzip_seeds())
    write("utf16", utf16_seeds())
    write("cert", cert_seeds())
    write("key", key_seeds())
    try:
        decrypt, roundtrip = protected_seeds()
    except ImportError:
        print("pyveskfile is not importable: decrypt and roundtrip seeds left as they are")
        return
    write("decrypt", decrypt)
    write("roundtrip", roundtrip)


if __name__ == "__main__":
    main()
