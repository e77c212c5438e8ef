"""Benchmark of the vesk command on a batch of files.

    python bench/cli_bench.py [--small] [--repeats N]

The batch: 2,000 files of 64 KiB and 20 of 16 MiB (--small: 200 and 2),
random bytes, protected with --encoder plain (crypt on, no compression) and
restored with --no-decode. For each direction it prints the wall time and
throughput of

  - vesk -j 1 and vesk -j 2 (target: -j 2 at least 1.8x faster than -j 1);
  - a Python loop over the same files calling pyveskfile, identities read once
    and each file read with one read (target: vesk -j 2 at least 2x faster).

Each figure is the best of --repeats runs (default 3), each run into an empty
output directory after the previous outputs were flushed to disk. The vesk binary is the one installed beside this
interpreter (the wheel's scripts), or $VESK.
"""

from __future__ import annotations

import argparse
import os
import resource
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable

import pyveskfile
from pyveskfile import DecryptParams, Encoders, EncryptParams

ROOT = pathlib.Path(__file__).resolve().parent.parent
FIXTURES = ROOT / "tests" / "fixtures"
KIB, MIB = 1 << 10, 1 << 20
SPEEDUP_TARGET = 1.8   # -j 2 against -j 1
PYTHON_TARGET = 2.0    # vesk -j 2 against the Python loop


def private_identities(ids: pathlib.Path) -> pathlib.Path:
    """The fixture parties copied into `ids`, keys readable by their owner
    only, so vesk has no permission warning to print."""
    ids.mkdir()
    for name in ("origin.crt.pem", "origin.key.pem", "destination.crt.pem",
                 "destination.key.pem"):
        shutil.copyfile(FIXTURES / name, ids / name)
        (ids / name).chmod(0o600)
    return ids


def find_vesk() -> pathlib.Path:
    if "VESK" in os.environ:
        return pathlib.Path(os.environ["VESK"])
    beside = pathlib.Path(sys.executable).parent / "vesk"
    found = beside if beside.is_file() else shutil.which("vesk")
    if found is None:
        sys.exit("vesk is not installed beside this interpreter nor on PATH")
    return pathlib.Path(found)


def make_batch(root: pathlib.Path, small: int, big: int) -> int:
    """Writes the input tree; returns its size in bytes."""
    total = 0
    for i in range(small):
        folder = root / f"d{i % 20:02d}"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"s{i:04d}.bin").write_bytes(os.urandom(64 * KIB))
        total += 64 * KIB
    for i in range(big):
        (root / f"big{i:02d}.bin").write_bytes(os.urandom(16 * MIB))
        total += 16 * MIB
    return total


def cpu_seconds() -> float:
    """CPU time of this process and of its finished children."""
    total = 0.0
    for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN):
        usage = resource.getrusage(who)
        total += usage.ru_utime + usage.ru_stime
    return total


def best_of(repeats: int, out: pathlib.Path, run: Callable[[], None]) -> tuple[float, float]:
    """The fastest run's wall time and its CPU time."""
    best = (float("inf"), 0.0)
    for _ in range(repeats):
        shutil.rmtree(out, ignore_errors=True)
        # The last run's outputs go to disk now, not during this run.
        os.sync()
        cpu, start = cpu_seconds(), time.perf_counter()
        run()
        best = min(best, (time.perf_counter() - start, cpu_seconds() - cpu))
    return best


def tree_pairs(src: pathlib.Path, dst: pathlib.Path) -> list[tuple[pathlib.Path, pathlib.Path]]:
    return [(p, dst / p.relative_to(src)) for p in sorted(src.rglob("*")) if p.is_file()]


def python_loop(src: pathlib.Path, dst: pathlib.Path,
                action: Callable[[bytes], bytes]) -> None:
    """The strongest plain loop: one read per file, one write per output."""
    for source, target in tree_pairs(src, dst):
        target.parent.mkdir(parents=True, exist_ok=True)
        with open(source, "rb", buffering=0) as f:
            data = f.read()
        with open(target, "xb", buffering=0) as f:
            f.write(action(data))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--small", action="store_true", help="200 small and 2 big files")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    small, big = (200, 2) if args.small else (2000, 20)
    vesk = find_vesk()

    with tempfile.TemporaryDirectory(prefix="vesk-bench-") as tmp:
        work = pathlib.Path(tmp)
        ids = private_identities(work / "ids")
        text = {name: (ids / name).read_bytes() for name in os.listdir(ids)}
        total = make_batch(work / "in", small, big)
        print(f"batch: {small} files of 64 KiB and {big} of 16 MiB, {total / MIB:.0f} MiB; "
              f"best of {args.repeats}; {os.cpu_count()} cores")
        load = os.getloadavg()[0]
        if load > 0.5:
            print(f"warning: load average {load:.1f} before the runs: other work shares the "
                  "cores, and the -j 2 figures suffer most")

        def vesk_run(command: str, jobs: int, src: str, dst: str) -> Callable[[], None]:
            identity = (["--origin-cert", str(ids / "origin.crt.pem"),
                         "--origin-key", str(ids / "origin.key.pem"),
                         "--destination-cert", str(ids / "destination.crt.pem"),
                         "--encoder", "plain"] if command == "protect" else
                        ["--origin-cert", str(ids / "origin.crt.pem"),
                         "--destination-cert", str(ids / "destination.crt.pem"),
                         "--destination-key", str(ids / "destination.key.pem"),
                         "--no-decode"])
            argv = [str(vesk), command, *identity, "-q", "-j", str(jobs),
                    str(work / src), "--output-dir", str(work / dst)]
            return lambda: subprocess.run(argv, check=True)

        encrypt_params = EncryptParams()
        encrypt_params.encoder = Encoders.PLAIN
        decrypt_params = DecryptParams()
        decrypt_params.decode = False

        def protect_py(data: bytes) -> bytes:
            return pyveskfile.encrypt(text["origin.crt.pem"], text["origin.key.pem"],
                                      text["destination.crt.pem"], encrypt_params, data)

        def restore_py(data: bytes) -> bytes:
            return pyveskfile.decrypt(text["origin.crt.pem"], text["destination.crt.pem"],
                                      text["destination.key.pem"], decrypt_params, data)

        rows = []
        for command, src, dst, py_action in (("protect", "in", "prot", protect_py),
                                             ("restore", "prot", "back", restore_py)):
            one = best_of(args.repeats, work / dst, vesk_run(command, 1, src, dst))
            py = best_of(args.repeats, work / dst,
                         lambda: python_loop(work / src, work / dst, py_action))
            two = best_of(args.repeats, work / dst, vesk_run(command, 2, src, dst))
            rows.append((command, one, two, py))

        # The last restore must give back the batch.
        for source, restored in tree_pairs(work / "in", work / "back"):
            if source.read_bytes() != restored.read_bytes():
                sys.exit(f"restored file differs: {restored}")

    print("wall time, throughput and (CPU time) of the best run")
    print(f"{'':8} {'vesk -j 1':>28} {'vesk -j 2':>28} {'python loop':>28}"
          f" {'-j2/-j1':>8} {'target':>7} {'vesk/py':>8} {'target':>7}")
    for command, one, two, py in rows:
        def cell(run: tuple[float, float]) -> str:
            wall, cpu = run
            return f"{wall:6.2f} s {total / MIB / wall:5.0f} MiB/s ({cpu:5.2f} s)"
        print(f"{command:8} {cell(one):>28} {cell(two):>28} {cell(py):>28}"
              f" {one[0] / two[0]:7.2f}x {SPEEDUP_TARGET:6.1f}x {py[0] / two[0]:7.2f}x"
              f" {PYTHON_TARGET:6.1f}x")


if __name__ == "__main__":
    main()
