"""Benchmark of gzip on text: the codec on every core against pigz, igzip, gzip and age.

    python bench/text_bench.py [--full | --mib N] [--repeats N] [--levels 1,2,...] [--dir DIR]

Text is what vesk mostly carries, as UTF-16BE. This makes a UTF-8 text of
bank-statement lines (CSV: dates, names with accents, amounts; --full:
1 GiB, default: 256 MiB) and its UTF-16BE form, then prints side by side:

  - the gzip codec on every core (vesk_bench_parallel_gzip, a C++ binary of
    this repository built with -DVESK_BENCH=ON) at each level on the UTF-16BE
    form, streamed from the page cache into a file as vesk's pipeline feeds
    it: wall time, CPU time, size, peak RSS; and the one-core zlib writer it
    replaces (level 4, "one core");
  - `gzip -6 | age`, `pigz -p 2 -6 | age`, `igzip -1 -T 2 | age` on the UTF-8
    text (Debian packages gzip, pigz, isal, age): wall time, output size;
  - the inflate of the codec's default-level member (ISA-L's reader, then the
    zlib reader it replaces) against `age -d | gunzip` and `age -d | igzip -d`.

The codec is timed alone (no UTF-16BE encoding, no cipher), and so is vesk
end to end (build/*/cli/vesk, $VESK or the one on PATH): protect of the UTF-8
text at the default level and at level 1, and restore, with vesk's peak RSS. The members of levels 1 and the
default are checked with `gzip -t` and Python's gzip. Each time is the best
of --repeats runs (levels 7 to 9: one run), page cache warm; the whole
pipelines, vesk's and the peers', run in turn, a round at a time. The binary is
found under build/*/bench/ or given as $VESK_BENCH_GZIP.
"""

from __future__ import annotations

import argparse
import functools
import gzip
import os
import pathlib
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable

ROOT = pathlib.Path(__file__).resolve().parent.parent
MIB, GIB = 1 << 20, 1 << 30
BLOCK = 64 * MIB       # distinct text, repeated far beyond DEFLATE's 32 KiB window
DEFAULT_LEVEL = 3      # vesk protect's default (cli/src/protect.hpp); 4 is the library's
SLOW_LEVELS = (7, 8, 9)

FIRST = ["João", "José", "Maria", "Antônio", "Francisco", "Ana", "Luís", "Conceição", "Sebastião", "Mônica",
         "Inês", "Tânia", "Márcio", "Fábio", "Cecília", "Lúcia", "Vinícius", "Estêvão", "Gonçalo", "Brás",
         "Renée", "Zoë", "Jürgen", "Björn", "Agnès", "Hélène", "Çağla", "Núria", "Íris", "Joaquim"]
LAST = ["Conceição", "Gonçalves", "Magalhães", "Araújo", "Simões", "Guimarães", "Peçanha", "Brandão",
        "Falcão", "Lourenço", "Mendonça", "Assunção", "Nóbrega", "Sá", "Müller", "Françoise", "Ribeiro",
        "Silva", "Souza", "Oliveira", "Pereira", "Ferreira", "Damião", "Carvalho", "Estevão", "Gusmão"]
KINDS = ["PIX RECEBIDO", "PIX ENVIADO", "TED", "DOC", "PAGAMENTO BOLETO", "COMPRA CARTÃO", "TARIFA",
         "SAQUE", "DEPÓSITO", "RENDIMENTO POUPANÇA", "DÉBITO AUTOMÁTICO", "ESTORNO"]
SHOPS = ["Padaria São João", "Farmácia Popular", "Açougue Irmãos", "Posto Ipiranga", "Mercadão Municipal",
         "Livraria Cultura", "Restaurante Três Corações", "Café Pão de Açúcar", "Eletrônicos Ação",
         "Óptica Visão"]
CATEGORIES = ["Transferência", "Alimentação", "Saúde", "Serviços", "Lazer", "Transporte"]


def money(cents: int) -> str:
    """1.234,56 (Brazilian grouping), with a minus sign for debits."""
    whole = f"{abs(cents) // 100:,}".replace(",", ".")
    return f"{'-' if cents < 0 else ''}{whole},{abs(cents) % 100:02d}"


def statement(size: int, seed: int = 31) -> bytes:
    """UTF-8 CSV of whole bank-statement lines, at least `size` bytes, the same on every machine."""
    rng = random.Random(seed)
    lines = ["data;descrição;categoria;valor;saldo;documento\n"]
    total, balance, day = 0, 1_234_567, 0
    while total < size:
        day += rng.random() < 0.2
        year, month, mday = 2020 + (day // 336) % 7, 1 + (day // 28) % 12, 1 + day % 28
        kind = rng.choice(KINDS)
        if kind.startswith(("COMPRA", "PAGAMENTO", "DÉBITO")):
            who = rng.choice(SHOPS)
        else:
            who = f"{rng.choice(FIRST)} {rng.choice(LAST)} {rng.choice(LAST)}"
        if rng.random() < 0.9:
            cents = rng.randint(-250_000, 300_000)
        else:
            cents = rng.randint(-5_000_000, 5_000_000)
        balance += cents
        line = (f"{mday:02d}/{month:02d}/{year};{kind} - {who};{rng.choice(CATEGORIES)};"
                f"{money(cents)};{money(balance)};{rng.randrange(10**11):011d}\n")
        lines.append(line)
        total += len(line.encode())
    return "".join(lines).encode()


def make_texts(work: pathlib.Path, size: int) -> tuple[pathlib.Path, pathlib.Path]:
    """The UTF-8 text of about `size` bytes (whole blocks of lines) and its UTF-16BE form."""
    block = statement(min(BLOCK, size))
    utf16 = block.decode("utf-8").encode("utf-16-be")
    utf8_path, utf16_path = work / "text.csv", work / "text.utf16be"
    with open(utf8_path, "wb") as f8, open(utf16_path, "wb") as f16:
        for _ in range(max(1, round(size / len(block)))):
            f8.write(block)
            f16.write(utf16)
    return utf8_path, utf16_path


def find_binary() -> pathlib.Path:
    given = os.environ.get("VESK_BENCH_GZIP")
    if given:
        return pathlib.Path(given)
    found = sorted(ROOT.glob("build/*/bench/vesk_bench_parallel_gzip"), key=lambda p: p.stat().st_mtime)
    if not found:
        sys.exit("vesk_bench_parallel_gzip not found: build with -DVESK_BENCH=ON or set VESK_BENCH_GZIP")
    return found[-1]


def find_vesk() -> pathlib.Path | None:
    given = os.environ.get("VESK")
    if given:
        return pathlib.Path(given)
    found = sorted(ROOT.glob("build/*/cli/vesk"), key=lambda p: p.stat().st_mtime)
    if found:
        return found[-1]
    on_path = shutil.which("vesk")
    return pathlib.Path(on_path) if on_path else None


# Runs a command and prints its wall time, CPU time and peak RSS. It runs in
# an interpreter of its own: a child's peak RSS counts the memory of the
# process it was forked from, and this script holds the text it made.
MEASURE = """
import os, subprocess, sys, time
start = time.perf_counter()
with open(os.devnull, "wb") as out:
    process = subprocess.Popen(sys.argv[1:], stdout=out, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
print(os.waitstatus_to_exitcode(status), time.perf_counter() - start,
      usage.ru_utime + usage.ru_stime, usage.ru_maxrss)
"""


def measured(argv: list[str]) -> tuple[float, float, int]:
    """Wall time, CPU time and peak RSS (KiB) of one run of a command, after
    flushing earlier writes."""
    os.sync()
    got = subprocess.run([sys.executable, "-c", MEASURE, *argv], check=True,
                         capture_output=True, text=True).stdout.split()
    if got[0] != "0":
        sys.exit(f"{' '.join(argv)} failed")
    return float(got[1]), float(got[2]), int(got[3])


Run = tuple[float, float, int]   # wall, CPU, peak RSS (KiB; 0 for a pipeline)


def interleaved(repeats: int, jobs: dict[str, Callable[[], Run]]) -> dict[str, Run]:
    """The best run of each job by wall time, the jobs taken in turn, a round at a
    time: a machine whose speed drifts (other guests, heat) weighs on all alike."""
    best: dict[str, Run] = {name: (float("inf"), 0.0, 0) for name in jobs}
    for _ in range(repeats):
        for name, job in jobs.items():
            run = job()
            if run[0] < best[name][0]:
                best[name] = run
    return best


def vesk_jobs(vesk: pathlib.Path, work: pathlib.Path, utf8: pathlib.Path
              ) -> tuple[dict[str, Callable[[], Run]], dict[str, Callable[[], Run]]]:
    """vesk itself, end to end (UTF-16BE, gzip, AES-256-GCM, signature): protect
    at the default level and at level 1, and restore of the default's file."""
    ids = {}
    for name in ("origin.crt.pem", "origin.key.pem", "destination.crt.pem", "destination.key.pem"):
        ids[name] = work / name
        shutil.copyfile(ROOT / "tests" / "fixtures" / name, ids[name])
        ids[name].chmod(0o600)
    protect: dict[str, Callable[[], Run]] = {}
    for level in (None, 1):
        argv = [str(vesk), "protect", "--origin-cert", str(ids["origin.crt.pem"]), "--origin-key",
                str(ids["origin.key.pem"]), "--destination-cert", str(ids["destination.crt.pem"]),
                "--compressor", "gzip", *(["--level", str(level)] if level else []),
                "--force", "-q", "-o", str(work / f"vesk{level or 0}.vesk"), str(utf8)]
        name = f"vesk protect --level {level}" if level else "vesk protect (default level)"
        protect[name + ", UTF-8 in"] = functools.partial(measured, argv)
    back = [str(vesk), "restore", "--origin-cert", str(ids["origin.crt.pem"]),
            "--destination-cert", str(ids["destination.crt.pem"]), "--destination-key",
            str(ids["destination.key.pem"]), "-q", "-o", "-", str(work / "vesk0.vesk")]
    return protect, {"vesk restore (UTF-8 out)": functools.partial(measured, back)}


def fields(line: str) -> dict[str, str]:
    return dict(item.split("=", 1) for item in line.split())


def children_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def shell(command: str) -> Run:
    """Wall and CPU time (every process of the pipeline) of one run of a shell
    pipeline, after flushing earlier writes."""
    os.sync()
    cpu = children_cpu()
    start = time.perf_counter()
    subprocess.run(["bash", "-o", "pipefail", "-c", command], check=True)
    return time.perf_counter() - start, children_cpu() - cpu, 0


def check_member(member: pathlib.Path, original: pathlib.Path) -> str:
    """gzip -t, then Python's gzip against the original, piece by piece."""
    subprocess.run(["gzip", "-t", str(member)], check=True)
    with gzip.open(member, "rb") as inflated, open(original, "rb") as f:
        while True:
            a, b = inflated.read(16 * MIB), f.read(16 * MIB)
            if a != b:
                return f"{member.name}: Python's gzip reads a different content"
            if not a:
                return f"{member.name}: gzip -t and Python's gzip agree"


def cell(text: str) -> str:
    """A table cell: a pipe inside it is escaped."""
    return text.replace("|", "\\|")


def human(n: float) -> str:
    return f"{n / 1e6:,.1f} MB"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="1 GiB of text (default: 256 MiB)")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--levels", default="1,2,3,4,5,6,7,8,9")
    parser.add_argument("--mib", type=int, default=None, help="this many MiB of text instead")
    parser.add_argument("--dir", type=pathlib.Path, default=None)
    args = parser.parse_args()
    size = args.mib * MIB if args.mib else GIB if args.full else 256 * MIB
    # The default level's member is the one the restore side inflates.
    levels = sorted({int(x) for x in args.levels.split(",") if x} | {DEFAULT_LEVEL})
    binary = find_binary()
    for tool in ("gzip", "pigz", "igzip", "age", "age-keygen"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed (apt-get install gzip pigz isal age)")

    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        work = pathlib.Path(tmp)
        start = time.perf_counter()
        utf8, utf16 = make_texts(work, size)
        print(f"text: {human(utf8.stat().st_size)} UTF-8, {human(utf16.stat().st_size)} as UTF-16BE "
              f"(made in {time.perf_counter() - start:.0f} s)")
        print(f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} before the runs; "
              f"best of {args.repeats} (levels 7-9: one run), page cache warm\n")
        subprocess.run(["cat", str(utf8), str(utf16)], stdout=subprocess.DEVNULL, check=True)
        key = work / "age.key"
        subprocess.run(["age-keygen", "-o", str(key)], check=True, stderr=subprocess.DEVNULL)
        recipient = next(line.split(":", 1)[1].strip() for line in key.read_text().splitlines()
                         if line.startswith("# public key:"))

        rows: list[tuple[str, float, str, int, str]] = []
        members: dict[int, pathlib.Path] = {}
        for level in [0, *levels]:
            out = work / f"codec{level}.gz"
            repeats = 1 if level in SLOW_LEVELS else args.repeats
            got = subprocess.run([str(binary), "deflate", str(utf16), str(out), str(level), str(repeats)],
                                 check=True, capture_output=True, text=True).stdout
            f = fields(got)
            name = "one-core zlib writer (today), zlib 4" if level == 0 else f"codec --level {level}"
            rss = f"{int(f['rss_kib']) / 1024:.0f} MiB"
            if level:
                rss += f" (codec bound {int(f['bound_kib']) / 1024:.0f} MiB)"
            rows.append((name + ", UTF-16BE", float(f["wall"]), f"{float(f['cpu']):.2f} s", int(f["size"]), rss))
            members[level] = out
            if level not in (1, DEFAULT_LEVEL):
                out.unlink()
        # Whole pipelines, vesk's and the peers', a round at a time.
        vesk = find_vesk()
        protect_jobs: dict[str, Callable[[], Run]] = {}
        restore_jobs: dict[str, Callable[[], Run]] = {}
        if vesk is None:
            print("vesk not found (build it, or set $VESK): its rows are left out\n")
        else:
            protect_jobs, restore_jobs = vesk_jobs(vesk, work, utf8)
        peers = [("gzip -6 | age", f"gzip -6 -c {utf8}"),
                 ("pigz -p 2 -6 | age", f"pigz -p 2 -6 -c {utf8}"),
                 ("igzip -1 -T 2 | age", f"igzip -1 -T 2 -c {utf8}")]
        sealed = {}
        for name, command in peers:
            sealed[name] = work / (name.split()[0] + ".age")
            protect_jobs[name + ", UTF-8"] = functools.partial(
                shell, f"{command} | age -r {recipient} -o {sealed[name]}")
        outputs = {name: sealed[name.removesuffix(", UTF-8")] if name.endswith(", UTF-8")
                   else work / ("vesk1.vesk" if "--level 1" in name else "vesk0.vesk")
                   for name in protect_jobs}
        for name, (wall, cpu, rss) in interleaved(args.repeats, protect_jobs).items():
            rows.append((name, wall, f"{cpu:.2f} s", outputs[name].stat().st_size,
                         f"{rss / 1024:.0f} MiB" if rss else ""))

        print("| protect side | wall | CPU | output | peak RSS |")
        print("|---|--:|--:|--:|--:|")
        for name, wall, cpu, out_size, rss in rows:
            print(f"| {cell(name)} | {wall:.2f} s | {cpu} | {human(out_size)} | {rss} |")
        by_name = {r[0]: r for r in rows}
        pigz = by_name["pigz -p 2 -6 | age, UTF-8"][1]
        igzip = by_name["igzip -1 -T 2 | age, UTF-8"][1]
        today = by_name["one-core zlib writer (today), zlib 4, UTF-16BE"]
        pigz_cpu = float(by_name["pigz -p 2 -6 | age, UTF-8"][2].split()[0])
        igzip_cpu = float(by_name["igzip -1 -T 2 | age, UTF-8"][2].split()[0])
        print("\nratios (codec alone, UTF-16BE, against the peers' whole pipelines on UTF-8; wall, then CPU,")
        print("which a loaded machine disturbs less; all use both cores):")
        for name in ("vesk protect (default level), UTF-8 in", "vesk protect --level 1, UTF-8 in"):
            if name in by_name:
                row = by_name[name]
                cpu = float(row[2].split()[0])
                print(f"  {name}: {row[1] / pigz:.2f}x / {cpu / pigz_cpu:.2f}x pigz -p 2 -6 | age, "
                      f"{row[1] / igzip:.2f}x / {cpu / igzip_cpu:.2f}x igzip -1 -T 2 | age, "
                      f"{row[3] / today[3]:.3f}x the one-core writer's size, peak RSS {row[4]}")
        for level in levels:
            row = by_name[f"codec --level {level}, UTF-16BE"]
            cpu = float(row[2].split()[0])
            print(f"  level {level}: {row[1] / pigz:.2f}x / {cpu / pigz_cpu:.2f}x pigz -p 2 -6 | age, "
                  f"{row[1] / igzip:.2f}x / {cpu / igzip_cpu:.2f}x igzip -1 -T 2 | age, "
                  f"{row[1] / today[1]:.2f}x today's time, {row[3] / today[3]:.3f}x today's size")

        print()
        restore = []
        got = subprocess.run([str(binary), "inflate", str(members[DEFAULT_LEVEL]), str(args.repeats)],
                             check=True, capture_output=True, text=True).stdout
        for line in got.splitlines():
            f = fields(line)
            reader = "ISA-L reader" if f["reader"] == "isal" else "zlib reader (today)"
            restore.append((f"codec --level {DEFAULT_LEVEL} member (UTF-16BE), {reader}", float(f["wall"]),
                            float(f["cpu"])))
        gz = sealed["gzip -6 | age"]
        restore_jobs["age -d | gunzip (UTF-8)"] = functools.partial(
            shell, f"age -d -i {key} {gz} | gunzip > /dev/null")
        restore_jobs["age -d | igzip -d (UTF-8)"] = functools.partial(
            shell, f"age -d -i {key} {gz} | igzip -d -c > /dev/null")
        whole = interleaved(args.repeats, restore_jobs)
        vesk_restore = [(name, wall, cpu, f"{rss / 1024:.0f} MiB")
                        for name, (wall, cpu, rss) in whole.items() if name.startswith("vesk")]
        restore += [(name, wall, cpu) for name, (wall, cpu, _) in whole.items()
                    if not name.startswith("vesk")]
        print("| restore side | wall | CPU | peak RSS |")
        print("|---|--:|--:|--:|")
        for name, wall, cpu in restore:
            print(f"| {cell(name)} | {wall:.2f} s | {cpu:.2f} s | |")
        for name, wall, cpu, rss in vesk_restore:
            print(f"| {cell(name)} | {wall:.2f} s | {cpu:.2f} s | {rss} |")
        gunzip = restore[2]
        print(f"\nISA-L reader: {restore[0][1] / gunzip[1]:.2f}x (CPU {restore[0][2] / gunzip[2]:.2f}x) "
              f"age -d | gunzip")
        for name, wall, cpu, _ in vesk_restore:
            print(f"{name}: {wall / gunzip[1]:.2f}x (CPU {cpu / gunzip[2]:.2f}x) age -d | gunzip")

        for level in (1, DEFAULT_LEVEL):
            if level in members:
                print(check_member(members[level], utf16))
        print(f"load average {os.getloadavg()[0]:.1f} after the runs")


if __name__ == "__main__":
    main()
