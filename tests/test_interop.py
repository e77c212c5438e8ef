"""Protected files checked from outside with the independent `cryptography`
package, and a file assembled with it restored through decrypt."""

from __future__ import annotations

import gzip
import os
import zlib

import pytest
from conftest import C14, C15, HEADER_SIZE, TEXT, Identity
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from pyveskfile import Compressors, DecryptParams, Encoders, EncryptParams, decrypt, encrypt

# Authority codes of the fixtures' issuers (Serpro, Certisign).
ORIGIN_CA = 0x01
DESTINATION_CA = 0x02


def serial_field(cert_pem: bytes) -> bytes:
    """C11 / C13: the serial's last 16 octets as 32 upper-case hex digits."""
    serial = x509.load_pem_x509_certificate(cert_pem).serial_number
    return b"%032X" % (serial % (1 << 128))


def public_key(cert_pem: bytes) -> rsa.RSAPublicKey:
    key = x509.load_pem_x509_certificate(cert_pem).public_key()
    assert isinstance(key, rsa.RSAPublicKey)
    return key


def private_key(key_pem: bytes) -> rsa.RSAPrivateKey:
    key = serialization.load_pem_private_key(key_pem, password=None)
    assert isinstance(key, rsa.RSAPrivateKey)
    return key


def identity_fields(origin: Identity, destination: Identity, c04: int) -> bytes:
    """C01 to C13 as the encrypt action writes them for 2048-bit keys."""
    return (
        HEADER_SIZE.to_bytes(2, "big")  # C01
        + bytes([0x03, 0x00, c04, 0x00])  # C02, C03, C04, C05
        + bytes([0x02, 0x02, 0x02, 0x03])  # C06 destination RSA 2048, C07, C08 origin, C09
        + bytes([DESTINATION_CA]) + serial_field(destination.cert)  # C10, C11
        + bytes([ORIGIN_CA]) + serial_field(origin.cert)  # C12, C13
    )


def verify_signature(origin: Identity, signature: bytes, data: bytes) -> None:
    public_key(origin.cert).verify(signature, data, padding.PKCS1v15(), hashes.SHA256())


def protect(origin: Identity, destination: Identity, crypt: bool) -> bytes:
    params = EncryptParams()
    params.crypt = crypt
    params.compressor = Compressors.GZIP
    params.encoder = Encoders.UTF16BE
    return encrypt(origin.cert, origin.key, destination.cert, params, TEXT)


@pytest.mark.parametrize("crypt", [True, False])
def test_header_records_both_certificates(origin: Identity, destination: Identity,
                                          crypt: bool) -> None:
    protected = protect(origin, destination, crypt)
    assert protected[:C14.start] == identity_fields(origin, destination, c04=0x08)
    assert (protected[C14] == bytes(256)) is not crypt


def test_unencrypted_payload_is_signed_as_written(origin: Identity,
                                                 destination: Identity) -> None:
    protected = protect(origin, destination, crypt=False)
    payload = protected[HEADER_SIZE:]
    verify_signature(origin, protected[C15], payload)
    assert gzip.decompress(payload) == TEXT.decode().encode("utf-16-be")


def test_encrypted_payload_opens_with_the_destination_key(origin: Identity,
                                                          destination: Identity) -> None:
    protected = protect(origin, destination, crypt=True)
    material = private_key(destination.key).decrypt(protected[C14], padding.PKCS1v15())
    assert len(material) == 44
    prepared = AESGCM(material[:32]).decrypt(material[32:44], protected[HEADER_SIZE:], None)
    # The signature covers the prepared payload, before encryption.
    verify_signature(origin, protected[C15], prepared)
    assert gzip.decompress(prepared) == TEXT.decode().encode("utf-16-be")


def test_each_file_gets_a_fresh_key(origin: Identity, destination: Identity) -> None:
    key = private_key(destination.key)
    first, second = (key.decrypt(protect(origin, destination, crypt=True)[C14],
                                 padding.PKCS1v15()) for _ in range(2))
    assert first[:32] != second[:32] and first[32:] != second[32:]


def assemble(origin: Identity, destination: Identity, prepared: bytes, crypt: bool) -> bytes:
    """A protected file of a prepared payload, made with `cryptography` alone."""
    signature = private_key(origin.key).sign(prepared, padding.PKCS1v15(), hashes.SHA256())
    if crypt:
        key, nonce = AESGCM.generate_key(bit_length=256), os.urandom(12)
        payload = AESGCM(key).encrypt(nonce, prepared, None)
        wrapped = public_key(destination.cert).encrypt(key + nonce, padding.PKCS1v15())
    else:
        payload, wrapped = prepared, bytes(256)
    c04 = 0x08 if crypt else 0x0A  # Compress / CompressWithoutCrypt: both gunzip
    return identity_fields(origin, destination, c04) + wrapped + signature + payload


@pytest.mark.parametrize("crypt", [True, False])
def test_independently_assembled_file_restores(origin: Identity, destination: Identity,
                                               crypt: bool) -> None:
    prepared = gzip.compress(TEXT.decode().encode("utf-16-be"))
    protected = assemble(origin, destination, prepared, crypt)
    restored = decrypt(origin.cert, destination.cert, destination.key, DecryptParams(),
                       protected)
    assert restored == TEXT


def gzip_with_extra_field(data: bytes, extra: bytes) -> bytes:
    """One gzip member whose header carries `extra` as its FEXTRA bytes."""
    deflate = zlib.compressobj(wbits=-15)
    stream = deflate.compress(data) + deflate.flush()
    header = b"\x1f\x8b\x08\x04" + bytes(4) + b"\x00\x03" + len(extra).to_bytes(2, "little")
    trailer = zlib.crc32(data).to_bytes(4, "little") + len(data).to_bytes(4, "little")
    return header + extra + stream + trailer


@pytest.mark.parametrize("extra", [b"foo bar", b"AB", b"AP\x03\x00\x01\x02\x03", b"AP\x09\x00\x01"],
                         ids=["free text", "two bytes", "one subfield", "subfield past the end"])
def test_gzip_extra_field_is_skipped_whole(origin: Identity, destination: Identity,
                                           extra: bytes) -> None:
    content = TEXT.decode().encode("utf-16-be")
    prepared = gzip_with_extra_field(content, extra)
    assert gzip.decompress(prepared) == content  # Python's own reader inflates it
    protected = assemble(origin, destination, prepared, crypt=False)
    restored = decrypt(origin.cert, destination.cert, destination.key, DecryptParams(),
                       protected)
    assert restored == TEXT
