"""Shared fixtures of the pyveskfile suite: the committed test identities and
a few helpers over the 588-byte security header."""

from __future__ import annotations

import dataclasses
import os
import pathlib
import sys

import pytest

FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures"

# A development build under test in place of the installed wheel (./run check
# sets it): VESK_DEV_BUILD names a CMake build directory of this project, and
# its module (with the stub beside it) and its vesk stand in for the wheel's,
# here and in every interpreter and program the tests start.
DEV_BUILD = os.environ.get("VESK_DEV_BUILD")
if DEV_BUILD:
    _module_dir = pathlib.Path(DEV_BUILD, "pyveskfile").resolve()
    _cli_dir = pathlib.Path(DEV_BUILD, "cli").resolve()
    if not list(_module_dir.glob("pyveskfile*.so")) or not (_cli_dir / "vesk").exists():
        raise pytest.UsageError(f"VESK_DEV_BUILD={DEV_BUILD}: no module or vesk built there "
                                "(./run check builds them)")
    sys.path.insert(0, str(_module_dir))
    os.environ["PYTHONPATH"] = os.pathsep.join(
        p for p in (str(_module_dir), os.environ.get("PYTHONPATH")) if p)
    os.environ["PATH"] = os.pathsep.join((str(_cli_dir), os.environ.get("PATH", "")))
    os.environ["VESK"] = str(_cli_dir / "vesk")

# The tests that take many seconds each on a development machine (hundreds of
# megabytes through vesk, Dask clusters started, waited on and killed). The
# inner loop leaves them to ./run test, so that it stays near a minute;
# VESK_CHECK_SLOW=1 runs them against the development build too.
SLOW_TESTS = (
    "test_cli.py::test_large_files_in_bounded_memory",
    "test_dask_batch.py::test_the_command_line_warns_once_and_starts_a_tls_cluster",
    "test_dask_batch.py::test_a_worker_killed_mid_chunk_is_retried_without_false_failures_or_leftovers",
    "test_dask_batch.py::test_a_plain_tcp_scheduler_is_warned_about",
)


def pytest_collection_modifyitems(items: list[pytest.Item]) -> None:
    if not DEV_BUILD or os.environ.get("VESK_CHECK_SLOW") == "1":
        return
    skip = pytest.mark.skip(reason="slow: ./run test runs it (VESK_CHECK_SLOW=1 runs it here)")
    for item in items:
        if item.nodeid.split("[")[0].endswith(SLOW_TESTS):
            item.add_marker(skip)

HEADER_SIZE = 588
C04 = 4  # special treatment
C14 = slice(76, 332)  # wrapped symmetric key
C15 = slice(332, 588)  # origin's signature

# Valid UTF-8 with one-, two-, three- and four-byte sequences, so the UTF-16BE
# encoder has surrogate pairs to make.
TEXT = "Olá, coração! Ünïcödé ✓ € 𝄞 — protected and restored.\n".encode() * 7


@dataclasses.dataclass(frozen=True)
class Identity:
    """One party: the PEM texts of its certificate and private key."""

    cert: bytes
    key: bytes


def _identity(name: str) -> Identity:
    return Identity(
        cert=(FIXTURES / f"{name}.crt.pem").read_bytes(),
        key=(FIXTURES / f"{name}.key.pem").read_bytes(),
    )


@pytest.fixture(scope="session")
def origin() -> Identity:
    return _identity("origin")


@pytest.fixture(scope="session")
def destination() -> Identity:
    return _identity("destination")


@pytest.fixture(scope="session")
def other() -> Identity:
    """A third party, whose key belongs to neither certificate above."""
    return _identity("other")
