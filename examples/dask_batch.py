"""Protects or restores a set of files on a Dask cluster: the files are spread
over the cluster's workers in chunks, and each worker runs the vesk command on
its share. vesk does everything else (the rules for outputs, the messages,
large files), so a batch here behaves as one vesk run would.

    python examples/dask_batch.py protect --origin-cert F --origin-key F \\
        --destination-cert F [vesk's options] [--scheduler ADDRESS | --workers N] \\
        --output-dir DIR INPUT...
    python examples/dask_batch.py restore --origin-cert F --destination-cert F \\
        --destination-key F [vesk's options] [--scheduler ADDRESS | --workers N] \\
        --output-dir DIR INPUT...

Without --scheduler it starts a local cluster whose connections use mutual
TLS; --scheduler joins an existing one. Inputs and the output directory are
local paths or file:// URLs on storage that this machine and every worker
mount at the same path. Exit status 0 when every file succeeded, 1 when any
failed (each printed with its path and vesk's message), 2 when nothing was
attempted (a usage error, identities that cannot be used, no cluster).

As a module: check_with_vesk() before anything reaches the cluster, then
run_batch(client, action, inputs, output_dir, identities, vesk_options).
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
import uuid
from collections.abc import Iterator, Sequence
from typing import Final

import cloudpickle
from distributed import Client, Event, Future, LocalCluster, as_completed, get_worker
from distributed.comm.addressing import get_address_host
from distributed.security import Security


# Workers of a real cluster have vesk but not this file: send its functions
# by value, as they are when it runs as a script.
if __name__ != "__main__":
    cloudpickle.register_pickle_by_value(sys.modules[__name__])

PROG: Final = "dask_batch.py"

# vesk's identity options, per action: their files are read here and reach
# each worker's vesk through a pipe, never through the worker's disk.
IDENTITIES: Final = {
    "protect": ("--origin-cert", "--origin-key", "--destination-cert"),
    "restore": ("--origin-cert", "--destination-cert", "--destination-key"),
}
# The rest of vesk's options, passed on unchanged; vesk checks them.
VESK_FLAGS: Final = ("--force", "--fsync", "--no-verify-certs", "--no-encrypt",
                     "--no-verify-header", "--no-verify-sign", "--no-decompress", "--no-decode")
VESK_VALUES: Final = ("--encoder", "--compressor", "--treatment", "--jobs")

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
    source: str = ""   # the file it was read from, for messages


@dataclasses.dataclass(frozen=True)
class File:
    source: str    # absolute path, as every worker opens it
    output: str    # relative to the output directory, as vesk writes it
    shown: str     # the path as the user named it, for messages
    size: int
    existed: bool  # the output was there before the batch


@dataclasses.dataclass(frozen=True)
class Failure:
    path: str
    message: str


@dataclasses.dataclass
class Report:
    done: int = 0
    bytes_read: int = 0
    failures: list[Failure] = dataclasses.field(default_factory=list)
    skipped: list[str] = dataclasses.field(default_factory=list)  # not regular files
    files_by_worker: dict[str, int] = dataclasses.field(default_factory=dict)
    # Files a killed worker's vesk had finished, found by the chunk's retry.
    done_before_retry: int = 0


# --- where the files are ---


def local_path(given: str) -> str:
    """A local path or file:// URL as an absolute path: a worker's working
    directory is its own. vesk reads and writes files, so other storage must
    be mounted first."""
    if "://" not in given:
        return os.path.abspath(given)
    url = urllib.parse.urlsplit(given)
    if url.scheme != "file" or url.netloc not in ("", "localhost"):
        raise UsageError(f"{given}: only local paths and file:// URLs: mount the storage on "
                         "this machine and every worker at the same path, and give that path")
    return urllib.request.url2pathname(url.path)


def list_files(inputs: Sequence[str], output_dir: str, report: Report) -> list[File]:
    """Files named as they are, directories walked with their tree mirrored
    under output_dir, as vesk maps them. Only regular files are taken from
    trees (links, FIFOs, sockets and devices are reported as skipped), and an
    output directory inside an input is not walked."""
    try:
        out = os.stat(output_dir)
        out_id: tuple[int, int] | None = (out.st_dev, out.st_ino)
    except FileNotFoundError:
        out_id = None
    files: list[File] = []

    def add(source: str, output: str, shown: str, size: int) -> None:
        existed = os.path.lexists(os.path.join(output_dir, output))
        files.append(File(source, output, shown, size, existed))

    for given in inputs:
        root = local_path(given)
        try:
            st = os.stat(root)   # a link named here is followed, as vesk does
        except OSError as error:
            report.failures.append(Failure(given, f"cannot stat: {error.strerror}"))
            continue
        if stat.S_ISREG(st.st_mode):
            add(root, os.path.basename(root), given, st.st_size)
        elif not stat.S_ISDIR(st.st_mode):
            report.skipped.append(given)
        else:
            for entry, relative in _walk(root, out_id, report, given):
                add(entry.path, relative, os.path.join(given, relative),
                    entry.stat(follow_symlinks=False).st_size)
    return files


def _walk(root: str, skip: tuple[int, int] | None, report: Report,
          shown: str) -> Iterator[tuple[os.DirEntry[str], str]]:
    pending = [""]
    while pending:
        relative = pending.pop()
        try:
            with os.scandir(os.path.join(root, relative)) as entries:
                listed = sorted(entries, key=lambda entry: entry.name)
        except OSError as error:   # this directory fails; the walk goes on
            report.failures.append(Failure(os.path.join(shown, relative),
                                           f"cannot list: {error.strerror}"))
            continue
        for entry in listed:
            name = os.path.join(relative, entry.name)
            if entry.is_dir(follow_symlinks=False):
                info = entry.stat(follow_symlinks=False)
                if (info.st_dev, info.st_ino) != skip:
                    pending.append(name)
            elif entry.is_file(follow_symlinks=False):
                yield entry, name
            else:
                report.skipped.append(os.path.join(shown, name))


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


# --- before anything reaches the cluster ---


def find_vesk() -> str:
    """The vesk installed with pyveskfile: beside the interpreter, or on PATH."""
    beside = os.path.join(os.path.dirname(sys.executable), "vesk")
    if os.access(beside, os.X_OK):
        return beside
    found = shutil.which("vesk")
    if found is None:
        raise UsageError("vesk is not installed beside this Python nor on PATH")
    return found


def check_with_vesk(action: str, identity_files: Sequence[tuple[str, str]],
                    vesk_options: Sequence[str]) -> None:
    """Runs vesk here once on no file: it reads the identities and checks the
    options, prints its warnings once for the whole batch, and refuses what
    it would refuse on every worker."""
    with tempfile.TemporaryDirectory() as scratch:
        argv = [find_vesk(), action, *(token for pair in identity_files for token in pair),
                *vesk_options, "--pairs-from", os.devnull, "--output-dir", scratch, "-q"]
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
    # vesk's own words, warnings and refusals alike.
    sys.stderr.write(done.stderr.decode(errors="replace"))
    if done.returncode != 0:
        raise UsageError()


# --- on the workers ---


@dataclasses.dataclass(frozen=True)
class _ChunkResult:
    worker: str
    outcomes: list[tuple[str, str | None]]   # source, vesk's message or None
    done_before: list[str]                   # sources an earlier attempt wrote


def _run_chunk(action: str, identities: tuple[Identity, ...], vesk_options: list[str],
               files: list[File], output_dir: str, attempt_name: str,
               threads_per_host: dict[str, int]) -> _ChunkResult:
    worker = get_worker()
    # A worker killed mid-chunk leaves outputs its vesk had finished; the
    # retry counts those as done instead of failing them as existing. An
    # output counts only if it was not there before the batch: inputs that
    # map to one output share a chunk, so nothing else in the batch wrote it.
    attempt = Event(attempt_name)
    retry = attempt.is_set()
    attempt.set()
    done_before = [file.source for file in files if retry and not file.existed
                   and os.path.lexists(os.path.join(output_dir, file.output))]
    finished = set(done_before)
    todo = [file for file in files if file.source not in finished]

    options = list(vesk_options)
    if "--jobs" not in options:
        # vesk uses the cores; the worker threads on this machine share them.
        host = get_address_host(worker.address)
        share = threads_per_host.get(host, worker.state.nthreads)
        options += ["--jobs", str(max(1, (os.cpu_count() or 1) // max(1, share)))]
    pipes = [os.pipe() for _ in identities]
    argv = [find_vesk(), action]
    for identity, (read_end, _) in zip(identities, pipes):
        argv += [identity.option, f"/dev/fd/{read_end}"]
    argv += [*options, "--pairs-from", "-", "--results", "-", "--output-dir", output_dir,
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


def run_batch(client: Client, action: str, inputs: Sequence[str], output_dir: str,
              identities: Sequence[Identity], vesk_options: Sequence[str] = (), *,
              files_per_chunk: int | None = None, bytes_per_chunk: int | None = None) -> Report:
    """Protects or restores every input (directories walked) into output_dir
    with vesk on the client's workers. One file's failure is reported, not
    raised. Check the identities first (check_with_vesk). Chunks are at most
    FILES_PER_CHUNK files and BYTES_PER_CHUNK bytes, and smaller when that
    gives each worker thread fewer than four, unless given here."""
    report = Report()
    output_dir = local_path(output_dir)
    files = list_files(inputs, output_dir, report)
    shown = {file.source: file.shown for file in files}
    sizes = {file.source: file.size for file in files}
    workers = client.scheduler_info(n_workers=-1)["workers"]
    threads_per_host: dict[str, int] = {}
    for info in workers.values():
        threads_per_host[info["host"]] = threads_per_host.get(info["host"], 0) + info["nthreads"]

    threads = sum(threads_per_host.values()) or 1
    total = sum(file.size for file in files)
    if files_per_chunk is None:
        files_per_chunk = max(1, min(FILES_PER_CHUNK, len(files) // (4 * threads)))
    if bytes_per_chunk is None:
        bytes_per_chunk = max(1, min(BYTES_PER_CHUNK, total // (4 * threads)))

    # The identities travel with each chunk, so that a chunk retried after
    # its worker died has them wherever it runs; they are let go with it.
    texts = tuple(identities)
    attempts: dict[Future[_ChunkResult], tuple[str, list[File]]] = {}
    try:
        for chunk in chunks(files, files_per_chunk, bytes_per_chunk):
            name = f"vesk-{action}-{uuid.uuid4().hex}"
            future = client.submit(_run_chunk, action, texts, list(vesk_options), chunk,
                                   output_dir, name, threads_per_host, key=name, pure=False)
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
            ran = len(result.outcomes) + len(result.done_before)
            report.files_by_worker[result.worker] = report.files_by_worker.get(result.worker, 0) + ran
            report.done_before_retry += len(result.done_before)
            for source in result.done_before:
                report.done += 1
                report.bytes_read += sizes[source]
            for source, message in result.outcomes:
                if message is None:
                    report.done += 1
                    report.bytes_read += sizes.get(source, 0)
                else:
                    report.failures.append(Failure(shown.get(source, source), message))
    finally:
        for future in attempts:
            future.release()
    return report


# --- the command line ---


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, description=__doc__.split("\n\n")[0] if __doc__ else None,
        epilog="The identity options and the options marked 'vesk' are vesk's own, passed "
               "on to it unchanged: see vesk protect --help and vesk restore --help.")
    parser.add_argument("action", choices=list(IDENTITIES))
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="join this cluster (tls://host:8786 with Dask's TLS settings)")
    where.add_argument("--workers", type=int, default=2, metavar="N",
                       help="else start a local cluster of N worker processes (default 2)")
    parser.add_argument("--output-dir", required=True, metavar="DIR",
                        help="directory for the outputs, mirroring input directories")
    for option in sorted({option for options in IDENTITIES.values() for option in options}):
        parser.add_argument(option, metavar="FILE", help="vesk: identity file (PEM)")
    for option in VESK_FLAGS:
        parser.add_argument(option, action="store_true", help="vesk")
    for option in VESK_VALUES:
        parser.add_argument(option, metavar="VALUE", help="vesk")
    parser.add_argument("inputs", nargs="+", metavar="INPUT", help="files or directories")
    return parser


def _vesk_options(args: argparse.Namespace) -> list[str]:
    options: list[str] = []
    for option in VESK_FLAGS:
        if getattr(args, option[2:].replace("-", "_")):
            options.append(option)
    for option in VESK_VALUES:
        value = getattr(args, option[2:].replace("-", "_"))
        if value is not None:
            options += [option, value]
    return options


def _start_cluster(args: argparse.Namespace) -> tuple[Client, LocalCluster | None]:
    if args.scheduler:
        if not args.scheduler.startswith("tls://"):
            print(f"{PROG}: warning: {args.scheduler} is not a tls:// address: the identities, "
                  "private key included, cross the network unencrypted, and anyone who can "
                  "reach the scheduler can run code on its workers", file=sys.stderr)
        return Client(args.scheduler), None
    if args.workers < 1:
        raise UsageError("--workers must be at least 1")
    # Mutual TLS with a certificate made for this cluster alone: without it
    # any local user could connect, run code on the workers and read the
    # identities. One thread per worker: each runs vesk on all its cores.
    cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1,
                           security=Security.temporary(), dashboard_address=None)
    return Client(cluster), cluster


def main(argv: Sequence[str]) -> int:
    args = _parser().parse_args(argv)
    started = time.monotonic()
    try:
        identity_files = [(option, getattr(args, option[2:].replace("-", "_")))
                          for option in IDENTITIES[args.action]]
        vesk_options = _vesk_options(args)
        # Every identity option given, so vesk refuses one the action does not take.
        given = [(option, getattr(args, option[2:].replace("-", "_")))
                 for options in IDENTITIES.values() for option in options]
        check_with_vesk(args.action, [(o, f) for o, f in dict(given).items() if f is not None],
                        vesk_options)
        identities = []
        for option, path in identity_files:
            with open(path, "rb") as file:
                identities.append(Identity(option, file.read(), path))
        for path in (*args.inputs, args.output_dir):
            local_path(path)
        try:
            client, cluster = _start_cluster(args)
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
            report = run_batch(client, args.action, args.inputs, args.output_dir, identities,
                               vesk_options)
    finally:
        del identities
        if cluster is not None:
            cluster.close()

    for path in report.skipped:
        print(f"{path}: skipped: not a regular file", file=sys.stderr)
    for failure in report.failures:
        print(f"{failure.path}: {failure.message}", file=sys.stderr)
    verb = "protected" if args.action == "protect" else "restored"
    total = report.done + len(report.failures)
    summary = (f"{PROG}: {verb} {report.done} of {total} files ({report.bytes_read} bytes read) "
               f"on {len(report.files_by_worker)} workers in {time.monotonic() - started:.1f} s")
    if report.failures:
        summary += f"; {len(report.failures)} failed"
    if report.skipped:
        summary += f"; {len(report.skipped)} skipped"
    if report.done_before_retry:
        summary += f"; {report.done_before_retry} finished by a worker that then died"
    print(summary, file=sys.stderr)
    return 1 if report.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
