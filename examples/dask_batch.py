"""Protects or restores a set of files on a Dask cluster: every worker process
runs pyveskfile on its share of the files, so the batch scales with the
machines, not with one interpreter.

    python examples/dask_batch.py protect --origin-cert F --origin-key F \\
        --destination-cert F [--no-encrypt] [--encoder utf16be|plain] \\
        [--compressor plain|gzip] [--treatment NAME] [--no-verify-certs] \\
        [--scheduler tcp://host:8786 | --workers N] [--force] [--sync] \\
        --output-dir DIR INPUT...
    python examples/dask_batch.py restore --origin-cert F --destination-cert F \\
        --destination-key F [--no-verify-header] [--no-verify-certs] \\
        [--no-verify-sign] [--no-decompress] [--no-decode] \\
        [--scheduler ADDRESS | --workers N] [--force] [--sync] --output-dir DIR INPUT...

Without --scheduler it starts a LocalCluster of N worker processes (default:
one per core); with one it joins that cluster. Exit status 0 when every file
succeeded, 1 when any failed (each printed on stderr with its path and
message), 2 for a usage error.

Inputs and the output directory are local paths or fsspec URLs that every
worker can reach: local paths on one machine, file:// URLs on storage that all
workers mount, or an object store's URL. memory:// is one dictionary per
process, so it works only with workers that are threads of the calling process.
The identity files are read here, on the calling machine, and travel to each
worker once, as bytes.

As a module: protect_files(client, inputs, output_dir, identities, params) and
restore_files(...) return a Report.
"""

from __future__ import annotations

import argparse
import dataclasses
import errno
import os
import posixpath
import sys
import uuid
from collections.abc import Callable, Iterable, Sequence
from typing import Final, NoReturn, cast

import cloudpickle
import fsspec
from distributed import Client, LocalCluster, Worker, get_worker, progress
from distributed.diagnostics.plugin import WorkerPlugin
from fsspec.implementations.local import LocalFileSystem

import pyveskfile
from pyveskfile import Compressors, DecryptParams, Encoders, EncryptParams, SpecialTreatment

# Workers of a real cluster have pyveskfile but not this file: send its
# functions by value, as they are when it runs as a script.
if __name__ != "__main__":
    cloudpickle.register_pickle_by_value(sys.modules[__name__])

# Command-line names of the enumeration members. Members are looked up when
# needed: they cannot be pickled, and these tables travel with the functions.
ENCODERS: Final = {"utf16be": "UTF16BE", "plain": "PLAIN"}
COMPRESSORS: Final = {"plain": "PLAIN", "gzip": "GZIP"}
TREATMENTS: Final = ("DEFAULT", "NORMAL", "USING_NOT_ENABLED_CERT", "NOT_CRYPT_BROADCAST",
                     "NOT_CRYPT", "NOT_COMPRESS", "NOT_COMPRESS_AND_NOT_CRYPT", "COMPRESS",
                     "COMPRESS_WITHOUT_CRYPT")

# A task takes several small files, so that a set of millions of them does not
# drown the scheduler, but few enough that the work spreads evenly.
FILES_PER_TASK: Final = 64
BYTES_PER_TASK: Final = 16 << 20


def _name_of(names: Iterable[tuple[str, str]], enumeration: type, member: object) -> str:
    # The enumerations compare by value, and have no hash and no member names.
    return next(name for name, attribute in names if getattr(enumeration, attribute) == member)


# --- identities and parameters, as plain values that can cross the network ---


@dataclasses.dataclass(frozen=True)
class ProtectIdentities:
    """The PEM texts protecting needs. The key stays out of repr()."""

    origin_cert: bytes
    origin_key: bytes = dataclasses.field(repr=False)
    destination_cert: bytes

    @staticmethod
    def from_files(origin_cert: str, origin_key: str, destination_cert: str) -> ProtectIdentities:
        return ProtectIdentities(_read(origin_cert), _read(origin_key), _read(destination_cert))


@dataclasses.dataclass(frozen=True)
class RestoreIdentities:
    """The PEM texts restoring needs. The key stays out of repr()."""

    origin_cert: bytes
    destination_cert: bytes
    destination_key: bytes = dataclasses.field(repr=False)

    @staticmethod
    def from_files(origin_cert: str, destination_cert: str, destination_key: str) -> RestoreIdentities:
        return RestoreIdentities(_read(origin_cert), _read(destination_cert), _read(destination_key))


def _read(path: str) -> bytes:
    with open(path, "rb") as file:
        return file.read()


@dataclasses.dataclass(frozen=True)
class ProtectOptions:
    """EncryptParams as plain values: the module's parameter objects cannot be
    pickled, so these cross the network and become EncryptParams on the worker."""

    crypt: bool = True
    encoder: str = "utf16be"
    compressor: str = "plain"
    treatment: str = "DEFAULT"
    verify_certs: bool = True

    def __post_init__(self) -> None:
        # Refused here, on the caller's side, rather than by every task.
        for value, known in ((self.encoder, ENCODERS), (self.compressor, COMPRESSORS),
                             (self.treatment, TREATMENTS)):
            if value not in known:
                raise ValueError(f"unknown value {value!r}; known: {', '.join(known)}")

    @staticmethod
    def of(params: EncryptParams) -> ProtectOptions:
        return ProtectOptions(
            crypt=params.crypt,
            encoder=_name_of(ENCODERS.items(), Encoders, params.encoder),
            compressor=_name_of(COMPRESSORS.items(), Compressors, params.compressor),
            treatment=_name_of(zip(TREATMENTS, TREATMENTS), SpecialTreatment,
                               params.special_treatment),
            verify_certs=params.verify_certs,
        )

    def build(self) -> EncryptParams:
        params = EncryptParams()
        params.crypt = self.crypt
        params.encoder = getattr(Encoders, ENCODERS[self.encoder])
        params.compressor = getattr(Compressors, COMPRESSORS[self.compressor])
        params.special_treatment = getattr(SpecialTreatment, self.treatment)
        params.verify_certs = self.verify_certs
        return params


@dataclasses.dataclass(frozen=True)
class RestoreOptions:
    """DecryptParams as plain values, rebuilt on the worker."""

    decompress: bool = True
    decode: bool = True
    verify_header: bool = True
    verify_certs: bool = True
    verify_sign: bool = True

    @staticmethod
    def of(params: DecryptParams) -> RestoreOptions:
        return RestoreOptions(params.decompress, params.decode, params.verify_header,
                              params.verify_certs, params.verify_sign)

    def build(self) -> DecryptParams:
        params = DecryptParams()
        params.decompress = self.decompress
        params.decode = self.decode
        params.verify_header = self.verify_header
        params.verify_certs = self.verify_certs
        params.verify_sign = self.verify_sign
        return params


# --- the report ---


@dataclasses.dataclass(frozen=True)
class Failure:
    path: str
    message: str


@dataclasses.dataclass
class Report:
    """What a batch did. identity_copies counts, per worker, how many times the
    identities reached it: once each, however many files it ran."""

    files_done: int = 0
    bytes_read: int = 0
    bytes_written: int = 0
    failures: list[Failure] = dataclasses.field(default_factory=list)
    files_by_worker: dict[str, int] = dataclasses.field(default_factory=dict)
    identity_copies: dict[str, int] = dataclasses.field(default_factory=dict)


# --- what runs on the workers ---


@dataclasses.dataclass(frozen=True)
class _Job:
    source: str       # URL or absolute local path, as the workers open it
    destination: str
    shown: str        # the path as the caller named it, for the report
    size: int


@dataclasses.dataclass(frozen=True)
class _Writing:
    force: bool   # replace an existing output
    # fsync each output before it takes its name, as gzip --synchronous does:
    # renaming alone keeps half-written files away from readers and through a
    # crash of the program, but only a flush to the disk survives a power cut.
    sync: bool


@dataclasses.dataclass(frozen=True)
class _Done:
    shown: str
    read: int
    written: int
    error: str | None


@dataclasses.dataclass(frozen=True)
class _ChunkResult:
    worker: str
    identity_copy: str
    done: list[_Done]


class _IdentityPlugin(WorkerPlugin):
    """Carries the PEM texts to every worker once, when it is registered (and
    to workers that join later), so that tasks name it instead of carrying the
    keys. Dropped again when the batch ends."""

    def __init__(self, identities: ProtectIdentities | RestoreIdentities) -> None:
        self.identities: ProtectIdentities | RestoreIdentities | None = identities
        self.copy = ""

    def setup(self, worker: Worker) -> None:
        # Each worker unpickles its own copy of the plugin: this marks that copy.
        self.copy = uuid.uuid4().hex

    def teardown(self, worker: Worker) -> None:
        self.identities = None


_Action = Callable[[ProtectIdentities | RestoreIdentities, ProtectOptions | RestoreOptions, bytes], bytes]


def _protect(ids: ProtectIdentities | RestoreIdentities,
             options: ProtectOptions | RestoreOptions, data: bytes) -> bytes:
    ids, options = cast(ProtectIdentities, ids), cast(ProtectOptions, options)
    return pyveskfile.encrypt(ids.origin_cert, ids.origin_key, ids.destination_cert,
                              options.build(), data)


def _restore(ids: ProtectIdentities | RestoreIdentities,
             options: ProtectOptions | RestoreOptions, data: bytes) -> bytes:
    ids, options = cast(RestoreIdentities, ids), cast(RestoreOptions, options)
    return pyveskfile.decrypt(ids.origin_cert, ids.destination_cert, ids.destination_key,
                              options.build(), data)


def _run_chunk(action: _Action, plugin_name: str, options: ProtectOptions | RestoreOptions,
               jobs: list[_Job], writing: _Writing) -> _ChunkResult:
    # No isinstance() on this module's classes here: sent by value, a class
    # that arrives in two messages may be rebuilt as two distinct classes.
    worker = get_worker()
    plugin = cast(_IdentityPlugin, worker.plugins[plugin_name])
    identities = plugin.identities
    if identities is None:
        raise RuntimeError("the identities left this worker before the batch ended")
    done = [_run_one(action, identities, options, job, writing) for job in jobs]
    return _ChunkResult(worker.address, plugin.copy, done)


def _run_one(action: _Action, ids: ProtectIdentities | RestoreIdentities,
             options: ProtectOptions | RestoreOptions, job: _Job, writing: _Writing) -> _Done:
    try:
        out_fs, out_path = fsspec.core.url_to_fs(job.destination)
        if not writing.force and out_fs.exists(out_path):
            return _Done(job.shown, 0, 0, _exists(job.destination))
        in_fs, in_path = fsspec.core.url_to_fs(job.source)
        if _same_file(in_fs, in_path, out_fs, out_path):
            return _Done(job.shown, 0, 0, "the output would replace the input")
        data: bytes = in_fs.cat_file(in_path)
        result = action(ids, options, data)
        _write_whole(out_fs, out_path, result, writing)
        return _Done(job.shown, len(data), len(result), None)
    except ValueError as error:   # pyveskfile's message, unchanged
        return _Done(job.shown, 0, 0, str(error))
    except OSError as error:
        return _Done(job.shown, 0, 0, str(error))
    except MemoryError:
        return _Done(job.shown, 0, 0, "out of memory")
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as error:
        # A defect (pyveskfile raises those as a BaseException, so that
        # `except Exception` does not hide them) fails this file, not the batch.
        return _Done(job.shown, 0, 0, f"{type(error).__name__}: {error}")


def _same_file(in_fs: object, in_path: str, out_fs: object, out_path: str) -> bool:
    if isinstance(in_fs, LocalFileSystem) and isinstance(out_fs, LocalFileSystem):
        # By device and inode: a symbolic or hard link to the input, or another
        # mount of it, is the input too. An output that does not exist is not.
        try:
            return os.path.samefile(in_path, out_path)
        except FileNotFoundError:
            return False
    return type(in_fs) is type(out_fs) and in_path == out_path


def _write_whole(fs: object, path: str, data: bytes, writing: _Writing) -> None:
    """Writes data to path through a temporary file in the same directory that
    takes the final name only when complete: a reader never sees half a file
    and a failure leaves no output. Without force an existing file is kept."""
    if isinstance(fs, LocalFileSystem):
        _write_whole_local(path, data, writing)
        return
    # Object stores publish an object whole anyway; the temporary name keeps
    # the rule on the shared file systems fsspec reaches too. The check for an
    # existing output cannot be atomic here.
    assert isinstance(fs, fsspec.AbstractFileSystem)
    parent = posixpath.dirname(path)
    fs.makedirs(parent, exist_ok=True)
    temporary = posixpath.join(parent, f".{posixpath.basename(path)}.{uuid.uuid4().hex}.part")
    try:
        with fs.open(temporary, "wb") as file:
            file.write(data)
        if not writing.force and fs.exists(path):
            raise FileExistsError(_exists(fs.unstrip_protocol(path)))
        fs.mv(temporary, path)
    finally:
        if fs.exists(temporary):
            fs.rm(temporary)


def _write_whole_local(path: str, data: bytes, writing: _Writing) -> None:
    parent = os.path.dirname(path)
    os.makedirs(parent, exist_ok=True)
    temporary = os.path.join(parent, f".{os.path.basename(path)}.{uuid.uuid4().hex}.part")
    # Created new, with the permissions the umask gives any other output.
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    try:
        with os.fdopen(descriptor, "wb") as file:
            file.write(data)
            if writing.sync:
                file.flush()
                os.fsync(file.fileno())
        if writing.force:
            os.replace(temporary, path)
        else:
            _link_new(temporary, path)
    finally:
        if os.path.lexists(temporary):
            os.unlink(temporary)
    if writing.sync:   # the new name itself
        directory = os.open(parent, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.fsync(directory)
        finally:
            os.close(directory)


def _link_new(temporary: str, path: str) -> None:
    # A link fails when the name exists, so a file that appeared since the
    # first check is not replaced either. Where the file system has no hard
    # links the check and the rename are two steps.
    try:
        os.link(temporary, path)
    except FileExistsError:
        raise FileExistsError(_exists(path)) from None
    except OSError as error:
        if error.errno not in (errno.EPERM, errno.ENOTSUP, errno.EOPNOTSUPP):
            raise
        if os.path.lexists(path):
            raise FileExistsError(_exists(path)) from None
        os.rename(temporary, path)


def _exists(path: str) -> str:
    return f"{path} exists; --force replaces it"


def _list_inputs(inputs: list[tuple[str, str]], output_dir: str) -> tuple[list[_Job], list[Failure]]:
    """Expands each (URL, as named) input into jobs: a file maps to its name in
    output_dir, a directory's files to their paths below it. Runs on a worker,
    which sees the storage the way the tasks will."""
    jobs: list[_Job] = []
    failures: list[Failure] = []
    for url, shown in inputs:
        try:
            fs, path = fsspec.core.url_to_fs(url)
            if fs.isdir(path):
                root = path.rstrip("/")
                found: dict[str, dict[str, object]] = fs.find(path, detail=True)
                for name in sorted(found):
                    relative = posixpath.relpath(name, root)
                    jobs.append(_Job(_url_of(fs, url, name), _join(output_dir, relative),
                                     _join(shown, relative), _size(found[name])))
            elif fs.isfile(path):
                jobs.append(_Job(url, _join(output_dir, posixpath.basename(path)), shown,
                                 _size(fs.info(path))))
            else:
                failures.append(Failure(shown, "no such file or directory"))
        except (OSError, ValueError) as error:
            failures.append(Failure(shown, str(error)))
    return jobs, failures


def _size(info: dict[str, object]) -> int:
    size = info.get("size")
    return size if isinstance(size, int) else 0


def _url_of(fs: object, given: str, path: str) -> str:
    if isinstance(fs, LocalFileSystem) and "://" not in given:
        return path
    assert isinstance(fs, fsspec.AbstractFileSystem)
    return str(fs.unstrip_protocol(path))


def _join(base: str, relative: str) -> str:
    if "://" in base:
        return base.rstrip("/") + "/" + relative
    return os.path.join(base, relative)


# --- the batch, on the calling machine ---


def protect_files(client: Client, inputs: Iterable[str], output_dir: str,
                  identities: ProtectIdentities,
                  params: EncryptParams | ProtectOptions | None = None, *,
                  force: bool = False, sync: bool = False,
                  show_progress: bool = False) -> Report:
    """Protects every input file (directories are walked) into output_dir on
    the client's workers. One file's failure is reported, not raised."""
    options = params if isinstance(params, ProtectOptions) else ProtectOptions.of(
        params if params is not None else EncryptParams())
    return _run_batch(client, _protect, inputs, output_dir, identities, options,
                      _Writing(force, sync), show_progress)


def restore_files(client: Client, inputs: Iterable[str], output_dir: str,
                  identities: RestoreIdentities,
                  params: DecryptParams | RestoreOptions | None = None, *,
                  force: bool = False, sync: bool = False,
                  show_progress: bool = False) -> Report:
    """Restores every protected input file into output_dir on the client's
    workers. One file's failure is reported, not raised."""
    options = params if isinstance(params, RestoreOptions) else RestoreOptions.of(
        params if params is not None else DecryptParams())
    return _run_batch(client, _restore, inputs, output_dir, identities, options,
                      _Writing(force, sync), show_progress)


def _located(path: str) -> str:
    # Local paths are made absolute here: a worker's working directory is its own.
    return path if "://" in path else os.path.abspath(path)


def _run_batch(client: Client, action: _Action, inputs: Iterable[str], output_dir: str,
               identities: ProtectIdentities | RestoreIdentities,
               options: ProtectOptions | RestoreOptions, writing: _Writing,
               show_progress: bool) -> Report:
    report = Report()
    named = [(_located(path), path) for path in inputs]
    listing = client.submit(_list_inputs, named, _located(output_dir), pure=False)
    jobs, failures = listing.result()
    report.failures.extend(failures)
    jobs = _drop_clashes(jobs, report)

    plugin_name = f"vesk-identities-{uuid.uuid4().hex}"
    client.register_plugin(_IdentityPlugin(identities), name=plugin_name)
    try:
        chunks = list(_chunks(jobs, client))
        futures = [client.submit(_run_chunk, action, plugin_name, options, chunk, writing,
                                 pure=False, key=f"{action.__name__[1:]}-{uuid.uuid4().hex}")
                   for chunk in chunks]
        if show_progress and futures:
            progress(futures)
        copies: dict[str, set[str]] = {}
        for future, chunk in zip(futures, chunks):
            try:
                result: _ChunkResult = future.result()
            except Exception as error:   # a lost worker: the chunk's files failed
                report.failures.extend(Failure(job.shown, f"task failed: {error!r}") for job in chunk)
                continue
            copies.setdefault(result.worker, set()).add(result.identity_copy)
            for done in result.done:
                if done.error is not None:
                    report.failures.append(Failure(done.shown, done.error))
                    continue
                report.files_done += 1
                report.bytes_read += done.read
                report.bytes_written += done.written
                report.files_by_worker[result.worker] = report.files_by_worker.get(result.worker, 0) + 1
        report.identity_copies = {worker: len(seen) for worker, seen in copies.items()}
    finally:
        # The keys should not stay in the workers' (and the scheduler's) memory.
        client.unregister_worker_plugin(plugin_name)
    return report


def _drop_clashes(jobs: list[_Job], report: Report) -> list[_Job]:
    """Two inputs that map to one output would overwrite each other: both fail."""
    count: dict[str, int] = {}
    for job in jobs:
        count[job.destination] = count.get(job.destination, 0) + 1
    for job in jobs:
        if count[job.destination] > 1:
            report.failures.append(Failure(job.shown, f"another input also goes to {job.destination}"))
    return [job for job in jobs if count[job.destination] == 1]


def _chunks(jobs: Sequence[_Job], client: Client) -> Iterable[list[_Job]]:
    """Groups consecutive jobs into tasks of at most FILES_PER_TASK files and
    about BYTES_PER_TASK bytes, smaller still when that leaves fewer than four
    tasks per worker, so no worker waits while another ends a long task."""
    workers = max(1, len(client.scheduler_info(n_workers=-1)["workers"]))
    total = sum(job.size for job in jobs)
    bytes_cap = max(1, min(BYTES_PER_TASK, total // (4 * workers)))
    files_cap = max(1, min(FILES_PER_TASK, len(jobs) // (4 * workers)))
    chunk: list[_Job] = []
    taken = 0
    for job in jobs:
        if chunk and (len(chunk) >= files_cap or taken + job.size > bytes_cap):
            yield chunk
            chunk, taken = [], 0
        chunk.append(job)
        taken += job.size
    if chunk:
        yield chunk


# --- the command line ---


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        # One line, as the vesk command says it.
        sys.stderr.write(f"{self.prog}: {message}\n")
        raise SystemExit(2)


def _parser() -> _Parser:
    parser = _Parser(prog="dask_batch.py", description=__doc__.split("\n\n")[0] if __doc__ else None)
    actions = parser.add_subparsers(dest="action", required=True, parser_class=_Parser)

    def common(sub: argparse.ArgumentParser) -> None:
        where = sub.add_mutually_exclusive_group()
        where.add_argument("--scheduler", metavar="ADDRESS",
                           help="join this cluster (tcp://host:8786, tls://host:8786)")
        where.add_argument("--workers", type=int, metavar="N",
                           help="start a LocalCluster of N worker processes (default: one per core)")
        sub.add_argument("--output-dir", required=True, metavar="DIR")
        sub.add_argument("--force", action="store_true", help="replace existing outputs")
        sub.add_argument("--sync", action="store_true",
                         help="flush each output to the disk before it takes its name (slower)")
        sub.add_argument("--no-verify-certs", dest="verify_certs", action="store_false")
        sub.add_argument("inputs", nargs="+", metavar="INPUT")

    protect = actions.add_parser("protect", help="protect files for a destination")
    protect.add_argument("--origin-cert", required=True, metavar="F")
    protect.add_argument("--origin-key", required=True, metavar="F")
    protect.add_argument("--destination-cert", required=True, metavar="F")
    protect.add_argument("--no-encrypt", dest="crypt", action="store_false")
    protect.add_argument("--encoder", choices=list(ENCODERS), default="utf16be")
    protect.add_argument("--compressor", choices=list(COMPRESSORS), default="plain")
    protect.add_argument("--treatment", choices=list(TREATMENTS), default="DEFAULT")
    common(protect)

    restore = actions.add_parser("restore", help="restore protected files")
    restore.add_argument("--origin-cert", required=True, metavar="F")
    restore.add_argument("--destination-cert", required=True, metavar="F")
    restore.add_argument("--destination-key", required=True, metavar="F")
    for flag in ("verify-header", "verify-sign", "decompress", "decode"):
        restore.add_argument(f"--no-{flag}", dest=flag.replace("-", "_"), action="store_false")
    common(restore)
    return parser


def _batch(args: argparse.Namespace) -> Callable[[Client], Report]:
    """The batch the arguments ask for; reads the identity files now, so an
    unreadable one stops the command before any cluster starts."""
    if args.action == "protect":
        protect_ids = ProtectIdentities.from_files(args.origin_cert, args.origin_key,
                                                   args.destination_cert)
        protect_options = ProtectOptions(args.crypt, args.encoder, args.compressor,
                                         args.treatment, args.verify_certs)
        return lambda client: protect_files(client, args.inputs, args.output_dir, protect_ids,
                                            protect_options, force=args.force, sync=args.sync,
                                            show_progress=True)
    restore_ids = RestoreIdentities.from_files(args.origin_cert, args.destination_cert,
                                               args.destination_key)
    restore_options = RestoreOptions(args.decompress, args.decode, args.verify_header,
                                     args.verify_certs, args.verify_sign)
    return lambda client: restore_files(client, args.inputs, args.output_dir, restore_ids,
                                        restore_options, force=args.force, sync=args.sync,
                                        show_progress=True)


def main(argv: Sequence[str]) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    try:
        batch = _batch(args)
    except OSError as error:
        parser.error(f"cannot read an identity file: {error}")
    if args.scheduler and not args.scheduler.startswith("tls://") and \
            not _is_loopback(args.scheduler):
        print(f"warning: {args.scheduler} is not tls://; the private key travels unencrypted",
              file=sys.stderr)

    cluster = None
    try:
        if args.scheduler:
            client = Client(args.scheduler)
        else:
            # One thread per process: a pyveskfile call holds the interpreter lock.
            cluster = LocalCluster(n_workers=args.workers or os.cpu_count() or 1,
                                   threads_per_worker=1, dashboard_address=None)
            client = Client(cluster)
    except (OSError, TypeError, ValueError) as error:
        # OSError: nothing answers; TypeError: a tls:// address without
        # Dask's TLS settings; ValueError: an address Dask cannot parse.
        if cluster is not None:
            cluster.close()
        print(f"cannot start or reach the cluster: {error}", file=sys.stderr)
        return 2
    try:
        with client:
            report = batch(client)
    finally:
        if cluster is not None:
            cluster.close()

    for failure in report.failures:
        print(f"{failure.path}: {failure.message}", file=sys.stderr)
    copies = sum(report.identity_copies.values())
    print(f"{args.action}: {report.files_done} files done, {report.bytes_read} bytes read, "
          f"{report.bytes_written} written, {len(report.failures)} failed; "
          f"{len(report.files_by_worker)} workers, identities sent {copies} times")
    return 1 if report.failures else 0


def _is_loopback(address: str) -> bool:
    host = address.split("://", 1)[-1].rsplit(":", 1)[0].strip("[]")
    return host in ("localhost", "::1") or host.startswith("127.")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
