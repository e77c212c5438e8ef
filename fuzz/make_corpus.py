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
        # The extra field is skipped whole, subfields or not.
        "extra_free_text": gzip_member(text, flags=0x04, extra=b"foo bar"),
        "extra_two_bytes": gzip_member(text, flags=0x04, extra=b"AB"),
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


def tlv(tag, contents):
    n = len(contents)
    if n < 0x80:
        length = bytes([n])
    elif n < 0x100:
        length = bytes([0x81, n])
    else:
        length = bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + length + contents


def children(element):
    """The whole elements inside a constructed DER element."""
    at = 2 if element[1] < 0x80 else 2 + (element[1] & 0x7F)
    out = []
    while at < len(element):
        start = at
        first = element[at + 1]
        if first < 0x80:
            size, at = first, at + 2
        else:
            k = first & 0x7F
            size, at = int.from_bytes(element[at + 2:at + 2 + k], "big"), at + 2 + k
        at += size
        out.append(element[start:at])
    return out


def ber_variants(der):
    """The origin's certificate with BER liberties and DER rules to test."""
    tbs, algorithm, signature = children(der)
    fields = children(tbs)
    tail = algorithm + signature

    def cert(fields, tail=tail):
        return tlv(0x30, tlv(0x30, b"".join(fields)) + tail)

    def replacing(k, field):
        return fields[:k] + [field] + fields[k + 1:]

    cn = tlv(0x30, b"\x06\x03\x55\x04\x03" + tlv(0x0C, b"AC SERPRO"))
    country = tlv(0x30, b"\x06\x03\x55\x04\x06" + tlv(0x13, b"BR"))
    extension = tlv(0x30, b"\x06\x03\x55\x1d\x13" + b"\x01\x01\xff" + tlv(0x04, b"\x30\x00"))
    return {
        "der_ber_indefinite_tbs": tlv(0x30, b"\x30\x80" + tbs[4:] + b"\x00\x00" + tail),
        "der_ber_long_version": cert(replacing(0, b"\xa0\x81\x03\x02\x01\x02")),
        "der_v1_written_out": cert(replacing(0, b"\xa0\x03\x02\x01\x00")),
        "der_rdn_sorted": cert(replacing(3, tlv(0x30, tlv(0x31, country + cn)))),
        "der_rdn_unsorted": cert(replacing(3, tlv(0x30, tlv(0x31, cn + country)))),
        "der_extensions": cert(fields + [tlv(0xA3, tlv(0x30, extension))]),
    }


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
    for name, der in ber_variants(pem_der(FIXTURES / "origin.crt.pem")).items():
        seeds[name] = b"\x01" + der
    # Two real certificates, with the extensions and names of the field.
    store = pathlib.Path("/etc/ssl/certs")
    for path in sorted(store.glob("*.pem"))[:2] if store.is_dir() else []:
        seeds["der_ca_" + path.stem.lower()] = b"\x01" + pem_der(path)
    return seeds


def key_seeds():
    seeds = {}
    paths = [FIXTURES / n for n in ("origin.key.pem", "origin.rsa.pem", "rsa1024.key.pem",
                                    "rsa512.key.pem")]
    # The PKCS#1 container's own faults: a byte after its element, one missing.
    pkcs1 = pem_der(FIXTURES / "origin.rsa.pem")
    seeds["pkcs1_der_trailing_byte"] = b"\x02" + pkcs1 + b"\x00"
    seeds["pkcs1_der_cut"] = b"\x02" + pkcs1[:-1]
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
