"""What vesk's defaults cost and save on a mixed tree, beside the choices they replace.

    python bench/defaults_bench.py [--scale N] [--repeats N] [--dir DIR]

With no --encoder or --compressor, vesk protect chooses per file: UTF-8 text
as UTF-16BE and gzip, other files plain, and gzip only where their start,
middle and end shrink by an eighth at gzip's fastest level. This makes a tree like a
delivery, a folder per kind of file, and protects each folder with

  - the defaults (--encoder auto --compressor auto),
  - --compressor plain (text doubles as UTF-16BE, nothing spent compressing),
  - --compressor gzip (every file compressed, whether it gains or not),

printing per kind the input size, each choice's output size and wall time
(best of --repeats, -j 2, page cache warm). The defaults' outputs are then
restored with defaults and compared with the inputs, byte for byte. vesk is
build/*/cli/vesk, $VESK or the one on PATH; the identities are the demo's.
"""

from __future__ import annotations

import argparse
import gzip
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
IDS = ROOT / "examples" / "identities"
MIB = 1 << 20


def find_vesk() -> str:
    if os.environ.get("VESK"):
        return os.environ["VESK"]
    for build in ("dev", "release"):
        candidate = ROOT / "build" / build / "cli" / "vesk"
        if candidate.exists():
            return str(candidate)
    found = shutil.which("vesk")
    if found is None:
        sys.exit("vesk not found: build it or set $VESK")
    return found


def csv_text(rng: random.Random, size: int) -> bytes:
    names = ["João", "Conceição", "Müller", "Araújo", "Björn", "Zoë", "Simões", "Inês"]
    lines = []
    total = 0
    while total < size:
        line = (f"2025-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d};{rng.choice(names)};"
                f"PIX RECEBIDO;{rng.randint(0, 99999)},{rng.randint(0, 99):02d}\n")
        lines.append(line)
        total += len(line.encode())
    return "".join(lines).encode()


def log_text(rng: random.Random, size: int) -> bytes:
    levels = ["\x1b[32mINFO\x1b[0m", "\x1b[33mAVISO\x1b[0m", "\x1b[31mERRO\x1b[0m"]
    out = []
    total = 0
    while total < size:
        line = (f"2025-03-{rng.randint(1, 28):02d}T12:{rng.randint(0, 59):02d}:00 "
                f"{rng.choice(levels)} pedido {rng.randint(0, 10**6)} tratado em "
                f"{rng.random():.3f} s\n")
        out.append(line)
        total += len(line.encode())
    return "".join(out).encode()


def make_tree(root: pathlib.Path, scale: int) -> dict[str, int]:
    rng = random.Random(7)
    kinds = {
        "csv": [csv_text(rng, rng.randint(20_000, 200_000)) for _ in range(60 * scale)],
        "logs": [log_text(rng, rng.randint(100_000, 1_000_000)) for _ in range(8 * scale)],
        "media": [os.urandom(rng.randint(100_000, 2 * MIB)) for _ in range(20 * scale)],
        "archives": [gzip.compress(csv_text(rng, 400_000), 6) for _ in range(10 * scale)],
        "binaries": [b"".join(bytes(rng.randint(0, 4096)) + os.urandom(rng.randint(16, 512))
                              for _ in range(400)) for _ in range(8 * scale)],
        "large": [csv_text(rng, 48 * MIB * scale), os.urandom(48 * MIB * scale)],
    }
    sizes = {}
    for kind, files in kinds.items():
        (root / kind).mkdir(parents=True)
        for i, data in enumerate(files):
            (root / kind / f"{i:04}").write_bytes(data)
        sizes[kind] = sum(len(d) for d in files)
    return sizes


def protect(vesk: str, src: pathlib.Path, out: pathlib.Path, extra: list[str]) -> float:
    shutil.rmtree(out, ignore_errors=True)
    out.parent.mkdir(parents=True, exist_ok=True)
    started = time.perf_counter()
    subprocess.run([vesk, "protect", "-q", "-j", "2", "--origin-cert", str(IDS / "origin.crt.pem"),
                    "--origin-key", str(IDS / "origin.key.pem"), "--destination-cert",
                    str(IDS / "destination.crt.pem"), *extra, str(src), "--output-dir", str(out)],
                   check=True)
    return time.perf_counter() - started


def tree_size(root: pathlib.Path) -> int:
    return sum(p.stat().st_size for p in root.rglob("*") if p.is_file())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--scale", type=int, default=1)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--dir")
    args = parser.parse_args()
    vesk = find_vesk()
    for key in IDS.glob("*.key.pem"):
        key.chmod(0o600)
    with tempfile.TemporaryDirectory(dir=args.dir) as work:
        base = pathlib.Path(work)
        sizes = make_tree(base / "in", args.scale)
        choices = {"defaults": [], "--compressor plain": ["--compressor", "plain"],
                   "--compressor gzip": ["--compressor", "gzip"]}
        print(f"vesk: {vesk}; {sum(sizes.values()) / MIB:.0f} MiB in {len(sizes)} kinds; "
              f"best of {args.repeats}, -j 2")
        header = f"{'kind':<10}{'input MiB':>10}"
        for name in choices:
            header += f"{name + ' MiB':>26}{'s':>7}"
        print(header)
        totals = {name: [0, 0.0] for name in choices}
        for kind, size in sizes.items():
            row = f"{kind:<10}{size / MIB:>10.1f}"
            for name, extra in choices.items():
                out = base / "out" / name.replace(" ", "_") / kind
                best = min(protect(vesk, base / "in" / kind, out, extra) for _ in range(args.repeats))
                produced = tree_size(out)
                totals[name][0] += produced
                totals[name][1] += best
                row += f"{produced / MIB:>26.1f}{best:>7.2f}"
            print(row)
        row = f"{'all':<10}{sum(sizes.values()) / MIB:>10.1f}"
        for name in choices:
            row += f"{totals[name][0] / MIB:>26.1f}{totals[name][1]:>7.2f}"
        print(row)
        # The defaults' outputs come back as they went in.
        for kind in sizes:
            back = base / "back" / kind
            back.parent.mkdir(parents=True, exist_ok=True)
            subprocess.run([vesk, "restore", "-q", "-j", "2", "--origin-cert",
                            str(IDS / "origin.crt.pem"), "--destination-cert",
                            str(IDS / "destination.crt.pem"), "--destination-key",
                            str(IDS / "destination.key.pem"),
                            str(base / "out" / "defaults" / kind), "--output-dir", str(back)],
                           check=True)
            for original in (base / "in" / kind).iterdir():
                if (back / original.name).read_bytes() != original.read_bytes():
                    sys.exit(f"{kind}/{original.name} came back different")
        print("restored with defaults: every file identical")


if __name__ == "__main__":
    main()
