"""examples/dask_batch.py: what Dask adds to vesk. The files spread over the
workers and come back whole, the cluster it starts refuses strangers and
serves no HTTP, a worker killed mid-chunk is retried without false failures
or leftovers, identities are checked before anything reaches the cluster, and
the plan, walk included, is vesk's own. vesk's rules are tested in
test_cli.py."""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import re
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
from collections.abc import Iterator

import pytest
from distributed import Client, LocalCluster
from distributed.security import Security

from conftest import Identity
from pyveskfile import DecryptParams, EncryptParams, decrypt, encrypt

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
SCRIPT = EXAMPLES / "dask_batch.py"
sys.path.insert(0, str(EXAMPLES))
import dask_batch  # noqa: E402
from dask_batch import Failure, Report  # noqa: E402

FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures"


@pytest.fixture(scope="module")
def cluster() -> Iterator[LocalCluster]:
    with dask_batch.start_local_cluster(2) as cluster:
        yield cluster


@pytest.fixture(scope="module")
def client(cluster: LocalCluster) -> Iterator[Client]:
    with Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def identity_files(tmp_path_factory: pytest.TempPathFactory) -> dict[str, list[tuple[str, str]]]:
    """The fixture identities, keys readable by their owner only (so no warning)."""
    folder = tmp_path_factory.mktemp("ids")
    for name in ("origin.crt.pem", "origin.key.pem", "destination.crt.pem", "destination.key.pem"):
        (folder / name).write_bytes((FIXTURES / name).read_bytes())
        (folder / name).chmod(0o600)
    return {"protect": [("--origin-cert", str(folder / "origin.crt.pem")),
                        ("--origin-key", str(folder / "origin.key.pem")),
                        ("--destination-cert", str(folder / "destination.crt.pem"))],
            "restore": [("--origin-cert", str(folder / "origin.crt.pem")),
                        ("--destination-cert", str(folder / "destination.crt.pem")),
                        ("--destination-key", str(folder / "destination.key.pem"))]}


def batch(client: Client, identity_files: dict[str, list[tuple[str, str]]], action: str,
          *vesk_args: str, files_per_chunk: int | None = None,
          bytes_per_chunk: int | None = None) -> Report:
    """What the command line does: vesk's plan, then the batch on the cluster."""
    ids = [token for option, path in identity_files[action] for token in (option, path)]
    plan = dask_batch.plan_with_vesk(action, [*ids, *vesk_args])
    return dask_batch.run_batch(client, plan, files_per_chunk=files_per_chunk,
                                bytes_per_chunk=bytes_per_chunk)


def tree(root: pathlib.Path) -> dict[str, bytes]:
    return {str(path.relative_to(root)): path.read_bytes()
            for path in sorted(root.rglob("*")) if path.is_file()}


def protected_names(root: pathlib.Path) -> set[str]:
    """The outputs vesk's plan gives the files under `root` on protect."""
    return {name + ".vesk" for name in tree(root)}


def hidden(root: pathlib.Path) -> list[str]:
    return [str(path) for path in root.rglob(".*")]


def open_under(root: pathlib.Path) -> bool:
    """Whether any process holds a file under `root` open: an output in
    progress has no name there, only a descriptor."""
    prefix = str(root) + "/"
    for fds in pathlib.Path("/proc").glob("[0-9]*/fd"):
        try:
            if any(os.readlink(fd).startswith(prefix) for fd in fds.iterdir()):
                return True
        except OSError:  # ended meanwhile, or not ours to look at
            continue
    return False


def make_tree(root: pathlib.Path, files: int) -> pathlib.Path:
    for index in range(files):
        folder = root / ("a" if index % 2 else "b/deeper")
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"f{index:03}.txt").write_text(f"file {index}\n" * (index * 37 % 500))
    return root


def run_script(*args: str, timeout: float = 120, vesk: pathlib.Path | None = None,
               pass_fds: tuple[int, ...] = ()) -> subprocess.CompletedProcess[str]:
    # A short connect timeout, for the addresses where nothing answers; no
    # terminal, so that a vesk wanting a passphrase says so rather than asks.
    env = dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="2s")
    if vesk is not None:
        env["VESK"] = str(vesk)
    return subprocess.run([sys.executable, str(SCRIPT), *args], capture_output=True, text=True,
                          timeout=timeout, env=env, check=False, pass_fds=pass_fds,
                          start_new_session=True)


def test_files_spread_over_the_workers_and_come_back_whole(
        client: Client, tmp_path: pathlib.Path,
        identity_files: dict[str, list[tuple[str, str]]]) -> None:
    originals = make_tree(tmp_path / "in", 40)
    protected = tmp_path / "protected"
    # Inputs as a file:// URL, outputs as a path; chunks of 3 files.
    report = batch(client, identity_files, "protect", originals.as_uri(), "--output-dir",
                   str(protected), files_per_chunk=3)
    assert report.failures == []
    assert report.done == 40
    assert report.bytes_read == sum(len(data) for data in tree(originals).values())
    assert set(report.files_by_worker) == set(client.scheduler_info()["workers"])
    assert sum(report.files_by_worker.values()) == 40
    assert set(tree(protected)) == protected_names(originals)

    # One damaged file fails with vesk's message, under the name given here;
    # the others are restored, the outputs as a file:// URL.
    damaged = protected / "a" / "f011.txt.vesk"
    data = bytearray(damaged.read_bytes())
    data[600] ^= 1
    damaged.write_bytes(bytes(data))
    restored = tmp_path / "restored"
    report = batch(client, identity_files, "restore", str(protected), "--output-dir",
                   restored.as_uri(), files_per_chunk=3)
    assert report.failures == [Failure(str(damaged), "Falha ao descriptografar os dados\naead error")]
    assert report.done == 39
    expected = tree(originals)
    del expected["a/f011.txt"]
    assert tree(restored) == expected
    assert hidden(restored) == []


def test_the_local_cluster_refuses_clients_without_its_credentials(cluster: LocalCluster) -> None:
    address = cluster.scheduler_address
    assert address.startswith("tls://")
    # Another user with Dask and a certificate of their own.
    with pytest.raises((OSError, TimeoutError)):
        Client(address, security=Security.temporary(), timeout="3s")
    # A TLS client with no certificate at all: the scheduler ends the connection.
    host, port = address.removeprefix("tls://").rsplit(":", 1)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection((host, int(port)), timeout=5) as raw:
        with pytest.raises((ssl.SSLError, ConnectionError)):
            with context.wrap_socket(raw) as tls:
                tls.sendall(b"\0" * 64)
                if tls.recv(1) == b"":
                    raise ConnectionResetError("closed")


# Fetches each URL and prints, as JSON, the status each answered with (and
# the text, when 200). Run as the user nobody when the tests run as root; HTTP
# asks no one who they are, so any other user gets the same.
_FETCH = """
import json, sys, urllib.error, urllib.request
answers = {}
for url in sys.argv[1:]:
    try:
        with urllib.request.urlopen(url, timeout=5) as response:
            answers[url] = [response.status, response.read().decode()]
    except urllib.error.HTTPError as error:
        answers[url] = [error.code, ""]
    except OSError as error:
        answers[url] = [type(error).__name__, ""]
print(json.dumps(answers))
"""


def test_the_local_cluster_serves_nothing_over_http(cluster: LocalCluster,
                                                    client: Client) -> None:
    # What a default cluster serves on loopback: the topology and local
    # directories, the logs, and a worker's logs with its tracebacks.
    scheduler = f"http://127.0.0.1:{cluster.scheduler.http_server.port}"
    workers = client.run(lambda dask_worker: dask_worker.http_server.port)
    urls = [f"{scheduler}{path}" for path in (
        "/json/identity.json", "/info/main/logs.html", "/info/main/workers.html",
        "/json/counts.json", "/health", "/metrics", "/sitemap.json",
        *(f"/info/logs/{address}.html" for address in workers))]
    urls += [f"http://127.0.0.1:{port}{path}" for port in workers.values()
             for path in ("/health", "/metrics", "/sitemap.json")]
    python, as_another = sys.executable, {}
    if os.geteuid() == 0:
        if not os.access("/usr/bin/python3", os.X_OK):
            pytest.skip("no interpreter that the user nobody can run")
        python, as_another = "/usr/bin/python3", {"user": "nobody"}
    done = subprocess.run([python, "-c", _FETCH, *urls], capture_output=True, text=True,
                          timeout=60, check=False, cwd="/", **as_another)  # type: ignore[call-overload]
    assert done.returncode == 0, done.stderr
    answers = json.loads(done.stdout)
    assert len(answers) == len(urls)
    # The route list, which answers with no route at all, is the only one left.
    sitemaps = {url: answers.pop(url) for url in urls if url.endswith("/sitemap.json")}
    assert [url for url, (status, _) in answers.items() if status == 200] == []
    assert all(json.loads(text) == {"paths": ["/sitemap.json"]}
               for status, text in sitemaps.values() if status == 200)


def test_vesks_options_pass_through(tmp_path: pathlib.Path) -> None:
    originals = make_tree(tmp_path / "in", 3)
    ids = ["--origin-cert", str(FIXTURES / "origin.crt.pem"), "--origin-key",
           str(FIXTURES / "origin.key.pem"), "--destination-cert",
           str(FIXTURES / "destination.crt.pem")]
    # Options the example itself knows nothing of, in either case, anywhere.
    done = run_script("protect", "--compressor", "GZIP", *ids, "--treatment", "compress",
                      "--workers", "1", "--output-dir", str(tmp_path / "out"), "-j", "1",
                      str(originals), "--no-verify-certs")
    assert done.returncode == 0, done.stderr
    outputs = tree(tmp_path / "out")
    assert set(outputs) == protected_names(originals)
    assert {data[4] for data in outputs.values()} == {0x08}   # C04: COMPRESS

    done = run_script("protect", *ids, "--compressor", "zip", "--workers", "1",
                      "--output-dir", str(tmp_path / "out"), str(originals))
    assert done.returncode == 2
    assert done.stderr == "vesk: --compressor: zip not in {auto,gzip,plain}\n"   # vesk's own refusal


def test_the_command_line_warns_once_and_starts_a_tls_cluster(
        tmp_path: pathlib.Path) -> None:
    # A private key others can read: vesk warns, once for the whole run
    # rather than once per chunk (the workers' vesk reads it from a pipe).
    key = tmp_path / "origin.key.pem"
    key.write_bytes((FIXTURES / "origin.key.pem").read_bytes())
    key.chmod(0o644)
    originals = make_tree(tmp_path / "in", 12)
    done = run_script("protect", "--origin-cert", str(FIXTURES / "origin.crt.pem"),
                      "--origin-key", str(key), "--destination-cert",
                      str(FIXTURES / "destination.crt.pem"), "--workers", "2",
                      "--output-dir", str(tmp_path / "out"), str(originals))
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    assert [line for line in lines if "permissions" in line] == [
        f"vesk: warning: permissions 0644 for the private key {key} are too open; "
        "it should be readable by its owner only"]
    size = re.escape(dask_batch.human(sum(map(len, tree(originals).values()))))
    assert re.fullmatch(rf"dask_batch\.py: 12 of 12 files protected \({size}\) in \d+\.\d s, "
                        r"(\d+ B|\d+\.\d [KMG]iB)/s, on 2 workers \(\d+ as plain, \d+ as UTF-16BE\)",
                        lines[-1]), lines[-1]
    assert set(tree(tmp_path / "out")) == protected_names(originals)


@pytest.mark.parametrize("address", ["tcp://127.0.0.1:9", "127.0.0.1:9", "tcp://192.0.2.1:8786"])
def test_a_plain_tcp_scheduler_is_warned_about(tmp_path: pathlib.Path, address: str) -> None:
    done = run_script("protect", "--origin-cert", str(FIXTURES / "origin.crt.pem"),
                      "--origin-key", str(FIXTURES / "origin.key.pem"), "--destination-cert",
                      str(FIXTURES / "destination.crt.pem"), "--scheduler", address,
                      "--output-dir", str(tmp_path / "out"), str(FIXTURES / "origin.crt.pem"))
    assert done.returncode == 2
    assert (f"dask_batch.py: warning: {address} is not a tls:// address: the identities, private "
            "key included, cross the network unencrypted, and anyone who can reach the "
            "scheduler can run code on its workers\n") in done.stderr
    assert "dask_batch.py: cannot start or reach the cluster: " in done.stderr


@pytest.mark.parametrize("action", ["protect", "restore"])
def test_identities_are_checked_before_anything_reaches_the_cluster(
        tmp_path: pathlib.Path, origin: Identity, destination: Identity, other: Identity,
        action: str) -> None:
    # A key that belongs to another certificate: vesk, run here once, says so
    # in the action's own words before any cluster is reached.
    wrong_key = tmp_path / "wrong.key.pem"
    wrong_key.write_bytes(other.key)
    wrong_key.chmod(0o600)
    if action == "protect":
        options = ["--origin-cert", str(FIXTURES / "origin.crt.pem"), "--origin-key",
                   str(wrong_key), "--destination-cert", str(FIXTURES / "destination.crt.pem")]
        party, cert = "origin", options[1]
        with pytest.raises(ValueError) as refused:
            encrypt(origin.cert, other.key, destination.cert, EncryptParams(), b"")
    else:
        options = ["--origin-cert", str(FIXTURES / "origin.crt.pem"), "--destination-cert",
                   str(FIXTURES / "destination.crt.pem"), "--destination-key", str(wrong_key)]
        party, cert = "destination", options[3]
        with pytest.raises(ValueError) as refused:
            decrypt(origin.cert, destination.cert, other.key, DecryptParams(), b"")
    # Nothing answers at this address: a batch that got that far would say so.
    out = tmp_path / "out"
    done = run_script(action, *options, "--scheduler", "tls://127.0.0.1:9",
                      "--output-dir", str(out), str(FIXTURES))
    assert done.returncode == 2
    assert done.stderr.startswith(
        f"vesk: the {party} private key {wrong_key}: {refused.value} ({cert})\n")
    assert not out.exists()


def test_an_unreadable_identity_is_refused_with_vesks_message(tmp_path: pathlib.Path) -> None:
    missing = tmp_path / "missing.pem"
    done = run_script("protect", "--origin-cert", str(FIXTURES / "origin.crt.pem"),
                      "--origin-key", str(missing), "--destination-cert",
                      str(FIXTURES / "destination.crt.pem"), "--scheduler", "tls://127.0.0.1:9",
                      "--output-dir", str(tmp_path / "out"), str(FIXTURES))
    assert done.returncode == 2
    assert done.stderr == (f"vesk: cannot read the origin private key {missing}: "
                           "cannot open: No such file or directory\n")


@pytest.mark.parametrize("where", ["input", "output"])
@pytest.mark.parametrize("url", ["s3://bucket/data", "memory://data", "file://otherhost/data",
                                 "s3://[bucket/data"])   # no URL parser's error escapes
def test_urls_other_than_local_files_are_refused(
        tmp_path: pathlib.Path, where: str, url: str) -> None:
    local = str(tmp_path / "out" if where == "output" else FIXTURES / "origin.crt.pem")
    done = run_script("protect", "--origin-cert", str(FIXTURES / "origin.crt.pem"),
                      "--origin-key", str(FIXTURES / "origin.key.pem"), "--destination-cert",
                      str(FIXTURES / "destination.crt.pem"), "--scheduler", "tls://127.0.0.1:9",
                      "--output-dir", url if where == "output" else local,
                      local if where == "output" else url)
    assert done.returncode == 2
    assert done.stderr.endswith(
        f"dask_batch.py: {url}: only local paths and file:// URLs: mount the storage on this "
        "machine and every worker at the same path, and give that path\n")


@pytest.mark.parametrize("args, why", [
    (["--passphrase-fd", "-1"], "error: argument --passphrase-fd: invalid descriptor value: '-1'"),
    (["--passphrase-fd", "9" * 20],
     f"error: argument --passphrase-fd: invalid descriptor value: '{'9' * 20}'"),
    (["--workers", "0"], "--workers must be at least 1"),
])
def test_a_wrong_command_line_ends_with_one_line_not_a_traceback(
        tmp_path: pathlib.Path, args: list[str], why: str) -> None:
    done = run_script("protect", "--origin-cert", str(FIXTURES / "origin.crt.pem"),
                      "--origin-key", str(FIXTURES / "origin.key.pem"), "--destination-cert",
                      str(FIXTURES / "destination.crt.pem"), *args,
                      "--output-dir", str(tmp_path / "out"), str(FIXTURES / "origin.crt.pem"))
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1] == f"dask_batch.py: {why}", done.stderr
    assert not (tmp_path / "out").exists()


def test_trees_are_walked_by_vesks_rules(
        client: Client, tmp_path: pathlib.Path,
        identity_files: dict[str, list[tuple[str, str]]]) -> None:
    root = make_tree(tmp_path / "in", 4)
    files = protected_names(root)
    os.mkfifo(root / "a" / "fifo")   # read, it would hang the batch
    (root / "link").symlink_to(root / "a" / "f001.txt")
    (root / "linked_dir").symlink_to(root / "b")
    out = root / "out"   # inside the input
    not_regular = [Failure(str(root / "a" / "fifo"), "a FIFO, not a regular file"),
                   Failure(str(root / "link"), "a symbolic link, not a regular file"),
                   Failure(str(root / "linked_dir"), "a symbolic link, not a regular file")]

    report = batch(client, identity_files, "protect", str(root), "--output-dir", str(out))
    assert report.failures == []
    assert report.done == 4
    assert sorted(report.skipped, key=lambda f: f.path) == not_regular
    assert set(tree(out)) == files
    # Again: the outputs now there are not inputs, and vesk says why.
    report = batch(client, identity_files, "protect", "--force", str(root), "--output-dir", str(out))
    assert report.failures == [] and report.done == 4
    assert sorted(report.skipped, key=lambda f: f.path) == sorted(
        [*not_regular, Failure(str(out), "it is the output directory (4 files in it not protected)")],
        key=lambda f: f.path)
    assert set(tree(out)) == files   # no out/out


def test_a_symlinked_output_subdirectory_is_not_written_through(
        client: Client, tmp_path: pathlib.Path,
        identity_files: dict[str, list[tuple[str, str]]]) -> None:
    root = make_tree(tmp_path / "in", 4)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    out = tmp_path / "out"
    out.mkdir()
    (out / "a").symlink_to(elsewhere)
    report = batch(client, identity_files, "protect", str(root), "--output-dir", str(out))
    assert sorted(failure.path for failure in report.failures) == [
        str(root / "a" / "f001.txt"), str(root / "a" / "f003.txt")]
    assert report.done == 2
    assert list(elsewhere.iterdir()) == []


def test_a_worker_killed_mid_chunk_is_retried_without_false_failures_or_leftovers(
        tmp_path: pathlib.Path, identity_files: dict[str, list[tuple[str, str]]]) -> None:
    originals = make_tree(tmp_path / "in", 6)
    (originals / "big.txt").write_bytes(b"large text file\n" * (4 << 20))   # 64 MiB
    out = tmp_path / "out"
    small = [out / name for name in protected_names(originals) if name != "big.txt.vesk"]
    with dask_batch.start_local_cluster(2) as cluster, Client(cluster) as client:
        pids = client.run(os.getpid)
        reports = []
        # One chunk; vesk's two threads write the small files while the big one
        # is still being written.
        running = threading.Thread(target=lambda: reports.append(batch(
            client, identity_files, "protect", "--jobs", "2", str(originals), "--output-dir",
            str(out), files_per_chunk=100, bytes_per_chunk=1 << 30)))
        running.start()
        deadline = time.monotonic() + 60
        while not (all(path.exists() for path in small) and open_under(out)):
            assert time.monotonic() < deadline, "the big file's output never appeared"
            time.sleep(0.001)
        [worker] = [address for address, keys in client.processing().items() if keys]
        os.kill(pids[worker], signal.SIGKILL)
        running.join(timeout=120)
        [report] = reports

    assert report.failures == []
    assert report.done == 7
    assert report.done_before_retry >= len(small)
    assert hidden(out) == []
    restored = tmp_path / "restored"
    with dask_batch.start_local_cluster(1) as cluster, Client(cluster) as client:
        assert batch(client, identity_files, "restore", str(out), "--output-dir",
                     str(restored)).failures == []
    assert tree(restored) == tree(originals)


def test_chunks_keep_inputs_with_one_output_together() -> None:
    files = [dask_batch.File(f"/{root}/{name}", name, name, 1, False, "0:0:named")
             for root in ("x", "y") for name in ("a", "b", "c", "d")]
    chunks = list(dask_batch.chunks(files, files_cap=1, bytes_cap=1 << 20))
    assert len(chunks) == 4
    assert all(len({file.output for file in chunk}) == 1 for chunk in chunks)


def test_vesk_takes_the_pairs_and_reports_each_outcome(tmp_path: pathlib.Path) -> None:
    # The interface between the example and vesk: NUL-separated pairs in,
    # NUL-separated records out, whatever the names hold.
    odd = tmp_path / "new\nline: ok"
    odd.write_text("text")
    os.mkfifo(tmp_path / "fifo")
    pairs = [(odd, "x/odd"), (tmp_path / "fifo", "fifo"), (odd, "/etc/abs"),
             (tmp_path / "missing", "missing"), (odd, "x/odd")]
    listed = b"".join(os.fsencode(source) + b"\0" + name.encode() + b"\0" for source, name in pairs)
    out = tmp_path / "out"
    identities = ["--origin-cert", str(FIXTURES / "origin.crt.pem"), "--origin-key",
                  str(FIXTURES / "origin.key.pem"), "--destination-cert",
                  str(FIXTURES / "destination.crt.pem")]
    done = subprocess.run([dask_batch.find_vesk(), "protect", *identities, "--pairs-from", "-",
                           "--results", "-", "--output-dir", str(out), "-q"],
                          input=listed, capture_output=True, check=False)
    assert done.returncode == 1
    fields = done.stdout.split(b"\0")
    assert fields.pop() == b""
    records = sorted(zip(fields[::3], fields[1::3], fields[2::3]))
    assert records == sorted([
        (os.fsencode(odd), b"ok", b"utf16be"),  # the encoder chosen for it
        (os.fsencode(tmp_path / "fifo"), b"failed", b"is a FIFO, not a regular file"),
        (os.fsencode(odd), b"failed", b"the output must be a relative path"),
        (os.fsencode(tmp_path / "missing"), b"failed",
         b"cannot stat: No such file or directory"),
        (os.fsencode(odd), b"failed", b"another input has the same output x/odd")])
    assert os.listdir(out / "x") == ["odd"]

    for broken, why in ((listed[:-1], "the last path does not end in a NUL byte"),
                        (listed[:-len(b"x/odd\0")], "an input without its output")):
        done = subprocess.run([dask_batch.find_vesk(), "protect", *identities, "--pairs-from",
                               "-", "--output-dir", str(out)], input=broken,
                              capture_output=True, check=False)
        assert done.returncode == 2
        assert done.stderr.decode().endswith(f"vesk: -: {why}\n")


def test_every_option_has_a_help_text() -> None:
    parser = dask_batch.make_parser()
    for action in parser._actions:
        assert action.help and action.help != argparse.SUPPRESS, action.option_strings
    done = run_script("--help")
    assert done.returncode == 0, done.stderr
    for action in parser._actions:
        shown = re.search(rf"^  {re.escape(', '.join(action.option_strings))}.*\n?(.*)$",
                          done.stdout, re.MULTILINE)
        assert shown, action.option_strings
        assert (shown[0] + shown[1]).count(action.help.split()[0]), action.option_strings


@pytest.mark.parametrize("size", [0, 1023, 1024, 5000, (3 << 20) + 12345])
def test_sizes_are_shown_in_vesks_units(tmp_path: pathlib.Path, size: int) -> None:
    # The very text vesk's own summary shows for the same number of bytes.
    (tmp_path / "in").write_bytes(b"x" * size)
    done = subprocess.run([dask_batch.find_vesk(), "protect", "--origin-cert",
                           str(FIXTURES / "origin.crt.pem"), "--origin-key",
                           str(FIXTURES / "origin.key.pem"), "--destination-cert",
                           str(FIXTURES / "destination.crt.pem"), "--no-verify-certs",
                           str(tmp_path / "in"), "-o", str(tmp_path / "out")],
                          capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr
    assert f" 1 of 1 files ({dask_batch.human(size)}) in " in done.stderr


@pytest.mark.parametrize("report, action, seconds, line", [
    (Report(done=2, bytes_read=50545673, files_by_worker={"w1": 1, "w2": 1}), "protect", 2.0,
     "2 of 2 files protected (48.2 MiB) in 2.0 s, 24.1 MiB/s, on 2 workers"),
    (Report(done=3, bytes_read=3 << 30, files_by_worker={"w1": 3}), "restore", 4.0,
     "3 of 3 files restored (3.0 GiB) in 4.0 s, 768.0 MiB/s, on 1 worker"),
    # How the files were read, as vesk says it.
    (Report(done=3, bytes_read=3 << 30, files_by_worker={"w1": 3},
            read_as={"plain": 1, "utf16be": 2}), "restore", 4.0,
     "3 of 3 files restored (3.0 GiB) in 4.0 s, 768.0 MiB/s, on 1 worker "
     "(1 as plain, 2 as UTF-16BE)"),
    (Report(done=2, bytes_read=2, files_by_worker={"w1": 2}, read_as={"utf16be": 2}),
     "protect", 1.0, "2 of 2 files protected (2 B) in 1.0 s, 2 B/s, on 1 worker "
     "(all as UTF-16BE)"),
    # Every file failed: nothing said of sizes, rates or workers.
    (Report(failures=[Failure(f"f{i}", "aead error") for i in range(3)],
            files_by_worker={"w1": 3}), "restore", 1.5,
     "0 of 3 files restored in 1.5 s; 3 failed"),
    (Report(done=1, bytes_read=512, kept=2, files_by_worker={"w1": 3},
            skipped=[Failure("l", "a symbolic link, not a regular file")]), "protect", 1.0,
     "1 of 3 files protected (512 B) in 1.0 s, 512 B/s, on 1 worker; "
     "2 skipped: output exists; 1 skipped"),
    (Report(), "protect", 0.0, "0 of 0 files protected in 0.0 s"),
])
def test_the_summary_reads_right(report: Report, action: str, seconds: float, line: str) -> None:
    assert dask_batch.summary(report, action, seconds) == f"dask_batch.py: {line}"


def test_every_file_failed_is_summed_up_as_such(tmp_path: pathlib.Path) -> None:
    # Plain files given to restore: each fails on a worker, none is restored.
    originals = make_tree(tmp_path / "in", 3)
    done = run_script("restore", "--origin-cert", str(FIXTURES / "origin.crt.pem"),
                      "--destination-cert", str(FIXTURES / "destination.crt.pem"),
                      "--destination-key", str(FIXTURES / "destination.key.pem"),
                      "--no-verify-certs", "--workers", "1", "--output-dir",
                      str(tmp_path / "out"), str(originals))
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert re.fullmatch(r"dask_batch\.py: 0 of 3 files restored in \d+\.\d s; 3 failed",
                        lines[-1]), lines[-1]
    assert sum(line.startswith(str(originals)) for line in lines) == 3


@pytest.mark.parametrize("record, outcome", [
    (b"/in/a\0ok\0\0", ("/in/a", "ok", "")),
    (b"/in/b\0failed\0aead error\0", ("/in/b", "failed", "aead error")),
    (b"/in/c\0skipped\0the output exists\0", ("/in/c", "skipped", "the output exists")),
    # An outcome this example does not know is never taken for done.
    (b"/in/d\0postponed\0later\0", ("/in/d", "failed", "vesk reported 'postponed': later")),
    (b"/in/e\0postponed\0\0", ("/in/e", "failed", "vesk reported 'postponed'")),
])
def test_vesks_results_are_read_record_by_record(record: bytes, outcome: tuple[str, ...]) -> None:
    assert dask_batch.read_results(b"/in/z\0ok\0\0" + record) == [("/in/z", "ok", ""), outcome]


def _vesk_skips_existing() -> bool:
    done = subprocess.run([dask_batch.find_vesk(), "protect", "--help"], capture_output=True,
                          text=True, check=False)
    return "--skip-existing" in done.stdout


def test_outputs_that_exist_are_skipped_and_counted_apart(
        client: Client, tmp_path: pathlib.Path,
        identity_files: dict[str, list[tuple[str, str]]]) -> None:
    if not _vesk_skips_existing():
        pytest.skip("this vesk has no --skip-existing")
    originals = make_tree(tmp_path / "in", 4)
    out = tmp_path / "out"
    assert batch(client, identity_files, "protect", str(originals), "--output-dir",
                 str(out)).done == 4
    names = set(tree(out))
    (out / min(names)).unlink()
    before = tree(out)
    report = batch(client, identity_files, "protect", "--skip-existing", str(originals),
                   "--output-dir", str(out), files_per_chunk=1)
    assert report.failures == []
    assert (report.done, report.kept) == (1, 3)
    after = tree(out)
    assert set(after) == names
    assert {name: after[name] for name in before} == before   # left as they were
    assert dask_batch.summary(report, "protect", 1.0).endswith("; 3 skipped: output exists")


PASSPHRASE = b"vesk-test-passphrase\n"   # tests/fixtures/make_user_identities.sh's


def recording_vesk(folder: pathlib.Path,
                   plan: bytes | None = None) -> tuple[pathlib.Path, pathlib.Path]:
    """A vesk that notes its arguments in a log, one JSON list a line, then
    becomes the real one with its descriptors as they were; given a `plan`,
    it prints that for --print-plan instead."""
    real = dask_batch.find_vesk()
    log = folder / "argv.log"
    script = folder / "vesk"
    fake = ("" if plan is None else f"if '--print-plan' in sys.argv:\n"
            f"    sys.stdout.buffer.write({plan!r})\n    sys.exit()\n")
    script.write_text(f"#!{sys.executable}\n"
                      "import json, os, sys\n"
                      f"with open({str(log)!r}, 'a') as log:\n"
                      "    log.write(json.dumps(sys.argv[1:]) + '\\n')\n"
                      f"{fake}os.execv({real!r}, [{real!r}, *sys.argv[1:]])\n")
    script.chmod(0o755)
    return script, log


def passphrase_given(how: str, folder: pathlib.Path,
                     passphrase: bytes) -> tuple[list[str], tuple[int, ...]]:
    """The batch's options that give it the passphrase, and the descriptors to pass."""
    if how == "file":
        (folder / "passphrase").write_bytes(passphrase)
        (folder / "passphrase").chmod(0o600)
        return ["--passphrase-file", str(folder / "passphrase")], ()
    read_end, write_end = os.pipe()
    os.write(write_end, passphrase + b"what follows the line is not the batch's")
    os.close(write_end)
    return ["--passphrase-fd", str(read_end)], (read_end,)


@pytest.mark.parametrize("key, cert, how", [
    ("modern.p12", None, "file"),               # the bundle carries the certificate
    ("modern.p12", None, "fd"),
    ("legacy3des.p12", None, "fd"),
    ("pbes2.key.pem", "origin.crt.der", "file"),
])
def test_a_protected_key_works_with_its_passphrase_sent_through_a_pipe(
        tmp_path: pathlib.Path, key: str, cert: str | None, how: str) -> None:
    (tmp_path / key).write_bytes((FIXTURES / "user" / key).read_bytes())
    (tmp_path / key).chmod(0o600)
    vesk, log = recording_vesk(tmp_path)
    given, fds = passphrase_given(how, tmp_path, PASSPHRASE)
    originals = make_tree(tmp_path / "in", 6)
    try:
        done = run_script("protect", "--origin-key", str(tmp_path / key),
                          *(["--origin-cert", str(FIXTURES / "user" / cert)] if cert else []),
                          "--destination-cert", str(FIXTURES / "destination.crt.pem"),
                          *given, "--workers", "1", "--output-dir", str(tmp_path / "out"),
                          str(originals), vesk=vesk, pass_fds=fds)
        # The batch took the line and left the rest, as vesk would.
        assert [os.read(fd, 100) for fd in fds] == [b"what follows the line is not the batch's"
                                                    for fd in fds]
    finally:
        for fd in fds:
            os.close(fd)
    assert done.returncode == 0, done.stderr
    assert set(tree(tmp_path / "out")) == protected_names(originals)

    # The plan's vesk and the chunk's each read the passphrase from a pipe:
    # none had it, nor the file that holds it, on its command line.
    runs = [json.loads(line) for line in log.read_text().splitlines()]
    assert "--print-plan" in runs[0] and len(runs) > 1
    assert all("--planned-from" in run for run in runs[1:])
    for run in runs:
        assert "--passphrase-file" not in run
        assert run.count("--passphrase-fd") == 1
        assert run[run.index("--passphrase-fd") + 1].isdigit()
        assert not any(PASSPHRASE.strip().decode() in token for token in run), run

    # What the batch protected, the batch restores with a clear key.
    done = run_script("restore", "--origin-cert", str(FIXTURES / "origin.crt.pem"),
                      "--destination-cert", str(FIXTURES / "destination.crt.pem"),
                      "--destination-key", str(FIXTURES / "destination.key.pem"),
                      "--workers", "1", "--output-dir", str(tmp_path / "restored"),
                      str(tmp_path / "out"))
    assert done.returncode == 0, done.stderr
    assert tree(tmp_path / "restored") == tree(originals)


@pytest.mark.parametrize("how, passphrase, why", [
    ("file", b"not the passphrase\n", "Senha incorreta"),
    ("fd", b"not the passphrase\n", "Senha incorreta"),
    ("none", b"", "Sem terminal para pedir a senha; use --passphrase-file ou --passphrase-fd"),
])
def test_a_protected_key_without_its_passphrase_stops_the_batch_before_any_file(
        tmp_path: pathlib.Path, how: str, passphrase: bytes, why: str) -> None:
    key = tmp_path / "modern.p12"
    key.write_bytes((FIXTURES / "user" / "modern.p12").read_bytes())
    key.chmod(0o600)
    given, fds = passphrase_given(how, tmp_path, passphrase) if how != "none" else ([], ())
    try:
        done = run_script("protect", "--origin-key", str(key), "--destination-cert",
                          str(FIXTURES / "destination.crt.pem"), *given, "--workers", "1",
                          "--output-dir", str(tmp_path / "out"), str(FIXTURES / "origin.crt.pem"),
                          pass_fds=fds)
    finally:
        for fd in fds:
            os.close(fd)
    assert done.returncode == 2
    assert done.stderr == f"vesk: the origin private key {key}: {why}\n"
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("action, option", [("protect", "--origin-key"),
                                            ("restore", "--destination-key")])
def test_a_key_in_a_token_is_refused_with_workers_elsewhere(
        tmp_path: pathlib.Path, action: str, option: str) -> None:
    # Refused before vesk or the cluster is asked anything; a PIN in the
    # URI's query is not shown.
    uri = "pkcs11:token=vesk;object=origin;type=private"
    done = run_script(action, option, uri + "?pin-value=1234", "--origin-cert",
                      str(FIXTURES / "origin.crt.pem"), "--destination-cert",
                      str(FIXTURES / "destination.crt.pem"), "--scheduler", "tls://192.0.2.1:8786",
                      "--output-dir", str(tmp_path / "out"), str(FIXTURES / "origin.crt.pem"))
    assert done.returncode == 2
    assert done.stderr == (f"dask_batch.py: the key {uri} stays in its token on this machine; a "
                           "batch with workers elsewhere (tls://192.0.2.1:8786) cannot use it: "
                           "run it without --scheduler\n")
    assert not (tmp_path / "out").exists()


def test_a_key_in_a_token_is_named_to_each_workers_vesk_not_sent(
        tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch) -> None:
    # On the local cluster the URI reaches each chunk's vesk as given, the
    # PIN through a pipe. No token here: the plan is the one a vesk that
    # opened it prints, and vesk's refusal is the chunk's failure.
    uri = "pkcs11:token=vesk;object=origin;type=private"
    source = FIXTURES / "origin.crt.pem"
    records = [("identity", "--origin-cert", str(FIXTURES / "origin.crt.pem")),
               ("identity", "--origin-key", uri),
               ("identity", "--destination-cert", str(FIXTURES / "destination.crt.pem")),
               ("option", "--pkcs11-module", "/no/module.so"),
               ("option", "--output-dir", str(tmp_path / "out")),
               ("file", str(source), "origin.crt.pem.vesk", "1",
                f"{source.stat().st_dev}:{source.stat().st_ino}:named")]
    vesk, log = recording_vesk(tmp_path, b"".join(f"{field}\0".encode() for record in records
                                                  for field in record))
    monkeypatch.setenv("VESK", str(vesk))   # a worker thread of this process runs it
    with LocalCluster(n_workers=1, threads_per_worker=1, processes=False,
                      dashboard_address=None) as local, Client(local) as client:
        report = dask_batch.run_batch(client, dask_batch.plan_with_vesk(
            "protect", ["--origin-key", uri, str(source)], b"1234\n"))
    [_, run] = [json.loads(line) for line in log.read_text().splitlines()]
    assert run[run.index("--origin-key") + 1] == uri
    assert run[run.index("--pkcs11-module") + 1] == "/no/module.so"
    assert run[run.index("--passphrase-fd") + 1].isdigit()
    assert not any("1234" in token for token in run), run
    assert report.done == 0
    [(path, message)] = report.failures
    assert path == str(source) and "/no/module.so" in message, report


def test_the_batch_with_defaults_gives_every_file_back(
        client: Client, tmp_path_factory: pytest.TempPathFactory,
        identity_files: dict[str, list[tuple[str, str]]]) -> None:
    # The promise of vesk's defaults, over generated files, through chunks on
    # the cluster's workers.
    from hypothesis import given, settings
    from hypothesis import strategies as st
    from test_round_trip_property import inputs

    @given(st.lists(inputs, min_size=1, max_size=16))
    @settings(max_examples=3)
    def round_trip(contents: list[bytes]) -> None:
        base = tmp_path_factory.mktemp("batch")
        (base / "in").mkdir()
        for i, data in enumerate(contents):
            (base / "in" / f"f{i:02}").write_bytes(data)
        report = batch(client, identity_files, "protect", str(base / "in"), "--output-dir",
                       str(base / "prot"), files_per_chunk=4)
        assert report.failures == []
        report = batch(client, identity_files, "restore", str(base / "prot"), "--output-dir",
                       str(base / "back"), files_per_chunk=4)
        assert report.failures == []
        assert tree(base / "back") == tree(base / "in")

    round_trip()


def test_a_file_swapped_after_the_plan_is_not_read(
        client: Client, tmp_path: pathlib.Path,
        identity_files: dict[str, list[tuple[str, str]]]) -> None:
    # Between the plan and the chunk, a file of the tree becomes a link to a
    # private file outside it, and a named file another file: each chunk's
    # vesk opens only the files planned, as one run would.
    originals = make_tree(tmp_path / "in", 8)
    secret = tmp_path / "secret"
    secret.write_text("not to be sent\n")
    secret.chmod(0o600)
    named = tmp_path / "named.txt"
    named.write_text("named on the command line\n")
    ids = [token for option, path in identity_files["protect"] for token in (option, path)]
    plan = dask_batch.plan_with_vesk("protect", [*ids, str(originals), str(named),
                                                "--output-dir", str(tmp_path / "out")])
    swapped = originals / "a" / "f001.txt"
    swapped.unlink()
    swapped.symlink_to(secret)
    replacement = tmp_path / "replacement"   # made while the planned file still is
    replacement.write_text("another file under the same name\n")
    replacement.replace(named)
    report = dask_batch.run_batch(client, plan, files_per_chunk=2)
    failed = {path: message for path, message in report.failures}
    assert set(failed) == {str(swapped), str(named)}
    assert failed[str(swapped)] == "is a symbolic link, not a regular file"
    assert failed[str(named)] == "is another file than the one planned: it was replaced meanwhile"
    assert report.done == 7
    written = set(tree(tmp_path / "out"))
    assert len(written) == 7
    assert not any("f001" in name or "named" in name for name in written)
