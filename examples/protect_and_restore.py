"""Protects a sample file for a destination and restores it there, once with
each useful combination of parameters, and checks that the restored file is
the original.

    python examples/protect_and_restore.py [FILE]

FILE defaults to examples/sample.txt. The origin and destination identities
are the committed demo certificates and keys in examples/identities/.
"""

from __future__ import annotations

import dataclasses
import pathlib
import sys
import time
from collections.abc import Callable

import pyveskfile
from pyveskfile import Compressors, DecryptParams, Encoders, EncryptParams

HERE = pathlib.Path(__file__).resolve().parent
IDENTITIES = HERE / "identities"


@dataclasses.dataclass(frozen=True)
class Identity:
    cert: bytes
    key: bytes

    @staticmethod
    def load(name: str) -> Identity:
        return Identity(
            cert=(IDENTITIES / f"{name}.crt.pem").read_bytes(),
            key=(IDENTITIES / f"{name}.key.pem").read_bytes(),
        )


@dataclasses.dataclass(frozen=True)
class Setting:
    label: str
    crypt: bool
    compressor: Compressors
    encoder: Encoders

    def encrypt_params(self) -> EncryptParams:
        params = EncryptParams()
        params.crypt = self.crypt
        params.compressor = self.compressor
        params.encoder = self.encoder
        return params

    def decrypt_params(self) -> DecryptParams:
        params = DecryptParams()
        # The header does not record the encoder: the destination must know it.
        params.decode = self.encoder == Encoders.UTF16BE
        return params


SETTINGS = [
    Setting("encrypted, gzip, UTF-16BE", True, Compressors.GZIP, Encoders.UTF16BE),
    Setting("encrypted, gzip, plain", True, Compressors.GZIP, Encoders.PLAIN),
    Setting("encrypted, UTF-16BE (defaults)", True, Compressors.PLAIN, Encoders.UTF16BE),
    Setting("encrypted, plain", True, Compressors.PLAIN, Encoders.PLAIN),
    Setting("signed only, gzip, plain", False, Compressors.GZIP, Encoders.PLAIN),
    Setting("signed only, plain", False, Compressors.PLAIN, Encoders.PLAIN),
]


def best_of_three(call: Callable[[], bytes]) -> tuple[bytes, str]:
    """The call's result and its best time of three runs (the first run also
    pays for one-time set-up)."""
    times = []
    for _ in range(3):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
    return result, f"{min(times) * 1000:7.2f} ms"


def main(argv: list[str]) -> int:
    path = pathlib.Path(argv[1]) if len(argv) > 1 else HERE / "sample.txt"
    original = path.read_bytes()
    origin = Identity.load("origin")
    destination = Identity.load("destination")

    print(f"{path.name}: {len(original)} bytes")
    print(f"{'parameters':32} {'protected':>10} {'protect':>10} {'restore':>10}  result")
    failures = 0
    for setting in SETTINGS:
        try:
            protected, protect_time = best_of_three(lambda: pyveskfile.encrypt(
                origin.cert, origin.key, destination.cert, setting.encrypt_params(), original
            ))
        except ValueError as error:
            # A UTF-16BE setting needs UTF-8 text; the message names the step.
            reason = " / ".join(str(error).splitlines())
            print(f"{setting.label:32} {'-':>10} {'-':>10} {'-':>10}  refused: {reason}")
            continue
        restored, restore_time = best_of_three(lambda: pyveskfile.decrypt(
            origin.cert, destination.cert, destination.key, setting.decrypt_params(), protected
        ))

        result = "ok" if restored == original else "MISMATCH"
        failures += result != "ok"
        print(f"{setting.label:32} {len(protected):>10} {protect_time:>10} {restore_time:>10}  "
              f"{result}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
