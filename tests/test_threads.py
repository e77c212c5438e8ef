"""The functions let go of the interpreter lock while the core works: other
Python threads run meanwhile, and calls from several threads at once give
exactly what one thread gives, failures and their messages included."""

from __future__ import annotations

import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import pytest
from conftest import FIXTURES, HEADER_SIZE, TEXT

from pyveskfile import (
    Compressors,
    DecryptParams,
    Encoders,
    EncryptParams,
    decrypt,
    encrypt,
)


@dataclass(frozen=True)
class Party:
    cert: bytes
    key: bytes


def party(name: str, key_file: str, copy: int) -> Party:
    cert = (FIXTURES / f"{name}.crt.pem").read_bytes()
    # Text before the block leaves the certificate the same and makes the
    # text another one, which the identity cache keeps apart.
    if copy:
        cert = b"copy %d\n" % copy + cert
    return Party(cert, (FIXTURES / key_file).read_bytes())


# Ten certificate texts and nine key texts, more than the identity cache keeps
# of either (eight), so the threads evict what the others are using.
PARTIES = [
    party("origin", "origin.key.pem", 0), party("origin", "origin.rsa.pem", 1),
    party("destination", "destination.key.pem", 0),
    party("destination", "destination.rsa.pem", 1),
    party("other", "other.key.pem", 0), party("other", "other.rsa.pem", 1),
    party("rsa1024", "rsa1024.key.pem", 0), party("rsa1536", "rsa1536.key.pem", 0),
    party("rsa3072", "rsa3072.key.pem", 0), party("origin", "origin.key.pem", 2),
]


def settings(crypt: bool, gzip: bool, utf16: bool) -> tuple[EncryptParams, DecryptParams]:
    protect = EncryptParams()
    protect.crypt = crypt
    protect.compressor = Compressors.GZIP if gzip else Compressors.PLAIN
    protect.encoder = Encoders.UTF16BE if utf16 else Encoders.PLAIN
    restore = DecryptParams()
    restore.decode = utf16
    return protect, restore


SETTINGS = [settings(True, False, False), settings(True, True, True),
            settings(False, True, False)]


@dataclass(frozen=True)
class Job:
    protect: bool
    origin: Party
    destination: Party
    params: tuple[EncryptParams, DecryptParams]
    data: bytes

    def restore(self, data: bytes) -> tuple[str, bytes | str]:
        try:
            return "ok", decrypt(self.origin.cert, self.destination.cert, self.destination.key,
                                 self.params[1], data)
        except ValueError as error:
            return "ValueError", error.args[0]

    def run(self) -> tuple[str, bytes | str]:
        """The outcome. A protected file differs from call to call (fresh key,
        nonce and padding), so a protect stands for what stays the same: C01
        to C13 and what the file restores to."""
        if not self.protect:
            return self.restore(self.data)
        try:
            sealed = encrypt(self.origin.cert, self.origin.key, self.destination.cert,
                             self.params[0], self.data)
        except ValueError as error:
            return "ValueError", error.args[0]
        kind, restored = self.restore(sealed)
        return kind, (sealed[:76], restored)  # type: ignore[return-value]


def make_jobs() -> list[Job]:
    small = TEXT * 4
    large = TEXT * 1000  # about 420 KiB: its output gets its bytes object mid-call
    jobs = []
    for i, origin in enumerate(PARTIES):
        destination = PARTIES[(i + 3) % len(PARTIES)]
        stranger = Party(destination.cert, PARTIES[(i + 4) % len(PARTIES)].key)
        for params in SETTINGS:
            data = large if i % 3 == 0 else small
            jobs.append(Job(True, origin, destination, params, data))
            try:
                sealed = encrypt(origin.cert, origin.key, destination.cert, params[0], data)
            except ValueError:
                continue  # a destination key of another size than 2048 bits
            jobs += [
                Job(False, origin, destination, params, sealed),
                Job(False, origin, stranger, params, sealed),  # not the destination's key
                Job(False, origin, destination, params, sealed[:-1] + bytes([sealed[-1] ^ 1])),
                Job(False, origin, destination, params, sealed[:HEADER_SIZE - 1]),
            ]
    locked = Party(PARTIES[0].cert, (FIXTURES / "keys" / "encrypted.key.pem").read_bytes())
    jobs.append(Job(True, locked, PARTIES[2], SETTINGS[0], TEXT))
    return jobs


def test_threads_at_once_give_what_one_thread_gives() -> None:
    jobs = make_jobs()
    expected = [job.run() for job in jobs]
    kinds = [kind for kind, _ in expected]
    assert len(jobs) // 4 < kinds.count("ValueError") < len(jobs) * 3 // 4
    for job, (kind, outcome) in zip(jobs, expected):
        if job.protect and kind == "ok":
            assert outcome[1] == job.data  # type: ignore[index]

    threads, rounds = 4, 2
    # Each thread starts at another job, so different texts are loaded, used
    # and evicted at the same moment.
    order = [(t * len(jobs) // threads + n) % len(jobs)
             for t in range(threads) for n in range(rounds * len(jobs))]
    with ThreadPoolExecutor(threads) as pool:
        outcomes = list(pool.map(lambda k: (k, jobs[k].run()), order))
    wrong = [k for k, outcome in outcomes if outcome != expected[k]]
    assert wrong == []


class Ticker:
    """A thread that ticks every millisecond until stopped."""

    def __init__(self) -> None:
        self.ticks = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self) -> None:
        while not self._stop.is_set():
            time.sleep(0.001)
            self.ticks += 1

    def __enter__(self) -> Ticker:
        self._thread.start()
        while self.ticks < 3:  # running, and through its first ticks
            time.sleep(0.001)
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        self._thread.join()


def test_other_threads_run_during_a_large_call() -> None:
    # 64 MiB of text through UTF-16BE and gzip takes at least a few hundred
    # milliseconds anywhere. Holding the lock for the whole call, a ticker got
    # at most one tick in during it, however long it took; released, it ticks
    # on all the while.
    origin, destination = PARTIES[0], PARTIES[2]
    protect, restore = SETTINGS[1]
    data = TEXT * (64 * 1024 * 1024 // len(TEXT))
    with Ticker() as ticker:
        before = ticker.ticks
        sealed = encrypt(origin.cert, origin.key, destination.cert, protect, data)
        during_protect = ticker.ticks - before
        before = ticker.ticks
        restored = decrypt(origin.cert, destination.cert, destination.key, restore, sealed)
        during_restore = ticker.ticks - before
    assert restored == data
    assert during_protect >= 10
    assert during_restore >= 3


# Threads protecting and restoring, failing and succeeding, beside a pure
# Python thread, under the interpreter's development mode: its debug memory
# hooks stop the process if the module allocates a Python object without the
# lock, and every warning is an error.
DEV_MODE_SCRIPT = r'''
import sys, threading
sys.path.insert(0, sys.argv[1])
import test_threads

jobs = test_threads.make_jobs()
expected = [job.run() for job in jobs]
stop = threading.Event()

def busy():
    n = 0
    while not stop.is_set():
        n += 1

spinner = threading.Thread(target=busy)
spinner.start()
wrong = []
def work(t):
    for n in range(len(jobs)):
        k = (t * 7 + n) % len(jobs)
        if jobs[k].run() != expected[k]:
            wrong.append(k)
workers = [threading.Thread(target=work, args=(t,)) for t in range(3)]
for w in workers:
    w.start()
for w in workers:
    w.join()
stop.set()
spinner.join()
print("wrong", wrong)
'''


def test_development_mode_finds_nothing() -> None:
    tests = str(FIXTURES.parent)
    proc = subprocess.run([sys.executable, "-X", "dev", "-W", "error", "-c", DEV_MODE_SCRIPT,
                           tests], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert proc.stdout == "wrong []\n"


@pytest.mark.parametrize("size", [0, 1, 64 * 1024 - HEADER_SIZE, 64 * 1024 + 1, 300 * 1024])
def test_outputs_on_both_sides_of_the_in_place_size(size: int) -> None:
    # Small outputs are built apart and copied at the end, larger ones
    # written into their bytes object: both give the same files.
    origin, destination = PARTIES[0], PARTIES[2]
    data = bytes(range(256)) * (size // 256) + bytes(size % 256)
    for protect, restore in (settings(False, False, False), settings(True, False, False)):
        sealed = encrypt(origin.cert, origin.key, destination.cert, protect, data)
        assert len(sealed) == HEADER_SIZE + size + (16 if protect.crypt else 0)
        if not protect.crypt:
            assert sealed[HEADER_SIZE:] == data
        assert decrypt(origin.cert, destination.cert, destination.key, restore, sealed) == data
