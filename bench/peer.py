"""The same protect and restore written in plain Python with `cryptography`.

This is what a Python developer would write without pyveskfile: the standard
library for gzip and UTF-16BE, `cryptography` for RSA and AES-256-GCM. It
reads and writes the same files (588-byte security header, then the payload),
so the benchmark can check that each side restores the other's files before
it times them.

    protect(src_cert, src_key, dst_cert, data, encode=..., compress=...) -> bytes
    restore(src_cert, dst_cert, dst_key, protected, decode=...) -> bytes

Both take PEM texts and load them on every call, as pyveskfile's functions
take them; `protect_loaded` and `restore_loaded` take identities loaded once,
as a batch over many files would hold them. Private
keys are checked for consistency (n = pq, d inverts e modulo p - 1 and q - 1)
and against their certificate, as pyveskfile checks them; `cryptography`'s own
load-time validation, which also tests p and q for primality and costs tens of
milliseconds per 2048-bit key, is what `full_key_check=True` asks for instead.
"""

from __future__ import annotations

import gzip
import os
import struct

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.x509.oid import NameOID

HEADER_LENGTH = 588
# C01 length; C02..C10 one byte each; C11 serial; C12 issuer; C13 serial; C14; C15.
HEADER = struct.Struct(">H9B32sB32s256s256s")
assert HEADER.size == HEADER_LENGTH

COMPRESS = 0x08  # C04 when the payload is gzipped
NOT_COMPRESS = 0x04
COMPRESS_WITHOUT_CRYPT = 0x0A
RSA_1024, RSA_2048 = 0x01, 0x02

# Certification authorities, looked for in the issuer's common name in this order.
AUTHORITIES = [("serpro", 1), ("certisign", 2), ("serasa", 4), ("caixa", 5), ("valid", 6),
               ("soluti", 7)]


class PeerError(ValueError):
    """A file or identity that the peer refuses."""


class Party:
    """What the header records about one certificate, and its public key."""

    def __init__(self, cert_pem: bytes) -> None:
        cert = x509.load_pem_x509_certificate(cert_pem)
        key = cert.public_key()
        if not isinstance(key, rsa.RSAPublicKey):
            raise PeerError("certificate key is not RSA")
        self.public_key = key
        self.serial = b"%032X" % (cert.serial_number % (1 << 128))
        names = cert.issuer.get_attributes_for_oid(NameOID.COMMON_NAME)
        common_name = str(names[0].value).lower() if names else ""
        self.issuer = next((code for word, code in AUTHORITIES if word in common_name), 0)
        bits = (key.key_size + 7) // 8 * 8
        if bits <= 512 or bits > 2048:
            raise PeerError(f"unsupported RSA key size {key.key_size}")
        self.key_type = RSA_1024 if bits <= 1024 else RSA_2048


def load_private_key(key_pem: bytes, party: Party, full_key_check: bool) -> rsa.RSAPrivateKey:
    key = serialization.load_pem_private_key(
        key_pem, password=None, unsafe_skip_rsa_key_validation=not full_key_check)
    if not isinstance(key, rsa.RSAPrivateKey):
        raise PeerError("private key is not RSA")
    numbers = key.private_numbers()
    n, e = numbers.public_numbers.n, numbers.public_numbers.e
    p, q, d = numbers.p, numbers.q, numbers.d
    if p * q != n or d * e % (p - 1) != 1 or d * e % (q - 1) != 1:
        raise PeerError("inconsistent private key")
    if key.public_key().public_numbers() != party.public_key.public_numbers():
        raise PeerError("private key does not match its certificate")
    return key


def protect(src_cert: bytes, src_key: bytes, dst_cert: bytes, data: bytes, *,
            encode: bool, compress: bool, compresslevel: int = 9,
            full_key_check: bool = False) -> bytes:
    """The protected file: header, then the AES-256-GCM ciphertext and tag.
    `compresslevel` defaults to gzip.compress's own default."""
    origin, destination = Party(src_cert), Party(dst_cert)
    signer = load_private_key(src_key, origin, full_key_check)
    return protect_loaded(origin, signer, destination, data, encode=encode, compress=compress,
                          compresslevel=compresslevel)


def protect_loaded(origin: Party, signer: rsa.RSAPrivateKey, destination: Party, data: bytes, *,
                   encode: bool, compress: bool, compresslevel: int = 9) -> bytes:
    """`protect` with identities loaded beforehand, as a batch would hold them."""
    prepared = data.decode("utf-8").encode("utf-16-be") if encode else data
    if compress:
        prepared = gzip.compress(prepared, compresslevel)

    key, nonce = AESGCM.generate_key(bit_length=256), os.urandom(12)
    payload = AESGCM(key).encrypt(nonce, prepared, None)
    wrapped = destination.public_key.encrypt(key + nonce, padding.PKCS1v15())
    signature = signer.sign(prepared, padding.PKCS1v15(), hashes.SHA256())

    header = HEADER.pack(
        HEADER_LENGTH,
        0x03, 0x00, COMPRESS if compress else NOT_COMPRESS, 0x00,  # C02 to C05
        destination.key_type, 0x02, origin.key_type, 0x03,  # C06 to C09
        destination.issuer, destination.serial, origin.issuer, origin.serial,  # C10 to C13
        wrapped, signature)
    return header + payload


def restore(src_cert: bytes, dst_cert: bytes, dst_key: bytes, protected: bytes, *,
            decode: bool, full_key_check: bool = False) -> bytes:
    """The original file back from `protect`'s output (or pyveskfile's)."""
    origin, destination = Party(src_cert), Party(dst_cert)
    recipient = load_private_key(dst_key, destination, full_key_check)
    return restore_loaded(origin, destination, recipient, protected, decode=decode)


def restore_loaded(origin: Party, destination: Party, recipient: rsa.RSAPrivateKey,
                   protected: bytes, *, decode: bool) -> bytes:
    """`restore` with identities loaded beforehand, as a batch would hold them."""
    if len(protected) < HEADER_LENGTH:
        raise PeerError("file shorter than its header")
    (length, _c02, _c03, c04, _c05, c06, _c07, c08, _c09, c10, c11, c12, c13, c14,
     c15) = HEADER.unpack_from(protected)
    if length != HEADER_LENGTH:
        raise PeerError("bad header length")
    if (c13, c12, c08) != (origin.serial, origin.issuer, origin.key_type):
        raise PeerError("file is not from this origin")
    if (c11, c10, c06) != (destination.serial, destination.issuer, destination.key_type):
        raise PeerError("file is not for this destination")

    payload = protected[HEADER_LENGTH:]
    if any(c14):
        material = recipient.decrypt(c14, padding.PKCS1v15())
        if len(material) < 44:
            raise PeerError("wrapped key too short")
        payload = AESGCM(material[:32]).decrypt(material[32:44], payload, None)
    origin.public_key.verify(c15, payload, padding.PKCS1v15(), hashes.SHA256())

    if c04 in (COMPRESS, COMPRESS_WITHOUT_CRYPT):
        payload = gzip.decompress(payload)
    return payload.decode("utf-16-be").encode("utf-8") if decode else payload


if __name__ == "__main__":
    # Run as a script (./run bench runs every bench/*.py): one round trip with
    # the test identities, so a broken peer shows before the comparison uses it.
    from pathlib import Path

    fixtures = Path(__file__).resolve().parent.parent / "tests" / "fixtures"
    origin_cert, origin_key, destination_cert, destination_key = (
        (fixtures / name).read_bytes()
        for name in ("origin.crt.pem", "origin.key.pem", "destination.crt.pem",
                     "destination.key.pem"))
    text = "Relatório nº 1 — ação concluída, coração em paz.\n".encode() * 100
    sealed = protect(origin_cert, origin_key, destination_cert, text, encode=True, compress=True)
    assert restore(origin_cert, destination_cert, destination_key, sealed, decode=True) == text
    print(f"peer: {len(text)} bytes of text protected into {len(sealed)} and restored")
