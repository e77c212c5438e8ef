"""The installed distributable wheel: what its binary needs from the machine,
what it exports, what it carries, and its private OpenSSL beside the
interpreter's own and cryptography's in one process."""

from __future__ import annotations

import dataclasses
import importlib.metadata
import os
import pathlib
import re
import struct
import subprocess
import sys
import textwrap

import pytest
from conftest import DEV_BUILD, FIXTURES

import pyveskfile

pytestmark = pytest.mark.skipif(
    bool(DEV_BUILD), reason="a development build is under test (VESK_DEV_BUILD), not the "
    "installed wheel: ./run test builds the wheel and runs these")

# The libraries every manylinux system provides (the policies' common list:
# glibc's own and the C++ runtime). Anything else must be inside the binary or
# carried by the wheel (below).
POLICY_LIBRARIES = {
    "libc.so.6",
    "libm.so.6",
    "libdl.so.2",
    "librt.so.1",
    "libpthread.so.0",
    "libutil.so.1",
    "libresolv.so.2",
    "libnsl.so.1",
    "ld-linux-x86-64.so.2",
    "libgcc_s.so.1",
    "libstdc++.so.6",
}

SHT_DYNAMIC, SHT_DYNSYM, SHT_GNU_VERNEED = 6, 11, 0x6FFFFFFE
DT_NEEDED, DT_RPATH, DT_RUNPATH = 1, 15, 29

# Where auditwheel puts the libraries it copies into the wheel (ISA-L, which
# the build links as a shared library), under a name of the wheel's own, so
# no other copy on the machine can stand in for them.
GRAFTED = "pyveskfile.libs"


@dataclasses.dataclass(frozen=True)
class Section:
    type: int
    offset: int
    size: int
    link: int


class Elf:
    """The dynamic-linking facts of a little-endian ELF64 shared object, read
    from its section headers (no tool needed)."""

    def __init__(self, data: bytes) -> None:
        assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1, "not ELF64 LSB"
        self.data = data
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
        self.sections = []
        for i in range(shnum):
            _, stype, _, _, offset, size, link = struct.unpack_from(
                "<IIQQQQI", data, shoff + i * shentsize)
            self.sections.append(Section(stype, offset, size, link))

    def _of_type(self, stype: int) -> Section:
        (section,) = [s for s in self.sections if s.type == stype]
        return section

    def _string(self, table: Section, offset: int) -> str:
        start = table.offset + offset
        return self.data[start:self.data.index(b"\0", start)].decode()

    def _dynamic(self, wanted: int) -> list[str]:
        dynamic = self._of_type(SHT_DYNAMIC)
        strings = self.sections[dynamic.link]
        out = []
        for pos in range(dynamic.offset, dynamic.offset + dynamic.size, 16):
            tag, value = struct.unpack_from("<qQ", self.data, pos)
            if tag == wanted:
                out.append(self._string(strings, value))
        return out

    def needed(self) -> list[str]:
        return self._dynamic(DT_NEEDED)

    def search_path(self) -> list[str]:
        """The directories of its DT_RPATH and DT_RUNPATH entries."""
        return [d for entry in self._dynamic(DT_RPATH) + self._dynamic(DT_RUNPATH)
                for d in entry.split(":")]

    def exported(self) -> list[str]:
        """Defined symbols of global or weak binding and default visibility."""
        dynsym = self._of_type(SHT_DYNSYM)
        strings = self.sections[dynsym.link]
        out = []
        for pos in range(dynsym.offset, dynsym.offset + dynsym.size, 24):
            name, info, other, shndx = struct.unpack_from("<IBBH", self.data, pos)
            if shndx != 0 and info >> 4 in (1, 2) and other & 3 == 0:
                out.append(self._string(strings, name))
        return out

    def required_versions(self) -> dict[str, set[str]]:
        """Library name -> the symbol versions required of it."""
        verneed = self._of_type(SHT_GNU_VERNEED)
        strings = self.sections[verneed.link]
        out: dict[str, set[str]] = {}
        pos = verneed.offset
        while True:
            _, count, file, aux, next_entry = struct.unpack_from("<HHIII", self.data, pos)
            names = out.setdefault(self._string(strings, file), set())
            apos = pos + aux
            for _ in range(count):
                _, _, _, name, next_aux = struct.unpack_from("<IHHII", self.data, apos)
                names.add(self._string(strings, name))
                apos += next_aux
            if next_entry == 0:
                return out
            pos += next_entry


@pytest.fixture(scope="module")
def binary() -> Elf:
    assert pyveskfile.__file__ is not None
    with open(pyveskfile.__file__, "rb") as f:
        return Elf(f.read())


def _installed(name: str) -> list[pathlib.Path]:
    return [pathlib.Path(str(f.locate())).resolve()
            for f in importlib.metadata.files("pyveskfile") or [] if f.name == name]


def _installed_vesk() -> pathlib.Path:
    """The vesk binary itself: auditwheel moved it beside the module, where it
    reaches the grafted libraries, and put a launcher in the scripts folder."""
    (vesk,) = [p for p in _installed("vesk") if p.read_bytes()[:4] == b"\x7fELF"]
    return vesk


@pytest.fixture(scope="module", params=["module", "vesk"])
def each_installed(request: pytest.FixtureRequest) -> pathlib.Path:
    """The paths of the two binaries the wheel ships: the module and vesk."""
    if request.param == "module":
        assert pyveskfile.__file__ is not None
        return pathlib.Path(pyveskfile.__file__).resolve()
    return _installed_vesk()


@pytest.fixture(scope="module")
def each_binary(each_installed: pathlib.Path) -> Elf:
    return Elf(each_installed.read_bytes())


@pytest.fixture(scope="module")
def grafted() -> dict[str, pathlib.Path]:
    """The libraries the installed wheel carries, by file name."""
    files = [pathlib.Path(str(f.locate())).resolve()
             for f in importlib.metadata.files("pyveskfile") or [] if f.parent.name == GRAFTED]
    return {f.name: f for f in files}


@pytest.fixture(scope="module")
def manylinux_glibc() -> tuple[int, int]:
    """The glibc version of the installed wheel's manylinux tag."""
    wheel = importlib.metadata.distribution("pyveskfile").read_text("WHEEL") or ""
    tags = re.findall(r"^Tag: cp311-abi3-manylinux_(\d+)_(\d+)_x86_64$", wheel, re.M)
    assert tags, f"the installed pyveskfile is not the manylinux wheel of ./run wheel:\n{wheel}"
    return max((int(major), int(minor)) for major, minor in tags)


def _origin_path(elf: Elf, where: pathlib.Path) -> list[pathlib.Path]:
    """Its search path, resolved from the directory the binary is in. A
    directory outside the wheel could let the machine's copy stand in."""
    dirs = []
    for d in elf.search_path():
        assert d.startswith("$ORIGIN"), f"searches {d}, outside the wheel"
        dirs.append((where.parent / d.removeprefix("$ORIGIN").lstrip("/")).resolve())
    return dirs


def test_binary_needs_only_manylinux_libraries_and_those_the_wheel_carries(
        each_binary: Elf, each_installed: pathlib.Path, grafted: dict[str, pathlib.Path]) -> None:
    needed = each_binary.needed()
    assert "libc.so.6" in needed
    search = _origin_path(each_binary, each_installed)
    for name in set(needed) - POLICY_LIBRARIES:
        assert name in grafted, f"{name} is neither in the policy nor in {GRAFTED}/"
        assert grafted[name].parent in search, f"{name} is not on the binary's search path"
    # What the wheel carries needs only the policy's libraries and its own.
    for library in grafted.values():
        assert set(Elf(library.read_bytes()).needed()) <= POLICY_LIBRARIES | set(grafted)


def test_binary_uses_the_isal_the_wheel_carries(
        each_binary: Elf, grafted: dict[str, pathlib.Path]) -> None:
    # Gzip's fastest levels and the fast inflate come from ISA-L; Debian has
    # it as a shared library only, so the wheel carries a copy of its own.
    assert [n for n in each_binary.needed() if n.startswith("libisal-")] == \
        [n for n in grafted if n.startswith("libisal-")] != []


LOADED = re.compile(r"^\s*\d+:\s+calling init: (\S+)$", re.M)


@pytest.mark.parametrize("argv", [
    [sys.executable, "-c", "import pyveskfile"],
    ["vesk", "--version"],
], ids=["module", "vesk"])
def test_the_loader_takes_isal_from_the_wheel(
        argv: list[str], grafted: dict[str, pathlib.Path]) -> None:
    # vesk as installed: the launcher in the scripts folder, which finds the
    # binary beside the module.
    if argv[0] == "vesk":
        (launcher,) = [p for p in _installed("vesk") if p.read_bytes()[:2] == b"#!"]
        argv = [str(launcher), *argv[1:]]
    done = subprocess.run(argv, env=dict(os.environ, LD_DEBUG="libs"),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    loaded = {pathlib.Path(p).resolve() for p in LOADED.findall(done.stderr)}
    isal = {p for p in loaded if p.name.startswith("libisal")}
    assert isal and isal <= set(grafted.values()), f"ISA-L loaded from {isal}"


def test_binary_asks_glibc_for_no_symbol_newer_than_its_tag(
        each_binary: Elf, manylinux_glibc: tuple[int, int]) -> None:
    names = {v for versions in each_binary.required_versions().values() for v in versions}
    assert "GLIBC_PRIVATE" not in names
    glibc = [tuple(int(n) for n in v.removeprefix("GLIBC_").split("."))
             for v in names if v.startswith("GLIBC_")]
    assert glibc
    assert max(glibc) <= manylinux_glibc


def _versions(names: set[str], prefix: str) -> list[tuple[int, ...]]:
    return [tuple(int(n) for n in v.removeprefix(prefix).split(".")) for v in names
            if v.startswith(prefix)]


def test_binary_asks_the_cpp_runtime_for_nothing_newer_than_gcc_11s(each_binary: Elf) -> None:
    # GCC 11's libstdc++ (RHEL 9, Ubuntu 22.04, the manylinux_2_34 systems)
    # ends at GLIBCXX_3.4.29 and CXXABI_1.3.13; g++ 12 would ask for 3.4.30
    # where the binary uses its runtime from the system.
    names = each_binary.required_versions().get("libstdc++.so.6", set())
    assert max(_versions(names, "GLIBCXX_3.4."), default=(0,)) <= (29,)
    assert max(_versions(names, "CXXABI_1.3."), default=(0,)) <= (13,)


def test_binary_exports_its_init_function_alone(binary: Elf) -> None:
    # The libcrypto inside stays private: nothing of it can bind to another
    # module's OpenSSL, nor theirs to it.
    assert binary.exported() == ["PyInit_pyveskfile"]


def test_wheel_carries_the_type_stubs() -> None:
    files = {str(f) for f in importlib.metadata.files("pyveskfile") or []}
    assert {"pyveskfile.pyi", "pyveskfile-stubs/__init__.pyi"} <= files


# Run in a fresh interpreter, so the order in which the three OpenSSL users
# load is the one named.
COEXIST = textwrap.dedent("""
    import importlib, ssl, sys
    fixtures, order = sys.argv[1], sys.argv[2].split(",")
    for name in order:
        importlib.import_module(name)
    import hashlib
    import pyveskfile
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding

    read = lambda name: open(f"{fixtures}/{name}", "rb").read()
    o_crt, o_key = read("origin.crt.pem"), read("origin.key.pem")
    d_crt, d_key = read("destination.crt.pem"), read("destination.key.pem")
    data = b"coexistence " * 100

    def pyveskfile_round_trip():
        params = pyveskfile.EncryptParams()
        params.encoder = pyveskfile.Encoders.PLAIN
        back = pyveskfile.DecryptParams()
        back.decode = False
        protected = pyveskfile.encrypt(o_crt, o_key, d_crt, params, data)
        assert pyveskfile.decrypt(o_crt, d_crt, d_key, back, protected) == data
        params.crypt = False
        plain = pyveskfile.encrypt(o_crt, o_key, d_crt, params, data)
        # cryptography's OpenSSL checks the signature pyveskfile's made.
        x509.load_pem_x509_certificate(o_crt).public_key().verify(
            plain[332:588], plain[588:], padding.PKCS1v15(), hashes.SHA256())

    def tls_round_trip():
        # The interpreter's own OpenSSL: a TLS handshake in memory with the
        # destination's identity as the server's.
        server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.load_cert_chain(f"{fixtures}/destination.crt.pem", f"{fixtures}/destination.key.pem")
        client = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        client.check_hostname = False
        client.verify_mode = ssl.CERT_NONE
        bios = [ssl.MemoryBIO() for _ in range(4)]
        c = client.wrap_bio(bios[0], bios[1])
        s = server.wrap_bio(bios[2], bios[3], server_side=True)
        def pump():
            bios[2].write(bios[1].read())
            bios[0].write(bios[3].read())
        pending = {c, s}
        for _ in range(10):
            for side in list(pending):
                try:
                    side.do_handshake()
                    pending.discard(side)
                except ssl.SSLWantReadError:
                    pass
            pump()
            if not pending:
                break
        assert not pending, "handshake did not finish"
        assert c.getpeercert(binary_form=True) == ssl.PEM_cert_to_DER_cert(d_crt.decode())
        c.write(b"ping")
        pump()
        assert s.read() == b"ping"
        assert hashlib.sha256(b"abc").hexdigest().startswith("ba7816bf")

    for _ in range(2):
        pyveskfile_round_trip()
        tls_round_trip()
    print("ok")
""")


@pytest.mark.parametrize("order", ["pyveskfile,ssl,cryptography", "ssl,cryptography,pyveskfile"])
def test_coexists_with_the_interpreters_and_cryptographys_openssl(order: str) -> None:
    result = subprocess.run([sys.executable, "-c", COEXIST, str(FIXTURES), order],
                            capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stdout, result.stderr) == (0, "ok\n", "")


# Activates the null provider alone. Read by a libcrypto, it leaves no
# algorithm at all: the system's shared libcrypto fails every call under it.
NULL_PROVIDER_CONFIG = """\
openssl_conf = init
[init]
providers = providers
[providers]
null = null_provider
[null_provider]
activate = 1
"""


def test_ignores_the_machines_openssl_configuration(tmp_path) -> None:
    config = tmp_path / "openssl.cnf"
    config.write_text(NULL_PROVIDER_CONFIG)
    script = textwrap.dedent("""
        import sys, pyveskfile
        read = lambda name: open(f"{sys.argv[1]}/{name}", "rb").read()
        params, back = pyveskfile.EncryptParams(), pyveskfile.DecryptParams()
        protected = pyveskfile.encrypt(read("origin.crt.pem"), read("origin.key.pem"),
                                       read("destination.crt.pem"), params, b"text")
        print(pyveskfile.decrypt(read("origin.crt.pem"), read("destination.crt.pem"),
                                 read("destination.key.pem"), back, protected).decode())
    """)
    result = subprocess.run([sys.executable, "-c", script, str(FIXTURES)],
                            env=dict(os.environ, OPENSSL_CONF=str(config)),
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (0, "text\n", "")
