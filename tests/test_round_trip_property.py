"""With no encoder or compressor given, what vesk protects comes back byte for
byte, whatever it holds; files the module protected come back as they were,
or fail, or are files whose payload vesk itself makes of what came back.

The examples are generated; CI runs them from a fixed seed, and
VESK_PROPERTY_RANDOM=1 draws new ones (VESK_PROPERTY_EXAMPLES=N: N each)."""

from __future__ import annotations

import os
import pathlib
import struct
import subprocess
import tempfile

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import pyveskfile
from test_cli import files_under, ids, protect, restore  # noqa: F401 (ids: a fixture)

settings.register_profile(
    "vesk", derandomize=not os.environ.get("VESK_PROPERTY_RANDOM"),
    max_examples=int(os.environ.get("VESK_PROPERTY_EXAMPLES", "8")),
    deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                          HealthCheck.function_scoped_fixture])
settings.load_profile("vesk")

# Characters of every class that text files hold, the odd ones included.
CLASSES = {
    "ascii": st.characters(min_codepoint=0x20, max_codepoint=0x7E),
    "space": st.sampled_from("\n\t\r "),
    "latin": st.characters(min_codepoint=0xA0, max_codepoint=0x17F),
    "cjk": st.characters(min_codepoint=0x4E00, max_codepoint=0x9FFF),
    "emoji": st.characters(min_codepoint=0x1F300, max_codepoint=0x1F64F),
    "control": st.sampled_from("\x00\x01\x07\x0b\x0c\x1b\x7f\x85"),
    "bom": st.just("\ufeff"),
    "nonchar": st.sampled_from("\ufffe\uffff\ufdd0\U0001fffe"),
    "private": st.characters(min_codepoint=0xE000, max_codepoint=0xF8FF),
}
any_char = st.one_of(*CLASSES.values())
# Text as files hold it: mostly ordinary, with an odd character here and there.
ordinary = st.one_of(CLASSES["ascii"], CLASSES["ascii"], CLASSES["ascii"], CLASSES["space"],
                     CLASSES["latin"], CLASSES["cjk"], CLASSES["emoji"])
texts = st.one_of(
    st.lists(st.one_of(ordinary, ordinary, ordinary, ordinary, ordinary, ordinary, ordinary,
                       any_char), max_size=300).map("".join),
    st.lists(any_char, max_size=40).map("".join),
    st.lists(st.text(CLASSES["ascii"], max_size=8), min_size=1, max_size=20).map("\0".join),
    st.lists(st.sampled_from(["\x1b[32mINFO\x1b[0m ", "\x1b[31mERRO\x1b[0m ", "pronto ", "\n",
                              "12:00:01 "]), max_size=60).map("".join),
)


def samples(order: str) -> st.SearchStrategy[bytes]:
    return st.lists(st.integers(-32768, 32767), min_size=1, max_size=400).map(
        lambda values: struct.pack(f"{order}{len(values)}h", *values))


def small_samples(order: str) -> st.SearchStrategy[bytes]:
    return st.lists(st.integers(-300, 300), min_size=8, max_size=400).map(
        lambda values: struct.pack(f"{order}{len(values)}h", *values))


binaries = st.one_of(
    st.binary(max_size=2000),
    st.binary(max_size=8),
    st.integers(0, 5000).map(bytes),
    st.lists(st.tuples(st.integers(0, 60), st.binary(max_size=4)), max_size=40).map(
        lambda runs: b"".join(bytes(n) + b for n, b in runs)),
    samples(">"), samples("<"), small_samples(">"), small_samples("<"),
    texts.map(lambda t: t.encode("utf-16-le")),
    texts.map(lambda t: b"\xff\xfe" + t.encode("utf-16-le")),
    texts.map(lambda t: b"\xfe\xff" + t.encode("utf-16-be")),
    texts.map(lambda t: t.encode("latin-1", "replace")),
)
# UTF-16BE without a byte-order mark is what UTF-8 text protected as UTF-16BE
# is: vesk refuses to choose for it (see test_utf16be_without_its_mark_...).
inputs = st.one_of(texts.map(str.encode), binaries)


def write_tree(root: pathlib.Path, contents: list[bytes]) -> dict[str, bytes]:
    root.mkdir()
    tree = {f"f{i:02}": data for i, data in enumerate(contents)}
    for name, data in tree.items():
        (root / name).write_bytes(data)
    return tree


def results_of(path: pathlib.Path) -> dict[str, tuple[str, str]]:
    fields = path.read_bytes().split(b"\0")
    return {os.path.basename(os.fsdecode(fields[i])): (fields[i + 1].decode(), fields[i + 2].decode())
            for i in range(0, len(fields) - 1, 3)}


REFUSAL = ("neither UTF-16BE nor plain would be restored as it is by a restore that reads the "
           "encoder off the payload")


def round_trip(ids: dict[str, str], contents: list[bytes]) -> set[str]:
    """Protects and restores `contents` with defaults; every file protect
    takes comes back byte for byte. The names of those it refused, each with
    its line and nothing written."""
    with tempfile.TemporaryDirectory() as work:
        base = pathlib.Path(work)
        tree = write_tree(base / "in", contents)
        log = base / "results"
        done = protect(ids, str(base / "in"), "--output-dir", str(base / "prot"), "--results",
                       str(log))
        refused = {name for name, (status, why) in results_of(log).items() if status == "failed"}
        for name in refused:
            assert results_of(log)[name] == ("failed", REFUSAL)
            assert not (base / "prot" / f"{name}.vesk").exists()
        assert done.returncode == (1 if refused else 0), done.stderr.decode()
        done = restore(ids, str(base / "prot"), "--output-dir", str(base / "back"))
        assert done.returncode == 0, done.stderr.decode()
        assert files_under(base / "back") == {n: d for n, d in tree.items() if n not in refused}
        return refused


@given(st.lists(inputs, min_size=1, max_size=24))
def test_protect_then_restore_with_defaults_gives_every_file_back(
        ids: dict[str, str], contents: list[bytes]) -> None:
    # Refused, loudly, can be only what reads as UTF-16BE text without its
    # byte-order mark and is not UTF-8: exactly what protecting its text as
    # UTF-16BE makes. Generated bytes hit that now and then (a NUL before an
    # ASCII letter, twice); files as people have them do not (below).
    round_trip(ids, contents)


# Files as deliveries hold them: text of every script with the odd control,
# NUL, noncharacter or private-use character; binaries of every kind from
# 64 bytes; text files of a few bytes.
everyday = st.one_of(
    texts.filter(lambda t: sum(c in "\0" for c in t) * 2 <= len(t)).map(str.encode),
    st.text(CLASSES["ascii"], max_size=8).map(str.encode),
    st.binary(min_size=64, max_size=2000),
    st.integers(64, 5000).map(bytes),
    samples(">").filter(lambda b: len(b) >= 64), samples("<").filter(lambda b: len(b) >= 64),
    small_samples(">").filter(lambda b: len(b) >= 64),
    small_samples("<").filter(lambda b: len(b) >= 64),
    texts.map(lambda t: b"\xff\xfe" + t.encode("utf-16-le")),
    texts.map(lambda t: b"\xfe\xff" + t.encode("utf-16-be")),
    texts.map(lambda t: t.encode("latin-1", "replace")).filter(lambda b: b"\0" not in b),
)


@given(st.lists(everyday, min_size=1, max_size=24))
def test_files_as_deliveries_hold_them_are_all_taken(ids: dict[str, str],
                                                     contents: list[bytes]) -> None:
    assert round_trip(ids, contents) == set()


# What the header and the tag add, and what a text of a few dozen bytes may
# come to beyond its size: its UTF-16BE form, which its gzip framing cannot
# bring under it.
OVERHEAD = 588 + 16
SHORT_TEXT_SLACK = 64


@given(st.lists(texts.map(str.encode), min_size=1, max_size=24))
def test_text_protected_with_defaults_is_never_much_larger(ids: dict[str, str],
                                                           contents: list[bytes]) -> None:
    with tempfile.TemporaryDirectory() as work:
        base = pathlib.Path(work)
        tree = write_tree(base / "in", contents)
        done = protect(ids, str(base / "in"), "--output-dir", str(base / "prot"))
        assert done.returncode == 0, done.stderr.decode()
        for name, data in tree.items():
            size = (base / "prot" / f"{name}.vesk").stat().st_size
            assert size <= len(data) + OVERHEAD + SHORT_TEXT_SLACK, name
            if len(data) >= 1024:
                assert size <= len(data) + OVERHEAD, name


@given(inputs)
def test_streamed_protect_and_restore_with_defaults_agree(ids: dict[str, str],
                                                          data: bytes) -> None:
    # Standard input goes through the streaming form of both actions.
    done = protect(ids, "-", "-o", "-", stdin=data)
    if done.returncode == 1:  # refused, as the whole form refuses (above)
        assert f"-: {REFUSAL}\n" in done.stderr.decode()
        assert done.stdout == b""
        return
    assert done.returncode == 0, done.stderr.decode()
    back = restore(ids, "-", "-o", "-", stdin=done.stdout)
    assert back.returncode == 0, back.stderr.decode()
    assert back.stdout == data


@given(st.lists(inputs, min_size=1, max_size=24), st.sampled_from(["PLAIN", "UTF16BE"]))
def test_module_files_come_back_or_fail_never_changed(
        ids: dict[str, str], origin, destination, contents: list[bytes], encoder: str) -> None:
    params = pyveskfile.EncryptParams()
    params.encoder = getattr(pyveskfile.Encoders, encoder)
    params.compressor = pyveskfile.Compressors.GZIP
    with tempfile.TemporaryDirectory() as work:
        base = pathlib.Path(work)
        sent: dict[str, bytes] = {}
        (base / "prot").mkdir()
        for i, data in enumerate(contents):
            try:
                sealed = pyveskfile.encrypt(origin.cert, origin.key, destination.cert, params, data)
            except ValueError:
                continue  # not UTF-8: the module refuses it, loudly
            sent[f"f{i:02}"] = data
            (base / "prot" / f"f{i:02}.vesk").write_bytes(sealed)
        if not sent:
            return
        log = base / "results"
        restore(ids, str(base / "prot"), "--output-dir", str(base / "back"), "--results", str(log))
        outcome = results_of(log)
        back = files_under(base / "back")
        changed = {}
        for name, data in sent.items():
            status, detail = outcome[f"{name}.vesk"]
            if status == "failed":
                assert name not in back
                continue
            assert status == "ok"
            if back[name] != data:
                changed[name] = (back[name], detail)
        if not changed:
            return
        # What came back otherwise is what vesk makes that very payload of:
        # protected by vesk with defaults, it is written with the reading
        # restore took, the other one than the module's.
        again = write_tree(base / "changed", [b for b, _ in changed.values()])
        chosen_log = base / "chosen"
        protect(ids, str(base / "changed"), "--output-dir", str(base / "re"), "--results",
                str(chosen_log))
        chosen = results_of(chosen_log)
        for (name, (_, reading)), renamed in zip(changed.items(), again):
            assert reading != ("utf16be" if encoder == "UTF16BE" else "plain"), name
            assert chosen[renamed] == ("ok", reading), name


def test_text_that_is_unlike_itself_after_the_first_mib(ids: dict[str, str],
                                                        tmp_path: pathlib.Path) -> None:
    # UTF-8 text for its first MiB, then a byte that is not: chosen as text by
    # the prefix restore reads too, refused where it breaks, nothing written.
    data = b"linha de texto\n" * 80_000 + b"\xff fim\n"
    (tmp_path / "late").write_bytes(data)
    done = protect(ids, str(tmp_path / "late"), "-o", str(tmp_path / "late.vesk"))
    assert done.returncode == 1
    assert "--encoder plain" in done.stderr.decode()
    assert not (tmp_path / "late.vesk").exists()
    forced = protect(ids, "--encoder", "plain", str(tmp_path / "late"), "-o",
                     str(tmp_path / "late.vesk"))
    assert forced.returncode == 0
    back = restore(ids, "--encoder", "plain", str(tmp_path / "late.vesk"), "-o",
                   str(tmp_path / "back"))
    assert back.returncode == 0 and (tmp_path / "back").read_bytes() == data


def test_utf16be_without_its_mark_is_refused_with_the_option_to_give(
        ids: dict[str, str], tmp_path: pathlib.Path) -> None:
    # The UTF-16BE form of a text is exactly what protecting the text as
    # UTF-16BE makes: no choice of vesk's brings that file back, so it says so.
    (tmp_path / "u16").write_bytes("id;descrição\n1;café\n".encode("utf-16-be"))
    done = protect(ids, str(tmp_path / "u16"), "-o", str(tmp_path / "u16.vesk"))
    assert done.returncode == 1
    assert "--encoder plain" in done.stderr.decode()
    assert not (tmp_path / "u16.vesk").exists()
