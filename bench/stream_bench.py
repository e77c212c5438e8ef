"""Benchmark of the vesk command on large files, against age.

    python bench/stream_bench.py [--full] [--repeats N] [--dir DIR]

vesk streams a file through a worker in a few MiB, so its memory does not
grow with the file. For each case it prints wall time, CPU time and the peak
RSS of the whole process (the kernel's high-water mark of the child), each
beside its target:

  - a binary file (--full: 1 GiB; default: 256 MiB), encrypted, Plain/Plain:
    vesk protect and restore against age (Debian package `age`, X25519
    recipient) on the same file; target: vesk at most 0.8x age's time;
  - peak RSS protecting and restoring that file, an 8 GiB binary file
    (--full only) and a UTF-8 text (--full: 1 GiB; default: 256 MiB) with
    UTF-16BE and gzip; target: at most 64 MiB;
  - the same with -j 2 on two files at once; target: at most 128 MiB;
  - the text's protect and restore time per byte against the in-memory path
    at 256 MiB (pyveskfile's encrypt and decrypt, file read and written
    whole); target: within 1.25x.

Each time is the best of --repeats runs (default 3), page cache warm (the
input is read once before), after the previous outputs were flushed to disk.
The 8 GiB file is timed once. The vesk binary is the one installed beside
this interpreter (the wheel's scripts), or $VESK. Files go under --dir
(default: a temporary directory) and are deleted at the end; --full needs
about 30 GiB free there.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from cli_bench import find_vesk, private_identities  # noqa: E402  the same vesk as the command's benchmark
from compare import prose  # noqa: E402  the same text corpus as the module's benchmark

MIB, GIB = 1 << 20, 1 << 30
AGE_TARGET = 0.8          # vesk time / age time
RSS_TARGET = 64 * MIB     # one file at a time
RSS_TARGET_J2 = 128 * MIB
IN_MEMORY_TARGET = 1.25   # streaming / in-memory, per byte
IN_MEMORY_SIZE = 256 * MIB
TEXT_BLOCK = 16 * MIB     # distinct text, repeated far beyond gzip's 32 KiB window


@dataclass
class Run:
    wall: float
    cpu: float
    rss: int  # bytes


# A process's peak RSS counts what it held before exec too: a child forked
# from this (large) interpreter starts at its size. So each child is spawned
# by a small interpreter, which reports the child's own rusage.
LAUNCHER = """
import os, sys
pid = os.posix_spawnp(sys.argv[2], sys.argv[2:], os.environ)
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as f:
    f.write(f"{usage.ru_utime + usage.ru_stime} {usage.ru_maxrss}")
sys.exit(os.waitstatus_to_exitcode(status) & 0xFF)
"""


def run_child(argv: list[str]) -> Run:
    """Runs argv to its end; its own wall time, CPU time and peak RSS."""
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.perf_counter()
        done = subprocess.run([sys.executable, "-S", "-c", LAUNCHER, report.name, *argv],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
        wall = time.perf_counter() - start
        if done.returncode != 0:
            sys.exit(f"failed: {' '.join(argv)}\n{done.stderr.decode(errors='replace')}")
        cpu, rss = report.read().split()
    return Run(wall, float(cpu), int(rss) * 1024)


def best_of(repeats: int, outputs: list[pathlib.Path], argv: list[str]) -> Run:
    """The fastest of `repeats` runs; the highest RSS of them all."""
    best: Run | None = None
    rss = 0
    for _ in range(repeats):
        for out in outputs:
            if out.is_dir():
                shutil.rmtree(out)
            elif out.exists():
                out.unlink()
        os.sync()  # the last run's outputs go to disk now, not during this run
        run = run_child(argv)
        rss = max(rss, run.rss)
        if best is None or run.wall < best.wall:
            best = run
    assert best is not None
    best.rss = rss
    return best


def warm(*paths: pathlib.Path) -> None:
    for path in paths:
        with open(path, "rb", buffering=0) as f:
            while f.read(8 * MIB):
                pass


def make_binary(path: pathlib.Path, size: int) -> None:
    with open(path, "wb") as f:
        for offset in range(0, size, 8 * MIB):
            f.write(os.urandom(min(8 * MIB, size - offset)))


def make_text(path: pathlib.Path, size: int, block: bytes) -> None:
    """`size` bytes (less at most 3, to end on a whole character) of `block` repeated."""
    with open(path, "wb") as f:
        left = size
        while left > 0:
            cut = min(left, len(block))
            while cut < len(block) and (block[cut] & 0xC0) == 0x80:
                cut -= 1
            f.write(block[:cut])
            if cut < len(block):
                break
            left -= cut


def human(size: float) -> str:
    return f"{size / GIB:.2f} GiB" if size >= GIB else f"{size / MIB:.1f} MiB"


def verdict(ok: bool) -> str:
    return "met" if ok else "MISSED"


class Bench:
    def __init__(self, work: pathlib.Path, vesk: pathlib.Path, repeats: int) -> None:
        self.work, self.vesk, self.repeats = work, vesk, repeats
        self.ids = private_identities(work / "ids")
        self.rows: list[str] = []

    def protect_argv(self, text: bool, jobs: int, src: list[pathlib.Path],
                     out: pathlib.Path) -> list[str]:
        ids = self.ids
        argv = [str(self.vesk.resolve()), "protect", "--origin-cert", str(ids / "origin.crt.pem"),
                "--origin-key", str(ids / "origin.key.pem"),
                "--destination-cert", str(ids / "destination.crt.pem"), "-q", "-j", str(jobs)]
        argv += ["--compressor", "gzip"] if text else ["--encoder", "plain"]
        return argv + [str(p) for p in src] + self.target(src, out)

    def restore_argv(self, text: bool, jobs: int, src: list[pathlib.Path],
                     out: pathlib.Path) -> list[str]:
        ids = self.ids
        argv = [str(self.vesk.resolve()), "restore", "--origin-cert", str(ids / "origin.crt.pem"),
                "--destination-cert", str(ids / "destination.crt.pem"),
                "--destination-key", str(ids / "destination.key.pem"), "-q", "-j", str(jobs)]
        if not text:
            argv.append("--no-decode")
        return argv + [str(p) for p in src] + self.target(src, out)

    @staticmethod
    def target(src: list[pathlib.Path], out: pathlib.Path) -> list[str]:
        return ["-o", str(out)] if len(src) == 1 else ["--output-dir", str(out)]

    def round_trip(self, name: str, text: bool, src: list[pathlib.Path], repeats: int,
                   rss_target: int) -> tuple[Run, Run]:
        """Protects and restores `src` (-j len(src)); checks the restored bytes."""
        jobs = len(src)
        sealed = self.work / f"{name}.vesk"
        back = self.work / f"{name}.back"
        warm(*src)
        protect = best_of(repeats, [sealed], self.protect_argv(text, jobs, src, sealed))
        inputs = [sealed] if jobs == 1 else sorted(sealed.iterdir())
        warm(*inputs)
        restore = best_of(repeats, [back], self.restore_argv(text, jobs, inputs, back))
        restored = [back] if jobs == 1 else sorted(back.iterdir())
        for a, b in zip(sorted(src, key=lambda p: p.name), restored):
            if subprocess.run(["cmp", "-s", str(a), str(b)]).returncode != 0:
                sys.exit(f"{name}: the restored file differs from the input")
        size = sum(p.stat().st_size for p in src)
        for op, run in (("protect", protect), ("restore", restore)):
            self.rows.append(
                f"| {name} {op}, -j {jobs} | {human(size)} | {run.wall:.2f} s | {run.cpu:.2f} s | "
                f"{human(run.rss)} | <= {human(rss_target)}: {verdict(run.rss <= rss_target)} |")
        shutil.rmtree(sealed) if sealed.is_dir() else sealed.unlink()
        shutil.rmtree(back) if back.is_dir() else back.unlink()
        return protect, restore

    def against_age(self, src: pathlib.Path) -> list[str]:
        age = shutil.which("age")
        keygen = shutil.which("age-keygen")
        if age is None or keygen is None:
            return ["age is not installed (apt-get install age): no comparison"]
        key = self.work / "age.key"
        subprocess.run([keygen, "-o", str(key)], check=True, capture_output=True)
        recipient = subprocess.run([keygen, "-y", str(key)], check=True, capture_output=True,
                                   text=True).stdout.strip()
        sealed, back = self.work / "age.age", self.work / "age.back"
        warm(src)
        protect = best_of(self.repeats, [sealed], [age, "-r", recipient, "-o", str(sealed), str(src)])
        restore = best_of(self.repeats, [back], [age, "-d", "-i", str(key), "-o", str(back), str(sealed)])
        sealed.unlink()
        back.unlink()
        ours = self.round_trip("binary", False, [src], self.repeats, RSS_TARGET)
        lines = ["| action | vesk wall | vesk CPU | age wall | age CPU | vesk / age (target <= 0.8) |",
                 "|---|--:|--:|--:|--:|--:|"]
        for op, mine, theirs in (("protect", ours[0], protect), ("restore", ours[1], restore)):
            ratio = mine.wall / theirs.wall
            lines.append(f"| {op} | {mine.wall:.2f} s | {mine.cpu:.2f} s | {theirs.wall:.2f} s | "
                         f"{theirs.cpu:.2f} s | {ratio:.2f}x: {verdict(ratio <= AGE_TARGET)} |")
        lines.append(f"(age peak RSS: protect {human(protect.rss)}, restore {human(restore.rss)})")
        return lines

    def in_memory(self, block: bytes) -> tuple[float, float] | None:
        """Seconds per byte of the whole-buffer path on IN_MEMORY_SIZE of text."""
        try:
            import pyveskfile  # noqa: F401
        except ImportError:
            return None
        src = self.work / "text-memory.txt"
        make_text(src, IN_MEMORY_SIZE, block)
        warm(src)
        script = f"""
import os, sys, time, pathlib
from pyveskfile import encrypt, decrypt, EncryptParams, DecryptParams, Compressors
ids = pathlib.Path({str(self.ids)!r})
oc, ok, dc, dk = ((ids / n).read_bytes() for n in
                  ("origin.crt.pem", "origin.key.pem", "destination.crt.pem", "destination.key.pem"))
src, out = sys.argv[1], sys.argv[2]
def once(op):
    start = time.perf_counter()
    with open(src if op == "p" else out + ".vesk", "rb", buffering=0) as f:
        data = f.read()
    if op == "p":
        params = EncryptParams()
        params.compressor = Compressors.GZIP
        result = encrypt(oc, ok, dc, params, data)
        target = out + ".vesk"
    else:
        result = decrypt(oc, dc, dk, DecryptParams(), data)
        target = out + ".back"
    del data
    with open(target, "wb", buffering=0) as f:
        f.write(result)
    return time.perf_counter() - start
best_p = min(once("p") for _ in range({self.repeats}))
best_r = min(once("r") for _ in range({self.repeats}))
print(best_p, best_r)
"""
        out = self.work / "memory"
        done = subprocess.run([sys.executable, "-c", script, str(src), str(out)], check=True,
                              capture_output=True, text=True)
        protect, restore = (float(x) for x in done.stdout.split())
        for p in (src, pathlib.Path(f"{out}.vesk"), pathlib.Path(f"{out}.back")):
            p.unlink()
        return protect / IN_MEMORY_SIZE, restore / IN_MEMORY_SIZE


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--full", action="store_true",
                        help="1 GiB and 8 GiB files (default: 256 MiB each)")
    parser.add_argument("--no-8gib", action="store_true", help="--full without the 8 GiB file")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--dir", type=pathlib.Path, default=None,
                        help="where the files go (default: a temporary directory)")
    args = parser.parse_args()
    vesk = find_vesk()
    binary_size = GIB if args.full else 256 * MIB
    text_size = GIB if args.full else 256 * MIB

    with tempfile.TemporaryDirectory(prefix="vesk-stream-bench-", dir=args.dir) as tmp:
        work = pathlib.Path(tmp)
        free = shutil.disk_usage(work).free
        need = (30 if args.full else 2) * GIB
        if free < need:
            sys.exit(f"{human(free)} free under {work}; this run needs about {human(need)}")
        bench = Bench(work, vesk, args.repeats)
        print(f"vesk: {vesk}; best of {args.repeats}, page cache warm; {os.cpu_count()} cores, "
              f"load average {os.getloadavg()[0]:.1f} before the runs")

        binary = work / "binary.bin"
        make_binary(binary, binary_size)
        print(f"\n{human(binary_size)} binary, encrypted, Plain/Plain, against age:\n")
        print("\n".join(bench.against_age(binary)))

        block = prose(TEXT_BLOCK)
        text = work / "text.txt"
        make_text(text, text_size, block)
        text_runs = bench.round_trip("text UTF-16BE+gzip", True, [text], args.repeats, RSS_TARGET)

        copy = work / "second.bin"
        shutil.copyfile(binary, copy)
        bench.round_trip("binary", False, [binary, copy], 1, RSS_TARGET_J2)
        copy.unlink()
        if args.full:
            text_copy = work / "second.txt"
            shutil.copyfile(text, text_copy)
            bench.round_trip("text UTF-16BE+gzip", True, [text, text_copy], 1, RSS_TARGET_J2)
            text_copy.unlink()
        if args.full and not args.no_8gib:
            binary.unlink()
            big = work / "big.bin"
            make_binary(big, 8 * GIB)
            bench.round_trip("binary", False, [big], 1, RSS_TARGET)
            big.unlink()

        print("\nPeak RSS of the whole vesk process (the highest of the runs):\n")
        print("| case | input | wall | CPU | peak RSS | target |")
        print("|---|--:|--:|--:|--:|--:|")
        print("\n".join(bench.rows))

        per_byte = bench.in_memory(block)
        print(f"\n{human(text_size)} UTF-8 text, UTF-16BE and gzip, per byte against the "
              f"in-memory path at {human(IN_MEMORY_SIZE)}:\n")
        if per_byte is None:
            print("pyveskfile is not importable here: no in-memory figure")
            return
        print("| action | vesk | in-memory | ratio (target <= 1.25x) |")
        print("|---|--:|--:|--:|")
        for op, run, memory in (("protect", text_runs[0], per_byte[0]),
                                ("restore", text_runs[1], per_byte[1])):
            ours = run.wall / text_size
            ratio = ours / memory
            print(f"| {op} | {1000 * MIB * ours:.2f} ms/MiB | {1000 * MIB * memory:.2f} ms/MiB | "
                  f"{ratio:.2f}x: {verdict(ratio <= IN_MEMORY_TARGET)} |")


if __name__ == "__main__":
    main()
