"""What examples/dask_batch.py costs over vesk alone, and how it spreads.

    python bench/dask_bench.py [--scale N] [--runs N]

The batch: 200*N small files of 0 to 4 KiB and 4*N files of 8 MiB, random
bytes (default N = 4), protected with the plain encoder (the cheapest
setting, so the cost per file shows most), then restored. Each figure is the
best of --runs batches (default 3): vesk alone on every core, the strongest
alternative on one machine, then the Dask batch on a local TLS cluster of 1
and of 2 worker processes, started and warmed up before timing. On one
machine the cores are the limit however the files are split, so the figure to
read is the Dask batch's throughput beside vesk's: what spreading costs. The
load average before each figure is printed with it; the files live in --dir,
by default /dev/shm (memory), so that the disk does not hide that cost.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable

from distributed import Client

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
from dask_batch import find_vesk, plan_with_vesk, run_batch, start_local_cluster  # noqa: E402

FIXTURES = ROOT / "tests" / "fixtures"
MIB = 1 << 20
PROTECT = ("--origin-cert", "origin.crt.pem"), ("--origin-key", "origin.key.pem"), \
    ("--destination-cert", "destination.crt.pem")
RESTORE = ("--origin-cert", "origin.crt.pem"), ("--destination-cert", "destination.crt.pem"), \
    ("--destination-key", "destination.key.pem")
OPTIONS = {"protect": ["--encoder", "plain"], "restore": ["--no-decode"]}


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


def best(runs: int, batch: Callable[[pathlib.Path], None], scratch: pathlib.Path,
         client: Client | None = None) -> tuple[float, float]:
    """Best wall time, and the CPU time of that run (this process, its
    children and the workers with theirs)."""
    timings = []
    for _ in range(runs):
        out = scratch / "out"
        shutil.rmtree(out, ignore_errors=True)
        cpu = cpu_time(client)
        start = time.perf_counter()
        batch(out)
        timings.append((time.perf_counter() - start, cpu_time(client) - cpu))
    shutil.rmtree(scratch / "out", ignore_errors=True)
    return min(timings)


def cpu_time(client: Client | None) -> float:
    def own() -> float:
        times = os.times()
        return times.user + times.system + times.children_user + times.children_system
    return own() + (sum(client.run(own).values()) if client is not None else 0.0)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", type=int, default=4)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None,
                        help="where the files go (default: /dev/shm)")
    args = parser.parse_args()
    vesk = find_vesk()

    with tempfile.TemporaryDirectory(prefix="vesk-dask-bench-", dir=args.dir) as temporary:
        scratch = pathlib.Path(temporary)
        originals = scratch / "originals"
        protected = scratch / "protected"
        originals.mkdir()
        # The identities readable by their owner only, as vesk wants private keys.
        ids = scratch / "identities"
        ids.mkdir()
        for name in ("origin.crt.pem", "origin.key.pem", "destination.crt.pem",
                     "destination.key.pem"):
            (ids / name).write_bytes((FIXTURES / name).read_bytes())
            (ids / name).chmod(0o600)
        total = make_batch(originals, args.scale)
        count = 204 * args.scale
        print(f"batch: {count} files, {total / MIB:.1f} MiB in {scratch.parent}; "
              f"best of {args.runs} runs")
        sources = {"protect": originals, "restore": protected}

        def alone(action: str, out: pathlib.Path) -> None:
            pairs = PROTECT if action == "protect" else RESTORE
            argv = [vesk, action, *(token for option, name in pairs
                                    for token in (option, str(ids / name))),
                    *OPTIONS[action], "-q", "--output-dir", str(out), str(sources[action])]
            subprocess.run(argv, check=True)

        alone("protect", protected)
        results: dict[str, dict[str, tuple[float, float]]] = {}
        loads: dict[str, float] = {}
        loads["vesk alone"] = os.getloadavg()[0]
        results["vesk alone"] = {action: best(args.runs, lambda out, a=action: alone(a, out),
                                              scratch) for action in ("protect", "restore")}

        def files(pairs: tuple[tuple[str, str], ...]) -> list[str]:
            return [token for option, name in pairs for token in (option, str(ids / name))]

        for workers in (1, 2):
            with start_local_cluster(workers) as cluster, Client(cluster) as client:
                # Warm-up: the workers load this module and their client once.
                run_batch(client, plan_with_vesk("protect", [
                    *files(PROTECT), "--force", str(originals / "small00000.bin"),
                    "--output-dir", str(scratch / "warm")]))
                label = f"Dask, {workers} worker{'s' if workers > 1 else ''}"
                loads[label] = os.getloadavg()[0]

                def batch(action: str, out: pathlib.Path) -> None:
                    pairs = PROTECT if action == "protect" else RESTORE
                    plan = plan_with_vesk(action, [*files(pairs), *OPTIONS[action],
                                                   str(sources[action]), "--output-dir", str(out)])
                    report = run_batch(client, plan)
                    assert not report.failures and report.done == count, report.failures[:3]

                results[label] = {action: best(args.runs, lambda out, a=action: batch(a, out),
                                               scratch, client)
                                  for action in ("protect", "restore")}

    print(f"{'':18} {'protect':>9} {'MiB/s':>7} {'CPU':>7} {'restore':>9} {'MiB/s':>7} "
          f"{'CPU':>7} {'load avg':>9}")
    for label, row in results.items():
        cells = "".join(f" {row[a][0]:8.2f}s {total / MIB / row[a][0]:7.1f} {row[a][1]:6.2f}s"
                        for a in ("protect", "restore"))
        print(f"{label:18}{cells} {loads[label]:9.2f}")
    for label in ("Dask, 1 worker", "Dask, 2 workers"):
        ratios = ", ".join(f"{action} {results['vesk alone'][action][0] / results[label][action][0]:.2f}x"
                           for action in ("protect", "restore"))
        print(f"{label}: {ratios} the throughput of vesk alone")
    print("CPU: this process, the workers and every vesk they started. On one machine the "
          "batch cannot beat vesk alone: the ratio is what Dask costs; more machines add "
          "their cores.")
    print(f"cores: {os.cpu_count()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
