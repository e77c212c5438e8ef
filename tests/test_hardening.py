"""Hostile and malformed input from Python. Every bad argument, file,
certificate or key must end in a returned result or one of the documented
exceptions (TypeError, ValueError, AttributeError), never in a crash or the
module's internal-fault exception, and the module must stay usable."""

from __future__ import annotations

import base64
import random
from typing import Any, Callable

import pytest
from conftest import HEADER_SIZE, TEXT, Identity

from pyveskfile import (
    Compressors,
    DecryptParams,
    Encoders,
    EncryptParams,
    SpecialTreatment,
    decrypt,
    encrypt,
)

# Every message a decrypt of a damaged file may end with, given good identities.
FILE_FAILURES = (
    "Falha na leitura do cabelho de segurança\n",
    "Cabeçalho de segurança inválido\n",
    "Certificado da origem não coincide",
    "Emissor do certificado da origem não coincide",
    "Tipo da chave do certificado da origem não coincide",
    "Certificado do destino não coincide",
    "Emissor do certificado do destino não coincide",
    "Tipo da chave do certificado do destino não coincide",
    "Falha ao descriptografar chave simétrica\n",
    "Falha ao descriptografar os dados\n",
    "Assinatura dos dados inválida\n",
    "Falha no decode dos dados\n",
)


def outcome(call: Callable[[], Any]) -> Any:
    """The call's result, or its exception if it is a documented one; any
    other exception (the internal-fault class included) fails the test."""
    try:
        return call()
    except (TypeError, ValueError, AttributeError) as error:
        assert type(error) in (TypeError, ValueError, AttributeError), repr(error)
        assert len(error.args) == 1 and isinstance(error.args[0], str)
        return error


def all_decrypt_params() -> list[DecryptParams]:
    combos = []
    for bits in range(32):
        params = DecryptParams()
        for i, name in enumerate(("decompress", "decode", "verify_header", "verify_certs",
                                  "verify_sign")):
            setattr(params, name, bool(bits >> i & 1))
        combos.append(params)
    return combos


@pytest.fixture(scope="module")
def protected_files(origin: Identity, destination: Identity) -> list[bytes]:
    files = []
    for crypt in (False, True):
        for compressor in (Compressors.PLAIN, Compressors.GZIP):
            params = EncryptParams()
            params.crypt, params.compressor = crypt, compressor
            files.append(encrypt(origin.cert, origin.key, destination.cert, params, TEXT))
    return files


# --- arguments of the wrong kind -----------------------------------------------

class BytesChild(bytes):
    """A bytes subclass that lies about itself through every dunder it can."""

    def __len__(self) -> int:
        return 0

    def __getitem__(self, index: Any) -> Any:
        raise RuntimeError("must not be indexed")

    def __bytes__(self) -> bytes:
        raise RuntimeError("must not be converted")

    def __eq__(self, other: object) -> bool:
        raise RuntimeError("must not be compared")

    __hash__ = bytes.__hash__


class Odd:
    """An object whose conversions all misbehave."""

    def __index__(self) -> int:
        raise ZeroDivisionError("no index")

    def __bool__(self) -> bool:
        raise ZeroDivisionError("no truth")


WRONG_KINDS = [None, 0, -1, 2**64, 10**100, 1.5, True, "text", "\udcff", bytearray(b"x"),
               memoryview(b"x"), [b"x"], (b"x",), {b"x": 1}, object(), Odd(), type, bytes,
               Encoders.PLAIN, Compressors.GZIP, SpecialTreatment.NORMAL]


@pytest.mark.parametrize("function, params, names", [
    (encrypt, EncryptParams, ("src_cert", "src_key", "dst_cert", "params", "file")),
    (decrypt, DecryptParams, ("src_cert", "dst_cert", "dst_key", "params", "file")),
], ids=["encrypt", "decrypt"])
def test_arguments_of_the_wrong_kind_raise_type_error(function: Any, params: Any,
                                                      names: tuple[str, ...]) -> None:
    good = [b"", b"", b"", params(), b""]
    wrong_params = DecryptParams() if params is EncryptParams else EncryptParams()
    for position, name in enumerate(names):
        for value in [*WRONG_KINDS, wrong_params]:
            if name != "params" and value is wrong_params:
                continue
            args = list(good)
            args[position] = value
            for call in (lambda: function(*args), lambda: function(**dict(zip(names, args)))):
                error = outcome(call)
                assert type(error) is TypeError, (name, value)
                assert str(error).startswith(f"argument '{name}': '"), str(error)


def test_bytes_subclasses_are_read_as_their_bytes(origin: Identity,
                                                  destination: Identity) -> None:
    params = EncryptParams()
    sealed = encrypt(BytesChild(origin.cert), BytesChild(origin.key),
                     BytesChild(destination.cert), params, BytesChild(TEXT))
    restored = decrypt(BytesChild(origin.cert), BytesChild(destination.cert),
                       BytesChild(destination.key), DecryptParams(), BytesChild(sealed))
    assert bytes.__eq__(restored, TEXT) and type(restored) is bytes


def test_odd_calls_raise_type_error() -> None:
    a, e = b"", EncryptParams()
    for call in (lambda: encrypt(*[a] * 100),
                 lambda: encrypt(a, a, a, e, a, **{"x" * 10_000: 1}),
                 lambda: encrypt(a, a, a, e, a, **{"\udcff": 1}),
                 lambda: encrypt(**{"src_cert": a, "file": a, "\x00": 1})):
        assert type(outcome(call)) is TypeError


# --- parameter objects ---------------------------------------------------------

def test_parameter_attributes_refuse_bad_values_and_keep_their_own() -> None:
    for params in (EncryptParams(), DecryptParams()):
        names = [n for n in dir(params) if not n.startswith("_")]
        for name in names:
            before = getattr(params, name)
            for value in WRONG_KINDS:
                if type(value) is type(before):
                    continue
                try:
                    setattr(params, name, value)
                except TypeError as error:
                    assert str(error).startswith(f"argument '{name}': '")
                else:
                    pytest.fail(f"{name} took {value!r}")
                assert getattr(params, name) == before
            assert type(outcome(lambda: delattr(params, name))) is AttributeError
            assert getattr(params, name) == before
        assert type(outcome(lambda: setattr(params, "bogus", True))) is AttributeError


def test_a_numpy_like_bool_passes_its_own_error_unchanged() -> None:
    fake = type("bool_", (), {"__module__": "numpy",
                              "__bool__": lambda self: 1 // 0})()
    params = DecryptParams()
    with pytest.raises(ZeroDivisionError):
        params.decode = fake
    assert params.decode is True


def test_enumeration_comparisons_with_odd_objects_never_raise() -> None:
    class Huge:
        def __index__(self) -> int:
            return 2**200

    for other in (Odd(), Huge(), 2**64, -(2**63) - 1, "\udcff", None, 0.0):
        assert (Encoders.PLAIN == other) is False
        assert (Encoders.PLAIN != other) is True


def test_objects_cannot_be_copied_pickled_or_made_around_their_class() -> None:
    import copy
    import pickle
    import weakref

    for obj in (Encoders.PLAIN, Compressors.GZIP, SpecialTreatment.NORMAL, EncryptParams(),
                DecryptParams(), EncryptParams().encoder):
        for attempt in (copy.copy, copy.deepcopy, pickle.dumps, weakref.ref,
                        lambda o: object.__new__(type(o)), lambda o: type(o).__new__(type(o))):
            try:
                made = attempt(obj)
            except TypeError:
                continue
            # Only the parameter classes build objects, and only with the defaults.
            assert type(made) in (EncryptParams, DecryptParams)


# --- damaged files ---------------------------------------------------------------

def assert_file_outcome(result: Any) -> None:
    if isinstance(result, ValueError):
        assert result.args[0].startswith(FILE_FAILURES), result.args[0]
    else:
        assert type(result) is bytes


def test_truncated_files(origin: Identity, destination: Identity,
                         protected_files: list[bytes]) -> None:
    for sealed in protected_files:
        cuts = {0, 1, HEADER_SIZE - 1, HEADER_SIZE, HEADER_SIZE + 1, HEADER_SIZE + 16,
                len(sealed) - 17, len(sealed) - 16, len(sealed) - 1}
        for cut in sorted(c for c in cuts if 0 <= c < len(sealed)):
            for params in all_decrypt_params():
                result = outcome(lambda: decrypt(origin.cert, destination.cert,
                                                 destination.key, params, sealed[:cut]))
                assert_file_outcome(result)
                if cut < HEADER_SIZE:
                    assert isinstance(result, ValueError)


def test_files_with_damaged_bytes(origin: Identity, destination: Identity,
                                  protected_files: list[bytes]) -> None:
    rng = random.Random(588)
    combos = all_decrypt_params()
    for sealed in protected_files:
        # Every header byte once, then payload bytes, each under a random set of checks.
        for index in [*range(HEADER_SIZE), *rng.sample(range(HEADER_SIZE, len(sealed)), 40)]:
            damaged = bytearray(sealed)
            damaged[index] ^= rng.randrange(1, 256)
            params = rng.choice(combos)
            assert_file_outcome(outcome(lambda: decrypt(
                origin.cert, destination.cert, destination.key, params, bytes(damaged))))


def test_random_files(origin: Identity, destination: Identity,
                      protected_files: list[bytes]) -> None:
    rng = random.Random(7)
    combos = all_decrypt_params()
    header = protected_files[1][:HEADER_SIZE]  # an encrypted file's header
    for _ in range(300):
        size = rng.choice([0, 1, 100, HEADER_SIZE, HEADER_SIZE + 16, 2000])
        body = bytes(rng.randrange(256) for _ in range(size))
        for data in (body, header + body):
            params = rng.choice(combos)
            assert_file_outcome(outcome(lambda: decrypt(
                origin.cert, destination.cert, destination.key, params, data)))


# --- damaged certificate and key texts ---------------------------------------------

def mutations(text: bytes, rng: random.Random, count: int) -> list[bytes]:
    """Random texts and damaged forms of `text`: truncated, bytes flipped,
    lines dropped or doubled, framing kept around random base64."""
    lines = text.split(b"\n")
    label = lines[0]
    found = []
    for _ in range(count):
        kind = rng.randrange(7)
        if kind == 0:
            found.append(text[: rng.randrange(len(text))])
        elif kind == 1:
            data = bytearray(text)
            for _ in range(rng.randrange(1, 4)):
                data[rng.randrange(len(data))] = rng.randrange(256)
            found.append(bytes(data))
        elif kind == 2:
            kept = [line for line in lines if rng.random() > 0.1]
            found.append(b"\n".join(kept))
        elif kind == 3:
            i = rng.randrange(len(lines))
            found.append(b"\n".join(lines[:i] + [lines[i]] + lines[i:]))
        elif kind == 4:
            body = base64.b64encode(bytes(rng.randrange(256) for _ in range(rng.randrange(600))))
            end = label.replace(b"BEGIN", b"END")
            found.append(label + b"\n" + b"\n".join(
                body[i:i + 64] for i in range(0, len(body), 64)) + b"\n" + end + b"\n")
        elif kind == 5:
            found.append(bytes(rng.randrange(256) for _ in range(rng.randrange(200))))
        else:
            found.append(bytes(rng.randrange(32, 127) for _ in range(rng.randrange(200))))
    return found


def test_damaged_certificates(origin: Identity, destination: Identity,
                              protected_files: list[bytes]) -> None:
    rng = random.Random(3)
    params = EncryptParams()
    params.crypt = False
    for cert in mutations(origin.cert, rng, 150):
        sealed = outcome(lambda: encrypt(cert, origin.key, destination.cert, params, b"x"))
        if isinstance(sealed, ValueError):
            assert sealed.args[0].startswith("Falha no certificado da origem\n")
    for cert in mutations(destination.cert, rng, 150):
        result = outcome(lambda: decrypt(origin.cert, cert, destination.key, DecryptParams(),
                                         protected_files[0]))
        if isinstance(result, ValueError):
            assert result.args[0].startswith((
                "Falha no certificado do destino\n",
                "Chave privada do destino não coresponde ao seu certificado",
                "Certificado do destino não coincide",
                "Emissor do certificado do destino não coincide"))


def test_damaged_keys_fail_without_showing_the_key(origin: Identity, destination: Identity,
                                                   protected_files: list[bytes]) -> None:
    rng = random.Random(4)
    params = EncryptParams()
    params.crypt = False
    body = b"".join(origin.key.split(b"\n")[1:-2])
    pieces = {body[i:i + 12].decode() for i in range(0, len(body) - 12, 6)}
    for key in mutations(origin.key, rng, 200):
        sealed = outcome(lambda: encrypt(origin.cert, key, destination.cert, params, b"x"))
        if isinstance(sealed, ValueError):
            message = sealed.args[0]
            assert message.startswith(("Falha na chave privada da origem\n",
                                       "Chave privada da origem não coresponde")), message
            assert not any(piece in message for piece in pieces), message
    for key in mutations(destination.key, rng, 200):
        result = outcome(lambda: decrypt(origin.cert, destination.cert, key, DecryptParams(),
                                         protected_files[1]))
        if isinstance(result, ValueError):
            assert result.args[0].startswith((
                "Falha na chave privada do destino\n",
                "Chave privada do destino não coresponde ao seu certificado")), result.args[0]
        else:
            assert result == TEXT


def test_module_still_works_afterwards(origin: Identity, destination: Identity) -> None:
    sealed = encrypt(origin.cert, origin.key, destination.cert, EncryptParams(), TEXT)
    assert decrypt(origin.cert, destination.cert, destination.key, DecryptParams(),
                   sealed) == TEXT
