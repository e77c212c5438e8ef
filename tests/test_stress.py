"""Stress of the module from Python: many threads sharing parameter objects,
and many calls, good and bad, with the process's resident memory watched."""

from __future__ import annotations

import gc
import os
import random
import threading

import pytest
from conftest import TEXT, Identity

from pyveskfile import (
    Compressors,
    DecryptParams,
    Encoders,
    EncryptParams,
    SpecialTreatment,
    decrypt,
    encrypt,
)

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def encrypt_params(crypt: bool, gzip: bool, utf16: bool) -> EncryptParams:
    params = EncryptParams()
    params.crypt = crypt
    params.compressor = Compressors.GZIP if gzip else Compressors.PLAIN
    params.encoder = Encoders.UTF16BE if utf16 else Encoders.PLAIN
    return params


def test_threads_share_parameter_objects(origin: Identity, destination: Identity) -> None:
    # Every thread uses the same four EncryptParams and one DecryptParams each
    # for its own round trips; the module must neither crash nor mix results.
    shared = [encrypt_params(c, g, True) for c in (False, True) for g in (False, True)]
    back = DecryptParams()
    characters = TEXT.decode()
    threads, rounds = 8, 12
    start = threading.Barrier(threads)
    failures: list[str] = []

    def work(seed: int) -> None:
        rng = random.Random(seed)
        start.wait()
        for i in range(rounds):
            chars = rng.randrange(len(characters))
            data = (characters[:chars] + f"thread {seed} round {i}").encode()
            params = shared[(seed + i) % len(shared)]
            try:
                sealed = encrypt(origin.cert, origin.key, destination.cert, params, data)
                restored = decrypt(origin.cert, destination.cert, destination.key, back, sealed)
                # A failing call in between must not disturb the others.
                with pytest.raises(ValueError):
                    decrypt(origin.cert, destination.cert, destination.key, back, sealed[:100])
            except BaseException as error:  # noqa: BLE001 - reported below
                failures.append(f"thread {seed} round {i}: {error!r}")
                return
            if restored != data:
                failures.append(f"thread {seed} round {i}: wrong result")

    workers = [threading.Thread(target=work, args=(n,)) for n in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert failures == []


def mixed_calls(origin: Identity, destination: Identity, other: Identity):
    """A cycle of 20 calls, good and bad, each returning normally or raising
    TypeError or ValueError; yields callables."""
    rng = random.Random(5)
    payload = bytes(rng.randrange(256) for _ in range(4000))
    text = TEXT * 4
    clear = encrypt_params(False, False, False)
    sealed_clear = encrypt(origin.cert, origin.key, destination.cert, clear, payload)
    sealed_crypt = encrypt(origin.cert, origin.key, destination.cert,
                           encrypt_params(True, True, True), text)
    tampered = bytearray(sealed_crypt)
    tampered[-1] ^= 1
    tampered = bytes(tampered)
    back, raw = DecryptParams(), DecryptParams()
    raw.decode = False
    labelled = EncryptParams()
    labelled.special_treatment = SpecialTreatment.NOT_CRYPT
    labelled.crypt = False
    garbage_pem = b"-----BEGIN CERTIFICATE-----\n" + b"A" * 300 + b"\n-----END CERTIFICATE-----\n"

    def ok(result: bytes, expected: bytes | None = None) -> None:
        assert expected is None or result == expected

    calls = [
        lambda: ok(decrypt(origin.cert, destination.cert, destination.key, raw, sealed_clear),
                   payload),
        lambda: ok(decrypt(origin.cert, destination.cert, destination.key, back, sealed_crypt),
                   text),
        lambda: decrypt(origin.cert, destination.cert, destination.key, back, tampered),
        lambda: decrypt(origin.cert, destination.cert, destination.key, back, sealed_clear[:587]),
        lambda: decrypt(origin.cert, destination.cert, other.key, back, sealed_clear),
        lambda: decrypt(garbage_pem, destination.cert, destination.key, back, sealed_clear),
        lambda: decrypt(origin.cert, destination.cert, destination.key[:-40], back, sealed_clear),
        lambda: decrypt(origin.cert, destination.cert, destination.key, back, payload),
        lambda: ok(encrypt(origin.cert, origin.key, destination.cert, clear, payload)),
        lambda: ok(encrypt(origin.cert, origin.key, destination.cert, labelled, text)),
        lambda: encrypt(origin.cert, other.key, destination.cert, clear, payload),
        lambda: encrypt(origin.cert, origin.key, b"", clear, payload),
        lambda: encrypt(origin.cert, origin.key, destination.cert,
                        encrypt_params(False, False, True), payload),  # not UTF-8
        lambda: encrypt(origin.cert, origin.key, destination.cert, back, payload),
        lambda: encrypt(origin.cert, origin.key, destination.cert, clear, bytearray(payload)),
        lambda: decrypt(origin.cert, destination.cert, destination.key, back),
        lambda: decrypt(origin.cert, destination.cert, destination.key, back, sealed_clear,
                        bogus=1),
        lambda: setattr(clear, "crypt", 1),
        lambda: setattr(back, "verify_sign", None),
        lambda: delattr(back, "decode"),
    ]
    return calls


def test_resident_memory_stays_flat_over_many_calls(
    origin: Identity, destination: Identity, other: Identity
) -> None:
    calls = mixed_calls(origin, destination, other)
    outcomes = {"returned": 0, "TypeError": 0, "ValueError": 0, "AttributeError": 0}

    def run(count: int) -> None:
        for i in range(count):
            try:
                calls[i % len(calls)]()
                outcomes["returned"] += 1
            except (TypeError, ValueError, AttributeError) as error:
                outcomes[type(error).__name__] += 1

    run(5000)  # also the warm-up: caches, allocator arenas
    gc.collect()
    after_first = rss_bytes()
    run(5000)
    gc.collect()
    growth = rss_bytes() - after_first
    print(f"RSS after 5,000 calls {after_first / 2**20:.1f} MiB, "
          f"growth over the next 5,000: {growth / 1024:.0f} KiB; outcomes {outcomes}")
    assert all(outcomes.values())
    # One leaked copy of a 4,000-byte file per call would be about 19 MiB.
    assert growth < 2 * 2**20
