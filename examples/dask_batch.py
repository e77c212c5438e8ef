"""Protects or restores a set of files on a Dask cluster: vesk makes the plan
here (which file goes where), the files are spread over the cluster's workers
in chunks, and each worker runs vesk on its share. vesk does everything else
(the walk, the rules for outputs, the messages, large files), so a batch here
behaves as one vesk run would.

    python examples/dask_batch.py protect|restore [--scheduler ADDRESS | --workers N]
        IDENTITY OPTIONS, VESK'S OPTIONS, --output-dir DIR, INPUT...

Every argument but --scheduler and --workers is vesk's, as vesk protect --help
and vesk restore --help list them. Without --scheduler it starts a local
cluster whose connections use mutual TLS and which serves no HTTP;
--scheduler joins an existing one. Inputs and the output directory are local
paths or file:// URLs on storage that this machine and every worker mount at
the same path. Exit status 0 when every file succeeded, 1 when any failed
(each printed with its path and vesk's message), 2 when nothing was attempted
(a usage error, identities that cannot be used, no cluster).

As a module: plan = plan_with_vesk(action, identity_files, vesk_args), then
run_batch(client, plan, identities).
"""

from __future__ import annotations

import argparse
import dataclasses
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
from typing import Final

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
# vesk's identity options: their files are read here and reach each worker's
# vesk through a pipe, never through the worker's disk.
IDENTITY_OPTIONS: Final = ("--origin-cert", "--origin-key", "--destination-cert",
                           "--destination-key")
# A chunk is one vesk run: big enough that starting vesk costs little beside
# the work, small enough that the work spreads evenly.
FILES_PER_CHUNK: Final = 256
BYTES_PER_CHUNK: Final = 256 << 20


class UsageError(Exception):
    """Nothing was attempted: exit status 2."""


@dataclasses.dataclass(frozen=True)
class Identity:
    """One identity file's text, for the vesk option that takes it."""

    option: str
    text: bytes = dataclasses.field(repr=False)

    @classmethod
    def read(cls, option: str, path: str) -> Identity:
        with open(local_path(path), "rb") as file:
            return cls(option, file.read())


@dataclasses.dataclass(frozen=True)
class Failure:
    path: str
    message: str


@dataclasses.dataclass(frozen=True)
class File:
    source: str    # absolute, as every worker opens it
    output: str    # relative to the output directory
    shown: str     # the path as vesk named it, for messages
    size: int
    existed: bool  # the output was there before the batch


@dataclasses.dataclass(frozen=True)
class Plan:
    """vesk's plan, made on this machine: what every chunk does."""

    action: str
    output_dir: str      # absolute, as every worker opens it
    options: list[str]   # vesk's options that every chunk's vesk takes
    files: list[File]
    failures: list[Failure]   # inputs vesk refused
    skipped: list[Failure]    # left out on purpose, with why


@dataclasses.dataclass
class Report:
    done: int = 0
    bytes_read: int = 0
    failures: list[Failure] = dataclasses.field(default_factory=list)
    skipped: list[Failure] = dataclasses.field(default_factory=list)
    files_by_worker: dict[str, int] = dataclasses.field(default_factory=dict)
    # Files a killed worker's vesk had finished, found by the chunk's retry.
    done_before_retry: int = 0


def local_path(given: str) -> str:
    """A local path or file:// URL as a path. vesk reads and writes files, so
    other storage must be mounted first."""
    if "://" not in given:
        return given
    url = urllib.parse.urlsplit(given)
    if url.scheme != "file" or url.netloc not in ("", "localhost"):
        raise UsageError(f"{given}: only local paths and file:// URLs: mount the storage on "
                         "this machine and every worker at the same path, and give that path")
    return urllib.request.url2pathname(url.path)


def find_vesk() -> str:
    """$VESK, else the vesk installed with pyveskfile beside the interpreter, else PATH's."""
    beside = os.path.join(os.path.dirname(sys.executable), "vesk")
    found = os.environ.get("VESK") or (beside if os.access(beside, os.X_OK) else
                                       shutil.which("vesk"))
    if found is None:
        raise UsageError("vesk is not installed beside this Python nor on PATH")
    return found


def plan_with_vesk(action: str, identity_files: Sequence[tuple[str, str]],
                   vesk_args: Sequence[str]) -> Plan:
    """Runs vesk here once with --print-plan: it reads the identities, checks
    them and the options, prints its warnings once for the whole batch, walks
    the inputs by its own rules, and says what every chunk must do. Raises
    UsageError when vesk refuses (its message is on standard error)."""
    argv = [find_vesk(), action, *(token for option, path in identity_files
                                   for token in (option, local_path(path))),
            *(local_path(arg) for arg in vesk_args), "--print-plan"]
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, check=False)
    sys.stderr.write(done.stderr.decode(errors="replace"))   # warnings and refusals alike
    if done.returncode != 0:
        raise UsageError()
    fields = [os.fsdecode(field) for field in done.stdout.split(b"\0")[:-1]]
    options: list[str] = []
    output_dir = ""
    found: list[tuple[str, str, int]] = []
    failures: list[Failure] = []
    skipped: list[Failure] = []
    while fields:   # each record: its kind, then 3 fields for a file, 2 for the others
        kind, *values = fields[:4 if fields[0] == "file" else 3]
        del fields[:1 + len(values)]
        if kind == "option" and values[0] == "--output-dir":
            output_dir = os.path.abspath(values[1])   # a worker's directory is its own
        elif kind == "option":
            options += values if values[1] else values[:1]
        elif kind == "file":
            found.append((values[0], values[1], int(values[2])))
        else:
            (failures if kind == "failed" else skipped).append(Failure(values[0], values[1]))
    if not output_dir:
        raise UsageError("give --output-dir DIR: the workers write under it")
    files = [File(os.path.abspath(shown), output, shown, size,
                  os.path.lexists(os.path.join(output_dir, output)))
             for shown, output, size in found]
    return Plan(action, output_dir, options, files, failures, skipped)


def chunks(files: list[File], files_cap: int, bytes_cap: int) -> Iterator[list[File]]:
    """Consecutive files by output path, at most files_cap files and about
    bytes_cap bytes each. Inputs that map to one output stay in one chunk, so
    the one vesk that sees them all refuses the clash."""
    chunk: list[File] = []
    taken = 0
    for file in sorted(files, key=lambda file: file.output):
        full = len(chunk) >= files_cap or taken + file.size > bytes_cap
        if chunk and full and file.output != chunk[-1].output:
            yield chunk
            chunk, taken = [], 0
        chunk.append(file)
        taken += file.size
    if chunk:
        yield chunk


# --- on the workers ---


@dataclasses.dataclass(frozen=True)
class _ChunkResult:
    worker: str
    outcomes: list[tuple[str, str | None]]   # source, vesk's message or None
    done_before: list[str]                   # sources an earlier attempt wrote


def _run_chunk(plan: Plan, identities: tuple[Identity, ...], files: list[File],
               attempt_name: str, threads_per_host: dict[str, int]) -> _ChunkResult:
    worker = get_worker()
    # A worker killed mid-chunk leaves outputs its vesk had finished; the
    # retry counts those as done instead of failing them as existing. An
    # output counts only if it was not there before the batch: inputs that
    # map to one output share a chunk, so nothing else in the batch wrote it.
    attempt = Event(attempt_name)
    retry = attempt.is_set()
    attempt.set()
    done_before = [file.source for file in files if retry and not file.existed
                   and os.path.lexists(os.path.join(plan.output_dir, file.output))]
    todo = [file for file in files if file.source not in set(done_before)]

    options = list(plan.options)
    if "--jobs" not in options:
        # vesk uses the cores; the worker threads on this machine share them.
        share = threads_per_host.get(get_address_host(worker.address), worker.state.nthreads)
        options += ["--jobs", str(max(1, (os.cpu_count() or 1) // max(1, share)))]
    pipes = [os.pipe() for _ in identities]
    argv = [find_vesk(), plan.action]
    for identity, (read_end, _) in zip(identities, pipes):
        argv += [identity.option, f"/dev/fd/{read_end}"]
    argv += [*options, "--pairs-from", "-", "--results", "-", "--output-dir", plan.output_dir,
             "--stop-with-parent", "-q"]
    pairs = b"".join(os.fsencode(file.source) + b"\0" + os.fsencode(file.output) + b"\0"
                     for file in todo)
    try:
        process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, pass_fds=[r for r, _ in pipes])
    finally:
        for read_end, _ in pipes:
            os.close(read_end)
    givers = [threading.Thread(target=_give, args=(write_end, identity.text))
              for identity, (_, write_end) in zip(identities, pipes)]
    for giver in givers:
        giver.start()
    results, errors = process.communicate(pairs)
    for giver in givers:
        giver.join()

    fields = results.split(b"\0")
    outcomes = [(os.fsdecode(fields[i]), None if fields[i + 1] == b"ok"
                 else fields[i + 2].decode(errors="replace"))
                for i in range(0, len(fields) - 2, 3)]
    if process.returncode not in (0, 1):
        # vesk ended early: whatever it did not report failed with its words.
        reported = {source for source, _ in outcomes}
        why = errors.decode(errors="replace").strip() or f"vesk ended with status {process.returncode}"
        outcomes += [(file.source, why) for file in todo if file.source not in reported]
    return _ChunkResult(worker.address, outcomes, done_before)


def _give(descriptor: int, text: bytes) -> None:
    # Through a pipe, from this process's memory to vesk's, which wipes its copy.
    try:
        view = memoryview(text)
        while view:
            view = view[os.write(descriptor, view):]
    except BrokenPipeError:
        pass   # vesk ended first; it says why
    finally:
        os.close(descriptor)


# --- the batch, on the calling machine ---


def run_batch(client: Client, plan: Plan, identities: Sequence[Identity], *,
              files_per_chunk: int | None = None, bytes_per_chunk: int | None = None) -> Report:
    """Carries out vesk's plan with vesk on the client's workers. One file's
    failure is reported, not raised. Chunks are at most FILES_PER_CHUNK files
    and BYTES_PER_CHUNK bytes, and smaller when that gives each worker thread
    fewer than four, unless given here."""
    report = Report(failures=list(plan.failures), skipped=list(plan.skipped))
    by_source = {file.source: file for file in plan.files}
    threads_per_host: dict[str, int] = {}
    for info in client.scheduler_info(n_workers=-1)["workers"].values():
        threads_per_host[info["host"]] = threads_per_host.get(info["host"], 0) + info["nthreads"]
    threads = sum(threads_per_host.values()) or 1
    if files_per_chunk is None:
        files_per_chunk = max(1, min(FILES_PER_CHUNK, len(plan.files) // (4 * threads)))
    if bytes_per_chunk is None:
        total = sum(file.size for file in plan.files)
        bytes_per_chunk = max(1, min(BYTES_PER_CHUNK, total // (4 * threads)))

    # The identities travel with each chunk, so that a chunk retried after
    # its worker died has them wherever it runs; they are let go with it.
    texts = tuple(identities)
    attempts: dict[Future[_ChunkResult], tuple[str, list[File]]] = {}
    try:
        for chunk in chunks(plan.files, files_per_chunk, bytes_per_chunk):
            name = f"vesk-{plan.action}-{uuid.uuid4().hex}"
            future = client.submit(_run_chunk, plan, texts, chunk, name, threads_per_host,
                                   key=name, pure=False)
            attempts[future] = (name, chunk)
        for future in as_completed(list(attempts)):
            name, chunk = attempts.pop(future)
            try:
                result: _ChunkResult = future.result()
            except Exception as error:   # the chunk's workers kept dying
                report.failures += [Failure(file.shown, f"not attempted: {error}") for file in chunk]
                continue
            finally:
                future.release()
                Event(name, client=client).clear()
            _count(report, result, by_source)
    finally:
        for future in attempts:
            future.release()
    return report


def _count(report: Report, result: _ChunkResult, by_source: dict[str, File]) -> None:
    ran = len(result.outcomes) + len(result.done_before)
    report.files_by_worker[result.worker] = report.files_by_worker.get(result.worker, 0) + ran
    report.done_before_retry += len(result.done_before)
    outcomes = [(source, None) for source in result.done_before] + result.outcomes
    for source, message in outcomes:
        file = by_source.get(source)
        if message is None:
            report.done += 1
            report.bytes_read += file.size if file else 0
        else:
            report.failures.append(Failure(file.shown if file else source, message))


# --- the command line ---


def start_local_cluster(workers: int) -> LocalCluster:
    """A cluster of `workers` processes on this machine, for this batch alone:
    mutual TLS with a certificate made for it, so no other user can connect,
    run code on its workers or read the identities, and no HTTP routes. Without
    a dashboard the scheduler and each worker still serve plain HTTP on
    loopback, their topology, local directories and logs (a failed chunk's
    traceback) among it, to any local user; with no routes they serve nothing.
    One thread per worker: each runs vesk on all its cores."""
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


def _print(report: Report, action: str, seconds: float) -> None:
    for skipped in report.skipped:
        print(f"{skipped.path}: skipped: {skipped.message}", file=sys.stderr)
    for failure in report.failures:
        print(f"{failure.path}: {failure.message}", file=sys.stderr)
    verb = "protected" if action == "protect" else "restored"
    summary = (f"{PROG}: {verb} {report.done} of {report.done + len(report.failures)} files "
               f"({report.bytes_read} bytes read) on {len(report.files_by_worker)} workers "
               f"in {seconds:.1f} s")
    if report.failures:
        summary += f"; {len(report.failures)} failed"
    if report.skipped:
        summary += f"; {len(report.skipped)} skipped"
    if report.done_before_retry:
        summary += f"; {report.done_before_retry} finished by a worker that then died"
    print(summary, file=sys.stderr)


def main(argv: Sequence[str]) -> int:
    parser = argparse.ArgumentParser(
        prog=PROG, allow_abbrev=False, usage=f"{PROG} protect|restore [options] INPUT...",
        description=__doc__.split("\n\n")[0] if __doc__ else None,
        epilog="Every other argument is vesk's, passed on to it: see vesk protect --help "
               "and vesk restore --help.")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="join this cluster (tls://host:8786 with Dask's TLS settings)")
    where.add_argument("--workers", type=int, default=2, metavar="N",
                       help="else start a local cluster of N worker processes (default 2)")
    for option in IDENTITY_OPTIONS:
        parser.add_argument(option, metavar="FILE", help="vesk's identity file (PEM)")
    if not argv or argv[0] not in ("protect", "restore"):
        parser.print_usage(sys.stderr)
        print(f"{PROG}: the first argument is protect or restore", file=sys.stderr)
        return 2
    action = argv[0]
    args, vesk_args = parser.parse_known_args(argv[1:])
    started = time.monotonic()
    try:
        identity_files = [(option, path) for option in IDENTITY_OPTIONS
                          if (path := getattr(args, option[2:].replace("-", "_"))) is not None]
        plan = plan_with_vesk(action, identity_files, vesk_args)
        identities = [Identity.read(option, path) for option, path in identity_files]
        try:
            client, cluster = _connect(args.scheduler, args.workers)
        except (OSError, TypeError, ValueError) as error:
            # OSError: nothing answers; TypeError: a tls:// address without
            # Dask's TLS settings; ValueError: an address Dask cannot parse.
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
    _print(report, action, time.monotonic() - started)
    return 1 if report.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
