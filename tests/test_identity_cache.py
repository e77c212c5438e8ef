"""Loaded identities are kept between calls; the outcome of every call must be
the one a cold call gives, failures included."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pyveskfile
from conftest import FIXTURES, TEXT, Identity

# Runs every identity of the fixtures through both actions and prints each
# outcome. The same script runs in a child with the cache off and twice in a
# row here, so the second round meets every text already loaded (or already
# refused) once.
OUTCOMES = r'''
import pathlib, sys
import pyveskfile

def outcomes(fixtures, protected):
    read = lambda name: (fixtures / name).read_bytes()
    origin_cert, origin_key = read("origin.crt.pem"), read("origin.key.pem")
    dst_cert, dst_key = read("destination.crt.pem"), read("destination.key.pem")
    restore = pyveskfile.DecryptParams()
    certs = sorted(fixtures.glob("*.crt.pem")) + sorted((fixtures / "cert").glob("*.pem"))
    keys = sorted(fixtures.glob("*.key.pem")) + sorted(fixtures.glob("*.rsa.pem")) \
        + sorted((fixtures / "keys").glob("*.pem"))
    results = []

    def record(name, call):
        try:
            results.append([name, "ok", call().hex()])
        except ValueError as error:
            results.append([name, "ValueError", error.args[0]])

    for path in certs:
        cert = path.read_bytes()
        name = str(path.relative_to(fixtures))
        record("decrypt origin " + name,
               lambda: pyveskfile.decrypt(cert, dst_cert, dst_key, restore, protected))
        record("decrypt destination " + name,
               lambda: pyveskfile.decrypt(origin_cert, cert, dst_key, restore, protected))
    for path in keys:
        key = path.read_bytes()
        name = str(path.relative_to(fixtures))
        record("decrypt key " + name,
               lambda: pyveskfile.decrypt(origin_cert, dst_cert, key, restore, protected))
        # Protecting is not deterministic: its output is checked by restoring it.
        record("encrypt key " + name, lambda: pyveskfile.decrypt(
            origin_cert, dst_cert, dst_key, restore,
            pyveskfile.encrypt(origin_cert, key, dst_cert, pyveskfile.EncryptParams(),
                               b"same text")))
    return results

if __name__ == "__main__":
    import json
    print(json.dumps(outcomes(pathlib.Path(sys.argv[1]), bytes.fromhex(sys.stdin.read()))))
'''


def test_warm_calls_give_what_cold_calls_give(origin: Identity, destination: Identity) -> None:
    protected = pyveskfile.encrypt(origin.cert, origin.key, destination.cert,
                                   pyveskfile.EncryptParams(), TEXT)
    cold = subprocess.run(
        [sys.executable, "-c", OUTCOMES, str(FIXTURES)], input=protected.hex(),
        capture_output=True, text=True, check=True,
        env={**os.environ, "VESK_IDENTITY_CACHE": "0"})
    namespace: dict[str, object] = {"__name__": "outcomes"}
    exec(OUTCOMES, namespace)
    outcomes = namespace["outcomes"]
    first = outcomes(FIXTURES, protected)  # type: ignore[operator]
    second = outcomes(FIXTURES, protected)  # type: ignore[operator]
    expected = json.loads(cold.stdout)
    assert len(expected) > 100
    assert {kind for _, kind, _ in expected} == {"ok", "ValueError"}
    assert first == expected
    assert second == expected

