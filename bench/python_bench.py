"""Benchmarks of pyveskfile as Python sees it.

    python bench/python_bench.py [--quick]

Prints, for encrypt and decrypt:
  - calls per second for a 1 KiB file;
  - MiB/s for a 64 MiB file;
  - peak RSS growth for a 512 MiB file (Plain/Plain, crypt on) as a multiple
    of the input, each measured in a fresh interpreter after the input exists.

For the 1 KiB call it also runs the C++ benchmark of the actions
(build/release/bench/vesk_bench_actions, built by ./run bench) on the same
setting, UTF-16BE/gzip with crypt, and prints the Python call's CPU time as a
multiple of the core's own (target: at most 1.1x).
"""

from __future__ import annotations

import json
import pathlib
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable

import pyveskfile
from pyveskfile import Compressors, DecryptParams, Encoders, EncryptParams

ROOT = pathlib.Path(__file__).resolve().parent.parent
FIXTURES = ROOT / "tests" / "fixtures"
MIB = 1 << 20

# Target: peak RSS growth through Python for 512 MiB Plain/Plain with crypt on.
RSS_TARGET = 3.1
# Target: a 1 KiB call through Python against the core called directly.
OVERHEAD_TARGET = 1.1
CORE_BENCH = ROOT / "build" / "release" / "bench" / "vesk_bench_actions"


def read(name: str) -> bytes:
    return (FIXTURES / name).read_bytes()


ORIGIN_CERT, ORIGIN_KEY = read("origin.crt.pem"), read("origin.key.pem")
DESTINATION_CERT, DESTINATION_KEY = read("destination.crt.pem"), read("destination.key.pem")


def encrypt_params(compressor: Compressors, encoder: Encoders, crypt: bool = True) -> EncryptParams:
    params = EncryptParams()
    params.crypt = crypt
    params.compressor = compressor
    params.encoder = encoder
    return params


def decrypt_params(encoder: Encoders) -> DecryptParams:
    params = DecryptParams()
    params.decode = encoder == Encoders.UTF16BE
    return params


def protect(data: bytes, params: EncryptParams) -> bytes:
    return pyveskfile.encrypt(ORIGIN_CERT, ORIGIN_KEY, DESTINATION_CERT, params, data)


def restore(data: bytes, params: DecryptParams) -> bytes:
    return pyveskfile.decrypt(ORIGIN_CERT, DESTINATION_CERT, DESTINATION_KEY, params, data)


def text(size: int) -> bytes:
    """`size` bytes of UTF-8 text with some non-ASCII, compressible like prose."""
    line = "Relatório de remessa nº 0001 — cartões, leitores e licenças: R$ 12.000,00\n".encode()
    return (line * (size // len(line) + 1))[:size].decode("utf-8", "ignore").encode()


def calls_per_second(call: Callable[[], object], seconds: float) -> float:
    call()  # one-time set-up (algorithm fetches) stays out of the figure
    count, start = 0, time.perf_counter()
    while (elapsed := time.perf_counter() - start) < seconds:
        call()
        count += 1
    return count / elapsed


def cpu_seconds_per_call(call: Callable[[], object], seconds: float) -> float:
    """Median over five rounds of the CPU time per call, as the C++ figures are."""
    call()
    rounds = []
    for _ in range(5):
        count, start = 0, time.process_time()
        while (elapsed := time.process_time() - start) < seconds / 5:
            call()
            count += 1
        rounds.append(elapsed / count)
    return sorted(rounds)[2]


def core_seconds_per_call() -> dict[str, float]:
    """Median CPU time of the core's own 1 KiB encrypt and decrypt, in seconds."""
    if not CORE_BENCH.exists():
        return {}
    with tempfile.TemporaryDirectory() as folder:
        out = pathlib.Path(folder) / "core.json"
        subprocess.run([str(CORE_BENCH), "--benchmark_filter=BM_1KiB_(Encrypt|Decrypt)",
                        f"--benchmark_out={out}", "--benchmark_out_format=json"],
                       check=True, capture_output=True)
        figures = json.loads(out.read_text())["benchmarks"]
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    return {b["run_name"].split("/")[0].removeprefix("BM_1KiB_").lower():
            b["cpu_time"] * scale[b["time_unit"]]
            for b in figures if b.get("aggregate_name") == "median"}


def bench_overhead(seconds: float) -> None:
    core = core_seconds_per_call()
    if not core:
        print(f"1 KiB overhead: {CORE_BENCH} not built; run ./run bench")
        return
    data = text(1024)
    params = encrypt_params(Compressors.GZIP, Encoders.UTF16BE)
    protected = protect(data, params)
    restore_params = decrypt_params(Encoders.UTF16BE)
    python = {
        "encrypt": cpu_seconds_per_call(lambda: protect(data, params), seconds),
        "decrypt": cpu_seconds_per_call(lambda: restore(protected, restore_params), seconds),
    }
    print(f"1 KiB UTF-16BE/gzip with crypt, CPU time per call through Python against the "
          f"core called directly (target at most {OVERHEAD_TARGET}x)")
    for action, seconds_python in python.items():
        ratio = seconds_python / core[action]
        verdict = "meets" if ratio <= OVERHEAD_TARGET else "MISSES"
        print(f"  {action:8} Python {seconds_python * 1e6:8.1f} us   core {core[action] * 1e6:8.1f} us"
              f"   {ratio:5.3f}x  ({verdict})")


def best_seconds(call: Callable[[], object], runs: int) -> float:
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


SETTINGS = [
    ("plain/plain, crypt", Compressors.PLAIN, Encoders.PLAIN),
    ("UTF-16BE/plain, crypt", Compressors.PLAIN, Encoders.UTF16BE),
    ("UTF-16BE/gzip, crypt", Compressors.GZIP, Encoders.UTF16BE),
]


def bench_small(seconds: float) -> None:
    data = text(1024)
    print("1 KiB file, calls per second through Python "
          "(core called directly: vesk_bench_actions)")
    for label, compressor, encoder in SETTINGS:
        params = encrypt_params(compressor, encoder)
        protected = protect(data, params)
        restore_params = decrypt_params(encoder)
        enc = calls_per_second(lambda: protect(data, params), seconds)
        dec = calls_per_second(lambda: restore(protected, restore_params), seconds)
        print(f"  {label:24} encrypt {enc:8.0f} calls/s   decrypt {dec:8.0f} calls/s")


def bench_large(size: int, runs: int) -> None:
    data = text(size)
    print(f"{size // MIB} MiB file, throughput through Python (best of {runs})")
    for label, compressor, encoder in SETTINGS:
        params = encrypt_params(compressor, encoder)
        protected = protect(data, params)
        restore_params = decrypt_params(encoder)
        enc = size / MIB / best_seconds(lambda: protect(data, params), runs)
        dec = size / MIB / best_seconds(lambda: restore(protected, restore_params), runs)
        print(f"  {label:24} encrypt {enc:8.1f} MiB/s    decrypt {dec:8.1f} MiB/s")
        del protected


# Runs in a fresh interpreter: the input is made (or read) first, then the
# peak is taken as the growth of ru_maxrss over the level with the input in
# memory. On Linux a new program's ru_maxrss starts from its parent's peak, so
# these children are started before this process has held anything large, and
# the protected file for decrypt is made by a child of its own.
RSS_CHILD = """
import pathlib, resource, sys
sys.path.insert(0, {bench_dir!r})
import python_bench as b
from pyveskfile import Compressors, Encoders

def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

action, size, path = sys.argv[1], int(sys.argv[2]), pathlib.Path(sys.argv[3])
params = b.encrypt_params(Compressors.PLAIN, Encoders.PLAIN)
if action == "prepare":
    path.write_bytes(b.protect(bytes(range(256)) * (size // 256), params))
    sys.exit(0)
if action == "encrypt":
    data = bytes(range(256)) * (size // 256)
    baseline = peak_kib()
    out = b.protect(data, params)
else:
    data = path.read_bytes()
    baseline = peak_kib()
    out = b.restore(data, b.decrypt_params(Encoders.PLAIN))
print((peak_kib() - baseline) * 1024 / size)
"""


def run_child(action: str, size: int, path: pathlib.Path) -> str:
    code = RSS_CHILD.format(bench_dir=str(pathlib.Path(__file__).resolve().parent))
    result = subprocess.run([sys.executable, "-c", code, action, str(size), str(path)],
                            check=True, capture_output=True, text=True)
    return result.stdout


def bench_memory(size: int) -> None:
    print(f"{size // MIB} MiB file, plain/plain with crypt: peak RSS growth "
          f"over the input (target at most {RSS_TARGET}x)")
    with tempfile.TemporaryDirectory() as folder:
        protected = pathlib.Path(folder) / "protected"
        run_child("prepare", size, protected)
        for action in ("encrypt", "decrypt"):
            ratio = float(run_child(action, size, protected))
            verdict = "meets" if ratio <= RSS_TARGET else "MISSES"
            print(f"  {action:8} {ratio:5.2f}x the input   target {RSS_TARGET}x   "
                  f"ratio to target {ratio / RSS_TARGET:4.2f}  ({verdict})")


def main(argv: list[str]) -> int:
    quick = "--quick" in argv
    bench_memory(size=(64 if quick else 512) * MIB)  # first, while this process is small
    bench_small(seconds=0.3 if quick else 2.0)
    bench_overhead(seconds=0.5 if quick else 3.0)
    bench_large(size=(8 if quick else 64) * MIB, runs=1 if quick else 3)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
