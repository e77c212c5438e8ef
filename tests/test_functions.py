"""The functions encrypt and decrypt: binding, conversion, round trips and the
messages of the core reaching Python as ValueError."""

from __future__ import annotations

import gzip
import itertools
import subprocess
import sys
from typing import Any

import pytest
from conftest import C04, C14, FIXTURES, HEADER_SIZE, TEXT, Identity

import pyveskfile
from pyveskfile import (
    Compressors,
    DecryptParams,
    Encoders,
    EncryptParams,
    SpecialTreatment,
    decrypt,
    encrypt,
)


def encrypt_params(**values: Any) -> EncryptParams:
    params = EncryptParams()
    for name, value in values.items():
        setattr(params, name, value)
    return params


def decrypt_params(**values: Any) -> DecryptParams:
    params = DecryptParams()
    for name, value in values.items():
        setattr(params, name, value)
    return params


# --- binding ----------------------------------------------------------------

# Expressions over a = b"" (any bytes), e = EncryptParams(), d = DecryptParams().
BINDING = [
    ("encrypt()", "encrypt() missing 5 required positional arguments: "
     "'src_cert', 'src_key', 'dst_cert', 'params', and 'file'"),
    ("decrypt()", "decrypt() missing 5 required positional arguments: "
     "'src_cert', 'dst_cert', 'dst_key', 'params', and 'file'"),
    ("encrypt(a, a, a)", "encrypt() missing 2 required positional arguments: 'params' and 'file'"),
    ("encrypt(a, a, a, e)", "encrypt() missing 1 required positional argument: 'file'"),
    ("decrypt(a, file=a)", "decrypt() missing 3 required positional arguments: "
     "'dst_cert', 'dst_key', and 'params'"),
    ("encrypt(a, a, a, e, a, a)", "encrypt() takes 5 positional arguments but 6 were given"),
    ("decrypt(a, a, a, d, a, a, a)", "decrypt() takes 5 positional arguments but 7 were given"),
    # Too many positional arguments is judged before any keyword.
    ("encrypt(a, a, a, e, a, a, bogus=1)",
     "encrypt() takes 5 positional arguments but 6 were given"),
    ("decrypt(a, a, a, d, a, src_cert=a)", "decrypt() got multiple values for argument 'src_cert'"),
    ("decrypt(a, a, a, d, a, bogus=a)", "decrypt() got an unexpected keyword argument 'bogus'"),
    ("encrypt(a, a, a, e, dst_key=a)", "encrypt() got an unexpected keyword argument 'dst_key'"),
    ("decrypt(src_key=a)", "decrypt() got an unexpected keyword argument 'src_key'"),
    # Keywords are judged one by one in the order given.
    ("decrypt(a, a, a, d, a, bogus=a, file=a)",
     "decrypt() got an unexpected keyword argument 'bogus'"),
    ("decrypt(a, a, a, d, a, file=a, bogus=a)",
     "decrypt() got multiple values for argument 'file'"),
    # Unknown and repeated keywords are reported before missing arguments.
    ("encrypt(a, zzz=a)", "encrypt() got an unexpected keyword argument 'zzz'"),
]

# Conversion runs in signature order once binding succeeded.
CONVERSION = [
    ("encrypt(a, a, a, e, 'text')", "argument 'file': 'str' object cannot be cast as 'bytes'"),
    ("encrypt(bytearray(a), a, a, e, a)",
     "argument 'src_cert': 'bytearray' object cannot be cast as 'bytes'"),
    ("encrypt(a, memoryview(a), a, e, a)",
     "argument 'src_key': 'memoryview' object cannot be cast as 'bytes'"),
    ("decrypt(a, a, None, d, a)", "argument 'dst_key': 'NoneType' object cannot be cast as 'bytes'"),
    ("encrypt(a, a, a, d, a)",
     "argument 'params': 'DecryptParams' object cannot be cast as 'EncryptParams'"),
    ("decrypt(a, a, a, e, a)",
     "argument 'params': 'EncryptParams' object cannot be cast as 'DecryptParams'"),
    ("decrypt(a, a, a, None, a)",
     "argument 'params': 'NoneType' object cannot be cast as 'DecryptParams'"),
    # Both wrong: the earlier parameter is named.
    ("encrypt(a, a, a, 1, 'text')", "argument 'params': 'int' object cannot be cast as 'EncryptParams'"),
    ("encrypt('x', a, a, 1, 'text')", "argument 'src_cert': 'str' object cannot be cast as 'bytes'"),
    ("decrypt(file='x', params=d, dst_key=a, dst_cert=1, src_cert=a)",
     "argument 'dst_cert': 'int' object cannot be cast as 'bytes'"),
]


@pytest.mark.parametrize("expression, message", BINDING + CONVERSION,
                         ids=[c[0] for c in BINDING + CONVERSION])
def test_binding_and_conversion_errors(expression: str, message: str) -> None:
    namespace = {"encrypt": encrypt, "decrypt": decrypt, "a": b"",
                 "e": EncryptParams(), "d": DecryptParams()}
    with pytest.raises(TypeError) as caught:
        eval(expression, namespace)
    assert type(caught.value) is TypeError
    assert str(caught.value) == message
    assert caught.value.__cause__ is None


# --- round trips --------------------------------------------------------------

ROUND_TRIPS = list(itertools.product([True, False], [Compressors.PLAIN, Compressors.GZIP],
                                     [Encoders.PLAIN, Encoders.UTF16BE]))


@pytest.mark.parametrize("crypt, compressor, encoder", ROUND_TRIPS, ids=repr)
def test_round_trip(origin: Identity, destination: Identity, crypt: bool,
                    compressor: Compressors, encoder: Encoders) -> None:
    protected = encrypt(origin.cert, origin.key, destination.cert,
                        encrypt_params(crypt=crypt, compressor=compressor, encoder=encoder), TEXT)
    assert type(protected) is bytes
    # The header does not record the encoder: decoding follows `decode`.
    restored = decrypt(origin.cert, destination.cert, destination.key,
                       decrypt_params(decode=encoder == Encoders.UTF16BE), protected)
    assert type(restored) is bytes
    assert restored == TEXT


def test_keywords_in_any_order_work_like_positions(origin: Identity,
                                                   destination: Identity) -> None:
    protected = encrypt(file=TEXT, params=EncryptParams(), dst_cert=destination.cert,
                        src_key=origin.key, src_cert=origin.cert)
    restored = decrypt(origin.cert, destination.cert, params=DecryptParams(), file=protected,
                       dst_key=destination.key)
    assert restored == TEXT


def test_bytes_subclasses_are_accepted(origin: Identity, destination: Identity) -> None:
    class Blob(bytes):
        pass

    protected = encrypt(Blob(origin.cert), Blob(origin.key), Blob(destination.cert),
                        encrypt_params(crypt=False, encoder=Encoders.PLAIN), Blob(TEXT))
    assert protected[HEADER_SIZE:] == TEXT


@pytest.mark.parametrize("crypt", [True, False])
def test_empty_file(origin: Identity, destination: Identity, crypt: bool) -> None:
    protected = encrypt(origin.cert, origin.key, destination.cert,
                        encrypt_params(crypt=crypt), b"")
    assert len(protected) == HEADER_SIZE + (16 if crypt else 0)
    assert decrypt(origin.cert, destination.cert, destination.key, DecryptParams(),
                   protected) == b""


def test_plain_file_without_encryption_is_the_header_and_the_input(
        origin: Identity, destination: Identity) -> None:
    data = bytes(range(256)) * 3  # not text: Plain passes anything
    protected = encrypt(origin.cert, origin.key, destination.cert,
                        encrypt_params(crypt=False, encoder=Encoders.PLAIN), data)
    assert protected[HEADER_SIZE:] == data
    assert protected[C14] == bytes(256)


def test_restore_without_decompressing_returns_the_prepared_payload(
        origin: Identity, destination: Identity) -> None:
    protected = encrypt(origin.cert, origin.key, destination.cert,
                        encrypt_params(compressor=Compressors.GZIP), TEXT)
    raw = decrypt(origin.cert, destination.cert, destination.key,
                  decrypt_params(decompress=False, decode=True), protected)
    assert gzip.decompress(raw) == TEXT.decode().encode("utf-16-be")


def test_one_params_object_serves_many_calls(origin: Identity, destination: Identity) -> None:
    params = encrypt_params(crypt=False, encoder=Encoders.PLAIN)
    first = encrypt(origin.cert, origin.key, destination.cert, params, b"one")
    params.compressor = Compressors.GZIP
    second = encrypt(origin.cert, origin.key, destination.cert, params, b"two")
    assert first[HEADER_SIZE:] == b"one"  # the earlier result is untouched
    assert second[C04] == 0x08 and second[HEADER_SIZE:] != b"two"


# --- special treatment --------------------------------------------------------

# (special treatment, compressor, C04 written)
TREATMENTS = [
    (SpecialTreatment.DEFAULT, Compressors.PLAIN, 0x04),
    (SpecialTreatment.DEFAULT, Compressors.GZIP, 0x08),
    (SpecialTreatment.NORMAL, Compressors.PLAIN, 0x00),
    (SpecialTreatment.NORMAL, Compressors.GZIP, 0x00),
    (SpecialTreatment.USING_NOT_ENABLED_CERT, Compressors.PLAIN, 0x01),
    (SpecialTreatment.NOT_CRYPT_BROADCAST, Compressors.PLAIN, 0x02),
    (SpecialTreatment.NOT_CRYPT, Compressors.PLAIN, 0x03),
    (SpecialTreatment.NOT_COMPRESS, Compressors.GZIP, 0x04),
    (SpecialTreatment.NOT_COMPRESS_AND_NOT_CRYPT, Compressors.PLAIN, 0x06),
    (SpecialTreatment.COMPRESS, Compressors.GZIP, 0x08),
    (SpecialTreatment.COMPRESS_WITHOUT_CRYPT, Compressors.GZIP, 0x0A),
]


@pytest.mark.parametrize("treatment, compressor, code", TREATMENTS, ids=repr)
def test_special_treatment_is_written_to_c04(origin: Identity, destination: Identity,
                                             treatment: SpecialTreatment,
                                             compressor: Compressors, code: int) -> None:
    params = encrypt_params(special_treatment=treatment, compressor=compressor)
    protected = encrypt(origin.cert, origin.key, destination.cert, params, TEXT)
    assert protected[C04] == code
    # The label changes nothing else: the payload is still encrypted.
    assert protected[C14] != bytes(256)


# --- failures ------------------------------------------------------------------

def _flip(data: bytes, index: int) -> bytes:
    return _with(data, index, data[index] ^ 0x01)


def _with(data: bytes, index: int, value: int) -> bytes:
    return data[:index] + bytes([value]) + data[index + 1:]


FAILURES = [
    ("decrypt(o.cert, d.cert, d.key, DecryptParams(), b'x' * 587)",
     "Falha na leitura do cabelho de segurança\nfailed to fill whole buffer"),
    ("decrypt(o.cert, d.cert, d.key, DecryptParams(), b'')",
     "Falha na leitura do cabelho de segurança\nfailed to fill whole buffer"),
    ("encrypt(b'', o.key, d.cert, EncryptParams(), b'x')",
     "Falha no certificado da origem\n"
     "Certificado inválido: error decoding PEM data: malformedframing"),
    ("encrypt(o.cert, x.key, d.cert, EncryptParams(), b'x')",
     "Chave privada da origem não coresponde ao seu certificado"),
    ("decrypt(o.cert, x.cert, d.key, DecryptParams(), protected)",
     "Chave privada do destino não coresponde ao seu certificado"),
    ("decrypt(x.cert, d.cert, d.key, DecryptParams(), protected)",
     "Certificado da origem não coincide"),
    ("decrypt(o.cert, d.cert, d.key, DecryptParams(), _flip(protected, len(protected) - 1))",
     "Falha ao descriptografar os dados\naead error"),
    ("decrypt(o.cert, d.cert, d.key, DecryptParams(), _with(protected, 2, 0x01))",
     "Cabeçalho de segurança inválido\nC02 inválido"),
    ("decrypt(o.cert, d.cert, d.key, DecryptParams(), _flip(unencrypted, 600))",
     "Assinatura dos dados inválida\n"
     "Assinatura inválida: signature error: verification error"),
    ("decrypt(o.cert, d.cert, d.key, DecryptParams(), unencrypted[:-1])",
     "Assinatura dos dados inválida\n"
     "Assinatura inválida: signature error: verification error"),
]


@pytest.mark.parametrize("expression, message", FAILURES, ids=[f[0] for f in FAILURES])
def test_core_failures_raise_value_error_with_the_message(
        origin: Identity, destination: Identity, other: Identity,
        expression: str, message: str) -> None:
    protected = encrypt(origin.cert, origin.key, destination.cert, EncryptParams(), TEXT)
    unencrypted = encrypt(origin.cert, origin.key, destination.cert,
                          encrypt_params(crypt=False), TEXT)
    namespace = {
        "encrypt": encrypt, "decrypt": decrypt, "EncryptParams": EncryptParams,
        "DecryptParams": DecryptParams, "o": origin, "d": destination, "x": other,
        "protected": protected, "unencrypted": unencrypted, "_flip": _flip, "_with": _with,
    }
    with pytest.raises(ValueError) as caught:
        eval(expression, namespace)
    assert type(caught.value) is ValueError
    assert caught.value.args == (message,)


def test_interpreter_stays_usable_after_failures(origin: Identity,
                                                 destination: Identity) -> None:
    for _ in range(3):
        with pytest.raises(ValueError):
            decrypt(origin.cert, destination.cert, destination.key, DecryptParams(), b"")
    assert pyveskfile.decrypt(
        origin.cert, destination.cert, destination.key, DecryptParams(),
        encrypt(origin.cert, origin.key, destination.cert, EncryptParams(), TEXT)) == TEXT


# Runs in a child whose address space is capped at its current size plus
# half of a 64 MiB input, so that the output cannot be allocated. The file is
# read in place, so the output is the call's first large allocation.
MEMORY_CHILD = """
import pathlib, resource, sys
import pyveskfile
fixtures, action = pathlib.Path(sys.argv[1]), sys.argv[2]
src_cert, src_key, dst_cert, dst_key = (
    (fixtures / name).read_bytes()
    for name in ("origin.crt.pem", "origin.key.pem", "destination.crt.pem", "destination.key.pem"))
params = pyveskfile.EncryptParams()
params.crypt = False
params.encoder = pyveskfile.Encoders.PLAIN
restore = pyveskfile.DecryptParams()
restore.decode = False
def run(data):
    if action == "encrypt":
        return pyveskfile.encrypt(src_cert, src_key, dst_cert, params, data)
    return pyveskfile.decrypt(src_cert, dst_cert, dst_key, restore,
                              pyveskfile.encrypt(src_cert, src_key, dst_cert, params, data))
run(b"warm up")
data = bytes(64 << 20)
if action == "decrypt":
    data = pyveskfile.encrypt(src_cert, src_key, dst_cert, params, data)
size = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status")
            if line.startswith("VmSize:"))
limit = size + len(data) // 2
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    if action == "encrypt":
        pyveskfile.encrypt(src_cert, src_key, dst_cert, params, data)
    else:
        pyveskfile.decrypt(src_cert, dst_cert, dst_key, restore, data)
except (MemoryError, ValueError) as error:
    print(type(error).__name__, error.args)
del data
# The interpreter and the module carry on.
print(len(run(b"after")))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
@pytest.mark.parametrize("action, outcome, after", [
    # Protecting words its failure to allocate the output; restoring raises MemoryError.
    ("encrypt", "ValueError ('Falha ao ler dados a serem descriptografados\\nout of memory',)",
     HEADER_SIZE + len(b"after")),
    ("decrypt", "MemoryError ()", len(b"after")),
])
def test_running_out_of_memory(action: str, outcome: str, after: int) -> None:
    result = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(FIXTURES), action],
                            capture_output=True, text=True, check=True)
    assert result.stdout.splitlines() == [outcome, str(after)]
