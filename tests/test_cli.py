"""The vesk command, end to end through the installed binary: trees protected
and restored byte for byte, files exchanged with the Python module, inspect's
reports, and the rules for failures, existing outputs and usage errors."""

from __future__ import annotations

import hashlib
import importlib.util
import json
import os
import pathlib
import pty
import re
import resource
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable

import pytest
from conftest import C04, C14, C15, FIXTURES, HEADER_SIZE, TEXT, Identity

from pyveskfile import DecryptParams, Encoders, EncryptParams, decrypt, encrypt


def _find_vesk() -> pathlib.Path:
    """The binary the wheel installs beside the interpreter (VESK overrides it)."""
    if "VESK" in os.environ:
        return pathlib.Path(os.environ["VESK"])
    beside = pathlib.Path(sys.executable).parent / "vesk"
    if beside.is_file():
        return beside
    found = shutil.which("vesk")
    if found is None:
        pytest.fail("the vesk binary is not installed beside the interpreter nor on PATH")
    return pathlib.Path(found)


VESK = _find_vesk()


def _binary() -> pathlib.Path:
    """vesk itself. The wheel's scripts directory holds a launcher, an
    interpreter started to exec the binary beside the module: a user other
    than the one who installed it may not be able to start that interpreter
    (pyenv's, under root's home)."""
    with open(VESK, "rb") as file:
        if file.read(2) != b"#!":
            return VESK
    spec = importlib.util.find_spec("pyveskfile")
    assert spec is not None and spec.origin is not None
    return pathlib.Path(spec.origin).parent / "pyveskfile.scripts" / "vesk"


@pytest.fixture(scope="module")
def ids(tmp_path_factory: pytest.TempPathFactory) -> dict[str, str]:
    """The identity files, keys readable by their owner only (so no warning)."""
    folder = tmp_path_factory.mktemp("ids")
    paths = {}
    for name in ("origin.crt.pem", "origin.key.pem", "destination.crt.pem", "destination.key.pem"):
        target = folder / name
        shutil.copyfile(FIXTURES / name, target)
        target.chmod(0o600)
        paths[name] = str(target)
    return paths


def vesk(*args: str, stdin: bytes = b"") -> subprocess.CompletedProcess[bytes]:
    return subprocess.run([str(VESK), *args], input=stdin, capture_output=True, timeout=120)


def protect(ids: dict[str, str], *args: str, stdin: bytes = b"") -> subprocess.CompletedProcess[bytes]:
    return vesk("protect", "--origin-cert", ids["origin.crt.pem"], "--origin-key",
                ids["origin.key.pem"], "--destination-cert", ids["destination.crt.pem"],
                *args, stdin=stdin)


def restore(ids: dict[str, str], *args: str, stdin: bytes = b"") -> subprocess.CompletedProcess[bytes]:
    return vesk("restore", "--origin-cert", ids["origin.crt.pem"], "--destination-cert",
                ids["destination.crt.pem"], "--destination-key", ids["destination.key.pem"],
                *args, stdin=stdin)


def files_under(root: pathlib.Path) -> dict[str, bytes]:
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in root.rglob("*") if p.is_file()}


def make_tree(root: pathlib.Path) -> dict[str, bytes]:
    contents = {
        "empty": b"",
        "text.txt": TEXT,
        "binary.bin": bytes(range(256)) * 40 + b"\xff\xfe\x00",
        "deep/er/big.dat": os.urandom(3 << 20),
        "deep/zeros": bytes(70_000),
    }
    for name, data in contents.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(data)
    return contents


@pytest.mark.parametrize("jobs", ["1", "2"])
@pytest.mark.parametrize("compressor", ["plain", "gzip"])
def test_tree_round_trip(ids: dict[str, str], tmp_path: pathlib.Path, jobs: str,
                         compressor: str) -> None:
    contents = make_tree(tmp_path / "in")
    done = protect(ids, "-j", jobs, "--encoder", "plain", "--compressor", compressor,
                   str(tmp_path / "in"), "--output-dir", str(tmp_path / "prot"))
    assert done.returncode == 0, done.stderr.decode()
    protected = files_under(tmp_path / "prot")
    assert protected.keys() == {name + ".vesk" for name in contents}
    assert all(len(p) >= HEADER_SIZE and any(p[C14]) for p in protected.values())

    done = restore(ids, "-j", jobs, "--no-decode", str(tmp_path / "prot"),
                   "--output-dir", str(tmp_path / "back"))
    assert done.returncode == 0, done.stderr.decode()
    assert files_under(tmp_path / "back") == contents
    assert files_under(tmp_path / "in") == contents  # inputs untouched


def test_text_through_standard_streams_with_the_defaults(ids: dict[str, str]) -> None:
    done = protect(ids, "-", "-o", "-", stdin=TEXT)
    assert done.returncode == 0, done.stderr.decode()
    back = restore(ids, "-", "-o", "-", stdin=done.stdout)
    assert back.returncode == 0, back.stderr.decode()
    assert back.stdout == TEXT


def test_files_cross_between_command_and_module(ids: dict[str, str], origin: Identity,
                                                destination: Identity,
                                                tmp_path: pathlib.Path) -> None:
    (tmp_path / "a.txt").write_bytes(TEXT)
    assert protect(ids, str(tmp_path / "a.txt"), "-o", str(tmp_path / "a.vesk")).returncode == 0
    restored = decrypt(origin.cert, destination.cert, destination.key, DecryptParams(),
                       (tmp_path / "a.vesk").read_bytes())
    assert restored == TEXT

    params = EncryptParams()
    params.encoder = Encoders.PLAIN
    blob = os.urandom(100_000)
    (tmp_path / "b.vesk").write_bytes(encrypt(origin.cert, origin.key, destination.cert, params, blob))
    done = restore(ids, "--no-decode", str(tmp_path / "b.vesk"), "-o", str(tmp_path / "b"))
    assert done.returncode == 0, done.stderr.decode()
    assert (tmp_path / "b").read_bytes() == blob


@pytest.mark.parametrize("args, c04, encrypted", [
    ([], 0x08, True),  # text: compressed by default
    (["--compressor", "plain"], 0x04, True),
    (["--compressor", "gzip"], 0x08, True),
    (["--no-encrypt", "--compressor", "plain"], 0x04, False),
    (["--treatment", "NOT_CRYPT", "--allow-mismatch"], 0x03, True),
    (["--treatment", "compress_without_crypt", "--no-encrypt", "--compressor", "gzip"], 0x0A, False),
    (["--treatment", "NORMAL", "--compressor", "gzip", "--allow-mismatch"], 0x00, True),
    (["--treatment", "NOT_COMPRESS_AND_NOT_CRYPT", "--no-encrypt"], 0x06, False),
])
def test_options_reach_the_header(ids: dict[str, str], args: list[str], c04: int,
                                  encrypted: bool) -> None:
    done = protect(ids, *args, "-", "-o", "-", stdin=TEXT)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout[C04] == c04
    assert any(done.stdout[C14]) == encrypted


def test_gzip_levels_trade_size_for_time(ids: dict[str, str], tmp_path: pathlib.Path) -> None:
    # Large enough to be compressed in pieces on every core.
    text = "".join(f"2025-03-{d % 28 + 1:02d};Conceição Araújo;{d * 7919 % 100000},00\n"
                   for d in range(120_000)).encode()
    (tmp_path / "extrato.csv").write_bytes(text)
    sizes = {}
    for level in ["1", "3", "4", "9", ""]:   # "": the default, level 3
        out = tmp_path / f"l{level}.vesk"
        done = protect(ids, "--compressor", "gzip", *(["--level", level] if level else []),
                       "-o", str(out), str(tmp_path / "extrato.csv"))
        assert done.returncode == 0, done.stderr
        back = restore(ids, "-o", "-", str(out))
        assert back.returncode == 0, back.stderr
        assert back.stdout == text
        sizes[level] = out.stat().st_size
    assert sizes["9"] <= sizes["4"] < sizes["3"] <= sizes["1"] < len(text)
    assert sizes[""] == sizes["3"]
    # A file read whole (1 MiB or less) keeps libdeflate's level 6 by default.
    (tmp_path / "small.csv").write_bytes(text[:300_000])
    for level in ["6", ""]:
        done = protect(ids, "--compressor", "gzip", *(["--level", level] if level else []),
                       "-o", str(tmp_path / f"small{level}.vesk"), str(tmp_path / "small.csv"))
        assert done.returncode == 0, done.stderr
    assert (tmp_path / "small.vesk").stat().st_size == (tmp_path / "small6.vesk").stat().st_size


@pytest.mark.parametrize("args, says", [
    (["--compressor", "plain", "--level", "4"],
     "--level sets gzip's level: give it with --compressor gzip or auto"),
    (["--compressor", "gzip", "--level", "0"], "--level"),
    (["--compressor", "gzip", "--level", "10"], "--level"),
])
def test_a_level_needs_gzip_and_a_level_of_gzip(ids: dict[str, str], tmp_path: pathlib.Path,
                                                args: list[str], says: str) -> None:
    (tmp_path / "f").write_bytes(b"x")
    done = protect(ids, *args, "-o", str(tmp_path / "f.vesk"), str(tmp_path / "f"))
    assert done.returncode == 2
    assert says in done.stderr.decode()
    assert not (tmp_path / "f.vesk").exists()


def test_choices_are_the_module_members() -> None:
    """vesk and the module read one table: the same names, vesk's in lower case
    where the shell convention wants it; the defaults are the module's."""
    import re

    from pyveskfile import Compressors, SpecialTreatment
    text = vesk("protect", "--help").stdout.decode()

    def choices(option: str) -> tuple[set[str], str]:
        found = re.search(rf"--{option} TEXT:{{([^}}]*)}}=(\S+)", text)
        assert found is not None, text
        return set(found.group(1).split(",")), found.group(2)

    def members(cls: type) -> set[str]:
        return {name for name in vars(cls) if name.isupper()}

    params = EncryptParams()
    # The encoder is chosen per file unless given.
    assert choices("encoder") == ({m.lower() for m in members(Encoders)} | {"auto"}, "auto")
    assert choices("compressor") == ({m.lower() for m in members(Compressors)} | {"auto"},
                                     "auto")
    assert choices("treatment") == (members(SpecialTreatment),
                                    str(params.special_treatment).split(".")[1])


def header_fields(path: pathlib.Path) -> dict[str, object]:
    h = path.read_bytes()[:HEADER_SIZE]
    return {"c01": int.from_bytes(h[0:2], "big"), "c02": h[2], "c04": h[4], "c06": h[6],
            "c08": h[8], "c10": h[10], "c11": h[11:43], "c12": h[43], "c13": h[44:76]}


def test_inspect_reports_the_header(ids: dict[str, str], tmp_path: pathlib.Path) -> None:
    (tmp_path / "a.txt").write_bytes(TEXT)
    assert protect(ids, "--compressor", "gzip", str(tmp_path / "a.txt"),
                   "-o", str(tmp_path / "a.vesk")).returncode == 0
    f = header_fields(tmp_path / "a.vesk")
    payload = (tmp_path / "a.vesk").stat().st_size - HEADER_SIZE

    done = vesk("inspect", "--json", str(tmp_path / "a.vesk"))
    assert done.returncode == 0, done.stderr.decode()
    report = json.loads(done.stdout)
    h = report["header"]
    assert report["valid"] is True and report["validation"] is None
    assert report["payload_size"] == payload
    assert h["c01_header_length"] == {"value": 588, "standard": True}
    assert h["c04_special_treatment"] == {"code": 8, "known": True, "meaning": "COMPRESS"}
    assert h["c06_destination_key_algo"]["meaning"] == "RSA 2048 bits"
    assert (h["c10_destination_ca"]["code"], h["c12_origin_ca"]["code"]) == (f["c10"], f["c12"])
    assert h["c10_destination_ca"]["meaning"] == "Certisign"
    assert h["c12_origin_ca"]["meaning"] == "SERPRO"
    assert bytes.fromhex(h["c11_destination_serial"]["bytes"]) == f["c11"]
    assert h["c13_origin_serial"]["value"] == bytes(f["c13"]).decode().lstrip("0")  # type: ignore[arg-type]
    assert h["c14_encrypted_key"] == {"present": True}
    assert report["encoder_recorded"] is False

    text = vesk("inspect", str(tmp_path / "a.vesk"))
    assert text.returncode == 0
    out = text.stdout.decode()
    for expected in ("C04 special treatment      0x08  COMPRESS",
                     "C10 destination authority  0x02  Certisign",
                     "C12 origin authority       0x01  SERPRO",
                     "C14 encrypted key          present",
                     f"payload                    {payload} bytes",
                     "encoder                    not recorded: restore reads it off the content "
                     "(--encoder auto), or is told",
                     "validation                 valid"):
        assert expected in out


def test_inspect_reports_a_damaged_header(ids: dict[str, str], tmp_path: pathlib.Path) -> None:
    assert protect(ids, "-", "-o", str(tmp_path / "a.vesk"), stdin=TEXT).returncode == 0
    damaged = bytearray((tmp_path / "a.vesk").read_bytes())
    damaged[2] = 0x01   # C02: not a known code
    damaged[10] = 0x00  # C10: no authority
    damaged[C15] = bytes(256)  # C15: no signature
    (tmp_path / "bad.vesk").write_bytes(damaged)
    (tmp_path / "short").write_bytes(damaged[:587])

    done = vesk("inspect", "--json", str(tmp_path / "bad.vesk"), str(tmp_path / "short"),
                str(tmp_path / "a.vesk"))
    assert done.returncode == 1
    bad, short, good = (json.loads(line) for line in done.stdout.splitlines())
    assert bad["valid"] is False and bad["validation"] == "C02 inválido, C10 inválido, C15 inválido"
    assert bad["header"]["c02"] == {"code": 1, "known": False}
    assert bad["header"]["c10_destination_ca"] == {"code": 0, "known": False}
    assert bad["header"]["c15_signature"] == {"all_zero": True}
    assert good["header"]["c15_signature"] == {"all_zero": False}
    message = "Falha na leitura do cabelho de segurança\nfailed to fill whole buffer"
    assert short == {"file": str(tmp_path / "short"), "error": message}
    assert good["valid"] is True
    assert (f"{tmp_path / 'short'}: Falha na leitura do cabelho de segurança\n"
            f"{tmp_path / 'short'}: failed to fill whole buffer\n") in done.stderr.decode()

    piped = vesk("inspect", "--json", "-", stdin=bytes(damaged))
    assert piped.returncode == 1
    assert json.loads(piped.stdout) == {**bad, "file": "-"}

    text = vesk("inspect", str(tmp_path / "bad.vesk"))
    assert text.returncode == 1
    out = text.stdout.decode()
    assert "C02 code                   0x01  (not a known code)" in out
    assert "validation                 C02 inválido, C10 inválido, C15 inválido" in out

    # restore refuses it with the same words, behind its own
    done = restore(ids, str(tmp_path / "bad.vesk"), "-o", str(tmp_path / "out"))
    assert done.returncode == 1
    assert (f"{tmp_path / 'bad.vesk'}: Cabeçalho de segurança inválido\n"
            f"{tmp_path / 'bad.vesk'}: C02 inválido, C10 inválido, C15 inválido\n"
            ) in done.stderr.decode()


def test_a_bad_file_fails_alone(ids: dict[str, str], tmp_path: pathlib.Path) -> None:
    contents = {f"f{i}": os.urandom(5000 * i) for i in range(6)}
    for name, data in contents.items():
        (tmp_path / "in").mkdir(exist_ok=True)
        (tmp_path / "in" / name).write_bytes(data)
    assert protect(ids, "-q", "--encoder", "plain", str(tmp_path / "in"),
                   "--output-dir", str(tmp_path / "prot")).returncode == 0
    tampered = bytearray((tmp_path / "prot" / "f3.vesk").read_bytes())
    tampered[-1] ^= 1
    (tmp_path / "prot" / "f3.vesk").write_bytes(tampered)
    (tmp_path / "prot" / "cut.vesk").write_bytes(tampered[:100])

    done = restore(ids, "-j", "2", "--no-decode", str(tmp_path / "prot"),
                   "--output-dir", str(tmp_path / "back"))
    assert done.returncode == 1
    err = done.stderr.decode()
    assert f"{tmp_path / 'prot' / 'f3.vesk'}: Falha ao descriptografar os dados\n" in err
    assert (f"{tmp_path / 'prot' / 'cut.vesk'}: Falha na leitura do cabelho de segurança\n"
            f"{tmp_path / 'prot' / 'cut.vesk'}: failed to fill whole buffer\n") in err
    assert "restored 5 of 7 files" in err and "2 failed" in err
    del contents["f3"]
    assert sorted(os.listdir(tmp_path / "back")) == sorted(contents)  # no temporaries left
    assert files_under(tmp_path / "back") == contents


def test_existing_outputs_need_force(ids: dict[str, str], tmp_path: pathlib.Path) -> None:
    (tmp_path / "a.txt").write_bytes(TEXT)
    out = tmp_path / "a.vesk"
    out.write_bytes(b"keep me")
    done = protect(ids, str(tmp_path / "a.txt"), "-o", str(out))
    assert done.returncode == 1
    assert f"{tmp_path / 'a.txt'}: the output exists (--force replaces it)" in done.stderr.decode()
    assert out.read_bytes() == b"keep me"

    assert protect(ids, "--force", str(tmp_path / "a.txt"), "-o", str(out)).returncode == 0
    assert out.read_bytes()[:2] == b"\x02\x4c"
    assert stat.S_IMODE(out.stat().st_mode) == 0o666 & ~_umask()

    # Not even --force writes over the input itself.
    done = protect(ids, "--force", "--keep-names", str(tmp_path / "a.txt"), "--output-dir",
                   str(tmp_path))
    assert done.returncode == 1
    assert "the output would replace the input" in done.stderr.decode()
    assert (tmp_path / "a.txt").read_bytes() == TEXT
    assert sorted(os.listdir(tmp_path)) == ["a.txt", "a.vesk"]


@pytest.mark.parametrize("size", [5000, (1 << 20) + 1])  # held whole, streamed
@pytest.mark.parametrize("input_mode, replaced_mode", [
    (0o600, None),
    (0o640, None),
    (0o755, None),    # never executable
    (0o644, 0o600),   # --force keeps the replaced file's narrower mode
    (0o600, 0o644),
])
def test_an_output_is_no_more_open_than_its_input(ids: dict[str, str], tmp_path: pathlib.Path,
                                                 size: int, input_mode: int,
                                                 replaced_mode: int | None) -> None:
    src, prot, back = tmp_path / "in", tmp_path / "in.vesk", tmp_path / "back"
    src.write_bytes(os.urandom(size))
    src.chmod(input_mode)
    expected = input_mode & 0o666 & ~_umask()
    if replaced_mode is not None:
        for target in (prot, back):
            target.write_bytes(b"old")
            target.chmod(replaced_mode)
        expected &= replaced_mode
    done = protect(ids, "--force", "--encoder", "plain", str(src), "-o", str(prot))
    assert done.returncode == 0, done.stderr.decode()
    assert stat.S_IMODE(prot.stat().st_mode) == expected
    done = restore(ids, "--force", "--no-decode", str(prot), "-o", str(back))
    assert done.returncode == 0, done.stderr.decode()
    assert stat.S_IMODE(back.stat().st_mode) == expected
    assert back.read_bytes() == src.read_bytes()

    # Standard input has no mode to keep: its output gets the usual one.
    done = protect(ids, "-", "-o", str(tmp_path / "stdin.vesk"), stdin=TEXT)
    assert done.returncode == 0, done.stderr.decode()
    assert stat.S_IMODE((tmp_path / "stdin.vesk").stat().st_mode) == 0o666 & ~_umask()


def test_output_directory_inside_the_input_is_not_walked(ids: dict[str, str],
                                                        tmp_path: pathlib.Path) -> None:
    (tmp_path / "a.txt").write_bytes(TEXT)
    for _ in range(2):
        done = protect(ids, "--force", str(tmp_path), "--output-dir", str(tmp_path / "out"))
        assert done.returncode == 0, done.stderr.decode()
    assert sorted(files_under(tmp_path)) == ["a.txt", "out/a.txt.vesk"]


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_output_tree_never_follows_a_link(ids: dict[str, str], tmp_path: pathlib.Path) -> None:
    (tmp_path / "in" / "sub").mkdir(parents=True)
    (tmp_path / "in" / "sub" / "x.txt").write_bytes(TEXT)
    (tmp_path / "in" / "y.txt").write_bytes(TEXT)
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "sub").symlink_to(tmp_path / "elsewhere")
    done = protect(ids, str(tmp_path / "in"), "--output-dir", str(tmp_path / "out"))
    assert done.returncode == 1
    assert f"{tmp_path / 'in' / 'sub' / 'x.txt'}: cannot open directory sub" in done.stderr.decode()
    assert os.listdir(tmp_path / "elsewhere") == []
    assert (tmp_path / "out" / "y.txt.vesk").is_file()


def _make_socket(path: pathlib.Path) -> None:
    import socket
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(path))


def test_trees_give_regular_files_only(ids: dict[str, str], tmp_path: pathlib.Path) -> None:
    """Inside a tree no link is followed, a linked subdirectory included, and
    nothing but a regular file is read: each is skipped with its kind. A link
    named on the command line is followed."""
    src = tmp_path / "in"
    (src / "d").mkdir(parents=True)
    (src / "d" / "z.txt").write_bytes(TEXT)
    (src / "a.txt").write_bytes(TEXT)
    (tmp_path / "secret").write_bytes(b"not for the destination")
    skipped = {"dangling": "a symbolic link", "to_dir": "a symbolic link",
               "linked.txt": "a symbolic link", "d/secret": "a symbolic link", "pipe": "a FIFO",
               "sock": "a socket"}
    (src / "dangling").symlink_to(tmp_path / "missing")
    (src / "to_dir").symlink_to(src / "d")
    (src / "linked.txt").symlink_to(src / "a.txt")
    (src / "d" / "secret").symlink_to(tmp_path / "secret")
    os.mkfifo(src / "pipe")
    _make_socket(src / "sock")
    done = protect(ids, str(src), "--output-dir", str(tmp_path / "out"))
    assert done.returncode == 0, done.stderr.decode()
    err = done.stderr.decode()
    for name, kind in skipped.items():
        assert f"{src / name}: skipped: {kind}, not a regular file\n" in err
    assert "vesk: protected 2 of 2 files" in err and "; 6 skipped (not regular files)" in err
    assert sorted(files_under(tmp_path / "out")) == ["a.txt.vesk", "d/z.txt.vesk"]

    # Named, a link is what the user chose to read.
    done = protect(ids, str(src / "linked.txt"), "-o", str(tmp_path / "linked.vesk"))
    assert done.returncode == 0, done.stderr.decode()
    done = protect(ids, str(src / "to_dir"), "--output-dir", str(tmp_path / "named"))
    assert done.returncode == 0, done.stderr.decode()
    assert sorted(files_under(tmp_path / "named")) == ["z.txt.vesk"]


def _make_pairs(tmp_path: pathlib.Path, pairs: list[tuple[str, str]]) -> str:
    listed = tmp_path / "pairs"
    listed.write_bytes(b"".join(os.fsencode(i) + b"\0" + os.fsencode(o) + b"\0" for i, o in pairs))
    return str(listed)


@pytest.mark.parametrize("make, kind", [
    (os.mkfifo, "a FIFO"),   # read, it would wait for a writer for ever
    (_make_socket, "a socket"),
    (lambda p: p.symlink_to("/dev/zero"), "a device"),   # read, it would never end
])
@pytest.mark.parametrize("how", ["-o", "--output-dir", "--pairs-from"])
def test_named_inputs_are_regular_files_only(ids: dict[str, str], tmp_path: pathlib.Path,
                                             make, kind: str, how: str) -> None:  # type: ignore[no-untyped-def]
    named = tmp_path / "named"
    make(named)
    out = tmp_path / "out"
    where = {"-o": ["-o", str(out / "x.vesk")], "--output-dir": ["--output-dir", str(out)],
             "--pairs-from": ["--pairs-from", _make_pairs(tmp_path, [(str(named), "x.vesk")]),
                              "--output-dir", str(out)]}[how]
    args = [] if how == "--pairs-from" else [str(named)]
    out.mkdir()
    done = subprocess.run([str(VESK), "protect", "--origin-cert", ids["origin.crt.pem"],
                           "--origin-key", ids["origin.key.pem"], "--destination-cert",
                           ids["destination.crt.pem"], "-q", *args, *where],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    assert done.returncode == 1
    assert done.stderr.decode() == f"{named}: is {kind}, not a regular file\n"
    assert os.listdir(out) == []


def _blocked_opening_a_fifo(pid: int) -> bool:
    try:
        return pathlib.Path(f"/proc/{pid}/wchan").read_text() == "wait_for_partner"
    except OSError:
        return False


@pytest.mark.parametrize("swap, message", [
    # Swapped in after the plan: none may hang the run or be read instead.
    (lambda p: (p.unlink(), os.mkfifo(p)), "is a FIFO, not a regular file"),
    (lambda p: (p.unlink(), p.symlink_to("/dev/zero")),
     "cannot open: Too many levels of symbolic links"),
    # Made before the planned one goes, so that it cannot take its inode number.
    (lambda p: (p.with_name("other").write_bytes(b"another file"), p.with_name("other").rename(p)),
     "is another file than the one planned: it was replaced meanwhile"),
])
def test_an_input_swapped_after_the_plan_is_refused(ids: dict[str, str], tmp_path: pathlib.Path,
                                                    swap, message: str) -> None:  # type: ignore[no-untyped-def]
    src = tmp_path / "in"
    src.mkdir()
    (src / "keep.txt").write_bytes(TEXT)
    (src / "swapped.txt").write_bytes(TEXT)
    # vesk plans, then waits to open its results (a FIFO) before it reads any
    # input: the moment to swap the planned file for something else.
    results = tmp_path / "results"
    os.mkfifo(results)
    proc = subprocess.Popen([str(VESK), "protect", "--origin-cert", ids["origin.crt.pem"],
                             "--origin-key", ids["origin.key.pem"], "--destination-cert",
                             ids["destination.crt.pem"], "-q", "--results", str(results),
                             str(src), "--output-dir", str(tmp_path / "out")],
                            stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 30
        while not _blocked_opening_a_fifo(proc.pid):
            assert time.monotonic() < deadline and proc.poll() is None
            time.sleep(0.01)
        swap(src / "swapped.txt")
        log = os.open(results, os.O_RDONLY)   # at once: vesk waits for it
        try:
            while select.select([log], [], [], max(0.0, deadline - time.monotonic()))[0]:
                if not os.read(log, 1 << 16):
                    break
        finally:
            os.close(log)
        _, err = proc.communicate(timeout=max(1.0, deadline - time.monotonic()))
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 1
    assert err.decode() == f"{src / 'swapped.txt'}: {message}\n"
    assert sorted(files_under(tmp_path / "out")) == ["keep.txt.vesk"]


def test_a_listed_input_named_dash_is_a_file(ids: dict[str, str], tmp_path: pathlib.Path) -> None:
    (tmp_path / "-").write_bytes(TEXT)
    pairs = _make_pairs(tmp_path, [("-", "dash.vesk")])
    done = subprocess.run([str(VESK), "protect", "--origin-cert", ids["origin.crt.pem"],
                           "--origin-key", ids["origin.key.pem"], "--destination-cert",
                           ids["destination.crt.pem"], "-q", "--pairs-from", pairs,
                           "--output-dir", "out"],
                          input=b"standard input", capture_output=True, timeout=60, cwd=tmp_path)
    assert done.returncode == 0, done.stderr.decode()
    back = restore(ids, str(tmp_path / "out" / "dash.vesk"), "-o", "-")
    assert back.stdout == TEXT


def test_a_failed_file_leaves_no_directory_made_for_it(ids: dict[str, str],
                                                      tmp_path: pathlib.Path) -> None:
    src = tmp_path / "in"
    for name, data in (("new/deeper/bad", b"\xff\xfe"), ("new/good", TEXT), ("lone/x/bad", b"\xff"),
                       ("there/bad", b"\xff")):
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        (src / name).write_bytes(data)
    out = tmp_path / "out"
    (out / "there").mkdir(parents=True)   # made before the run: kept
    done = protect(ids, "-q", "-j", "2", "--encoder", "utf16be", str(src), "--output-dir", str(out))
    assert done.returncode == 1
    assert done.stderr.decode().count("Falha no encode dos dados UTF-8") == 3
    made = sorted(str(p.relative_to(out)) for p in out.rglob("*"))
    assert made == ["new", "new/good.vesk", "there"]


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
@pytest.mark.parametrize("size", [100, 3 << 20])   # whole and streamed
def test_fsync_flushes_the_output_and_its_directory(ids: dict[str, str], tmp_path: pathlib.Path,
                                                    size: int) -> None:
    (tmp_path / "a").write_bytes(os.urandom(size))
    out = tmp_path / "out"
    out.mkdir()
    done = subprocess.run(["strace", "-f", "-y", "-e", "trace=fsync", "-o", str(tmp_path / "trace"),
                           *_command(ids, "protect", False, "-q", "--fsync", str(tmp_path / "a"),
                                     "-o", str(out / "a.vesk"))],
                          capture_output=True, timeout=60)
    if done.returncode != 0 and b"ptrace" in done.stderr:
        pytest.skip("strace cannot trace here")
    assert done.returncode == 0, done.stderr.decode()
    synced = re.findall(r"fsync\(\d+<([^>]*)>.*\) = 0$", (tmp_path / "trace").read_text(), re.M)
    assert str(out) in synced   # the directory, after the name is in it
    assert any(path.startswith(str(out) + "/") for path in synced)   # the output itself


@pytest.mark.parametrize("value, refused", [("0", False), ("off", True), ("1", True), ("", True)])
def test_the_identity_cache_takes_only_its_documented_setting(
        ids: dict[str, str], value: str, refused: bool) -> None:
    done = subprocess.run([str(VESK), "protect", "--origin-cert", ids["origin.crt.pem"],
                           "--origin-key", ids["origin.key.pem"], "--destination-cert",
                           ids["destination.crt.pem"], "-", "-o", "-"],
                          input=TEXT, capture_output=True, timeout=60,
                          env={**os.environ, "VESK_IDENTITY_CACHE": value})
    if not refused:
        assert done.returncode == 0, done.stderr.decode()
        return
    assert done.returncode == 2 and done.stdout == b""
    assert done.stderr.decode() == (
        f"vesk: VESK_IDENTITY_CACHE={value}: the only setting is 0, which turns the identity "
        "cache off; unset it to keep the cache\n")


def _plan(output: bytes) -> list[list[str]]:
    fields = output.decode().split("\0")
    assert fields.pop() == ""
    arity = {"identity": 2, "option": 2, "file": 4, "failed": 2, "skipped": 2}
    records, i = [], 0
    while i < len(fields):
        records.append(fields[i:i + 1 + arity[fields[i]]])
        i += 1 + arity[fields[i]]
    return records


def test_print_plan_shows_the_run_and_does_nothing(ids: dict[str, str],
                                                   tmp_path: pathlib.Path) -> None:
    src = tmp_path / "in"
    (src / "d").mkdir(parents=True)
    (src / "d" / "z.txt").write_bytes(TEXT * 3)
    (src / "a.txt").write_bytes(TEXT)
    (src / "link").symlink_to(src / "a.txt")
    out = tmp_path / "out"
    # The identities as given, for the driving program to read; a descriptor
    # is this run's own, never passed on.
    args = ["--encoder", "PLAIN", "--force", "-j", "3", str(src), str(tmp_path / "missing"),
            "--output-dir", str(out), "--passphrase-fd", "0"]
    done = protect(ids, *args, "--print-plan")
    assert done.returncode == 0, done.stderr.decode()
    assert done.stderr == b"" and not out.exists()
    assert _plan(done.stdout) == [
        ["identity", "--origin-cert", ids["origin.crt.pem"]],
        ["identity", "--origin-key", ids["origin.key.pem"]],
        ["identity", "--destination-cert", ids["destination.crt.pem"]],
        ["option", "--encoder", "plain"], ["option", "--output-dir", str(out)],
        ["option", "--jobs", "3"], ["option", "--force", ""],
        ["file", str(src / "d" / "z.txt"), "d/z.txt.vesk", str(3 * len(TEXT)),
         _identity(src / "d" / "z.txt", "tree")],
        ["file", str(src / "a.txt"), "a.txt.vesk", str(len(TEXT)), _identity(src / "a.txt", "tree")],
        ["failed", str(tmp_path / "missing"), "cannot stat: No such file or directory"],
        ["skipped", str(src / "link"), "a symbolic link, not a regular file"]]

    # The plan's files and options, run as pairs, give what the run gives;
    # with their identities too.
    records = _plan(done.stdout)
    options = [token for r in records if r[0] == "option" for token in r[1:] if token]
    pairs = _make_pairs(tmp_path, [(r[1], r[2]) for r in records if r[0] == "file"])
    done = protect(ids, *options, "--pairs-from", pairs)
    assert done.returncode == 0, done.stderr.decode()
    assert sorted(files_under(out)) == ["a.txt.vesk", "d/z.txt.vesk"]
    planned = tmp_path / "planned"
    planned.write_bytes(b"".join(os.fsencode(field) + b"\0" for r in records if r[0] == "file"
                                 for field in (r[1], r[2], r[4])))
    done = protect(ids, *options, "--planned-from", str(planned))
    assert done.returncode == 0, done.stderr.decode()

    # A planned file of the tree swapped for a link, or for another file, is
    # not read: the run that planned it would not have read it either.
    (src / "a.txt").unlink()
    (src / "a.txt").symlink_to(src / "d" / "z.txt")
    (src / "d" / "z.txt").rename(src / "d" / "old")
    (src / "d" / "z.txt").write_bytes(TEXT)
    done = protect(ids, *options, "--planned-from", str(planned), "--results", "-")
    assert done.returncode == 1
    fields = done.stdout.split(b"\0")
    assert sorted(zip(fields[0::3], fields[1::3], fields[2::3])) == [
        (os.fsencode(src / "a.txt"), b"failed", b"is a symbolic link, not a regular file"),
        (os.fsencode(src / "d" / "z.txt"), b"failed",
         b"is another file than the one planned: it was replaced meanwhile")]


def _identity(path: pathlib.Path, kind: str) -> str:
    st = os.lstat(path)
    return f"{st.st_dev}:{st.st_ino}:{kind}"

    # An output directory inside the input is said as the run says it.
    done = protect(ids, str(tmp_path), "--output-dir", str(out), "--print-plan")
    skipped = [r for r in _plan(done.stdout) if r[0] == "skipped"]
    assert ["skipped", str(out), "it is the output directory (2 files in it not protected)"] in skipped


@pytest.mark.parametrize("name, protect_args, protected, restore_args, restored", [
    ("plain.txt", [], "plain.txt.vesk", [], "plain.txt"),
    ("extrato 2025 ação.csv", [], "extrato 2025 ação.csv.vesk", [], "extrato 2025 ação.csv"),
    ("a.vesk", [], "a.vesk.vesk", [], "a.vesk"),
    (".vesk", [], ".vesk.vesk", [], ".vesk"),
    ("old.csv", ["--keep-names"], "old.csv", [], "old.csv"),   # an outbox from before
    ("k.txt", [], "k.txt.vesk", ["--keep-names"], "k.txt.vesk"),
])
@pytest.mark.parametrize("named", [False, True])   # in a tree, or named on the command line
def test_output_names_through_protect_and_restore(
        ids: dict[str, str], tmp_path: pathlib.Path, name: str, protect_args: list[str],
        protected: str, restore_args: list[str], restored: str, named: bool) -> None:
    src = tmp_path / "in" / "d"
    src.mkdir(parents=True)
    (src / name).write_bytes(TEXT)
    given, under = (src / name, "") if named else (tmp_path / "in", "d/")
    prot, back = tmp_path / "prot", tmp_path / "back"
    plan = protect(ids, *protect_args, str(given), "--output-dir", str(prot), "--print-plan")
    assert [r[2] for r in _plan(plan.stdout) if r[0] == "file"] == [under + protected]
    done = protect(ids, *protect_args, str(given), "--output-dir", str(prot))
    assert done.returncode == 0, done.stderr.decode()
    assert list(files_under(prot)) == [under + protected]
    given = prot / protected if named else prot
    done = restore(ids, *restore_args, str(given), "--output-dir", str(back))
    assert done.returncode == 0, done.stderr.decode()
    assert files_under(back) == {under + restored: TEXT}


@pytest.mark.parametrize("order", ["tree", "a first", "a.vesk first"])
def test_a_name_and_its_protected_name_restore_to_one_output(
        ids: dict[str, str], tmp_path: pathlib.Path, order: str) -> None:
    # `a` (protected with -o, or before outputs got .vesk) and `a.vesk` both
    # restore to `a`: the file protect named takes it, whatever the order, and
    # the other fails with a hint; --keep-names restores both.
    prot = tmp_path / "prot"
    prot.mkdir()
    for name, text in (("a", b"old\n"), ("a.vesk", b"new\n")):
        done = protect(ids, "-", "-o", str(prot / name), stdin=text)
        assert done.returncode == 0, done.stderr.decode()
    inputs = {"tree": [prot], "a first": [prot / "a", prot / "a.vesk"],
              "a.vesk first": [prot / "a.vesk", prot / "a"]}[order]
    done = restore(ids, *map(str, inputs), "--output-dir", str(tmp_path / "back"))
    assert done.returncode == 1
    assert (f"{prot / 'a'}: another input has the same output a: {prot / 'a.vesk'} restores "
            "to it (--keep-names keeps both names)\n") in done.stderr.decode()
    assert files_under(tmp_path / "back") == {"a": b"new\n"}

    done = restore(ids, "--keep-names", *map(str, inputs), "--output-dir", str(tmp_path / "both"))
    assert done.returncode == 0, done.stderr.decode()
    assert files_under(tmp_path / "both") == {"a": b"old\n", "a.vesk": b"new\n"}


def test_open_private_key_gets_a_warning(ids: dict[str, str], tmp_path: pathlib.Path) -> None:
    key = tmp_path / "open.key.pem"
    shutil.copyfile(ids["origin.key.pem"], key)
    key.chmod(0o644)
    done = vesk("protect", "--origin-cert", ids["origin.crt.pem"], "--origin-key", str(key),
                "--destination-cert", ids["destination.crt.pem"], "-", "-o", "-", stdin=TEXT)
    assert done.returncode == 0
    assert f"vesk: warning: permissions 0644 for the private key {key} are too open" in done.stderr.decode()
    assert b"warning" not in protect(ids, "-", "-o", "-", stdin=TEXT).stderr


@pytest.mark.parametrize("args, reason", [
    (["protect", "@ids", "--bogus", "a", "-o", "x"], "--bogus"),
    ([], "A subcommand is required"),
    (["restore", "-", "-o", "-"], "--origin-cert is required"),
    (["protect", "--origin-cert", "/nonexistent.pem", "--origin-key", "K", "--destination-cert", "D",
      "-", "-o", "-"], "cannot read the origin certificate /nonexistent.pem: cannot open: No such file"),
    # names in a usage error are escaped, and it stays one line
    (["protect", "--origin-cert", "/nonexistent\x1b]0;x\x07.pem", "--origin-key", "K",
      "--destination-cert", "D", "-", "-o", "-"],
     "cannot read the origin certificate '/nonexistent'$'\\033'']0;x'$'\\a''.pem': cannot open"),
    (["protect", "@ids", "-", "-o", "x\n/"], "not a file name: 'x'$'\\n''/'"),
    (["protect", "@ids", "--bogus\r\x1b[K", "a", "-o", "x"], "--bogus$'\\r\\033'[K"),
    (["protect", "@ids", "a", "b", "-o", "out"], "-o names one output"),
    (["protect", "@ids", "a"], "give -o OUT or --output-dir DIR"),
    (["protect", "@ids", "a", "-o", "x", "--output-dir", "y"], "excludes"),
    (["protect", "@ids", "--encoder", "utf8", "a", "-o", "x"], "utf8"),
    (["protect", "@ids", "--treatment", "NOT_A_TREATMENT", "a", "-o", "x"], "NOT_A_TREATMENT"),
    (["protect", "@ids", "--treatment", "8", "a", "-o", "x"], "8"),
    (["protect", "@ids", "-j", "0", "a", "-o", "x"], "vesk: --jobs: must be at least 1\n"),
    (["protect", "@ids", "-j", "000", "a", "-o", "x"], "vesk: --jobs: must be at least 1\n"),
    (["protect", "@ids", "-", "--output-dir", "x"], "standard input needs -o"),
    (["inspect"], "FILE is required"),
    # a treatment that says otherwise than the options: restore gunzips by the treatment
    (["protect", "@ids", "--compressor", "gzip", "--treatment", "NOT_COMPRESS", "a", "-o", "x"],
     "--compressor gzip with --treatment NOT_COMPRESS: restore would not decompress the files; "
     "it decompresses only COMPRESS, COMPRESS_WITHOUT_CRYPT (--allow-mismatch writes it anyway)"),
    (["protect", "@ids", "--compressor", "gzip", "--treatment", "NORMAL", "a", "-o", "x"],
     "--compressor gzip with --treatment NORMAL: restore would not decompress"),
    (["protect", "@ids", "--compressor", "plain", "--treatment", "COMPRESS", "a", "-o", "x"],
     "--treatment COMPRESS without --compressor gzip: restore would try to decompress files "
     "that are not compressed (--allow-mismatch writes it anyway)"),
    (["protect", "@ids", "--treatment", "not_crypt", "a", "-o", "x"],
     "--treatment NOT_CRYPT says the files are not encrypted, but they are (add --no-encrypt)"),
    (["protect", "@ids", "--treatment", "NOT_COMPRESS_AND_NOT_CRYPT", "a", "-o", "x"],
     "--treatment NOT_COMPRESS_AND_NOT_CRYPT says the files are not encrypted"),
    (["protect", "@ids", "--no-encrypt", "--treatment", "NOT_COMPRESS", "a", "-o", "x"],
     "--no-encrypt with --treatment NOT_COMPRESS, which says the files are encrypted"),
    (["protect", "@ids", "--no-encrypt", "--compressor", "gzip", "--treatment", "COMPRESS", "a",
      "-o", "x"], "--no-encrypt with --treatment COMPRESS, which says the files are encrypted"),
])
def test_usage_errors_exit_2(ids: dict[str, str], args: list[str], reason: str,
                             tmp_path: pathlib.Path) -> None:
    if "@ids" in args:
        i = args.index("@ids")
        args[i:i + 1] = ["--origin-cert", ids["origin.crt.pem"], "--origin-key", ids["origin.key.pem"],
                         "--destination-cert", ids["destination.crt.pem"]]
    done = subprocess.run([str(VESK), *args], capture_output=True, timeout=60, cwd=tmp_path)
    assert done.returncode == 2
    err = done.stderr.decode()
    assert err.startswith("vesk: ") and err.count("\n") == 1, err
    assert reason in err
    assert done.stdout == b""
    assert os.listdir(tmp_path) == []


def test_interrupted_run_leaves_only_whole_files(ids: dict[str, str], tmp_path: pathlib.Path) -> None:
    (tmp_path / "in").mkdir()
    size = 8 << 20
    for i in range(12):
        (tmp_path / "in" / f"f{i:02d}").write_bytes(os.urandom(size))
    out = tmp_path / "out"
    proc = subprocess.Popen([str(VESK), "protect", "--origin-cert", ids["origin.crt.pem"],
                             "--origin-key", ids["origin.key.pem"], "--destination-cert",
                             ids["destination.crt.pem"], "--encoder", "plain", "-j", "2",
                             str(tmp_path / "in"), "--output-dir", str(out)],
                            stderr=subprocess.DEVNULL)
    # Stop it while an output is being written (it has no name yet).
    _wait_for_scratch_file(proc.pid, [out])
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=60) in (-signal.SIGTERM, 0)
    names = os.listdir(out)
    assert not [n for n in names if n.startswith(".")]
    assert all((out / n).stat().st_size == size + HEADER_SIZE + 16 for n in names)


def test_status_line_on_a_terminal(ids: dict[str, str], tmp_path: pathlib.Path) -> None:
    (tmp_path / "in").mkdir()
    for i in range(3):
        (tmp_path / "in" / f"f{i}").write_bytes(TEXT)
    leader, follower = pty.openpty()
    try:
        done = subprocess.run([str(VESK), "protect", "--origin-cert", ids["origin.crt.pem"],
                               "--origin-key", ids["origin.key.pem"], "--destination-cert",
                               ids["destination.crt.pem"], str(tmp_path / "in"),
                               "--output-dir", str(tmp_path / "out")],
                              stderr=follower, timeout=60)
        os.close(follower)
        follower = -1
        shown = b""
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the terminal is gone once the program has ended
                break
            if not chunk:
                break
            shown += chunk
    finally:
        if follower >= 0:
            os.close(follower)
        os.close(leader)
    assert done.returncode == 0
    assert b"\r\x1b[K" in shown  # redrawn in place
    assert b"vesk: protected 3 of 3 files" in shown
    quiet = protect(ids, "-q", str(tmp_path / "in"), "--output-dir", str(tmp_path / "q"))
    assert quiet.returncode == 0 and quiet.stderr == b""


def _make_device(path: pathlib.Path) -> None:
    # The same device as /dev/null, made here so nothing outside the test is at stake.
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("making a device node needs root")


@pytest.mark.parametrize("make, kind, is_kind", [
    (os.mkfifo, "a FIFO", stat.S_ISFIFO),
    (_make_socket, "a socket", stat.S_ISSOCK),
    (_make_device, "a device", stat.S_ISCHR),
    (lambda p: p.mkdir(), "a directory", stat.S_ISDIR),
    (lambda p: p.symlink_to("elsewhere"), "a symbolic link", stat.S_ISLNK),
])
def test_force_replaces_only_regular_files(ids: dict[str, str], tmp_path: pathlib.Path,
                                           make, kind: str, is_kind) -> None:  # type: ignore[no-untyped-def]
    (tmp_path / "a.txt").write_bytes(TEXT)
    target = tmp_path / "out"
    make(target)
    done = protect(ids, "--force", str(tmp_path / "a.txt"), "-o", str(target))
    assert done.returncode == 1
    assert (f"{tmp_path / 'a.txt'}: the output exists and is {kind}: only a regular file is "
            "replaced, even with --force\n") in done.stderr.decode()
    assert is_kind(os.lstat(target).st_mode)
    assert sorted(os.listdir(tmp_path)) == ["a.txt", "out"]  # no temporary left


@pytest.mark.parametrize("inputs, output_dir, refused", [
    # d1/g maps onto d2/g, an input of the same run
    (["d1", "d2"], "d2", {"d1/g": "the output would replace another input of this run",
                          "d2/g": "another input has the same output g"}),
    # d2/g maps onto d1/g, a hard link of the input d1/h; d1/h onto itself
    (["d1/h", "d2"], "d1", {"d1/h": "the output would replace the input",
                            "d2/g": "the output would replace another input of this run"}),
])
def test_no_input_of_the_run_is_ever_written(ids: dict[str, str], tmp_path: pathlib.Path,
                                             inputs: list[str], output_dir: str,
                                             refused: dict[str, str]) -> None:
    for d in ("d1", "d2"):
        (tmp_path / d).mkdir()
    (tmp_path / "d1" / "h").write_bytes(b"h")
    os.link(tmp_path / "d1" / "h", tmp_path / "d1" / "g")
    (tmp_path / "d2" / "g").write_bytes(b"d2")
    before = files_under(tmp_path)
    # Names kept, so that outputs land on inputs.
    done = protect(ids, "--force", "--keep-names", *(str(tmp_path / i) for i in inputs),
                   "--output-dir", str(tmp_path / output_dir))
    assert done.returncode == 1
    err = done.stderr.decode()
    for path, message in refused.items():
        assert f"{tmp_path / path}: {message}\n" in err
    after = files_under(tmp_path)
    assert {name: after[name] for name in before} == before  # every input as it was


@pytest.mark.parametrize("case", ["input", "link to an input", "identity", "pairs list",
                                  "output over an identity"])
def test_no_file_the_run_reads_is_written(tmp_path: pathlib.Path, case: str) -> None:
    own = {}  # identities of this test alone: one of them is at stake
    for name in ("origin.crt.pem", "origin.key.pem", "destination.crt.pem"):
        shutil.copyfile(FIXTURES / name, tmp_path / name)
        (tmp_path / name).chmod(0o600)
        own[name] = str(tmp_path / name)
    (tmp_path / "rl").mkdir()
    (tmp_path / "rl" / "a.txt").write_bytes(TEXT)
    (tmp_path / "link").symlink_to(tmp_path / "rl" / "a.txt")
    pairs = tmp_path / "pairs"
    pairs.write_bytes(f"{tmp_path / 'rl' / 'a.txt'}\0a.vesk\0".encode())
    key = tmp_path / "origin.key.pem"
    args, status, message = {
        "input": (["--results", str(tmp_path / "rl" / "a.txt"), str(tmp_path / "rl")], 2,
                  f"vesk: the results file {tmp_path / 'rl' / 'a.txt'} is the input "
                  f"{tmp_path / 'rl' / 'a.txt'} of this run"),
        "link to an input": (["--results", str(tmp_path / "link"), str(tmp_path / "rl")], 2,
                             f"vesk: the results file {tmp_path / 'link'} is the input "
                             f"{tmp_path / 'rl' / 'a.txt'} of this run"),
        "identity": (["--results", str(key), str(tmp_path / "rl")], 2,
                     f"vesk: the results file {key} is the origin private key {key} of this run"),
        "pairs list": (["--results", str(pairs), "--pairs-from", str(pairs)], 2,
                       f"vesk: the results file {pairs} is the pairs list {pairs} of this run"),
        "output over an identity": (["--force", str(tmp_path / "rl" / "a.txt"), "-o", str(key)], 1,
                                    f"{tmp_path / 'rl' / 'a.txt'}: the output would replace the "
                                    f"origin private key {key} of this run"),
    }[case]
    if "-o" not in args:
        args += ["--output-dir", str(tmp_path / "out")]
    before = files_under(tmp_path)
    done = protect(own, *args)
    assert done.returncode == status, done.stderr.decode()
    assert done.stderr.decode().startswith(message), done.stderr.decode()
    assert files_under(tmp_path) == before  # nothing emptied, nothing written


def _without_root_privilege() -> list[str]:
    """A prefix that runs a command without root's power to read any directory."""
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        pytest.skip("root reads every directory, and setpriv is not there to drop that")
    return [setpriv, "--bounding-set", "-dac_override,-dac_read_search"]


def test_an_unreadable_directory_is_reported_and_the_walk_goes_on(ids: dict[str, str],
                                                                  tmp_path: pathlib.Path) -> None:
    src = tmp_path / "in"
    for name in ("a/f", "b/g", "b/h", "c/x/i", "d"):
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        (src / name).write_bytes(TEXT)
    (src / "b").chmod(0)
    try:
        done = subprocess.run([*_without_root_privilege(), str(VESK), "protect",
                               "--origin-cert", ids["origin.crt.pem"], "--origin-key",
                               ids["origin.key.pem"], "--destination-cert",
                               ids["destination.crt.pem"], str(src), "--output-dir",
                               str(tmp_path / "out")], capture_output=True, timeout=60)
    finally:
        (src / "b").chmod(0o755)
    assert done.returncode == 1
    err = done.stderr.decode()
    assert f"{src / 'b'}: cannot read the directory: Permission denied\n" in err
    assert "vesk: protected 3 of 4 files" in err and "; 1 failed" in err
    assert sorted(files_under(tmp_path / "out")) == ["a/f.vesk", "c/x/i.vesk", "d.vesk"]


def test_inputs_in_the_output_directory_are_reported_as_skipped(ids: dict[str, str],
                                                                tmp_path: pathlib.Path) -> None:
    src = tmp_path / "in"
    for name in ("a.txt", "deep/x", "deep/sub/y"):
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        (src / name).write_bytes(TEXT)
    done = protect(ids, str(src), "--output-dir", str(src / "deep"))
    assert done.returncode == 0, done.stderr.decode()
    err = done.stderr.decode()
    assert (f"{src / 'deep'}: skipped: it is the output directory "
            "(2 files in it not protected)\n") in err
    assert "vesk: protected 1 of 1 files" in err and "; 2 skipped in the output directory" in err
    assert sorted(files_under(src / "deep")) == ["a.txt.vesk", "sub/y", "x"]

    # A new, empty output directory inside the input skips nothing and says nothing.
    done = protect(ids, str(src / "deep" / "sub"), "--output-dir", str(src / "deep" / "sub" / "o"))
    assert done.returncode == 0
    assert b"skipped" not in done.stderr


def test_restore_help_says_how_the_decoding_is_chosen() -> None:
    done = vesk("restore", "--help")
    assert done.returncode == 0
    assert ("The header does not record the encoder: by default (--encoder auto) each file's "
            "decoding is read off its content") in " ".join(done.stdout.decode().split())


def test_a_wrong_encoder_gets_a_hint_after_the_message(ids: dict[str, str],
                                                       tmp_path: pathlib.Path) -> None:
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "bin").write_bytes(b"\xff\xfe\x00binary")
    (tmp_path / "in" / "text").write_bytes(TEXT)
    done = protect(ids, "--encoder", "utf16be", str(tmp_path / "in"), "--output-dir",
                   str(tmp_path / "out"))
    assert done.returncode == 1
    bin_path = tmp_path / "in" / "bin"
    assert (f"{bin_path}: Falha no encode dos dados UTF-8\n"
            f"{bin_path}: Falha ao ler dados como UTF-8: invalid utf-8 sequence of 1 bytes from "
            "index 0\n"
            f"{bin_path}: (not UTF-8 text: protect it with --encoder plain, and restore it with "
            "--no-decode)\n") in done.stderr.decode()
    assert sorted(os.listdir(tmp_path / "out")) == ["text.vesk"]

    # An odd number of bytes protected with the plain encoder, restored as UTF-16BE.
    (tmp_path / "odd").write_bytes(b"abc")
    assert protect(ids, "--encoder", "plain", str(tmp_path / "odd"), "-o",
                   str(tmp_path / "odd.vesk")).returncode == 0
    done = restore(ids, "--encoder", "utf16be", str(tmp_path / "odd.vesk"), "-o",
                   str(tmp_path / "back"))
    assert done.returncode == 1
    odd = tmp_path / "odd.vesk"
    assert (f"{odd}: Falha no decode dos dados\n"
            f"{odd}: Tamanho de dados inválido para UTF-16BE\n"
            f"{odd}: (protected with --encoder plain? restore it with --encoder plain)\n"
            ) in done.stderr.decode()


# The decoding a restore reads off each file when not told (--encoder auto):
# every content protected with either encoder comes back as it was, whole
# and streamed. Contents that are not UTF-8 can only be protected as plain.
_CONTENTS = {
    "ascii.csv": b"id;nome\n1;Joao\n2;Maria\n",
    "latin1.txt": "café, ação e pão\n".encode("latin-1"),
    "pt.txt": "Não há coração sem razão: açúcar, maçã e pão.\n".encode(),
    "cjk.txt": "日本語のテキスト、中文文本".encode(),
    "emoji.txt": "😀🎉👍".encode(),
    "binary.bin": bytes(range(256)) * 3,
    "empty": b"",
    "one": b"x",
    "odd.txt": b"odd length\n",
}
_NOT_UTF8 = {"latin1.txt", "binary.bin"}


@pytest.mark.parametrize("size", ["whole", "streamed"])
def test_restore_reads_the_decoding_off_each_file(ids: dict[str, str], tmp_path: pathlib.Path,
                                                  size: str) -> None:
    contents = dict(_CONTENTS)
    if size == "streamed":  # over the size held whole, each still of its kind
        contents = {name: data * ((2 << 20) // len(data) + 1)
                    for name, data in contents.items() if len(data) > 1}
    expected: dict[str, str] = {}
    (tmp_path / "prot").mkdir()
    for encoder in ("plain", "utf16be"):
        src = tmp_path / encoder / "in"
        src.mkdir(parents=True)
        for name, data in contents.items():
            if encoder == "plain" or name not in _NOT_UTF8:
                (src / name).write_bytes(data)
                # An empty payload reads as nothing either way: plain.
                expected[f"{encoder}/{name}.vesk"] = ("utf16be" if encoder == "utf16be" and data
                                                      else "plain")
        done = protect(ids, "-q", "--encoder", encoder, str(src), "--output-dir",
                       str(tmp_path / "prot" / encoder))
        assert done.returncode == 0, done.stderr.decode()
    results = tmp_path / "results"
    done = restore(ids, "-j", "2", str(tmp_path / "prot"), "--output-dir", str(tmp_path / "back"),
                   "--results", str(results))
    assert done.returncode == 0, done.stderr.decode()
    for encoder in ("plain", "utf16be"):
        assert files_under(tmp_path / "back" / encoder) == files_under(tmp_path / encoder / "in")
    fields = results.read_bytes().split(b"\0")[:-1]
    chosen = {os.path.relpath(fields[i].decode(), tmp_path / "prot"): fields[i + 2].decode()
              for i in range(0, len(fields), 3) if fields[i + 1] == b"ok"}
    assert chosen == expected
    plain = sum(1 for v in expected.values() if v == "plain")
    assert (f"({plain} as plain, {len(expected) - plain} as UTF-16BE)"
            in done.stderr.decode())


def test_a_file_whose_payload_does_not_tell_fails_naming_both_choices(
        ids: dict[str, str], tmp_path: pathlib.Path) -> None:
    # Two ASCII letters protected plain are also the UTF-16BE form of one CJK
    # character: restore writes nothing and names both encoders.
    (tmp_path / "word").write_bytes(b"abcd")
    assert protect(ids, "--encoder", "plain", str(tmp_path / "word"), "-o",
                   str(tmp_path / "word.vesk")).returncode == 0
    prot, back = tmp_path / "word.vesk", tmp_path / "back"
    results = tmp_path / "results"
    done = restore(ids, str(prot), "-o", str(back), "--results", str(results))
    assert done.returncode == 1
    assert (f"{prot}: Falha no decode dos dados\n"
            f"{prot}: the payload reads as UTF-16BE text and as plain bytes alike\n"
            f"{prot}: (it reads either way: restore it with --encoder utf16be or --encoder "
            "plain, as it was protected)\n") in done.stderr.decode()
    assert results.read_bytes() == (os.fsencode(prot) + b"\0failed\0Falha no decode dos dados\n"
                                    b"the payload reads as UTF-16BE text and as plain bytes "
                                    b"alike\0")
    assert not back.exists()
    for forced in (["--encoder", "plain"], ["--no-decode"]):
        redo = restore(ids, "--force", *forced, str(prot), "-o", str(back))
        assert redo.returncode == 0, redo.stderr.decode()
        assert back.read_bytes() == b"abcd"
    assert restore(ids, "--no-decode", "--encoder", "plain", str(prot), "-o",
                   str(back)).returncode == 2


@pytest.mark.parametrize("action", ["protect", "restore"])
def test_skip_existing_resumes_a_run(ids: dict[str, str], tmp_path: pathlib.Path,
                                     action: str) -> None:
    src = tmp_path / "in"
    src.mkdir()
    for i in range(4):
        (src / f"f{i}").write_bytes(TEXT)
    if action == "restore":
        assert protect(ids, "-q", str(src), "--output-dir", str(tmp_path / "prot")).returncode == 0
        src = tmp_path / "prot"
    run = protect if action == "protect" else restore
    out = tmp_path / "out"
    out.mkdir()
    # Protect names its outputs f0.vesk..., restore takes the suffix off again.
    made = ".vesk" if action == "protect" else ""
    read = "" if action == "protect" else ".vesk"
    for i in range(2):
        (out / f"f{i}{made}").write_bytes(b"done before")
    results = tmp_path / "results"
    done = run(ids, "--skip-existing", str(src), "--output-dir", str(out), "--results", str(results))
    assert done.returncode == 0, done.stderr.decode()
    assert f"{action.rstrip('e')}ed 2 of 4 files" in done.stderr.decode()
    assert "; 2 skipped: output exists" in done.stderr.decode()
    assert [(out / f"f{i}{made}").read_bytes() for i in range(2)] == [b"done before"] * 2
    fields = results.read_bytes().split(b"\0")
    status = {pathlib.Path(os.fsdecode(fields[i])).name: fields[i + 1]
              for i in range(0, len(fields) - 1, 3)}
    assert status == {f"f0{read}": b"skipped", f"f1{read}": b"skipped", f"f2{read}": b"ok",
                      f"f3{read}": b"ok"}
    if action == "restore":
        assert (out / "f3").read_bytes() == TEXT
    both = run(ids, "--skip-existing", "--force", str(src), "--output-dir", str(out))
    assert both.returncode == 2


def test_an_interrupted_run_says_what_was_done(ids: dict[str, str], tmp_path: pathlib.Path) -> None:
    proc = subprocess.Popen(_command(ids, "protect", False, "-", "-o", str(tmp_path / "out")),
                            stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    assert proc.stdin is not None and proc.stderr is not None
    proc.stdin.write(os.urandom(1 << 20))
    proc.stdin.flush()
    _wait_for_scratch_file(proc.pid, [tmp_path])
    proc.send_signal(signal.SIGINT)
    assert proc.wait(timeout=60) == -signal.SIGINT
    proc.stdin.close()
    err = proc.stderr.read().decode()
    assert re.search(r"\nvesk: interrupted: protected 0 of 1 files \(0 B\) in [0-9.]+ s", err), err


def test_standard_input_goes_to_standard_output(ids: dict[str, str]) -> None:
    done = protect(ids, "-", stdin=TEXT)
    assert done.returncode == 0, done.stderr.decode()
    back = restore(ids, "-", stdin=done.stdout)
    assert back.returncode == 0 and back.stdout == TEXT
    # What was read of a standard input that failed, on a line with its path.
    cut = restore(ids, "-", stdin=done.stdout[:100])
    assert cut.returncode == 1
    assert cut.stderr.decode().startswith("-: Falha na leitura do cabelho de segurança\n"
                                          "-: failed to fill whole buffer\n")
    assert "-: 100 bytes read from standard input\n" in cut.stderr.decode()
    # A protected file is not written to a terminal unless asked for.
    leader, follower = pty.openpty()
    try:
        refused = subprocess.run([*_command(ids, "protect", True), "-"], input=TEXT,
                                 stdout=follower, stderr=subprocess.PIPE, timeout=60)
    finally:
        os.close(follower)
        os.close(leader)
    assert refused.returncode == 2
    assert refused.stderr == b"vesk: standard output is a terminal: redirect it, or give -o OUT\n"


def test_cryptic_failures_get_a_plain_line(ids: dict[str, str], tmp_path: pathlib.Path,
                                           other: Identity) -> None:
    (tmp_path / "a.txt").write_bytes(TEXT)
    assert protect(ids, str(tmp_path / "a.txt"), "-o", str(tmp_path / "a.vesk")).returncode == 0
    good = (tmp_path / "a.vesk").read_bytes()
    src = tmp_path / "in"
    src.mkdir()
    (src / "short").write_bytes(good[:300])
    (src / "altered").write_bytes(good[:-1] + bytes([good[-1] ^ 1]))
    (src / "authority").write_bytes(good[:10] + b"\x00" + good[11:])
    (tmp_path / "other.crt.pem").write_bytes(other.cert)
    (tmp_path / "other.key.pem").write_bytes(other.key)
    (tmp_path / "other.key.pem").chmod(0o600)
    done = restore(ids, str(src), "--output-dir", str(tmp_path / "back"))
    assert done.returncode == 1
    err = done.stderr.decode()
    for name, message, hint in [
        ("short", "failed to fill whole buffer",
         "(shorter than a header: not a protected file, or one cut short)"),
        ("altered", "aead error",
         "(the file is damaged, was altered, or was protected for another destination)"),
        ("authority", "C10 inválido",
         "(an authority the header cannot name: it names only SERPRO, Certisign, Serasa, "
         "Caixa, Valid, Soluti; --no-verify-header restores the file anyway)"),
    ]:
        assert f"{src / name}: {message}\n{src / name}: {hint}\n" in err, err
    # Restored by another destination: its certificate does not match the header.
    theirs = {**ids, "destination.crt.pem": str(tmp_path / "other.crt.pem"),
              "destination.key.pem": str(tmp_path / "other.key.pem")}
    done = restore(theirs, str(tmp_path / "a.vesk"), "-o", str(tmp_path / "x"))
    assert done.returncode == 1
    assert (f"{tmp_path / 'a.vesk'}: (protected for another destination: give that one's "
            "--destination-cert and --destination-key)\n") in done.stderr.decode()
    # Checked against another origin than the one that protected it.
    done = restore({**ids, "origin.crt.pem": str(tmp_path / "other.crt.pem")},
                   str(tmp_path / "a.vesk"), "-o", str(tmp_path / "y"))
    assert done.returncode == 1
    assert (f"{tmp_path / 'a.vesk'}: (not the origin that protected the file: give its "
            "certificate as --origin-cert)\n") in done.stderr.decode()


def test_inspect_says_what_is_not_protected_and_walks_directories(ids: dict[str, str],
                                                                  tmp_path: pathlib.Path) -> None:
    tree = tmp_path / "tree"
    (tree / "sub").mkdir(parents=True)
    (tmp_path / "a.txt").write_bytes(TEXT)
    assert protect(ids, str(tmp_path / "a.txt"), "-o", str(tree / "a.vesk")).returncode == 0
    (tree / "sub" / "notes.txt").write_bytes(TEXT * 20)
    (tree / "sub" / "short").write_bytes(b"tiny")
    done = vesk("inspect", str(tree))
    assert done.returncode == 1
    out, err = done.stdout.decode(), done.stderr.decode()
    assert f"{tree / 'a.vesk'}\n  C01 header length" in out
    assert (f"{tree / 'sub' / 'notes.txt'}\n  not a protected file (C01, C02, C03, C05, C07, C09 "
            "hold none of the values every protected file has)\n  C01 header length") in out
    assert (f"{tree / 'sub' / 'short'}: failed to fill whole buffer\n"
            f"{tree / 'sub' / 'short'}: (shorter than a header: not a protected file, or one "
            "cut short)\n") in err
    listed = [json.loads(line) for line in vesk("inspect", "--json", str(tree)).stdout.splitlines()]
    assert [(r["file"], r.get("protected_file")) for r in listed] == [
        (str(tree / "a.vesk"), True), (str(tree / "sub" / "notes.txt"), False),
        (str(tree / "sub" / "short"), None)]


def test_small_files_finish_beside_large_ones(ids: dict[str, str], tmp_path: pathlib.Path) -> None:
    # Two workers, two large files listed first: one worker keeps to the small
    # files, so they count up while the large ones are under way.
    src = tmp_path / "in"
    src.mkdir()
    for i in range(2):
        (src / f"big{i}").write_bytes(os.urandom(48 << 20))
    for i in range(20):
        (src / f"small{i:02}").write_bytes(TEXT)
    results = tmp_path / "results"
    done = subprocess.run(_command(ids, "protect", False, "-q", "-j", "2", str(src),
                                   "--output-dir", str(tmp_path / "out"), "--results",
                                   str(results)), capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr.decode()
    order = [pathlib.Path(os.fsdecode(p)).name for p in results.read_bytes().split(b"\0")[0:-1:3]]
    assert order[0].startswith("small"), order
    assert order.index("big0") > 0 and order.index("big1") > 0


def _status_shown_while_reading(ids: dict[str, str], first: bytes, until: bytes) -> bytes:
    """What `vesk protect -` draws on its terminal while standard input, after
    `first`, stays open, until the status line matches `until` (30 s at most)."""
    leader, follower = pty.openpty()
    proc = subprocess.Popen(_command(ids, "protect", False, "-", "-o", "-"),
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=follower)
    os.close(follower)
    assert proc.stdin is not None
    shown = b""
    try:
        proc.stdin.write(first)
        proc.stdin.flush()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not re.search(until, shown):
            ready, _, _ = select.select([leader], [], [], 0.5)
            if ready:
                shown += os.read(leader, 4096)
        proc.stdin.close()
        assert proc.wait(timeout=60) == 0
    finally:
        os.close(leader)
    return shown


def test_status_line_names_a_file_that_keeps_a_worker(ids: dict[str, str]) -> None:
    shown = _status_shown_while_reading(ids, b"x" * 1000, rb"working on standard input")
    assert re.search(rb"vesk: 0/1 files, [0-9.]+ [KMG]?i?B, [0-9.]+ [KMG]?i?B/s, working on "
                     rb"standard input", shown), shown[-300:]


# Names as `ls --quoting-style=shell-escape` shows them (LC_ALL=C.UTF-8),
# where a name holds a byte that could drive the terminal; others unchanged.
@pytest.mark.parametrize("name, shown", [
    (b"x\r\x1b[K\x1b[1A", "'x'$'\\r\\033''[K'$'\\033''[1A'"),   # erases its own line
    (b"\x1b]0;pwned\x07", "''$'\\033'']0;pwned'$'\\a'"),             # retitles the terminal
    (b"a\nb", "'a'$'\\n''b'"),
    (b"tab\tx", "'tab'$'\\t''x'"),
    (b"del\x7f", "'del'$'\\177'"),
    (b"c1\xc2\x9bx", "'c1'$'\\302\\233''x'"),                         # C1 CSI in UTF-8
    (b"\xff\xfe", "''$'\\377\\376'"),                                 # not UTF-8
    (b"sp ace\x01", "'sp ace'$'\\001'"),
    (b"a b", None),                                                     # printable: as it is
    ("café ✓".encode(), None),
])
def test_names_that_could_drive_a_terminal_are_escaped(ids: dict[str, str], tmp_path: pathlib.Path,
                                                       name: bytes, shown: str | None) -> None:
    src = tmp_path / "in"
    src.mkdir()
    path = os.path.join(bytes(src), name)
    with open(path, "wb") as f:
        f.write(b"\xff")  # not UTF-8 as UTF-16BE: the file fails, and its name is reported
    results = tmp_path / "results"
    done = protect(ids, "--encoder", "utf16be", path.decode(errors="surrogateescape"), "-o",
                   str(tmp_path / "out"),
                   "--results", str(results))
    assert done.returncode == 1
    err = done.stderr.decode(errors="surrogateescape")
    expected = f"{src}/{name.decode()}" if shown is None else f"'{src}/{shown[1:]}"
    assert err.startswith(f"{expected}: Falha no encode dos dados UTF-8\n"), err
    assert not any(c in done.stderr for c in b"\x07\x1b\r\x7f\x9b\xff")
    assert results.read_bytes().split(b"\0")[0] == path  # raw, for a program

    # inspect shows it the same way, and its JSON keeps names apart whose
    # bytes are not UTF-8 ("file" has U+FFFD in their place).
    text = vesk("inspect", path.decode(errors="surrogateescape"))
    assert text.returncode == 1
    assert text.stderr.decode().startswith(f"{expected}: ")
    listed = vesk("inspect", "--json", path.decode(errors="surrogateescape"))
    record = json.loads(listed.stdout)
    assert record["file"] == path.decode(errors="replace")
    try:
        path.decode()
        assert "file_hex" not in record
    except UnicodeDecodeError:
        assert bytes.fromhex(record["file_hex"]) == path


def _pem_key(key, password: bytes | None = None) -> bytes:  # type: ignore[no-untyped-def]
    from cryptography.hazmat.primitives import serialization
    encryption = (serialization.BestAvailableEncryption(password) if password
                  else serialization.NoEncryption())
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             encryption)


def _self_signed(common_name: str) -> tuple[bytes, bytes]:
    """A certificate and its unencrypted key, issued by `common_name` to itself."""
    import datetime

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.x509.oid import NameOID
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1))
            .sign(key, hashes.SHA256()))
    return cert.public_bytes(serialization.Encoding.PEM), _pem_key(key)


@pytest.mark.parametrize("action, role, content, lines", [
    ("protect", "origin.key.pem", "encrypted key",
     ["vesk: the origin private key {path}: Senha incorreta\n"]),
    ("protect", "origin.key.pem", "not a key",
     ["vesk: the origin private key {path}: Falha na chave privada da origem",
      "vesk: a private key must be an RSA key in PEM, PKCS#8 (BEGIN PRIVATE KEY, or BEGIN "
      "ENCRYPTED PRIVATE KEY with a passphrase) or PKCS#1 (BEGIN RSA PRIVATE KEY), in DER, in a "
      "PKCS#12 bundle, or in a token named by a pkcs11: URI"]),
    ("protect", "origin.key.pem", "other key",
     ["vesk: the origin private key {path}: Chave privada da origem não coresponde ao seu "
      "certificado ({origin.crt.pem})",
      "vesk: the key must belong to that certificate (--no-verify-certs skips this check)"]),
    ("protect", "destination.crt.pem", "not PEM",
     ["vesk: the destination certificate {path}: Falha no certificado do destino",
      "Certificado inválido: error decoding PEM data: malformedframing",
      "vesk: a certificate must be an X.509 certificate in PEM or DER with an RSA key of 1024 "
      "or 2048 bits"]),
    ("restore", "destination.key.pem", "encrypted key",
     ["vesk: the destination private key {path}: Senha incorreta\n"]),
    ("restore", "origin.crt.pem", "not PEM",
     ["vesk: the origin certificate {path}: Falha no certificado da origem"]),
])
def test_an_unusable_identity_stops_the_run_before_any_file(
        ids: dict[str, str], tmp_path: pathlib.Path, other: Identity, action: str, role: str,
        content: str, lines: list[str]) -> None:
    from cryptography.hazmat.primitives import serialization
    (tmp_path / "in").mkdir()
    for i in range(5):
        (tmp_path / "in" / f"f{i}").write_bytes(TEXT)
    bad = tmp_path / "bad.pem"
    if content == "encrypted key":
        key = serialization.load_pem_private_key(pathlib.Path(ids[role]).read_bytes(), None)
        bad.write_bytes(_pem_key(key, b"secret"))
    elif content == "other key":
        bad.write_bytes(other.key)
    elif content == "not a key":
        bad.write_bytes(b"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")
    else:
        bad.write_bytes(b"not a certificate")
    bad.chmod(0o600)
    swapped = {**ids, role: str(bad)}
    run = protect if action == "protect" else restore
    # the wrong passphrase for the encrypted key
    (tmp_path / "passphrase").write_bytes(b"not secret\n")
    done = run(swapped, str(tmp_path / "in"), "--output-dir", str(tmp_path / "out"),
               "--passphrase-file", str(tmp_path / "passphrase"))
    assert done.returncode == 2
    err = done.stderr.decode()
    for line in lines:
        assert line.replace("{path}", str(bad)).replace("{origin.crt.pem}",
                                                        ids["origin.crt.pem"]) in err
    assert err.count(str(bad)) == 1  # once, not once per file
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("side, carried", [
    ("destination", False),
    ("origin", False),
    ("origin", True),  # the origin's certificate comes in its PKCS#12 bundle
])
def test_a_certificate_whose_authority_the_header_cannot_name_is_refused(
        ids: dict[str, str], tmp_path: pathlib.Path, side: str, carried: bool) -> None:
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.serialization import pkcs12
    cert, key = _self_signed("Example Test CA")
    (tmp_path / "x.crt.pem").write_bytes(cert)
    (tmp_path / "x.key.pem").write_bytes(key)
    (tmp_path / "x.key.pem").chmod(0o600)
    (tmp_path / "in").mkdir()
    for i in range(3):
        (tmp_path / "in" / f"f{i}").write_bytes(TEXT)
    theirs = {**ids, f"{side}.crt.pem": str(tmp_path / "x.crt.pem"),
              f"{side}.key.pem": str(tmp_path / "x.key.pem")}
    # The origin's key is encrypted, so that protect has a passphrase to ask.
    origin_key = serialization.load_pem_private_key(
        pathlib.Path(theirs["origin.key.pem"]).read_bytes(), None)
    if carried:
        key_file = named = tmp_path / "x.p12"
        key_file.write_bytes(pkcs12.serialize_key_and_certificates(
            b"x", origin_key, x509.load_pem_x509_certificate(cert), None,
            serialization.BestAvailableEncryption(b"secret")))
        origin = ["--origin-key", str(key_file)]
    else:
        key_file, named = tmp_path / "origin.key.pem", tmp_path / "x.crt.pem"
        key_file.write_bytes(_pem_key(origin_key, b"secret"))
        origin = ["--origin-cert", theirs["origin.crt.pem"], "--origin-key", str(key_file)]
    key_file.chmod(0o600)
    passphrase = tmp_path / "passphrase"
    args = ["protect", *origin, "--destination-cert", theirs["destination.crt.pem"],
            "--passphrase-file", str(passphrase), str(tmp_path / "in"),
            "--output-dir", str(tmp_path / "out")]
    field = "C12" if side == "origin" else "C10"

    # A certificate file of its own is refused before the passphrase is read:
    # the passphrase file does not exist yet. One the bundle carries is known
    # only once the bundle is opened.
    if carried:
        passphrase.write_bytes(b"secret\n")
    done = vesk(*args)
    assert done.returncode == 2
    assert done.stderr.decode() == (
        f"vesk: the {side} certificate {named}: the header cannot name its authority (its "
        "issuer names none of SERPRO, Certisign, Serasa, Caixa, Valid, Soluti, so "
        f"{field} would be written as 0x00); the destination's restore would refuse every "
        "file protected with it, as the header fails validation (\"Cabeçalho de segurança "
        f"inválido\", {field} inválido), unless it runs with --no-verify-header; give "
        "--allow-unknown-authority to protect with it anyway\n")
    assert not (tmp_path / "out").exists()

    passphrase.write_bytes(b"secret\n")
    done = vesk(*args, "--allow-unknown-authority")
    assert done.returncode == 0, done.stderr.decode()
    err = done.stderr.decode()
    warning = (f"vesk: warning: the issuer of the {side} certificate {named} "
               "names none of SERPRO, Certisign, Serasa, Caixa, Valid, Soluti, so "
               f"{field} is written as 0x00; restore with header validation (the default) will "
               "refuse these files with \"Cabeçalho de segurança inválido\" "
               f"({field} inválido), and only restore --no-verify-header accepts them\n")
    assert err.count(warning) == 1
    assert err.count("vesk: warning:") == 1  # the other party's authority is known

    # What both messages say restore does.
    done = restore(theirs, str(tmp_path / "out"), "--output-dir", str(tmp_path / "back"))
    assert done.returncode == 1
    assert (f"{tmp_path / 'out' / 'f0.vesk'}: Cabeçalho de segurança inválido\n"
            f"{tmp_path / 'out' / 'f0.vesk'}: {field} inválido\n" in done.stderr.decode())
    done = restore(theirs, "--no-verify-header", str(tmp_path / "out"),
                   "--output-dir", str(tmp_path / "back"))
    assert done.returncode == 0, done.stderr.decode()
    assert files_under(tmp_path / "back") == files_under(tmp_path / "in")


def _readme_block(heading: str) -> str:
    """The first shell block after `heading` in the README."""
    readme = (pathlib.Path(__file__).resolve().parent.parent / "README.md").read_text()
    after = readme[readme.index(heading):]
    start = after.index("```sh\n") + len("```sh\n")
    return after[start:after.index("```", start)]


@pytest.mark.skipif(shutil.which("openssl") is None, reason="the openssl command is not installed")
def test_the_readme_openssl_identities_work(tmp_path: pathlib.Path) -> None:
    script = _readme_block("### Test identities with openssl")
    made = subprocess.run(["bash", "-e", "-c", script], cwd=tmp_path, capture_output=True,
                          timeout=120)
    assert made.returncode == 0, made.stderr.decode()
    ids = {name: str(tmp_path / name) for name in
           ("origin.crt.pem", "origin.key.pem", "destination.crt.pem", "destination.key.pem")}
    assert all(stat.S_IMODE(os.stat(ids[k]).st_mode) == 0o600 for k in ids if ".key." in k)
    (tmp_path / "a.txt").write_bytes(TEXT)
    done = protect(ids, str(tmp_path / "a.txt"), "-o", str(tmp_path / "a.vesk"))
    assert done.returncode == 0 and b"warning" not in done.stderr, done.stderr.decode()
    report = json.loads(vesk("inspect", "--json", str(tmp_path / "a.vesk")).stdout)
    assert report["valid"] is True
    for field in ("c10_destination_ca", "c12_origin_ca"):
        assert report["header"][field] == {"code": 1, "known": True, "meaning": "SERPRO"}
    done = restore(ids, str(tmp_path / "a.vesk"), "-o", "-")
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout == TEXT


# Large files go through the streaming path: a worker holds a few pieces of a
# file, whatever its size, and nothing reaches a final name or standard output
# before the file is whole and checked.

BIG = 256 << 20


# A process's peak RSS counts what it held before exec too, so a child forked
# from pytest would start at pytest's size: a small interpreter spawns it and
# reports its own rusage.
_LAUNCHER = """
import os, sys
pid = os.posix_spawnp(sys.argv[2], sys.argv[2:], os.environ)
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as f:
    f.write(str(usage.ru_maxrss))
sys.exit(os.waitstatus_to_exitcode(status) & 0xFF)
"""


def _run_measured(argv: list[str], report: pathlib.Path) -> tuple[int, int, bytes]:
    """Runs argv; its exit status, its own peak RSS in bytes and its stderr."""
    done = subprocess.run([sys.executable, "-S", "-c", _LAUNCHER, str(report), *argv],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    return done.returncode, int(report.read_text()) * 1024, done.stderr


def _write_big(path: pathlib.Path, size: int, text: bool) -> str:
    """Writes `size` bytes; returns their SHA-256. The text deflates about a
    hundredfold, so an inflater that holds a whole piece's output shows."""
    digest = hashlib.sha256()
    piece = TEXT * ((1 << 20) // len(TEXT)) if text else b""
    with open(path, "wb") as f:
        left = size
        while left > 0:
            chunk = piece[:left] if text else os.urandom(min(left, 1 << 20))
            if text and len(chunk) < len(piece):
                chunk = b"x" * len(chunk)  # ASCII, so the end stays whole UTF-8
            f.write(chunk)
            digest.update(chunk)
            left -= len(chunk)
    return digest.hexdigest()


def _sha256(path: pathlib.Path) -> str:
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def _command(ids: dict[str, str], action: str, text: bool, *args: str) -> list[str]:
    if action == "protect":
        return [str(VESK), "protect", "--origin-cert", ids["origin.crt.pem"], "--origin-key",
                ids["origin.key.pem"], "--destination-cert", ids["destination.crt.pem"],
                *(["--compressor", "gzip"] if text else ["--encoder", "plain"]), *args]
    return [str(VESK), "restore", "--origin-cert", ids["origin.crt.pem"], "--destination-cert",
            ids["destination.crt.pem"], "--destination-key", ids["destination.key.pem"],
            *([] if text else ["--no-decode"]), *args]


@pytest.mark.parametrize("text, jobs, bound", [
    (False, 1, 64 << 20),
    (True, 1, 64 << 20),
    (False, 2, 128 << 20),
])
def test_large_files_in_bounded_memory(ids: dict[str, str], tmp_path: pathlib.Path, text: bool,
                                       jobs: int, bound: int) -> None:
    (tmp_path / "in").mkdir()
    digests = [_write_big(tmp_path / "in" / f"f{i}", BIG, text) for i in range(jobs)]
    status, rss, err = _run_measured(_command(ids, "protect", text, "-q", "-j", str(jobs),
                                              str(tmp_path / "in"), "--output-dir",
                                              str(tmp_path / "prot")), tmp_path / "rss")
    assert status == 0, err.decode()
    assert rss <= bound, f"protect peaked at {rss >> 20} MiB"
    shutil.rmtree(tmp_path / "in")
    status, rss, err = _run_measured(_command(ids, "restore", text, "-q", "-j", str(jobs),
                                              str(tmp_path / "prot"), "--output-dir",
                                              str(tmp_path / "back")), tmp_path / "rss")
    assert status == 0, err.decode()
    assert rss <= bound, f"restore peaked at {rss >> 20} MiB"
    assert sorted(os.listdir(tmp_path / "back")) == [f"f{i}" for i in range(jobs)]
    assert [_sha256(tmp_path / "back" / f"f{i}") for i in range(jobs)] == digests


def _scratch_env(tmp_path: pathlib.Path) -> tuple[pathlib.Path, dict[str, str]]:
    """A private TMPDIR, to see that every spill and spool is gone."""
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    return scratch, {**os.environ, "TMPDIR": str(scratch)}


@pytest.mark.parametrize("text", [False, True])
def test_large_file_through_standard_streams(ids: dict[str, str], tmp_path: pathlib.Path,
                                             text: bool) -> None:
    data = TEXT * ((3 << 20) // len(TEXT)) if text else os.urandom(3 << 20)
    scratch, env = _scratch_env(tmp_path)
    done = subprocess.run(_command(ids, "protect", text, "-q", "-", "-o", "-"), input=data,
                          capture_output=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr.decode()
    back = subprocess.run(_command(ids, "restore", text, "-q", "-", "-o", "-"),
                          input=done.stdout, capture_output=True, env=env, timeout=120)
    assert back.returncode == 0, back.stderr.decode()
    assert back.stdout == data

    # A fault in the tag shows only at the end: nothing was written before,
    # neither to standard output nor to a file.
    tampered = bytearray(done.stdout)
    tampered[-1] ^= 1
    (tmp_path / "bad.vesk").write_bytes(tampered)
    for target in ("-", str(tmp_path / "out" / "bad")):
        bad = subprocess.run(_command(ids, "restore", text, "-q", str(tmp_path / "bad.vesk"),
                                      "-o", target),
                             capture_output=True, env=env, timeout=120)
        assert bad.returncode == 1
        assert bad.stderr.decode().startswith(f"{tmp_path / 'bad.vesk'}: "
                                              "Falha ao descriptografar os dados\n")
        assert bad.stdout == b""
        (tmp_path / "out").mkdir(exist_ok=True)
    assert os.listdir(tmp_path / "out") == []
    assert os.listdir(scratch) == []


def _limit_file_size() -> None:
    # A file system that fills up, without one: writes past 1 MiB fail with
    # EFBIG instead of the signal that would end the process.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))


def _limit_file_size_as_a_shell_does() -> None:
    # `ulimit -f` in a shell: SIGXFSZ left as it is by default, which ends a
    # process that does not ignore it.
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))


@pytest.mark.parametrize("action, compressor", [
    ("protect", "plain"),    # the output's temporary
    ("restore", "plain"),    # the output's temporary, written as it is decrypted
    ("restore", "gzip"),     # the spool that waits for the checks
])
@pytest.mark.parametrize("to_stdout", [False, True])
@pytest.mark.parametrize("limit", [_limit_file_size, _limit_file_size_as_a_shell_does])
def test_full_disk_fails_the_file_and_leaves_nothing(ids: dict[str, str], tmp_path: pathlib.Path,
                                                     action: str, compressor: str,
                                                     to_stdout: bool,
                                                     limit: Callable[[], None]) -> None:
    data = os.urandom(3 << 20)
    (tmp_path / "in").write_bytes(data)
    src = tmp_path / "in"
    if action == "restore":
        done = protect(ids, "-q", "--encoder", "plain", "--compressor", compressor, str(src),
                       "-o", str(tmp_path / "in.vesk"))
        assert done.returncode == 0, done.stderr.decode()
        src = tmp_path / "in.vesk"
    scratch, env = _scratch_env(tmp_path)
    out = tmp_path / "out"
    out.mkdir()
    argv = [*_command(ids, action, False, "-q", "--compressor", compressor)
            ] if action == "protect" else _command(ids, action, False, "-q")
    argv += [str(src), "-o", "-" if to_stdout else str(out / "result")]
    done = subprocess.run(argv, capture_output=True, env=env, timeout=120, preexec_fn=limit)
    assert done.returncode == 1
    err = done.stderr.decode()
    assert err.startswith(f"{src}: ") and err.endswith("File too large\n"), err
    assert done.stdout == b""
    assert os.listdir(out) == [] and os.listdir(scratch) == []
    assert (tmp_path / "in").read_bytes() == data


def _wait_for_scratch_file(pid: int, folders: list[pathlib.Path]) -> None:
    """Waits until the process holds a file open in one of `folders`."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            links = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
        except (FileNotFoundError, ProcessLookupError):
            links = []
        if any(link.startswith(str(folder) + "/") for link in links for folder in folders):
            return
        time.sleep(0.01)
    pytest.fail("the output or spool never appeared")


def _allow_core_dumps() -> None:
    _, hard = resource.getrlimit(resource.RLIMIT_CORE)
    resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))


def _has_unnamed_files(folder: pathlib.Path) -> bool:
    try:
        os.close(os.open(folder, os.O_TMPFILE | os.O_RDWR, 0o600))
    except OSError:
        return False
    return True


@pytest.mark.parametrize("action", ["protect", "restore"])
@pytest.mark.parametrize("to_stdout", [False, True])
# SIGKILL (a killed Dask worker, the OOM killer) runs no cleanup at all: the
# output in progress must have had no name to leave behind.
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT,
                                 signal.SIGKILL])
def test_signal_within_a_file_leaves_nothing(ids: dict[str, str], tmp_path: pathlib.Path,
                                             action: str, to_stdout: bool, sig: int) -> None:
    data = TEXT * ((4 << 20) // len(TEXT))
    if action == "restore":  # UTF-16BE and gzip: the payload waits in a spool
        data = protect(ids, "-q", "--compressor", "gzip", "-", "-o", "-", stdin=data).stdout
    scratch, env = _scratch_env(tmp_path)
    out = tmp_path / "out"
    out.mkdir()
    if sig == signal.SIGKILL and not _has_unnamed_files(out):
        pytest.skip("only unnamed files vanish with a killed process")
    argv = _command(ids, action, True, "-q", "-", "-o", "-" if to_stdout else str(out / "result"))
    # Cores allowed, and dumped (where they go to a file) into a folder of the test.
    (tmp_path / "cwd").mkdir()
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env, cwd=tmp_path / "cwd",
                            preexec_fn=_allow_core_dumps)
    assert proc.stdin is not None and proc.stdout is not None
    # Half the input, then the file is in progress until the signal.
    proc.stdin.write(data[: len(data) // 2])
    proc.stdin.flush()
    _wait_for_scratch_file(proc.pid, [out, scratch])
    proc.send_signal(sig)
    _, status = os.waitpid(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    assert proc.returncode == -sig
    # SIGQUIT too: its core would hold the keys of the run.
    assert not os.WCOREDUMP(status)
    assert proc.stdout.read() == b""
    proc.stdin.close()
    proc.stdout.close()
    assert os.listdir(out) == [] and os.listdir(scratch) == []


def _owner(path: str) -> int | None:
    try:
        return os.stat(path).st_uid
    except FileNotFoundError:  # a process that has ended
        return None


# A limit on threads (ulimit -u) counts every process and thread of the user:
# vesk runs as a user that has none, so `limit` is the number of threads it
# may have, itself included. Root is not held to the limit at all.
@pytest.mark.parametrize("limit, started", [
    (1, "none"),            # not even the thread that takes the signals
    (2, "signals"),         # no status line and no second worker
    (3, "status line"),     # no second worker
    (4, "one more worker"),
])
def test_a_limit_on_threads_is_no_crash(tmp_path: pathlib.Path, limit: int, started: str) -> None:
    setpriv = shutil.which("setpriv")
    if os.geteuid() != 0 or setpriv is None:
        pytest.skip("needs root and setpriv to run vesk as a user with no other process")
    nobody = 65534
    if any(_owner(f"/proc/{pid}") == nobody for pid in os.listdir("/proc") if pid.isdigit()):
        pytest.skip("the user nobody has processes of its own")
    work = pathlib.Path(tempfile.mkdtemp())  # /tmp/pytest-of-root is root's alone
    try:
        os.chown(work, nobody, nobody)
        own = {}
        for name in ("origin.crt.pem", "origin.key.pem", "destination.crt.pem"):
            shutil.copyfile(FIXTURES / name, work / name)
            (work / name).chmod(0o600)
            os.chown(work / name, nobody, nobody)
            own[name] = str(work / name)
        (work / "in").mkdir()
        contents = {f"f{i}": os.urandom(2 << 20 if i < 2 else 5000) for i in range(6)}
        for name, data in contents.items():
            (work / "in" / name).write_bytes(data)

        def limit_threads() -> None:
            resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))

        command = _command(own, "protect", False, "-j", "4", str(work / "in"),
                           "--output-dir", str(work / "out"))
        # vesk and the libraries it loads from beside it, copied where the user
        # nobody can reach them wherever the checkout is (under a directory of
        # root's alone, say).
        binary = _binary()
        command[0] = str(work / binary.parent.name / binary.name)
        (work / binary.parent.name).mkdir()
        shutil.copy2(binary, command[0])
        if (libs := binary.parent.parent / "pyveskfile.libs").is_dir():
            shutil.copytree(libs, work / libs.name)
        done = subprocess.run([setpriv, f"--reuid={nobody}", f"--regid={nobody}", "--clear-groups",
                               *command],
                              capture_output=True, timeout=120, preexec_fn=limit_threads)
        err = done.stderr.decode()
        if started == "none":
            assert done.returncode == 1
            assert err == "vesk: cannot start a thread: Resource temporarily unavailable\n"
            assert not (work / "out").exists()
        else:
            assert done.returncode == 0, err
            assert "protected 6 of 6 files" in err
            # nothing else left
            assert sorted(os.listdir(work / "out")) == sorted(n + ".vesk" for n in contents)
    finally:
        shutil.rmtree(work)


def test_status_line_counts_bytes_within_a_file(ids: dict[str, str]) -> None:
    # 32 MiB in and the file still open: the line must show bytes read.
    shown = _status_shown_while_reading(ids, os.urandom(32 << 20), rb"0/1 files, [1-9][0-9.]* MiB")
    assert re.search(rb"\r\x1b\[K0?vesk: 0/1 files, [1-9][0-9.]* MiB, ", shown), shown[-300:]


def test_runs_sharing_an_output_tree_keep_each_others_directories(
        ids: dict[str, str], tmp_path: pathlib.Path) -> None:
    # Two runs into one tree, as a batch spread over workers makes: one fails
    # a file in each of many directories, and removes each directory it made
    # for nothing; the other writes a file in each. Whichever made a directory,
    # the second run's files all land.
    (tmp_path / "good.txt").write_text("good\n")
    (tmp_path / "bad.txt").write_text("not a protected file\n")
    out = tmp_path / "out"
    count = 1000

    def pairs(source: str, name: str) -> bytes:
        return b"".join(os.fsencode(tmp_path / source) + f"\0d{i:03}/{name}\0".encode()
                        for i in range(count))

    for _ in range(6):   # a race: each round gives it another chance
        shutil.rmtree(out, ignore_errors=True)
        failing = subprocess.Popen(
            _command(ids, "restore", False, "--pairs-from", "-", "--output-dir", str(out),
                     "-q", "-j", "2"), stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)
        writing = subprocess.Popen(
            _command(ids, "protect", False, "--pairs-from", "-", "--output-dir", str(out),
                     "-q", "-j", "2"), stdin=subprocess.PIPE, stderr=subprocess.PIPE)
        assert failing.stdin is not None and writing.stdin is not None
        failing.stdin.write(pairs("bad.txt", "bad"))
        failing.stdin.close()
        _, err = writing.communicate(pairs("good.txt", "good.vesk"), timeout=120)
        assert failing.wait(timeout=120) == 1
        assert writing.returncode == 0, err.decode()[-500:]
        assert sorted(out.glob("d*/*")) == [out / f"d{i:03}" / "good.vesk" for i in range(count)]


def _gzip_payloads() -> dict[str, bytes]:
    import gzip
    member = gzip.compress("linha de texto\n".encode("utf-16-be") * 200, mtime=0)
    flipped = bytearray(member)
    flipped[-6] ^= 0x10  # the CRC-32
    isize = bytearray(member)
    isize[-1] ^= 0x10
    return {"crc": bytes(flipped), "isize": bytes(isize), "cut": member[:-3],
            "after": member + b"\x01\x02", "two members": member + member}


@pytest.mark.parametrize("damage", sorted(_gzip_payloads()))
def test_a_compressed_payload_that_does_not_inflate_cleanly_fails(
        ids: dict[str, str], origin: Identity, destination: Identity, tmp_path: pathlib.Path,
        damage: str) -> None:
    # Signed as it is, its header asking for decompression: the module's
    # reading tolerates it; vesk fails the file and writes nothing.
    from pyveskfile import Compressors, Encoders, EncryptParams, SpecialTreatment, encrypt
    params = EncryptParams()
    params.encoder = Encoders.PLAIN
    params.compressor = Compressors.PLAIN
    params.special_treatment = SpecialTreatment.COMPRESS
    prot = tmp_path / "f.vesk"
    prot.write_bytes(encrypt(origin.cert, origin.key, destination.cert, params,
                             _gzip_payloads()[damage]))
    for streamed in (False, True):
        back = tmp_path / "back"
        if streamed:
            done = restore(ids, "-", "-o", str(back), stdin=prot.read_bytes())
            name = "-"
        else:
            done = restore(ids, str(prot), "-o", str(back))
            name = str(prot)
        assert done.returncode == 1
        assert (f"{name}: Falha na descompactação do arquivo\n"
                f"{name}: the payload is not one whole gzip member: damaged, cut short, or "
                "followed by other bytes\n"
                f"{name}: (signed as it is, but its compression is damaged: --no-decompress "
                "writes the payload as it was signed)\n") in done.stderr.decode()
        assert not back.exists()
    raw = restore(ids, "--no-decompress", str(prot), "-o", str(tmp_path / "raw"))
    assert raw.returncode == 0
    assert (tmp_path / "raw").read_bytes() == _gzip_payloads()[damage]


@pytest.mark.parametrize("encoder", ["auto", "utf16be", "plain"])
def test_a_small_file_that_inflates_far_keeps_memory_bounded(
        ids: dict[str, str], origin: Identity, destination: Identity, tmp_path: pathlib.Path,
        encoder: str) -> None:
    # 200 MiB of text in a member of some 200 KiB: read whole, it would be
    # inflated in memory; past a cap it is restored in pieces like a large file.
    import zlib

    from pyveskfile import Compressors, SpecialTreatment
    line = "linha de texto, sempre a mesma\n".encode("utf-16-be")
    content = 200 << 20
    deflater = zlib.compressobj(9, zlib.DEFLATED, 31)
    pieces, left = [], content
    block = line * ((1 << 20) // len(line)) + line[: (1 << 20) % len(line)]
    while left:
        chunk = block[:min(left, len(block))]
        pieces.append(deflater.compress(chunk))
        left -= len(chunk)
    member = b"".join(pieces) + deflater.flush()
    assert len(member) < 1 << 20   # a file vesk reads whole
    params = EncryptParams()
    params.encoder = Encoders.PLAIN
    params.compressor = Compressors.PLAIN
    params.special_treatment = SpecialTreatment.COMPRESS
    (tmp_path / "bomb.vesk").write_bytes(encrypt(origin.cert, origin.key, destination.cert,
                                                 params, member))
    status, rss, err = _run_measured(
        [str(VESK), "restore", "--origin-cert", ids["origin.crt.pem"], "--destination-cert",
         ids["destination.crt.pem"], "--destination-key", ids["destination.key.pem"],
         "--encoder", encoder, "-q", str(tmp_path / "bomb.vesk"), "-o", str(tmp_path / "back")],
        tmp_path / "rss")
    assert status == 0, err.decode()
    assert rss <= 64 << 20, f"restore peaked at {rss >> 20} MiB"
    expected = content if encoder == "plain" else content // 2
    assert (tmp_path / "back").stat().st_size == expected

