"""examples/dask_batch.py on a LocalCluster of two worker processes: a batch of
small and large files protected and restored byte for byte, one damaged file
reported while the rest succeed, the no-half-written-file rule, and the
command line joining the same cluster."""

from __future__ import annotations

import dataclasses
import os
import pathlib
import random
import subprocess
import sys
from collections.abc import Iterator

import pytest
from distributed import Client, LocalCluster

from conftest import C04, C14, HEADER_SIZE, Identity
from pyveskfile import Compressors, DecryptParams, Encoders, EncryptParams, SpecialTreatment

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))
import dask_batch  # noqa: E402
from dask_batch import (  # noqa: E402
    ProtectIdentities, ProtectOptions, RestoreIdentities, RestoreOptions, protect_files,
    restore_files)

MIB = 1 << 20


@pytest.fixture(scope="module")
def client() -> Iterator[Client]:
    # The context managers close the workers and the scheduler however the
    # tests end.
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address="127.0.0.1:0") as cluster, Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def protect_ids(origin: Identity, destination: Identity) -> ProtectIdentities:
    return ProtectIdentities(origin.cert, origin.key, destination.cert)


@pytest.fixture(scope="module")
def restore_ids(origin: Identity, destination: Identity) -> RestoreIdentities:
    return RestoreIdentities(origin.cert, destination.cert, destination.key)


def binary_params() -> tuple[EncryptParams, DecryptParams]:
    # Binary data: the UTF-16BE encoder would refuse it, and the header does
    # not record the encoder, so restoring must not decode.
    protect = EncryptParams()
    protect.encoder = Encoders.PLAIN
    protect.compressor = Compressors.GZIP
    restore = DecryptParams()
    restore.decode = False
    return protect, restore


def tree(root: pathlib.Path) -> dict[str, bytes]:
    return {str(path.relative_to(root)): path.read_bytes()
            for path in sorted(root.rglob("*")) if path.is_file()}


@pytest.fixture(scope="module")
def originals(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    """200 small files (empty ones included) in two folders, and 4 of 8 MiB."""
    root = tmp_path_factory.mktemp("originals")
    rng = random.Random(17)
    for index in range(200):
        folder = root / ("a" if index % 2 else "b/deeper")
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"small{index:03}.bin").write_bytes(rng.randbytes(rng.randrange(0, 4096)))
    for index in range(4):
        (root / f"large{index}.bin").write_bytes(os.urandom(8 * MIB))
    return root


def test_batch_round_trip_with_one_damaged_file(
        client: Client, originals: pathlib.Path, tmp_path: pathlib.Path,
        protect_ids: ProtectIdentities, restore_ids: RestoreIdentities) -> None:
    protect_params, restore_params = binary_params()
    # The inputs as a file:// URL, the outputs as a local path.
    protected = tmp_path / "protected"
    report = protect_files(client, [originals.as_uri()], str(protected), protect_ids,
                           protect_params)
    assert report.failures == []
    assert report.files_done == 204
    assert report.bytes_read == sum(len(data) for data in tree(originals).values())
    assert report.bytes_written == sum(len(data) for data in tree(protected).values())
    assert set(tree(protected)) == set(tree(originals))
    # Both workers ran files, and the identities reached each of them once.
    assert len(report.files_by_worker) == 2
    assert report.identity_copies == {worker: 1 for worker in report.files_by_worker}

    damaged = protected / "a" / "small101.bin"
    data = bytearray(damaged.read_bytes())
    data[HEADER_SIZE + 2] ^= 0x01
    damaged.write_bytes(bytes(data))

    restored = tmp_path / "restored"
    report = restore_files(client, [str(protected)], restored.as_uri(), restore_ids,
                           restore_params)
    assert report.failures == [dask_batch.Failure(
        str(damaged), "Falha ao descriptografar os dados\naead error")]
    assert report.files_done == 203
    expected = tree(originals)
    del expected["a/small101.bin"]
    assert tree(restored) == expected   # no output for the failed file, nothing half-written
    assert sorted(name for name in os.listdir(restored / "a") if name.startswith(".")) == []
    # The keys do not stay behind on the workers or the scheduler.
    plugins = client.run(lambda dask_worker: list(dask_worker.plugins))
    plugins["scheduler"] = client.run_on_scheduler(
        lambda dask_scheduler: list(dask_scheduler.worker_plugins))
    assert not any(name.startswith("vesk-identities") for names in plugins.values()
                   for name in names)


def test_outputs_are_never_overwritten_without_force(
        client: Client, tmp_path: pathlib.Path, protect_ids: ProtectIdentities) -> None:
    protect_params, _ = binary_params()
    inputs = tmp_path / "in"
    (inputs / "x").mkdir(parents=True)
    (inputs / "y").mkdir()
    for name, data in [("one", b"1"), ("x/same", b"2"), ("y/same", b"3")]:
        (inputs / name).write_bytes(data)
    out = tmp_path / "out"
    out.mkdir()
    (out / "one").write_bytes(b"keep me")

    report = protect_files(client, [str(inputs / "one"), str(inputs / "x"), str(inputs / "y")],
                           str(out), protect_ids, protect_params)
    assert report.files_done == 0
    assert sorted(report.failures, key=lambda failure: failure.path) == [
        dask_batch.Failure(str(inputs / "one"), f"{out / 'one'} exists; --force replaces it"),
        dask_batch.Failure(str(inputs / "x/same"), f"another input also goes to {out / 'same'}"),
        dask_batch.Failure(str(inputs / "y/same"), f"another input also goes to {out / 'same'}"),
    ]
    assert os.listdir(out) == ["one"] and (out / "one").read_bytes() == b"keep me"

    report = protect_files(client, [str(inputs / "one")], str(out), protect_ids, protect_params,
                           force=True)
    assert report.failures == [] and (out / "one").read_bytes()[:HEADER_SIZE] != b"keep me"
    # Not even --force lets an output replace its own input.
    report = protect_files(client, [str(inputs / "one")], str(inputs), protect_ids,
                           protect_params, force=True)
    assert report.failures == [dask_batch.Failure(str(inputs / "one"),
                                                  "the output would replace the input")]
    assert (inputs / "one").read_bytes() == b"1"


@pytest.mark.parametrize("sync", [False, True])
def test_an_output_that_appears_during_the_work_is_kept(tmp_path: pathlib.Path,
                                                       sync: bool) -> None:
    # The check before the work found nothing; the file that appeared since
    # must still win unless force is given, and no temporary file stays.
    path = tmp_path / "out.bin"
    path.write_bytes(b"theirs")
    with pytest.raises(FileExistsError, match=f"^{path} exists; --force replaces it$"):
        dask_batch._write_whole_local(str(path), b"ours", dask_batch._Writing(False, sync))
    assert os.listdir(tmp_path) == ["out.bin"] and path.read_bytes() == b"theirs"
    dask_batch._write_whole_local(str(path), b"ours", dask_batch._Writing(True, sync))
    assert os.listdir(tmp_path) == ["out.bin"] and path.read_bytes() == b"ours"


def test_a_defect_fails_its_file_only(tmp_path: pathlib.Path,
                                     protect_ids: ProtectIdentities) -> None:
    class Fault(BaseException):
        pass

    def broken(*_: object) -> bytes:
        raise Fault("invariant broken")

    source = tmp_path / "in.bin"
    source.write_bytes(b"x")
    job = dask_batch._Job(str(source), str(tmp_path / "out.bin"), "in.bin", 1)
    done = dask_batch._run_one(broken, protect_ids, ProtectOptions(), job,
                               dask_batch._Writing(False, False))
    assert done.error == "Fault: invariant broken"
    assert os.listdir(tmp_path) == ["in.bin"]


@pytest.mark.parametrize("change", [
    {},
    {"crypt": False, "verify_certs": False},
    {"encoder": Encoders.PLAIN, "compressor": Compressors.GZIP},
    {"special_treatment": SpecialTreatment.COMPRESS_WITHOUT_CRYPT},
    {"special_treatment": SpecialTreatment.NOT_COMPRESS_AND_NOT_CRYPT},
])
def test_encrypt_params_survive_the_trip_as_plain_values(change: dict[str, object]) -> None:
    params = EncryptParams()
    for name, value in change.items():
        setattr(params, name, value)
    options = ProtectOptions.of(params)
    assert options == dataclasses.replace(options)   # plain, comparable values
    rebuilt = options.build()
    for name in ("crypt", "compressor", "encoder", "verify_certs", "special_treatment"):
        assert getattr(rebuilt, name) == getattr(params, name), name


@pytest.mark.parametrize("field", ["encoder", "compressor", "treatment"])
def test_unknown_option_names_are_refused_on_the_caller_side(field: str) -> None:
    with pytest.raises(ValueError, match="^unknown value 'utf8'; known: "):
        ProtectOptions(**{field: "utf8"})


def test_decrypt_params_survive_the_trip_as_plain_values() -> None:
    for name in ("decompress", "decode", "verify_header", "verify_certs", "verify_sign"):
        params = DecryptParams()
        setattr(params, name, False)
        rebuilt = RestoreOptions.of(params).build()
        assert [getattr(rebuilt, field) for field in ("decompress", "decode", "verify_header",
                                                      "verify_certs", "verify_sign")] == \
            [field != name for field in ("decompress", "decode", "verify_header", "verify_certs",
                                         "verify_sign")]


def test_memory_urls_work_with_workers_in_this_process(
        protect_ids: ProtectIdentities,
        restore_ids: RestoreIdentities) -> None:
    import fsspec
    memory = fsspec.filesystem("memory")
    memory.pipe("/vesk-in/note.txt", "Olá".encode())
    with LocalCluster(n_workers=1, processes=False, dashboard_address="127.0.0.1:0") as cluster, \
            Client(cluster) as client:
        report = protect_files(client, ["memory://vesk-in"], "memory://vesk-protected",
                               protect_ids)
        assert report.failures == [] and report.files_done == 1
        report = restore_files(client, ["memory://vesk-protected/note.txt"],
                               "memory://vesk-restored", restore_ids)
        assert report.failures == []
    assert memory.cat("/vesk-restored/note.txt") == "Olá".encode()
    assert not [path for path in memory.find("/vesk-protected") if ".part" in path]


def run_cli(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, str(EXAMPLES / "dask_batch.py"), *args],
                          capture_output=True, text=True, timeout=120, check=False)


def test_command_line_against_a_running_scheduler(
        client: Client, tmp_path: pathlib.Path) -> None:
    fixtures = pathlib.Path(__file__).resolve().parent / "fixtures"
    text = tmp_path / "in" / "text.txt"
    text.parent.mkdir()
    text.write_bytes("Olá, mundo\n".encode())
    (tmp_path / "in" / "binary.bin").write_bytes(b"\xff\xfe")
    address = client.scheduler.address

    protect = run_cli("protect", "--origin-cert", str(fixtures / "origin.crt.pem"),
                      "--origin-key", str(fixtures / "origin.key.pem"),
                      "--destination-cert", str(fixtures / "destination.crt.pem"),
                      "--no-encrypt", "--compressor", "gzip",
                      "--treatment", "COMPRESS_WITHOUT_CRYPT", "--scheduler", address,
                      "--output-dir", str(tmp_path / "protected"), str(tmp_path / "in"))
    # Not UTF-8: the default encoder refuses the binary file, the text goes through.
    assert protect.returncode == 1, protect.stderr
    assert f"{tmp_path / 'in' / 'binary.bin'}: Falha no encode dos dados UTF-8\n" in protect.stderr
    header = (tmp_path / "protected" / "text.txt").read_bytes()[:HEADER_SIZE]
    assert header[C04] == 0x0A and header[C14] == bytes(256)
    assert not (tmp_path / "protected" / "binary.bin").exists()

    restore = run_cli("restore", "--origin-cert", str(fixtures / "origin.crt.pem"),
                      "--destination-cert", str(fixtures / "destination.crt.pem"),
                      "--destination-key", str(fixtures / "destination.key.pem"),
                      "--scheduler", address, "--output-dir", str(tmp_path / "restored"),
                      str(tmp_path / "protected" / "text.txt"))
    assert restore.returncode == 0, restore.stderr
    assert (tmp_path / "restored" / "text.txt").read_bytes() == text.read_bytes()


@pytest.mark.parametrize("args, reason", [
    (["protect", "--output-dir", "out", "in"], "the following arguments are required"),
    (["restore", "--origin-cert", "a", "--destination-cert", "b", "--destination-key", "c",
      "--scheduler", "tcp://127.0.0.1:1", "--workers", "2", "--output-dir", "o", "i"],
     "not allowed with argument"),
    (["restore", "--origin-cert", "/nonexistent/a.pem", "--destination-cert", "b",
      "--destination-key", "c", "--output-dir", "o", "i"], "cannot read an identity file"),
])
def test_command_line_usage_errors(args: list[str], reason: str) -> None:
    result = run_cli(*args)
    assert result.returncode == 2
    assert reason in result.stderr and result.stderr.count("\n") == 1
