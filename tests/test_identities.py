"""Identities as their holders keep them, through the vesk command: PKCS#12
bundles, passphrase-protected and DER keys, DER certificates, the passphrase
from a file, a descriptor or the terminal, and keys in a SoftHSM2 token that
sign and unwrap in the token."""

from __future__ import annotations

import os
import pathlib
import pty
import select
import shutil
import subprocess
import time
from collections.abc import Iterator
from dataclasses import dataclass

import pytest
from conftest import C14, FIXTURES, TEXT
from test_cli import VESK

USER = FIXTURES / "user"
PASSPHRASE = b"vesk-test-passphrase"


def run(*args: str, env: dict[str, str] | None = None, pass_fds: tuple[int, ...] = (),
        cwd: pathlib.Path | None = None) -> subprocess.CompletedProcess[bytes]:
    # A session of its own: no controlling terminal to prompt on, as in a batch job.
    return subprocess.run([str(VESK), *args], capture_output=True, timeout=120, env=env,
                          pass_fds=pass_fds, cwd=cwd, start_new_session=True)


@pytest.fixture(scope="module")
def keys(tmp_path_factory: pytest.TempPathFactory) -> dict[str, str]:
    """Every identity file, keys readable by their owner only (so no warning),
    and the passphrase files."""
    folder = tmp_path_factory.mktemp("keys")
    paths = {}
    for source in [*USER.iterdir(), *(FIXTURES / n for n in (
            "origin.crt.pem", "origin.key.pem", "destination.crt.pem", "destination.key.pem"))]:
        target = folder / source.name
        shutil.copyfile(source, target)
        target.chmod(0o600)
        paths[source.name] = str(target)
    (folder / "passphrase").write_bytes(PASSPHRASE + b"\nsecond line, never read\n")
    (folder / "wrong").write_bytes(b"not the passphrase\n")
    paths["passphrase"] = str(folder / "passphrase")
    paths["wrong"] = str(folder / "wrong")
    from cryptography import x509
    from cryptography.hazmat.primitives.serialization import Encoding
    der = x509.load_pem_x509_certificate((FIXTURES / "destination.crt.pem").read_bytes())
    (folder / "destination.crt.der").write_bytes(der.public_bytes(Encoding.DER))
    paths["destination.crt.der"] = str(folder / "destination.crt.der")
    return paths


def restore_with_pem(keys: dict[str, str], protected: pathlib.Path, out: pathlib.Path,
                     *, to_origin: bool = False) -> bytes:
    """The protected file restored with the clear PEM identities."""
    party = "origin" if to_origin else "destination"
    done = run("restore", "--origin-cert", keys["origin.crt.pem"], "--destination-cert",
               keys[f"{party}.crt.pem"], "--destination-key", keys[f"{party}.key.pem"],
               str(protected), "-o", str(out), "-q")
    assert done.returncode == 0, done.stderr.decode()
    return out.read_bytes()


# The origin's key in each form, with or without a certificate beside it and
# with the passphrase from a file or a descriptor where one is needed.
@pytest.mark.parametrize("key, cert, passphrase", [
    ("modern.p12", None, "file"),                   # the certificate comes from the bundle
    ("legacy.p12", None, "fd"),                     # RC2-40 and 3DES, as older tools write
    ("legacy3des.p12", "origin.crt.pem", "file"),   # a certificate given must match the bundle's
    ("nopass.p12", None, None),                     # the empty password: nothing is asked
    ("pbes2.key.pem", "origin.crt.pem", "fd"),      # BEGIN ENCRYPTED PRIVATE KEY
    ("pbes2.key.der", "origin.crt.der", "file"),    # the same in DER, with a DER certificate
    ("legacy.key.pem", "origin.crt.pem", "file"),   # Proc-Type: 4,ENCRYPTED
    ("bag.key.pem", "bag.crt.pem", None),           # as openssl pkcs12 -nodes writes them
    ("bag.both.pem", None, None),                   # key and certificate in one file
    ("clear.key.der", "origin.crt.der", None),      # clear PKCS#8 DER
])
def test_protect_with_the_origin_key_in_each_form(keys: dict[str, str], tmp_path: pathlib.Path,
                                                   key: str, cert: str | None,
                                                   passphrase: str | None) -> None:
    (tmp_path / "in.txt").write_bytes(TEXT)
    args = ["protect", "--origin-key", keys[key], "--destination-cert", keys["destination.crt.pem"]]
    if cert:
        args += ["--origin-cert", keys[cert]]
    fds: tuple[int, ...] = ()
    if passphrase == "file":
        args += ["--passphrase-file", keys["passphrase"]]
    elif passphrase == "fd":
        read, write = os.pipe()
        os.write(write, PASSPHRASE + b"\n")
        os.close(write)
        args += ["--passphrase-fd", str(read)]
        fds = (read,)
    try:
        done = run(*args, str(tmp_path / "in.txt"), "-o", str(tmp_path / "out.vesk"), "-q",
                   pass_fds=fds)
    finally:
        for fd in fds:
            os.close(fd)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stderr == b""
    assert restore_with_pem(keys, tmp_path / "out.vesk", tmp_path / "back.txt") == TEXT


def test_restore_with_the_destination_key_in_a_bundle(keys: dict[str, str],
                                                      tmp_path: pathlib.Path) -> None:
    """The bundle's certificate is the destination's when none is given."""
    (tmp_path / "in.txt").write_bytes(TEXT)
    done = run("protect", "--origin-cert", keys["origin.crt.pem"], "--origin-key",
               keys["origin.key.pem"], "--destination-cert", keys["origin.crt.der"],
               str(tmp_path / "in.txt"), "-o", str(tmp_path / "out.vesk"), "-q")
    assert done.returncode == 0, done.stderr.decode()
    done = run("restore", "--origin-cert", keys["origin.crt.pem"], "--destination-key",
               keys["modern.p12"], "--passphrase-file", keys["passphrase"],
               str(tmp_path / "out.vesk"), "-o", str(tmp_path / "back.txt"), "-q")
    assert done.returncode == 0, done.stderr.decode()
    assert (tmp_path / "back.txt").read_bytes() == TEXT


# Refused before any input is read: one line (two with the advice of a
# mismatch), exit status 2, nothing created.
@pytest.mark.parametrize("args, message", [
    # a wrong passphrase, from a file and from a descriptor
    (["--origin-key", "@modern.p12", "--passphrase-file", "@wrong"],
     "the origin private key @modern.p12: Senha incorreta\n"),
    (["--origin-key", "@pbes2.key.pem", "--origin-cert", "@origin.crt.pem", "--passphrase-fd",
      "@fd:wrong"], "the origin private key @pbes2.key.pem: Senha incorreta\n"),
    (["--origin-key", "@legacy.key.pem", "--origin-cert", "@origin.crt.pem", "--passphrase-file",
      "@wrong"], "Senha incorreta\n"),
    # a certificate other than the bundle's
    (["--origin-key", "@modern.p12", "--origin-cert", "@destination.crt.pem", "--passphrase-file",
      "@passphrase"], "the origin private key @modern.p12: Chave privada da origem não coresponde "
     "ao seu certificado (@destination.crt.pem)\n"),
    # no certificate anywhere
    (["--origin-key", "@bag.key.pem"],
     "--origin-cert is required: the origin private key @bag.key.pem carries no certificate\n"),
    # a bundle given as a certificate: the form and the openssl line that extracts it
    (["--origin-key", "@origin.key.pem", "--origin-cert", "@modern.p12"],
     "the origin certificate @modern.p12: Certificado em PKCS#12: informe o arquivo como chave, ou "
     "extraia o certificado com: openssl pkcs12 -in ARQUIVO.p12 -clcerts -nokeys -out "
     "certificado.pem\n"),
    # no terminal to ask on, and no other source
    (["--origin-key", "@modern.p12"],
     "Sem terminal para pedir a senha; use --passphrase-file ou --passphrase-fd\n"),
    # the passphrase is never an argument
    (["--origin-key", "@modern.p12", "--passphrase", "vesk-test-passphrase"], "--passphrase"),
])
def test_identities_refused_before_any_input(keys: dict[str, str], tmp_path: pathlib.Path,
                                             args: list[str], message: str) -> None:
    def resolve(text: str) -> str:
        for name, path in keys.items():
            text = text.replace(f"@{name}", path)
        return text
    fds = []
    for i, arg in enumerate(args):
        if arg.startswith("@fd:"):
            read, write = os.pipe()
            os.write(write, pathlib.Path(keys[arg[4:]]).read_bytes())
            os.close(write)
            fds.append(read)
            args[i] = str(read)
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "a.txt").write_bytes(TEXT)
    try:
        # no controlling terminal, as in a batch job
        done = subprocess.run(
            [str(VESK), "protect", *map(resolve, args), "--destination-cert",
             keys["destination.crt.pem"], str(tmp_path / "in"), "--output-dir",
             str(tmp_path / "out")],
            capture_output=True, timeout=60, pass_fds=tuple(fds), start_new_session=True)
    finally:
        for fd in fds:
            os.close(fd)
    err = done.stderr.decode()
    assert done.returncode == 2, err
    assert err.startswith("vesk: ")
    assert err.count("\n") == (2 if "coresponde" in message else 1), err
    assert resolve(message) in err
    assert not (tmp_path / "out").exists()


def test_a_der_certificate_for_the_destination(keys: dict[str, str], tmp_path: pathlib.Path) -> None:
    (tmp_path / "in.txt").write_bytes(TEXT)
    done = run("protect", "--origin-cert", keys["origin.crt.pem"], "--origin-key",
               keys["origin.key.pem"], "--destination-cert", keys["destination.crt.der"],
               str(tmp_path / "in.txt"), "-o", str(tmp_path / "out.vesk"), "-q")
    assert done.returncode == 0, done.stderr.decode()
    done = run("restore", "--origin-cert", keys["origin.crt.der"], "--destination-cert",
               keys["destination.crt.der"], "--destination-key", keys["destination.key.pem"],
               str(tmp_path / "out.vesk"), "-o", str(tmp_path / "back.txt"), "-q")
    assert done.returncode == 0, done.stderr.decode()
    assert (tmp_path / "back.txt").read_bytes() == TEXT


def _read_until(fd: int, wanted: bytes, seen: bytearray, deadline: float) -> None:
    while wanted not in seen:
        left = deadline - time.monotonic()
        assert left > 0, f"waited for {wanted!r}, got {bytes(seen)!r}"
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:  # the child closed the terminal
                chunk = b""
            if not chunk:
                assert wanted in seen, f"waited for {wanted!r}, got {bytes(seen)!r}"
                return
            seen += chunk


def test_the_terminal_prompt_does_not_echo(keys: dict[str, str], tmp_path: pathlib.Path) -> None:
    (tmp_path / "in.txt").write_bytes(TEXT)
    pid, terminal = pty.fork()
    if pid == 0:  # the child, on the pseudo-terminal as its controlling terminal
        os.execv(str(VESK), [str(VESK), "protect", "--origin-key", keys["modern.p12"],
                             "--destination-cert", keys["destination.crt.pem"],
                             str(tmp_path / "in.txt"), "-o", str(tmp_path / "out.vesk"), "-q"])
    seen = bytearray()
    deadline = time.monotonic() + 60
    try:
        _read_until(terminal, b"Senha para PKCS#12: ", seen, deadline)
        os.write(terminal, PASSPHRASE + b"\n")
        while True:  # everything until the child ends
            ready, _, _ = select.select([terminal], [], [], max(0.0, deadline - time.monotonic()))
            assert ready, bytes(seen)
            try:
                chunk = os.read(terminal, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
    finally:
        _, status = os.waitpid(pid, 0)
        os.close(terminal)
    assert os.waitstatus_to_exitcode(status) == 0, bytes(seen)
    assert PASSPHRASE not in seen
    assert restore_with_pem(keys, tmp_path / "out.vesk", tmp_path / "back.txt") == TEXT


# ---- keys in a token

SOFTHSM = pathlib.Path("/usr/lib/softhsm/libsofthsm2.so")
PIN = "1234"


@dataclass
class Token:
    env: dict[str, str]
    module: str
    pin_file: str


def _token_refusal(keys: dict[str, str], tmp_path: pathlib.Path) -> str:
    """What vesk says of a key in a module that does not exist: the module's
    failure, or, in a build without p11-kit's header, that tokens are out."""
    (tmp_path / "a.txt").write_bytes(TEXT)
    done = run("protect", "--origin-key", "pkcs11:token=vesk?module-path=/nonexistent/module.so",
               "--destination-cert", keys["destination.crt.pem"], str(tmp_path / "a.txt"), "-o",
               str(tmp_path / "a.vesk"))
    assert done.returncode == 2
    assert not (tmp_path / "a.vesk").exists()
    return done.stderr.decode()


def test_a_key_in_a_missing_module_or_a_build_without_tokens(keys: dict[str, str],
                                                             tmp_path: pathlib.Path) -> None:
    err = _token_refusal(keys, tmp_path)
    prefix = "vesk: the origin private key pkcs11:token=vesk?module-path=/nonexistent/module.so: "
    assert err in (prefix + "built without PKCS#11 support\n",
                   prefix + "Módulo PKCS#11 não carregado: /nonexistent/module.so: cannot open "
                   "shared object file: No such file or directory\n"), err


@pytest.fixture(scope="module")
def token(tmp_path_factory: pytest.TempPathFactory, keys: dict[str, str]) -> Iterator[Token]:
    """A SoftHSM2 token in a directory of its own:
      id 01 "origin"       the origin's key and certificate
      id 02 "destination"  the destination's key and certificate
      id 03 "mismatch"     the destination's key beside the origin's certificate"""
    missing = [tool for tool in ("softhsm2-util", "pkcs11-tool", "openssl")
               if shutil.which(tool) is None]
    if missing or not SOFTHSM.exists():
        pytest.skip(f"SoftHSM2 or its tools missing ({', '.join(missing) or SOFTHSM}): "
                    "apt-get install softhsm2 opensc")
    folder = tmp_path_factory.mktemp("token")
    if "built without PKCS#11 support" in _token_refusal(keys, folder):
        pytest.skip("vesk was built without PKCS#11 support (no p11-kit/pkcs11.h)")
    (folder / "tokens").mkdir()
    (folder / "softhsm2.conf").write_text(
        f"directories.tokendir = {folder / 'tokens'}\nobjectstore.backend = file\n"
        "log.level = ERROR\n")
    env = {**os.environ, "SOFTHSM2_CONF": str(folder / "softhsm2.conf")}

    def step(*command: str) -> None:
        done = subprocess.run(command, capture_output=True, env=env, timeout=60)
        assert done.returncode == 0, f"{command}: {done.stderr.decode()}"

    step("softhsm2-util", "--init-token", "--free", "--label", "vesk", "--so-pin", "12345678",
         "--pin", PIN)
    for party in ("origin", "destination"):
        step("openssl", "pkcs8", "-topk8", "-nocrypt", "-outform", "DER", "-in",
             keys[f"{party}.key.pem"], "-out", str(folder / f"{party}.key.der"))
        step("openssl", "x509", "-outform", "DER", "-in", keys[f"{party}.crt.pem"], "-out",
             str(folder / f"{party}.crt.der"))
    objects = [("origin.key.der", "privkey", "01", "origin"),
               ("origin.crt.der", "cert", "01", "origin"),
               ("destination.key.der", "privkey", "02", "destination"),
               ("destination.crt.der", "cert", "02", "destination"),
               ("destination.key.der", "privkey", "03", "mismatch"),
               ("origin.crt.der", "cert", "03", "mismatch")]
    for file, kind, id_, label in objects:
        step("pkcs11-tool", "--module", str(SOFTHSM), "--login", "--pin", PIN, "--write-object",
             str(folder / file), "--type", kind, "--id", id_, "--label", label)
    (folder / "pin").write_text(PIN + "\n")
    yield Token(env=env, module=str(SOFTHSM), pin_file=str(folder / "pin"))


def _tree(root: pathlib.Path) -> dict[str, bytes]:
    """Small files and one above the whole-file limit, so both forms of the
    actions run, on several workers sharing the token's key."""
    files = {f"f{i}.txt": TEXT * (i + 1) for i in range(6)}
    files["big.txt"] = TEXT * ((3 << 20) // len(TEXT))
    root.mkdir()
    for name, data in files.items():
        (root / name).write_bytes(data)
    return files


def test_protect_in_the_token_restore_in_software(keys: dict[str, str], token: Token,
                                                  tmp_path: pathlib.Path) -> None:
    files = _tree(tmp_path / "in")
    done = run("protect", "--origin-key", "pkcs11:token=vesk;object=origin", "--pkcs11-module",
               token.module, "--passphrase-file", token.pin_file, "--destination-cert",
               keys["destination.crt.pem"], str(tmp_path / "in"), "--output-dir",
               str(tmp_path / "out"), "-j", "3", "-q", env=token.env)
    assert done.returncode == 0, done.stderr.decode()
    done = run("restore", "--origin-cert", keys["origin.crt.pem"], "--destination-cert",
               keys["destination.crt.pem"], "--destination-key", keys["destination.key.pem"],
               str(tmp_path / "out"), "--output-dir", str(tmp_path / "back"), "-q")
    assert done.returncode == 0, done.stderr.decode()
    assert {p.name: p.read_bytes() for p in (tmp_path / "back").iterdir()} == files


def test_protect_in_software_restore_in_the_token(keys: dict[str, str], token: Token,
                                                  tmp_path: pathlib.Path) -> None:
    files = _tree(tmp_path / "in")
    done = run("protect", "--origin-cert", keys["origin.crt.pem"], "--origin-key",
               keys["origin.key.pem"], "--destination-cert", keys["destination.crt.pem"],
               str(tmp_path / "in"), "--output-dir", str(tmp_path / "out"), "-q")
    assert done.returncode == 0, done.stderr.decode()
    # The module named in the URI, the PIN from a descriptor, the certificate from the token.
    read, write = os.pipe()
    os.write(write, PIN.encode() + b"\n")
    os.close(write)
    try:
        done = run("restore", "--origin-cert", keys["origin.crt.pem"], "--destination-key",
                   f"pkcs11:token=vesk;id=%02?module-path={token.module}", "--passphrase-fd",
                   str(read), str(tmp_path / "out"), "--output-dir", str(tmp_path / "back"),
                   "-j", "3", "-q", env=token.env, pass_fds=(read,))
    finally:
        os.close(read)
    assert done.returncode == 0, done.stderr.decode()
    assert {p.name: p.read_bytes() for p in (tmp_path / "back").iterdir()} == files

    # A C14 the token refuses fails like a damaged payload, whole or streamed.
    for name in ("f0.txt", "big.txt"):
        forged = bytearray((tmp_path / "out" / f"{name}.vesk").read_bytes())
        forged[C14.stop - 1] ^= 0x01
        (tmp_path / f"forged-{name}").write_bytes(bytes(forged))
        done = run("restore", "--origin-cert", keys["origin.crt.pem"], "--destination-key",
                   "pkcs11:token=vesk;object=destination", "--pkcs11-module", token.module,
                   "--passphrase-file", token.pin_file, str(tmp_path / f"forged-{name}"), "-o",
                   str(tmp_path / f"forged-{name}.txt"), "-q", env=token.env)
        assert done.returncode == 1
        forged_path = tmp_path / f"forged-{name}"
        assert (f"{forged_path}: Falha ao descriptografar os dados\n"
                f"{forged_path}: aead error\n") in done.stderr.decode()
        assert not (tmp_path / f"forged-{name}.txt").exists()


@pytest.mark.parametrize("key, extra, message", [
    ("pkcs11:token=vesk;object=origin", ["--passphrase-file", "@wrong"],
     "the origin private key pkcs11:token=vesk;object=origin: PIN incorreto\n"),
    ("pkcs11:token=vesk;object=mismatch", ["--passphrase-file", "@pin"],
     "the origin private key pkcs11:token=vesk;object=mismatch: Chave privada da origem não "
     "coresponde ao seu certificado (pkcs11:token=vesk;object=mismatch)\n"),
    ("pkcs11:token=vesk;object=origin?module-path=/nonexistent/libtoken.so",
     ["--passphrase-file", "@pin"], "Módulo PKCS#11 não carregado: /nonexistent/libtoken.so"),
    ("pkcs11:token=vesk;object=nothing", ["--passphrase-file", "@pin"],
     "Chave privada RSA não encontrada no token\n"),
    ("pkcs11:token=vesk;object=origin?pin-value=1234", [],
     "pin-value não é aceito"),
])
def test_token_keys_refused_before_any_input(keys: dict[str, str], token: Token,
                                             tmp_path: pathlib.Path, key: str, extra: list[str],
                                             message: str) -> None:
    extra = [{"@wrong": keys["wrong"], "@pin": token.pin_file}.get(a, a) for a in extra]
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "a.txt").write_bytes(TEXT)
    done = run("protect", "--origin-key", key, "--pkcs11-module", token.module, *extra,
               "--destination-cert", keys["destination.crt.pem"], str(tmp_path / "in"),
               "--output-dir", str(tmp_path / "out"), env=token.env)
    err = done.stderr.decode()
    assert done.returncode == 2, err
    assert message in err
    assert not (tmp_path / "out").exists()
