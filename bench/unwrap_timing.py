"""Does the time a restore takes to fail tell what a forged C14 decrypts to?

    python bench/unwrap_timing.py [--samples N] [--dir DIR] [--seed S] [--no-core]
                                  [--inject-slowdown CLASS:PERCENT]
    python bench/unwrap_timing.py --analyse timing.csv [timing.csv ...]

A timing test in the manner of the Marvin toolkit, through the module: every
sample is one pyveskfile.decrypt call on a 1 KiB protected file whose C14 is
replaced by a fresh ciphertext of one class, all made before the first timing
(the same classes as the core's program bench/unwrap_timing.cpp):

  valid44, valid32, valid0, valid45, longest  well-formed PKCS#1 v1.5 blocks with
                                              a message of 44, 32, 0, 45, k - 11 bytes
  no_structure                                00 then random bytes (second not 02)
  type1                                       00 01 PS 00 M(44)
  zero_in_ps                                  a 00 among the first 8 padding bytes
  below_n                                     n - r, r random below 2^16

Each block holds one sample of every class in a random order; the order is
written to DIR/order.txt first and read back from there, so the timing loop
sees only class numbers. Timings (perf_counter_ns) go to DIR/timing.csv, one
block per row. Then the statistics: a Friedman test across the classes
(blocks as subjects), and for the worst pair (the smallest p of a paired
Wilcoxon test) the median of the paired differences with a bootstrap 95%
interval, over all classes and again without below_n, the one class whose
C14 itself says what it is. A leak shows as p below 0.05, falling further
with more samples, and a worst-pair interval that excludes 0 (by itself,
that happens by chance too: it is the worst of 36 pairs).

The exit status is 1 when any verdict without below_n finds the classes
differ (a leak), 0 otherwise. --inject-slowdown type1:30 makes every
restore of one class take 30 % longer (a busy wait inside the timed call),
to show that a leak fails the run; it touches the module's timings only.

Without --no-core it also runs the core's program
(build/release/bench/vesk_bench_unwrap_timing) with the same sample count and
analyses its timings. The default sample count is short, for ./run bench; a
real test wants --samples 100000 on a quiet, pinned CPU (taskset -c 1 ...).
"""

from __future__ import annotations

import argparse
import itertools
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
FIXTURES = ROOT / "tests" / "fixtures"
CORE_PROGRAM = ROOT / "build" / "release" / "bench" / "vesk_bench_unwrap_timing"
CLASSES = ("valid44", "valid32", "valid0", "valid45", "longest", "no_structure", "type1",
           "zero_in_ps", "below_n")
C14 = slice(76, 332)
PAYLOAD = 1024
MATERIAL = 44
DEFAULT_SAMPLES = 1000
BOOTSTRAP_ROUNDS = 1000


class Forger:
    """Fresh C14 values of each class for the public key (n, e)."""

    def __init__(self, n: int, e: int, seed: int) -> None:
        self.n, self.e = n, e
        self.k = (n.bit_length() + 7) // 8
        self.rng = random.Random(seed)

    def _nonzero(self, count: int) -> bytes:
        return bytes(self.rng.randrange(1, 256) for _ in range(count))

    def _block(self, kind: int, message: int) -> bytearray:
        # 00 <kind> PS 00 M, PS non-zero.
        return bytearray(b"\x00" + bytes([kind]) + self._nonzero(self.k - message - 3) + b"\x00"
                         + self.rng.randbytes(message))

    def _encrypt(self, em: bytes | bytearray) -> bytes:
        return pow(int.from_bytes(em, "big"), self.e, self.n).to_bytes(self.k, "big")

    def make(self, cls: int) -> bytes:
        name = CLASSES[cls]
        if name.startswith("valid"):
            return self._encrypt(self._block(2, int(name[5:])))
        if name == "longest":
            return self._encrypt(self._block(2, self.k - 11))
        if name == "no_structure":
            em = bytearray(b"\x00" + self.rng.randbytes(self.k - 1))
            while em[1] == 2:
                em[1] = self.rng.randrange(256)
            return self._encrypt(em)
        if name == "type1":
            return self._encrypt(self._block(1, MATERIAL))
        if name == "zero_in_ps":
            em = self._block(2, MATERIAL)
            em[2 + self.rng.randrange(8)] = 0
            return self._encrypt(em)
        assert name == "below_n"
        return (self.n - self.rng.randrange(1, 1 << 16)).to_bytes(self.k, "big")


def write_order(path: pathlib.Path, blocks: int, seed: int) -> None:
    rng = random.Random(seed ^ 0x5DEECE66D)
    classes = list(range(len(CLASSES)))
    with path.open("w") as out:
        for _ in range(blocks):
            rng.shuffle(classes)
            out.write("".join(f"{c}\n" for c in classes))


def read_order(path: pathlib.Path) -> list[int]:
    order = [int(line) for line in path.read_text().split()]
    if not order or len(order) % len(CLASSES) or not all(0 <= c < len(CLASSES) for c in order):
        sys.exit(f"bad order file {path}")
    return order


def measure_module(samples: int, out_dir: pathlib.Path, seed: int,
                   slowdown: tuple[int, float] | None = None) -> pathlib.Path:
    import pyveskfile
    from cryptography import x509
    from cryptography.hazmat.primitives.asymmetric import rsa
    from pyveskfile import DecryptParams, Encoders, EncryptParams

    text = {name: (FIXTURES / name).read_bytes() for name in
            ("origin.crt.pem", "origin.key.pem", "destination.crt.pem", "destination.key.pem")}
    public_key = x509.load_pem_x509_certificate(text["destination.crt.pem"]).public_key()
    assert isinstance(public_key, rsa.RSAPublicKey)
    numbers = public_key.public_numbers()
    forger = Forger(numbers.n, numbers.e, seed)

    eparams = EncryptParams()
    eparams.encoder = Encoders.PLAIN
    data = random.Random(22).randbytes(PAYLOAD)
    sealed = pyveskfile.encrypt(text["origin.crt.pem"], text["origin.key.pem"],
                                text["destination.crt.pem"], eparams, data)
    dparams = DecryptParams()
    dparams.decode = False
    args = (text["origin.crt.pem"], text["destination.crt.pem"], text["destination.key.pem"],
            dparams)
    # The file as made restores; this also loads both identities into the cache.
    if pyveskfile.decrypt(*args, sealed) != data:
        sys.exit("the unforged file does not restore")

    order_path = out_dir / "order.txt"
    write_order(order_path, samples, seed)
    order = read_order(order_path)

    # Every ciphertext is made before the first timing: the work between two
    # calls must not depend on the class (below_n needs no exponentiation).
    c14s = [forger.make(cls) for cls in order]
    head, tail = sealed[:C14.start], sealed[C14.stop:]
    decrypt = pyveskfile.decrypt
    clock = time.perf_counter_ns
    times = [0] * len(order)
    messages: dict[int, set[str]] = {c: set() for c in range(len(CLASSES))}
    slow_class, factor = slowdown if slowdown else (-1, 1.0)
    for i, cls in enumerate(order):
        file = head + c14s[i] + tail
        start = clock()
        try:
            decrypt(*args, file)
            stop = clock()
            messages[cls].add("(restored)")
        except ValueError as error:
            stop = clock()
            messages[cls].add(str(error.args[0]))
        if cls == slow_class:
            # The injected leak: this class's call takes `factor` times as long.
            until = start + int((stop - start) * factor)
            while (stop := clock()) < until:
                pass
        times[i] = stop - start

    csv_path = out_dir / "timing.csv"
    rows = np.array(times, dtype=np.int64).reshape(-1, len(CLASSES))
    ordered = np.array(order).reshape(-1, len(CLASSES))
    table = np.empty_like(rows)
    np.put_along_axis(table, ordered, rows, axis=1)
    np.savetxt(csv_path, table, fmt="%d", delimiter=",", header=",".join(CLASSES), comments="")
    print("messages per class:")
    for c, name in enumerate(CLASSES):
        print(f"  {name:13} " + " / ".join(m.replace("\n", "|") for m in sorted(messages[c])))
    return csv_path


def bootstrap_median(diff: np.ndarray, rng: np.random.Generator) -> tuple[float, float]:
    medians = np.empty(BOOTSTRAP_ROUNDS)
    for r in range(BOOTSTRAP_ROUNDS):
        medians[r] = np.median(diff[rng.integers(0, diff.size, diff.size)])
    low, high = np.percentile(medians, [2.5, 97.5])
    return float(low), float(high)


def analyse(csv_path: pathlib.Path, label: str) -> bool:
    """Prints the figures of one timing file; True when the classes that only
    the key tells apart differ in time (a leak)."""
    with csv_path.open() as f:
        names = f.readline().strip().split(",")
    table = np.loadtxt(csv_path, delimiter=",", skiprows=1, dtype=np.float64, ndmin=2)
    print(f"\n{label}: {table.shape[0]} blocks of {len(names)} classes ({csv_path})")
    print(f"  {'class':13} {'median ns':>10} {'q1':>10} {'q3':>10}")
    for c, name in enumerate(names):
        q1, med, q3 = np.percentile(table[:, c], [25, 50, 75])
        print(f"  {name:13} {med:10.0f} {q1:10.0f} {q3:10.0f}")
    leak = test_classes(table, names, "all classes")
    # below_n differs from the others in C14 itself, which the sender knows:
    # a difference there comes from work on the public value (the range
    # check against n). The others are values no one can tell apart without
    # the key, so a difference among them is the oracle this test looks for.
    keep = [c for c, name in enumerate(names) if name != "below_n"]
    if len(keep) == len(names):
        return leak
    return test_classes(table[:, keep], [names[c] for c in keep],
                        "without below_n (C14 indistinguishable without the key)")


def test_classes(table: np.ndarray, names: list[str], label: str) -> bool:
    """Prints the tests across the classes; True when they differ in time."""
    from scipy import stats

    friedman = stats.friedmanchisquare(*table.T)
    worst = None
    for i, j in itertools.combinations(range(len(names)), 2):
        diff = table[:, i] - table[:, j]
        p = stats.wilcoxon(diff).pvalue if np.any(diff) else 1.0
        key = (p, -abs(float(np.median(diff))))
        if worst is None or key < worst[0]:
            worst = (key, i, j, diff)
    assert worst is not None
    (p_pair, _), i, j, diff = worst
    low, high = bootstrap_median(diff, np.random.default_rng(0))
    print(f"  {label}:")
    print(f"    Friedman test: p = {friedman.pvalue:.3g}")
    print(f"    worst pair: {names[i]} - {names[j]} (Wilcoxon p = {p_pair:.3g}): median difference "
          f"{np.median(diff):.0f} ns, 95% interval [{low:.0f}, {high:.0f}] ns")
    # The verdict rests on the Friedman test: the worst of many pairs has an
    # interval without 0 now and then by chance alone.
    pairs = len(names) * (len(names) - 1) // 2
    differ = bool(friedman.pvalue < 0.05)
    print("    verdict: " + ("the classes differ in time" if differ else
                             f"no difference between the classes found (worst of {pairs} pairs)"))
    return differ


def parse_slowdown(text: str) -> tuple[int, float]:
    name, _, percent = text.partition(":")
    if name not in CLASSES:
        raise argparse.ArgumentTypeError(f"unknown class {name!r}: one of {', '.join(CLASSES)}")
    try:
        value = float(percent)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a percentage: {percent!r}") from None
    if not 0 < value <= 1000:
        raise argparse.ArgumentTypeError("the percentage must be above 0 and at most 1000")
    return CLASSES.index(name), 1 + value / 100


def finish(leaks: list[str]) -> None:
    if leaks:
        print(f"\nLEAK: the classes differ in time in {', '.join(leaks)}")
        sys.exit(1)
    print("\nno leak found")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--samples", type=int, default=DEFAULT_SAMPLES,
                        help=f"samples per class (default {DEFAULT_SAMPLES})")
    parser.add_argument("--dir", type=pathlib.Path, help="where order.txt and timing.csv go")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--no-core", action="store_true", help="the module only")
    parser.add_argument("--analyse", type=pathlib.Path, nargs="+", metavar="CSV",
                        help="only analyse existing timing files")
    parser.add_argument("--inject-slowdown", type=parse_slowdown, metavar="CLASS:PERCENT",
                        help="make one class's restores slower by PERCENT (to see a leak fail "
                             "the run), e.g. type1:30")
    options = parser.parse_args()
    leaks: list[str] = []
    if options.analyse:
        leaks += [str(path) for path in options.analyse if analyse(path, str(path))]
        finish(leaks)
        return
    if options.samples < 1:
        parser.error("--samples must be at least 1")
    seed = options.seed if options.seed is not None else int.from_bytes(os.urandom(8), "big")
    base = options.dir or pathlib.Path(tempfile.mkdtemp(prefix="vesk_unwrap_timing."))
    module_dir = base / "module"
    module_dir.mkdir(parents=True, exist_ok=True)
    print(f"restore with a forged C14 through the module: {options.samples} samples per class")
    if options.inject_slowdown:
        cls, factor = options.inject_slowdown
        print(f"(injected: {CLASSES[cls]} takes {factor:.2f} times as long)")
    if analyse(measure_module(options.samples, module_dir, seed, options.inject_slowdown),
               "module (pyveskfile.decrypt)"):
        leaks.append("the module")
    if not options.no_core:
        if not CORE_PROGRAM.exists():
            print(f"\n(no {CORE_PROGRAM}: build with -DVESK_BENCH=ON for the core's figures)")
        else:
            core_dir = base / "core"
            subprocess.run([str(CORE_PROGRAM), "--samples", str(options.samples), "--dir",
                            str(core_dir), "--seed", str(seed)], check=True,
                           stdout=subprocess.DEVNULL)
            if analyse(core_dir / "timing.csv", "core (vesk::actions::decrypt)"):
                leaks.append("the core")
    finish(leaks)


if __name__ == "__main__":
    main()
