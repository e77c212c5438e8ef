"""Protects or restores a set of files on a Dask cluster: vesk plans the batch
here, the files are spread over the workers in chunks, and each worker runs
vesk on its share. The walk, the rules for outputs, the messages and large
files are vesk's, so a batch behaves as one vesk run would.

    python examples/dask_batch.py protect|restore [--scheduler ADDRESS | --workers N]
        [--passphrase-file FILE | --passphrase-fd N | --ask-passphrase]
        VESK'S ARGUMENTS (identities, options, --output-dir DIR, INPUT...)

Without --scheduler it starts a local cluster that speaks mutual TLS and
serves no HTTP. Paths (or file:// URLs) must mean the same on this machine
and every worker. Exit status 0 when every file succeeded, 1 when any failed,
2 when nothing was attempted. As a module: run_batch(client,
plan_with_vesk(action, identity_files, vesk_args, passphrase), identities),
the passphrase among the identities as Identity(PASSPHRASE_OPTION, text).
"""

from __future__ import annotations

import argparse
import dataclasses
import getpass
import os
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request
import uuid
from collections.abc import Iterator, Sequence
from typing import Final, NamedTuple

import cloudpickle
import dask
from distributed import Client, Event, Future, LocalCluster, as_completed, get_worker
from distributed.comm.addressing import get_address_host
from distributed.security import Security

# Workers of a real cluster have vesk but not this file: send its functions
# by value, as they are when it runs as a script.
if __name__ != "__main__":
    cloudpickle.register_pickle_by_value(sys.modules[__name__])

PROG: Final = "dask_batch.py"
# Read here, they reach each worker's vesk through a pipe, never a disk.
IDENTITY_OPTIONS: Final = {
    "--origin-cert": "origin's certificate (PEM or DER); by default the one the key file holds",
    "--origin-key": "origin's private key, for protect: PEM or DER, PKCS#8 (encrypted or "
                    "not) or PKCS#1, a PKCS#12 bundle (.p12, .pfx), or a pkcs11: URI (local "
                    "cluster only)",
    "--destination-cert": "destination's certificate (PEM or DER); by default the one the key "
                          "file holds",
    "--destination-key": "destination's private key, for restore, in the same forms",
}
# The passphrase (or PIN) of the key, read here once, reaches every vesk on
# this descriptor; the plan's --passphrase-* options are the batch's, not the runs'.
PASSPHRASE_OPTION: Final = "--passphrase-fd"
PASSPHRASE_OPTIONS: Final = ("--passphrase-fd", "--passphrase-file")
TOKEN_SCHEME: Final = "pkcs11:"
# A chunk is one vesk run: big enough that starting vesk costs little beside
# the work, small enough that the work spreads evenly.
FILES_PER_CHUNK: Final = 256
BYTES_PER_CHUNK: Final = 256 << 20


class UsageError(Exception):
    """Nothing was attempted: exit status 2."""


class Identity(NamedTuple):
    """One identity file's text, or the passphrase, for the vesk option that
    takes it; a key in a token is named by its URI instead, text empty."""

    option: str
    text: bytes
    uri: str = ""

    @classmethod
    def read(cls, option: str, path: str) -> Identity:
        if path.startswith(TOKEN_SCHEME):
            return cls(option, b"", path)
        with open(local_path(path), "rb") as file:
            return cls(option, file.read())

    def tokens(self, read_end: int | None) -> tuple[str, str]:
        """The option and its value for a vesk that reads the text at read_end."""
        if self.uri:
            return self.option, self.uri
        assert read_end is not None
        return self.option, (str(read_end) if self.option == PASSPHRASE_OPTION
                             else f"/dev/fd/{read_end}")


class Failure(NamedTuple):
    path: str
    message: str


class File(NamedTuple):
    source: str    # absolute, as every worker opens it
    output: str    # relative to the output directory
    shown: str     # as vesk named it, for messages
    size: int
    existed: bool  # the output was there before the batch


class Job(NamedTuple):
    """What every chunk's vesk is told besides its files."""

    action: str
    output_dir: str      # absolute: a worker's working directory is its own
    options: list[str]   # vesk's, as vesk chose to pass them on


@dataclasses.dataclass
class Plan:
    job: Job
    files: list[File]
    failures: list[Failure]   # refused by vesk
    skipped: list[Failure]    # left out on purpose, with why


@dataclasses.dataclass
class Report:
    done: int = 0
    bytes_read: int = 0          # the size of the files done
    kept: int = 0                # outputs that existed, left as they were (--skip-existing)
    failures: list[Failure] = dataclasses.field(default_factory=list)
    skipped: list[Failure] = dataclasses.field(default_factory=list)
    files_by_worker: dict[str, int] = dataclasses.field(default_factory=dict)
    done_before_retry: int = 0   # finished by a worker that then died


def local_path(given: str) -> str:
    """A path, or a file:// URL as one; vesk reads files, so mount other storage."""
    if "://" not in given:
        return given
    url = urllib.parse.urlsplit(given)
    if url.scheme != "file" or url.netloc not in ("", "localhost"):
        raise UsageError(f"{given}: only local paths and file:// URLs: mount the storage on "
                         "this machine and every worker at the same path, and give that path")
    return urllib.request.url2pathname(url.path)


def find_vesk() -> str:
    """$VESK, else the vesk installed beside this Python, else PATH's."""
    beside = os.path.join(os.path.dirname(sys.executable), "vesk")
    found = os.environ.get("VESK") or (beside if os.access(beside, os.X_OK)
                                       else shutil.which("vesk"))
    if found is None:
        raise UsageError("vesk is not installed beside this Python nor on PATH")
    return found


def read_passphrase(file: str | None, descriptor: int | None) -> bytes:
    """The first line of the file or descriptor, as vesk would read it; from
    a descriptor, nothing past that line is taken."""
    try:
        if file is not None:
            with open(local_path(file), "rb") as opened:
                return opened.readline()
        assert descriptor is not None
        line = b""
        while not line.endswith(b"\n") and (byte := os.read(descriptor, 1)):
            line += byte
        return line
    except OSError as error:
        raise UsageError(f"cannot read the passphrase: {error.strerror}") from None


def refuse_token_keys(identity_files: Sequence[tuple[str, str]], scheduler: str | None) -> None:
    """A key in a token never leaves it, nor this machine: only the local
    cluster's workers, here, can sign or decrypt with it."""
    for _, path in identity_files:
        if scheduler is not None and path.startswith(TOKEN_SCHEME):
            shown = path.split("?")[0]   # a query may hold the PIN
            raise UsageError(f"the key {shown} stays in its token on this machine; a batch "
                             f"with workers elsewhere ({scheduler}) cannot use it: run it "
                             "without --scheduler")


def plan_with_vesk(action: str, identity_files: Sequence[tuple[str, str]],
                   vesk_args: Sequence[str], passphrase: bytes | None = None) -> Plan:
    """vesk's plan, made here once: vesk checks the identities and options,
    warns once for the whole batch, and walks the inputs by its own rules.
    The passphrase, when given, reaches it through a pipe. UsageError when
    it refuses, its reason printed."""
    argv = [find_vesk(), action, *(token for option, path in identity_files
                                   for token in (option, local_path(path))),
            *map(local_path, vesk_args), "--print-plan"]
    read_end, write_end = os.pipe() if passphrase is not None else (-1, -1)
    if passphrase is not None:
        argv += Identity(PASSPHRASE_OPTION, passphrase).tokens(read_end)
        giver = threading.Thread(target=_give, args=(write_end, passphrase))
        giver.start()
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, check=False,
                              pass_fds=[read_end] if passphrase is not None else [])
    finally:
        if passphrase is not None:
            os.close(read_end)
            giver.join()
    sys.stderr.write(done.stderr.decode(errors="replace"))
    if done.returncode != 0:
        raise UsageError()
    fields = [os.fsdecode(field) for field in done.stdout.split(b"\0")[:-1]]
    plan = Plan(Job(action, "", []), [], [], [])
    while fields:   # a record: its kind, then three fields for a file, two for the others
        kind, *values = fields[:4 if fields[0] == "file" else 3]
        del fields[:1 + len(values)]
        if kind == "option" and values[0] == "--output-dir":
            plan.job = plan.job._replace(output_dir=os.path.abspath(values[1]))
        elif kind == "option":
            if values[0] not in PASSPHRASE_OPTIONS:   # each run gets its own descriptor
                plan.job.options.extend(values if values[1] else values[:1])
        elif kind == "file":   # after the options, --output-dir among them
            existed = os.path.lexists(os.path.join(plan.job.output_dir, values[1]))
            plan.files.append(File(os.path.abspath(values[0]), values[1], values[0],
                                   int(values[2]), existed))
        else:
            (plan.failures if kind == "failed" else plan.skipped).append(Failure(*values))
    if not plan.job.output_dir:
        raise UsageError("give --output-dir DIR: the workers write under it")
    return plan


def chunks(files: list[File], files_cap: int, bytes_cap: int) -> Iterator[list[File]]:
    """Consecutive files by output path, at most files_cap files and about
    bytes_cap bytes each. Inputs that map to one output stay in one chunk, so
    the one vesk that sees them all refuses the clash."""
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


# --- on a worker ---


class Outcome(NamedTuple):
    source: str
    kind: str      # ok, failed or skipped (the output existed and was left)
    message: str   # vesk's: why, for failed; a note or nothing, for ok


def read_results(results: bytes) -> list[Outcome]:
    """vesk's --results records: the source, its outcome and the message,
    each ending in a NUL byte. An outcome this example does not know is not
    taken for done: it fails with vesk's word for it and its message."""
    fields = results.split(b"\0")
    outcomes = []
    for i in range(0, len(fields) - 2, 3):
        source, kind, message = (fields[i], fields[i + 1].decode(errors="replace"),
                                 fields[i + 2].decode(errors="replace"))
        if kind not in ("ok", "failed", "skipped"):
            message = f"vesk reported {kind!r}" + (f": {message}" if message else "")
            kind = "failed"
        outcomes.append(Outcome(os.fsdecode(source), kind, message))
    return outcomes


class ChunkResult(NamedTuple):
    worker: str
    outcomes: list[Outcome]
    done_before: list[str]   # sources an earlier attempt finished


def _run_chunk(job: Job, identities: tuple[Identity, ...], files: list[File], attempt_name: str,
               threads_per_host: dict[str, int]) -> ChunkResult:
    worker = get_worker()
    # A retry after the worker died counts the outputs the first vesk had
    # finished as done (only those not there before the batch: inputs that
    # map to one output share a chunk, so nothing else in the batch wrote them).
    attempt = Event(attempt_name)
    retry = attempt.is_set()
    attempt.set()
    done_before = [f.source for f in files if retry and not f.existed
                   and os.path.lexists(os.path.join(job.output_dir, f.output))]
    todo = [f for f in files if f.source not in done_before]

    options = job.options
    if "--jobs" not in options:   # the worker threads on this machine share its cores
        share = threads_per_host.get(get_address_host(worker.address), worker.state.nthreads)
        options = [*options, "--jobs", str(max(1, (os.cpu_count() or 1) // max(1, share)))]
    sent = [identity for identity in identities if not identity.uri]
    pipes = [os.pipe() for _ in sent]
    argv = [find_vesk(), job.action,
            *(token for identity, (read_end, _) in zip(sent, pipes)
              for token in identity.tokens(read_end)),
            *(token for identity in identities if identity.uri for token in identity.tokens(None)),
            *options, "--pairs-from", "-", "--results", "-", "--output-dir", job.output_dir,
            "--stop-with-parent", "-q"]
    try:
        process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, pass_fds=[r for r, _ in pipes])
    finally:
        for read_end, _ in pipes:
            os.close(read_end)
    givers = [threading.Thread(target=_give, args=(write_end, identity.text))
              for identity, (_, write_end) in zip(sent, pipes)]
    for giver in givers:
        giver.start()
    pairs = b"".join(os.fsencode(f.source) + b"\0" + os.fsencode(f.output) + b"\0" for f in todo)
    results, errors = process.communicate(pairs)
    for giver in givers:
        giver.join()

    ran = read_results(results)
    if process.returncode not in (0, 1):   # vesk ended early: the rest failed with its words
        why = errors.decode(errors="replace").strip() or f"vesk ended with status {process.returncode}"
        reported = {outcome.source for outcome in ran}
        ran += [Outcome(f.source, "failed", why) for f in todo if f.source not in reported]
    return ChunkResult(worker.address, ran, done_before)


def _give(descriptor: int, text: bytes) -> None:
    # From this process's memory into vesk's, which wipes its copy.
    try:
        view = memoryview(text)
        while view:
            view = view[os.write(descriptor, view):]
    except BrokenPipeError:
        pass   # vesk ended first; it says why
    finally:
        os.close(descriptor)


# --- on the calling machine ---


def run_batch(client: Client, plan: Plan, identities: Sequence[Identity], *,
              files_per_chunk: int | None = None, bytes_per_chunk: int | None = None) -> Report:
    """Carries out vesk's plan on the client's workers; one file's failure is
    reported, not raised. Chunks are at most FILES_PER_CHUNK files and
    BYTES_PER_CHUNK bytes, smaller when that gives each worker thread fewer
    than four, unless given."""
    report = Report(failures=list(plan.failures), skipped=list(plan.skipped))
    by_source = {file.source: file for file in plan.files}
    threads_per_host: dict[str, int] = {}
    for info in client.scheduler_info(n_workers=-1)["workers"].values():
        threads_per_host[info["host"]] = threads_per_host.get(info["host"], 0) + info["nthreads"]
    quarter = 4 * (sum(threads_per_host.values()) or 1)
    files_cap = files_per_chunk or max(1, min(FILES_PER_CHUNK, len(plan.files) // quarter))
    bytes_cap = bytes_per_chunk or max(1, min(BYTES_PER_CHUNK,
                                              sum(f.size for f in plan.files) // quarter))
    # The identities travel with each chunk, so that a chunk retried after its
    # worker died has them wherever it runs; they are let go with it.
    futures: dict[Future[ChunkResult], tuple[str, list[File]]] = {}
    for chunk in chunks(plan.files, files_cap, bytes_cap):
        name = f"vesk-{plan.job.action}-{uuid.uuid4().hex}"
        futures[client.submit(_run_chunk, plan.job, tuple(identities), chunk, name,
                              threads_per_host, key=name, pure=False)] = (name, chunk)
    for future in as_completed(list(futures)):
        name, chunk = futures.pop(future)
        try:
            result: ChunkResult = future.result()
        except Exception as error:   # the chunk's workers kept dying
            report.failures += [Failure(f.shown, f"not attempted: {error}") for f in chunk]
            continue
        finally:
            future.release()
            Event(name, client=client).clear()
        outcomes = [Outcome(source, "ok", "") for source in result.done_before] + result.outcomes
        report.files_by_worker[result.worker] = (report.files_by_worker.get(result.worker, 0)
                                                 + len(outcomes))
        report.done_before_retry += len(result.done_before)
        for source, kind, message in outcomes:
            if kind == "ok":
                report.done += 1
                report.bytes_read += by_source[source].size
            elif kind == "skipped":
                report.kept += 1
            else:
                report.failures.append(Failure(by_source[source].shown, message))
    return report


# --- the command line ---


def start_local_cluster(workers: int) -> LocalCluster:
    """A cluster of `workers` processes here, for this batch alone. Mutual TLS
    with a certificate made for it: no other user can connect, run code on
    its workers or read the identities. No HTTP routes: even without a
    dashboard the scheduler and each worker serve HTTP on loopback, with no
    password, their topology, directories and logs (a failed chunk's
    traceback) among it. One thread per worker, each running vesk on every core."""
    with dask.config.set({"distributed.scheduler.http.routes": [],
                          "distributed.worker.http.routes": []}):
        return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                            security=Security.temporary(), dashboard_address=None)


def _connect(scheduler: str | None, workers: int) -> tuple[Client, LocalCluster | None]:
    if scheduler is None:
        if workers < 1:
            raise UsageError("--workers must be at least 1")
        cluster = start_local_cluster(workers)
        return Client(cluster), cluster
    if not scheduler.startswith("tls://"):
        print(f"{PROG}: warning: {scheduler} is not a tls:// address: the identities, "
              "private key included, cross the network unencrypted, and anyone who can "
              "reach the scheduler can run code on its workers", file=sys.stderr)
    return Client(scheduler), None


def human(size: float) -> str:
    """A size in bytes as vesk's summary shows it: 512 B, 1.5 KiB, 48.2 MiB."""
    units = ("B", "KiB", "MiB", "GiB", "TiB")
    unit = 0
    while size >= 1024 and unit + 1 < len(units):
        size /= 1024
        unit += 1
    return f"{size:.0f} B" if unit == 0 else f"{size:.1f} {units[unit]}"


def summary(report: Report, action: str, seconds: float) -> str:
    """One line: how many files were done of how many, then what was not
    done and why; size, rate and workers only when some file was done."""
    verb = "protected" if action == "protect" else "restored"
    total = report.done + len(report.failures) + report.kept
    line = f"{PROG}: {report.done} of {total} files {verb}"
    if report.done:
        workers = len(report.files_by_worker)
        rate = report.bytes_read / seconds if seconds > 0 else 0.0
        line += (f" ({human(report.bytes_read)}) in {seconds:.1f} s, {human(rate)}/s, "
                 f"on {workers} worker{'s' if workers != 1 else ''}")
    else:
        line += f" in {seconds:.1f} s"
    for count, what in ((len(report.failures), "failed"),
                        (report.kept, "skipped: output exists"),
                        (len(report.skipped), "skipped"),
                        (report.done_before_retry, "finished by a worker that then died")):
        line += f"; {count} {what}" if count else ""
    return line


def _print(report: Report, action: str, seconds: float) -> None:
    for path, why in report.skipped:
        print(f"{path}: skipped: {why}", file=sys.stderr)
    for path, message in report.failures:
        print(f"{path}: {message}", file=sys.stderr)
    print(summary(report, action, seconds), file=sys.stderr)


def make_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, allow_abbrev=False, usage=f"{PROG} protect|restore [options] INPUT...",
        description=__doc__.split("\n\n")[0] if __doc__ else None,
        epilog="Every other argument is vesk's, passed on to it (--output-dir DIR, the "
               "inputs, --encoder, --skip-existing, ...): see vesk protect --help and vesk "
               "restore --help.")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="join this cluster (tls://host:8786 with Dask's TLS settings)")
    where.add_argument("--workers", type=int, default=2, metavar="N",
                       help="else start a local cluster of N worker processes (default 2)")
    for option, what in IDENTITY_OPTIONS.items():
        parser.add_argument(option, metavar="FILE",
                            help=f"{what}; read here and sent to each worker's vesk")
    secret = parser.add_mutually_exclusive_group()
    secret.add_argument("--passphrase-file", metavar="FILE",
                        help="the key's passphrase (or the token's PIN): the first line of "
                             "this file, read here and sent to every vesk through a pipe")
    secret.add_argument("--passphrase-fd", type=int, metavar="N",
                        help="the same, read from this open file descriptor")
    secret.add_argument("--ask-passphrase", action="store_true",
                        help="the same, asked here on the terminal; without any of these, "
                             "each vesk asks on its own terminal and those on workers have none")
    return parser


def main(argv: Sequence[str]) -> int:
    parser = make_parser()
    if argv and argv[0] in ("-h", "--help"):
        parser.print_help()
        return 0
    if not argv or argv[0] not in ("protect", "restore"):
        parser.error("the first argument is protect or restore")
    args, vesk_args = parser.parse_known_args(argv[1:])
    started = time.monotonic()
    files = [(option, path) for option in IDENTITY_OPTIONS
             if (path := getattr(args, option[2:].replace("-", "_"))) is not None]
    try:
        refuse_token_keys(files, args.scheduler)
        passphrase: bytes | None = None
        if args.ask_passphrase:
            try:
                asked = getpass.getpass(f"{PROG}: passphrase or PIN of the key: ")
            except EOFError:
                raise UsageError("no passphrase given") from None
            passphrase = asked.encode() + b"\n"
        elif args.passphrase_file is not None or args.passphrase_fd is not None:
            passphrase = read_passphrase(args.passphrase_file, args.passphrase_fd)
        plan = plan_with_vesk(argv[0], files, vesk_args, passphrase)
        identities = [Identity.read(option, path) for option, path in files]
        if passphrase is not None:
            identities.append(Identity(PASSPHRASE_OPTION, passphrase))
        del passphrase
        try:
            client, cluster = _connect(args.scheduler, args.workers)
        except (OSError, TypeError, ValueError) as error:
            # Nothing answers; a tls:// address without Dask's TLS settings;
            # an address Dask cannot parse.
            raise UsageError(f"cannot start or reach the cluster: {error}") from None
    except UsageError as error:
        if str(error):
            print(f"{PROG}: {error}", file=sys.stderr)
        return 2
    try:
        with client:
            report = run_batch(client, plan, identities)
    finally:
        del identities
        if cluster is not None:
            cluster.close()
    _print(report, argv[0], time.monotonic() - started)
    return 1 if report.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
