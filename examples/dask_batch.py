"""Protects or restores a set of files on a Dask cluster: vesk plans the batch here, the
files go to the workers in chunks, and each chunk is one vesk run. Everything but the
spreading is vesk's (its options, the walk, the outputs' names, the checks and the
messages), so a batch behaves as one vesk run would.

    python examples/dask_batch.py protect|restore [--scheduler ADDRESS | --workers N]
        [--passphrase-file FILE | --passphrase-fd N | --ask-passphrase]
        VESK'S ARGUMENTS (identities, options, --output-dir DIR, INPUT...)

The identity files that vesk's plan names, and the passphrase, are read here and reach every
vesk through a pipe; a key in a token (pkcs11:) never leaves this machine, so only the local
cluster can use it. Without --scheduler the batch starts a local cluster that speaks mutual
TLS and serves no HTTP. Paths (or file:// URLs) must mean the same here and on every worker.
Exit status 0 when every file succeeded, 1 when any failed, 2 when nothing was attempted.
As a module: run_batch(client, plan_with_vesk(action, vesk_args)).
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import fcntl
import getpass
import os
import pathlib
import shutil
import subprocess
import sys
import time
import urllib.parse
from collections.abc import Iterator, Sequence
from typing import Final, NamedTuple

import cloudpickle
import dask
from distributed import Client, Event, LocalCluster, as_completed, get_worker
from distributed.comm.addressing import get_address_host
from distributed.security import Security

# Workers of a real cluster have vesk but not this file: send its functions by value, as
# they are when it runs as a script.
if __name__ != "__main__":
    cloudpickle.register_pickle_by_value(sys.modules[__name__])

PROG: Final = "dask_batch.py"
PASSPHRASE_OPTION: Final = "--passphrase-fd"   # how every vesk gets the passphrase (or PIN)
KEY_OPTIONS: Final = ("--origin-key", "--destination-key")
TOKEN_SCHEME: Final = "pkcs11:"
# A chunk is one vesk run: big enough that starting vesk costs little beside the work,
# small enough that the work spreads evenly.
FILES_PER_CHUNK: Final = 256
BYTES_PER_CHUNK: Final = 256 << 20


class UsageError(Exception):
    """Nothing was attempted: exit status 2."""


class Identity(NamedTuple):
    """An identity file's text, or the passphrase, for the vesk option that takes it."""

    option: str
    text: bytes


class Failure(NamedTuple):
    path: str
    message: str


class File(NamedTuple):
    source: str    # absolute, as every worker opens it
    output: str    # relative to the output directory
    shown: str     # as vesk named it, for messages
    size: int
    existed: bool  # the output was there before the batch
    identity: str  # as vesk's plan gives it: the file a chunk's vesk must find there


@dataclasses.dataclass
class Plan:
    """vesk's plan; each chunk gets one of its own, with some of the files."""

    action: str
    output_dir: str              # absolute: a worker's working directory is its own
    options: list[str]           # vesk's, as its plan passes them on to every run
    identities: list[Identity]   # the files the plan names, and the passphrase
    files: list[File]
    failures: list[Failure]      # refused by vesk
    skipped: list[Failure]       # left out on purpose, with why


@dataclasses.dataclass
class Report:
    done: int = 0
    bytes_read: int = 0          # the size of the files done
    kept: int = 0                # outputs that existed, left as they were (--skip-existing)
    failures: list[Failure] = dataclasses.field(default_factory=list)
    skipped: list[Failure] = dataclasses.field(default_factory=list)
    files_by_worker: dict[str, int] = dataclasses.field(default_factory=dict)
    done_before_retry: int = 0   # finished by a worker that then died
    read_as: dict[str, int] = dataclasses.field(default_factory=dict)   # "plain", "utf16be"


def local_path(given: str) -> str:
    """A path, or a file:// URL as one; vesk reads files, so mount other storage."""
    scheme, is_url, rest = given.partition("://")
    if not is_url:
        return given
    host = rest.partition("/")[0]
    if scheme != "file" or host not in ("", "localhost"):
        raise UsageError(f"{given}: only local paths and file:// URLs: mount the storage on "
                         "this machine and every worker at the same path, and give that path")
    return urllib.parse.unquote(rest.removeprefix(host))


def find_vesk() -> str:
    """$VESK, else the vesk installed beside this Python, else PATH's."""
    path = os.pathsep.join([os.path.dirname(sys.executable), os.environ.get("PATH", "")])
    found = os.environ.get("VESK") or shutil.which("vesk", path=path)
    if found is None:
        raise UsageError("vesk is not installed beside this Python nor on PATH")
    return found


def run_vesk(action: str, args: Sequence[str], piped: Sequence[Identity],
             stdin: bytes = b"") -> subprocess.CompletedProcess[bytes]:
    """vesk `action` with `args`, each of `piped` given through a pipe of its own: from this
    process's memory into vesk's, which wipes its copy. Each pipe is made big enough to hold
    its text whole, so that it is written before vesk starts."""
    read_ends: list[int] = []
    tokens: list[str] = []
    try:
        for identity in piped:
            read_end, write_end = os.pipe()
            read_ends.append(read_end)
            with open(write_end, "wb") as pipe:
                fcntl.fcntl(pipe, fcntl.F_SETPIPE_SZ, max(len(identity.text), 4096))
                pipe.write(identity.text)
            # The passphrase by descriptor, the files by name.
            path = str(read_end) if identity.option == PASSPHRASE_OPTION else f"/dev/fd/{read_end}"
            tokens += [identity.option, path]
        return subprocess.run([find_vesk(), action, *tokens, *args], input=stdin,
                              capture_output=True, check=False, pass_fds=read_ends)
    finally:
        for read_end in read_ends:
            os.close(read_end)


def plan_with_vesk(action: str, vesk_args: Sequence[str],
                   passphrase: bytes | None = None) -> Plan:
    """vesk's plan, made here once (so that its messages name the files as given) with the
    passphrase, if any, through a pipe; the identity files it names are read here, a key in
    a token stays a URI. UsageError when vesk refuses, its reason printed."""
    secrets = [] if passphrase is None else [Identity(PASSPHRASE_OPTION, passphrase)]
    done = run_vesk(action, [*map(local_path, vesk_args), "--print-plan"], secrets)
    sys.stderr.write(done.stderr.decode(errors="replace"))
    if done.returncode != 0:
        raise UsageError()
    plan = Plan(action, "", [], secrets, [], [], [])
    fields = iter(os.fsdecode(field) for field in done.stdout.split(b"\0")[:-1])
    for kind in fields:   # a record: its kind, then four fields for a file, two for the others
        if kind == "file":   # after the options, --output-dir among them
            source, output, size, identity = next(fields), next(fields), next(fields), next(fields)
            existed = os.path.lexists(os.path.join(plan.output_dir, output))
            plan.files.append(File(os.path.abspath(source), output, source, int(size), existed,
                                   identity))
            continue
        name, value = next(fields), next(fields)
        if kind == "identity" and not value.startswith(TOKEN_SCHEME):
            plan.identities.append(Identity(name, pathlib.Path(value).read_bytes()))
        elif kind in ("identity", "option"):
            if name == "--output-dir":
                value = plan.output_dir = os.path.abspath(value)
            plan.options += [name, value] if value else [name]
        else:
            (plan.failures if kind == "failed" else plan.skipped).append(Failure(name, value))
    if not plan.output_dir:
        raise UsageError("give --output-dir DIR: the workers write under it")
    return plan


def chunks(files: list[File], files_cap: int, bytes_cap: int) -> Iterator[list[File]]:
    """Consecutive files by output path, at most files_cap files and about bytes_cap bytes
    each. Inputs that map to one output stay in one chunk, so the one vesk that sees them all
    refuses the clash."""
    chunk: list[File] = []
    taken = 0
    for file in sorted(files, key=lambda file: file.output):
        if chunk and (len(chunk) >= files_cap or taken + file.size > bytes_cap) \
                and file.output != chunk[-1].output:
            yield chunk
            chunk, taken = [], 0
        chunk.append(file)
        taken += file.size
    if chunk:
        yield chunk


def read_results(results: bytes) -> list[tuple[str, str, str]]:
    """vesk's --results records: the source, ok, failed or skipped (the output existed and
    was left), and vesk's message. An outcome this example does not know is not taken for
    done: it fails with vesk's word for it and its message."""
    fields = results.split(b"\0")
    outcomes = []
    for source, kind, message in zip(fields[::3], fields[1::3], fields[2::3]):
        word, why = kind.decode(errors="replace"), message.decode(errors="replace")
        if word not in ("ok", "failed", "skipped"):
            word, why = "failed", f"vesk reported {word!r}" + (f": {why}" if why else "")
        outcomes.append((os.fsdecode(source), word, why))
    return outcomes


def run_chunk(chunk: Plan,
              threads_per_host: dict[str, int]) -> tuple[str, list[tuple[str, str, str]], int]:
    """On a worker, one vesk run: the worker, vesk's outcomes, and how many files of them an
    earlier attempt had finished."""
    worker = get_worker()
    # A retry after the worker died takes the outputs the first vesk had finished as done,
    # those that were not there before the batch: inputs that map to one output share a
    # chunk, so nothing else in the batch wrote them.
    attempt = Event(str(worker.get_current_task()))   # set by the first attempt
    finished = [f for f in chunk.files if attempt.is_set() and not f.existed
                and os.path.lexists(os.path.join(chunk.output_dir, f.output))]
    attempt.set()
    todo = [f for f in chunk.files if f not in finished]
    options = chunk.options
    if "--jobs" not in options:   # the worker threads on this machine share its cores
        share = threads_per_host.get(get_address_host(worker.address), worker.state.nthreads)
        options = [*options, "--jobs", str(max(1, (os.cpu_count() or 1) // max(1, share)))]
    # Each file with the identity the plan found: the chunk's vesk opens only that file, as
    # the planning run would (no link inside a tree).
    planned = b"".join(os.fsencode(f.source) + b"\0" + os.fsencode(f.output) + b"\0"
                       + f.identity.encode() + b"\0" for f in todo)
    done = run_vesk(chunk.action, [*options, "--planned-from", "-", "--results", "-",
                                   "--stop-with-parent", "-q"], chunk.identities, planned)
    outcomes = [(f.source, "ok", "") for f in finished] + read_results(done.stdout)
    if done.returncode not in (0, 1):   # vesk ended early: the rest failed with its words
        why = (done.stderr.decode(errors="replace").strip()
               or f"vesk ended with status {done.returncode}")
        reported = {source for source, _, _ in outcomes}
        outcomes += [(f.source, "failed", why) for f in todo if f.source not in reported]
    return worker.address, outcomes, len(finished)


def run_batch(client: Client, plan: Plan, *, files_per_chunk: int | None = None,
              bytes_per_chunk: int | None = None) -> Report:
    """Carries out vesk's plan on the client's workers; one file's failure is reported, not
    raised. Chunks are at most FILES_PER_CHUNK files and BYTES_PER_CHUNK bytes, smaller when
    that gives each worker thread fewer than four, unless given."""
    report = Report(failures=list(plan.failures), skipped=list(plan.skipped))
    by_source = {file.source: file for file in plan.files}
    threads_per_host: dict[str, int] = {}
    for info in client.scheduler_info(n_workers=-1)["workers"].values():
        threads_per_host[info["host"]] = threads_per_host.get(info["host"], 0) + info["nthreads"]
    quarter = 4 * (sum(threads_per_host.values()) or 1)
    files_cap = files_per_chunk or max(1, min(FILES_PER_CHUNK, len(plan.files) // quarter))
    bytes_cap = bytes_per_chunk or max(1, min(BYTES_PER_CHUNK,
                                              sum(f.size for f in plan.files) // quarter))
    # The identities travel with each chunk, so that a chunk retried after its worker died
    # has them wherever it runs; they are let go with it.
    shares = [dataclasses.replace(plan, files=files, failures=[], skipped=[])
              for files in chunks(plan.files, files_cap, bytes_cap)]
    futures = {client.submit(run_chunk, chunk, threads_per_host, pure=False): chunk.files
               for chunk in shares}
    for future in as_completed(list(futures)):
        files = futures.pop(future)
        try:
            worker, outcomes, finished = future.result()
        except Exception as error:   # the chunk's workers kept dying
            report.failures += [Failure(f.shown, f"not attempted: {error}") for f in files]
            continue
        finally:
            future.release()
            Event(str(future.key), client=client).clear()
        report.files_by_worker[worker] = report.files_by_worker.get(worker, 0) + len(outcomes)
        report.done_before_retry += finished
        for source, kind, message in outcomes:
            if kind == "ok":
                report.done += 1
                report.bytes_read += by_source[source].size
                if message:   # how vesk wrote or read the file
                    report.read_as[message] = report.read_as.get(message, 0) + 1
            elif kind == "skipped":
                report.kept += 1
            else:
                report.failures.append(Failure(by_source[source].shown, message))
    return report


def start_local_cluster(workers: int) -> LocalCluster:
    """A cluster of `workers` processes here, for this batch alone. Mutual TLS with a
    certificate made for it: no other user can connect, run code on its workers or read the
    identities. No HTTP routes: even without a dashboard the scheduler and each worker serve
    HTTP on loopback, with no password, their topology, directories and logs (a failed
    chunk's traceback) among it. One thread per worker, each running vesk on every core."""
    with dask.config.set({"distributed.scheduler.http.routes": [],
                          "distributed.worker.http.routes": []}):
        return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                            security=Security.temporary(), dashboard_address=None)


def human(size: float) -> str:
    """A size in bytes as vesk's summary shows it: 512 B, 1.5 KiB, 48.2 MiB."""
    units = ["B", "KiB", "MiB", "GiB", "TiB"]
    while size >= 1024 and len(units) > 1:
        size /= 1024
        units.pop(0)
    return f"{size:.0f} B" if units[0] == "B" else f"{size:.1f} {units[0]}"


def summary(report: Report, action: str, seconds: float) -> str:
    """One line, as vesk's but for the whole batch: how many files were done of how many,
    then what was not done and why; size, rate and workers only when some file was done."""
    total = report.done + len(report.failures) + report.kept
    verb = "protected" if action == "protect" else "restored"
    size = f" ({human(report.bytes_read)})" if report.done else ""
    line = f"{PROG}: {report.done} of {total} files {verb}{size} in {seconds:.1f} s"
    if report.done:
        workers = len(report.files_by_worker)
        rate = report.bytes_read / seconds if seconds > 0 else 0.0
        line += f", {human(rate)}/s, on {workers} worker{'s' if workers != 1 else ''}"
        plain, text = report.read_as.get("plain", 0), report.read_as.get("utf16be", 0)
        if plain and text:
            line += f" ({plain} as plain, {text} as UTF-16BE)"
        elif plain or text:
            line += f" (all as {'plain' if plain else 'UTF-16BE'})"
    for count, what in ((len(report.failures), "failed"),
                        (report.kept, "skipped: output exists"),
                        (len(report.skipped), "skipped"),
                        (report.done_before_retry, "finished by a worker that then died")):
        line += f"; {count} {what}" if count else ""
    return line


def descriptor(text: str) -> int:
    """--passphrase-fd's number: argparse refuses the value when this raises."""
    number = int(text)
    if not 0 <= number <= 0x7FFFFFFF:
        raise ValueError(text)
    return number


def make_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, allow_abbrev=False, usage=f"{PROG} protect|restore [options] INPUT...",
        description=__doc__.split("\n\n")[0] if __doc__ else None,
        epilog="Every other argument is vesk's, passed on to it (the identities, --output-dir "
               "DIR, the inputs, --encoder, --skip-existing, ...): see vesk protect --help and "
               "vesk restore --help.")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="join this cluster (tls://host:8786 with Dask's TLS settings)")
    where.add_argument("--workers", type=int, default=2, metavar="N",
                       help="else start a local cluster of N worker processes (default 2)")
    secret = parser.add_mutually_exclusive_group()
    secret.add_argument("--passphrase-file", metavar="FILE",
                        help="as for vesk; read here once, sent to each vesk through a pipe")
    secret.add_argument("--passphrase-fd", type=descriptor, metavar="N", help="the same")
    secret.add_argument("--ask-passphrase", action="store_true",
                        help="the same, asked here on the terminal; without any of these, "
                             "each vesk asks on its own terminal and those on workers have none")
    return parser


def read_passphrase(args: argparse.Namespace) -> bytes | None:
    """The passphrase as vesk would take it: asked here, or the first line of a file or
    descriptor, read a byte at a time so that nothing past that line is taken."""
    try:
        if args.ask_passphrase:
            return getpass.getpass(f"{PROG}: passphrase or PIN of the key: ").encode() + b"\n"
        if args.passphrase_file is not None:
            with open(local_path(args.passphrase_file), "rb") as file:
                return file.readline()
        if args.passphrase_fd is not None:
            with open(args.passphrase_fd, "rb", buffering=0, closefd=False) as file:
                return file.readline()
        return None
    except EOFError:
        raise UsageError("no passphrase given") from None
    except OSError as error:
        raise UsageError(f"cannot read the passphrase: {error.strerror}") from None


def token_keys(vesk_args: Sequence[str]) -> list[str]:
    """The keys in tokens that vesk's arguments name: --origin-key URI, --origin-key=URI."""
    given = [*zip(vesk_args, vesk_args[1:]), *(arg.partition("=")[::2] for arg in vesk_args)]
    return [key for option, key in given
            if option in KEY_OPTIONS and key.startswith(TOKEN_SCHEME)]


def main(argv: Sequence[str]) -> int:
    parser = make_parser()
    args, vesk_args = parser.parse_known_args(argv)
    if not vesk_args or vesk_args[0] not in ("protect", "restore"):
        parser.error("the first argument is protect or restore")
    action = vesk_args.pop(0)
    started = time.monotonic()
    with contextlib.ExitStack() as running:
        try:
            # A key in a token never leaves it, nor this machine: refused before vesk asks
            # for its PIN.
            if args.scheduler is not None and (keys := token_keys(vesk_args)):
                raise UsageError(f"the key {keys[0].split('?')[0]} stays in its token on this "
                                 f"machine; a batch with workers elsewhere ({args.scheduler}) "
                                 "cannot use it: run it without --scheduler")
            if args.scheduler is None and args.workers < 1:
                raise UsageError("--workers must be at least 1")
            plan = plan_with_vesk(action, vesk_args, read_passphrase(args))
            if args.scheduler is not None and not args.scheduler.startswith("tls://"):
                print(f"{PROG}: warning: {args.scheduler} is not a tls:// address: the "
                      "identities, private key included, cross the network unencrypted, and "
                      "anyone who can reach the scheduler can run code on its workers",
                      file=sys.stderr)
            try:
                cluster = (args.scheduler if args.scheduler is not None
                           else running.enter_context(start_local_cluster(args.workers)))
                client = running.enter_context(Client(cluster))
            except (OSError, TypeError, ValueError) as error:
                # Nothing answers; a tls:// address without Dask's TLS settings; an address
                # Dask cannot parse.
                raise UsageError(f"cannot start or reach the cluster: {error}") from None
        except UsageError as error:
            if str(error):
                print(f"{PROG}: {error}", file=sys.stderr)
            return 2
        report = run_batch(client, plan)
    for path, why in report.skipped:
        print(f"{path}: skipped: {why}", file=sys.stderr)
    for path, message in report.failures:
        print(f"{path}: {message}", file=sys.stderr)
    print(summary(report, action, time.monotonic() - started), file=sys.stderr)
    return 1 if report.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
