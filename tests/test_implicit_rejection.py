"""Restore gives nothing away about a forged C14: whatever a value below the
destination's modulus decrypts to (bad padding, too short a message, or well
formed), restore ends in the same message, the AEAD failure. Only a C14 that is
not below n, a public fact, keeps the unwrap step's own message."""

from __future__ import annotations

import os

import pytest
from conftest import C14, TEXT, Identity
from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from pyveskfile import Compressors, DecryptParams, Encoders, EncryptParams, decrypt, encrypt

AEAD_FAILURE = "Falha ao descriptografar os dados\naead error"
UNWRAP_FAILURE = "Falha ao descriptografar chave simétrica\ndecryption error"
K = 256


def _public_key(identity: Identity) -> rsa.RSAPublicKey:
    key = x509.load_pem_x509_certificate(identity.cert).public_key()
    assert isinstance(key, rsa.RSAPublicKey)
    return key


def _modulus(identity: Identity) -> tuple[int, int]:
    numbers = _public_key(identity).public_numbers()
    return numbers.n, numbers.e


def _block(kind: int, message: bytes, padding_bytes: bytes | None = None) -> bytes:
    """00 <kind> PS 00 message, PS non-zero unless given."""
    ps = padding_bytes if padding_bytes is not None else bytes(
        b % 255 + 1 for b in os.urandom(K - len(message) - 3))
    return b"\x00" + bytes([kind]) + ps + b"\x00" + message


def _raw(n: int, e: int, em: bytes) -> bytes:
    return pow(int.from_bytes(em, "big"), e, n).to_bytes(K, "big")


def _pkcs1(identity: Identity, size: int) -> bytes:
    return _public_key(identity).encrypt(os.urandom(size), padding.PKCS1v15())


def _forged_c14(name: str, identity: Identity) -> bytes:
    n, e = _modulus(identity)
    if name.startswith("pkcs1 "):
        return _pkcs1(identity, int(name.split()[1]))
    if name == "random below n":
        return (int.from_bytes(os.urandom(K), "big") % n).to_bytes(K, "big")
    if name == "n - 1":
        return (n - 1).to_bytes(K, "big")
    if name == "no padding structure":
        return _raw(n, e, b"\x00\x17" + os.urandom(K - 2))
    if name == "wrong second byte":
        return _raw(n, e, _block(1, os.urandom(44)))
    if name == "zero inside the padding":
        em = bytearray(_block(2, os.urandom(44)))
        em[6] = 0
        return _raw(n, e, bytes(em))
    raise AssertionError(name)


CLASSES = ["random below n", "n - 1", "pkcs1 16", "pkcs1 0", "pkcs1 32", "pkcs1 43",
           "pkcs1 44", "pkcs1 45", "pkcs1 100", "pkcs1 245", "no padding structure",
           "wrong second byte", "zero inside the padding"]


@pytest.fixture(scope="module")
def sealed(origin: Identity, destination: Identity) -> bytes:
    params = EncryptParams()
    params.encoder, params.compressor = Encoders.PLAIN, Compressors.GZIP
    return encrypt(origin.cert, origin.key, destination.cert, params, TEXT)


def _restore(origin: Identity, destination: Identity, file: bytes,
             params: DecryptParams | None = None) -> bytes:
    if params is None:
        params = DecryptParams()
        params.decode = False
    return decrypt(origin.cert, destination.cert, destination.key, params, file)


@pytest.mark.parametrize("name", CLASSES)
def test_every_forged_c14_below_n_ends_in_the_aead_failure(
        name: str, sealed: bytes, origin: Identity, destination: Identity) -> None:
    for _ in range(3):  # fresh values of the class each time
        forged = sealed[:C14.start] + _forged_c14(name, destination) + sealed[C14.stop:]
        with pytest.raises(ValueError) as caught:
            _restore(origin, destination, forged)
        assert caught.value.args[0] == AEAD_FAILURE


@pytest.mark.parametrize("c14", [b"\xff" * K, b"n"], ids=["all ones", "n"])
def test_c14_not_below_n_keeps_the_unwrap_message(
        c14: bytes, sealed: bytes, origin: Identity, destination: Identity) -> None:
    if c14 == b"n":
        c14 = _modulus(destination)[0].to_bytes(K, "big")
    forged = sealed[:C14.start] + c14 + sealed[C14.stop:]
    with pytest.raises(ValueError) as caught:
        _restore(origin, destination, forged)
    assert caught.value.args[0] == UNWRAP_FAILURE


def test_files_made_by_encrypt_still_restore(
        sealed: bytes, origin: Identity, destination: Identity) -> None:
    assert _restore(origin, destination, sealed) == TEXT
    params = EncryptParams()
    params.crypt, params.encoder = False, Encoders.PLAIN
    clear = encrypt(origin.cert, origin.key, destination.cert, params, TEXT)
    assert clear[C14] == bytes(K)
    assert _restore(origin, destination, clear) == TEXT
