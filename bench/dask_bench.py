"""How examples/dask_batch.py scales with Dask workers.

    python bench/dask_bench.py [--scale N] [--runs N]

The batch is the test's, times N (default 4): 200*N small files of 0 to 4 KiB
and 4*N files of 8 MiB, random bytes, protected with crypt on and the plain
encoder and compressor (the cheapest setting, so Dask's own cost per file
shows most), then restored. Each figure is the median of --runs batches (default
3) on a LocalCluster of 1 and then 2 worker processes of one thread each,
started and warmed up before timing. Beside them, the same files protected and
restored by a plain loop in this process: what one core does without Dask.

Target: 2 workers at least 1.7x as fast as 1. Needs two free cores: the load
average before each figure is printed with it. The files live in --dir,
by default /dev/shm (memory), so that the figures show how the work spreads
over the workers rather than how fast a shared disk writes back.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import random
import shutil
import statistics
import sys
import tempfile
import time
from collections.abc import Callable

from distributed import Client, LocalCluster

import pyveskfile
from pyveskfile import DecryptParams, Encoders, EncryptParams

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
from dask_batch import ProtectIdentities, RestoreIdentities, protect_files, restore_files  # noqa: E402

FIXTURES = ROOT / "tests" / "fixtures"
MIB = 1 << 20
TARGET = 1.7


def make_batch(root: pathlib.Path, scale: int) -> int:
    rng = random.Random(17)
    total = 0
    for index in range(200 * scale):
        data = rng.randbytes(rng.randrange(0, 4096))
        (root / f"small{index:05}.bin").write_bytes(data)
        total += len(data)
    for index in range(4 * scale):
        (root / f"large{index:03}.bin").write_bytes(os.urandom(8 * MIB))
        total += 8 * MIB
    return total


def medians(runs: int, batch: Callable[[pathlib.Path], None], scratch: pathlib.Path,
            client: Client | None = None) -> tuple[float, float]:
    """Median wall time and median CPU time (this process and the workers)."""
    walls, cpus = [], []
    for _ in range(runs):
        out = scratch / "out"
        shutil.rmtree(out, ignore_errors=True)
        cpu = time.process_time() + worker_cpu(client)
        start = time.perf_counter()
        batch(out)
        walls.append(time.perf_counter() - start)
        cpus.append(time.process_time() + worker_cpu(client) - cpu)
    shutil.rmtree(scratch / "out", ignore_errors=True)
    return statistics.median(walls), statistics.median(cpus)


def worker_cpu(client: Client | None) -> float:
    return sum(client.run(time.process_time).values()) if client is not None else 0.0


def sequential(source: pathlib.Path, out: pathlib.Path, action: Callable[[bytes], bytes]) -> None:
    # The strongest one-process alternative: read, call, write, nothing else.
    out.mkdir(parents=True)
    for path in sorted(source.iterdir()):
        (out / path.name).write_bytes(action(path.read_bytes()))


def figures(protect: tuple[float, float], restore: tuple[float, float],
            load: float) -> dict[str, float]:
    return {"protect": protect[0], "protect cpu": protect[1], "restore": restore[0],
            "restore cpu": restore[1], "load": load}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", type=int, default=4)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None,
                        help="where the files go (default: /dev/shm)")
    args = parser.parse_args()

    protect_ids = ProtectIdentities.from_files(str(FIXTURES / "origin.crt.pem"),
                                               str(FIXTURES / "origin.key.pem"),
                                               str(FIXTURES / "destination.crt.pem"))
    restore_ids = RestoreIdentities.from_files(str(FIXTURES / "origin.crt.pem"),
                                               str(FIXTURES / "destination.crt.pem"),
                                               str(FIXTURES / "destination.key.pem"))
    protect_params = EncryptParams()
    protect_params.encoder = Encoders.PLAIN
    restore_params = DecryptParams()
    restore_params.decode = False

    with tempfile.TemporaryDirectory(prefix="vesk-dask-bench-", dir=args.dir) as temporary:
        scratch = pathlib.Path(temporary)
        originals = scratch / "originals"
        protected = scratch / "protected"
        originals.mkdir()
        total = make_batch(originals, args.scale)
        count = 204 * args.scale
        print(f"batch: {count} files, {total / MIB:.1f} MiB in {scratch.parent}; "
              f"median of {args.runs} runs")

        results: dict[str, dict[str, float]] = {}

        def encrypt(data: bytes) -> bytes:
            return pyveskfile.encrypt(protect_ids.origin_cert, protect_ids.origin_key,
                                      protect_ids.destination_cert, protect_params, data)

        def decrypt(data: bytes) -> bytes:
            return pyveskfile.decrypt(restore_ids.origin_cert, restore_ids.destination_cert,
                                      restore_ids.destination_key, restore_params, data)

        sequential(originals, protected, encrypt)
        load = os.getloadavg()[0]
        protect = medians(args.runs, lambda out: sequential(originals, out, encrypt), scratch)
        restore = medians(args.runs, lambda out: sequential(protected, out, decrypt), scratch)
        results["this process, no Dask"] = figures(protect, restore, load)

        for workers in (1, 2):
            with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                              dashboard_address="127.0.0.1:0") as cluster, \
                    Client(cluster) as client:
                # Warm-up: the workers import pyveskfile and fsspec once.
                protect_files(client, [str(originals / "small00000.bin")], str(scratch / "warm"),
                              protect_ids, protect_params, force=True)
                load = os.getloadavg()[0]

                def run_protect(out: pathlib.Path) -> None:
                    report = protect_files(client, [str(originals)], str(out), protect_ids,
                                           protect_params)
                    assert not report.failures and report.files_done == count, report.failures[:3]

                def run_restore(out: pathlib.Path) -> None:
                    report = restore_files(client, [str(protected)], str(out), restore_ids,
                                           restore_params)
                    assert not report.failures and report.files_done == count, report.failures[:3]

                protect = medians(args.runs, run_protect, scratch, client)
                restore = medians(args.runs, run_restore, scratch, client)
                results[f"Dask, {workers} worker{'s' if workers > 1 else ''}"] = figures(
                    protect, restore, load)

    one, two = results["Dask, 1 worker"], results["Dask, 2 workers"]
    print(f"{'':24} {'protect':>9} {'MiB/s':>7} {'CPU':>7} {'restore':>9} {'MiB/s':>7} "
          f"{'CPU':>7} {'load avg':>9}")
    for label, row in results.items():
        print(f"{label:24} {row['protect']:8.2f}s {total / MIB / row['protect']:7.1f} "
              f"{row['protect cpu']:6.2f}s {row['restore']:8.2f}s "
              f"{total / MIB / row['restore']:7.1f} {row['restore cpu']:6.2f}s {row['load']:9.2f}")
    for action in ("protect", "restore"):
        ratio = one[action] / two[action]
        verdict = "met" if ratio >= TARGET else "MISSED"
        print(f"{action}: 2 workers {ratio:.2f}x as fast as 1 (target >= {TARGET}x: {verdict}); "
              f"{results['this process, no Dask'][action] / two[action]:.2f}x the plain loop")
    print("CPU: this process and the workers together; a ratio under the target with the same "
          "CPU on 1 and 2 workers means the cores were busy with other work (see load avg).")
    print(f"cores: {os.cpu_count()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
