"""Shared fixtures of the pyveskfile suite: the committed test identities and
a few helpers over the 588-byte security header."""

from __future__ import annotations

import dataclasses
import pathlib

import pytest

FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures"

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
