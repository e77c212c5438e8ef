"""CPython's own UTF-16BE codec on the texts of transforms_bench.cpp.

Times str.encode('utf-16-be'), bytes.decode('utf-8').encode('utf-16-be') and
bytes.decode('utf-16-be').encode() on the same two ~100 MB texts (built by the
same recipe, byte for byte), and prints
MB of UTF-8 text per second. When the C++ benchmark has left its figures in
bench/out/transforms.txt, each of ours is printed beside CPython's with the
ratio. Needs nothing but the standard library.
"""

from __future__ import annotations

import pathlib
import time

TEXT_SIZE = 100_000_000
SAMPLE_SIZE = 1 << 20
ROUNDS = 3

# Mostly ASCII: English words, a few with accents.
LATIN_WORDS = [
    "the ", "of ", "and ", "to ", "in ", "is ", "that ", "for ",
    "it ", "as ", "was ", "with ", "be ", "by ", "on ", "not ",
    "report ", "section ", "annual ", "committee ", "review ", "file ", "origin ", "destination ",
    "header ", "payload ", "signed ", "certificate, ", "key. ", "data; ", "text\n", "1998 ",
    "café ", "naïve ", "résumé ", "São ",
]

# Heavy: accented Latin, Greek, Cyrillic, CJK, Hangul and emoji.
WORLD_WORDS = [
    "ação ", "coração ", "informação ", "São ", "Paulo, ", "não ", "você ", "está ",
    "Ñandú ", "Straße ", "über ", "Ελληνικά ", "κείμενο ", "αρχείο ", "русский ", "текст ",
    "файл ", "日本語の", "テキスト、", "中文", "字符，", "한국어 ", "문장 ", "😀 ",
    "🎉", "🚀 ", "👍🏽 ", "e ", "de ", "o ", "a ", "que\n",
]


def make_text(words: list[str]) -> bytes:
    """About 1 MiB of words drawn by a 64-bit LCG, repeated to TEXT_SIZE bytes."""
    encoded = [w.encode() for w in words]
    x = 0x9E3779B97F4A7C15
    parts: list[bytes] = []
    size = 0
    while size < SAMPLE_SIZE:
        x = (x * 6364136223846793005 + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF
        word = encoded[(x >> 33) % len(encoded)]
        parts.append(word)
        size += len(word)
    sample = b"".join(parts)
    return sample * -(-TEXT_SIZE // len(sample))


def best_rate(func, arg, size: int) -> float:
    # CPU time, as the C++ benchmark counts it, so that other work on the
    # machine skews neither side.
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.process_time()
        result = func(arg)
        best = min(best, time.process_time() - start)
        del result
    return size / best / 1e6


def read_ours() -> dict[tuple[str, str, str], float]:
    path = pathlib.Path(__file__).resolve().parent / "out" / "transforms.txt"
    ours: dict[tuple[str, str, str], float] = {}
    if path.exists():
        for line in path.read_text().splitlines():
            op, text, output, rate = line.split()
            ours[(op, text, output)] = float(rate)
    return ours


def main() -> None:
    ours = read_ours()
    print("MB of UTF-8 text per second; each of ours beside CPython with the ratio")
    print(f"{'peer':<46} {'text':<13} {'CPython':>8}  {'ours, new output':>22}  {'ours, reused output':>22}")
    for name, words in (("mostly_ascii", LATIN_WORDS), ("heavy", WORLD_WORDS)):
        utf8 = make_text(words)
        text = utf8.decode("utf-8")
        utf16be = text.encode("utf-16-be")
        peers = [
            # The peer named for encoding: CPython's str is decoded already.
            ("Encode", "str.encode('utf-16-be')", best_rate(lambda s: s.encode("utf-16-be"), text, len(utf8))),
            # The same work as ours: UTF-8 bytes in, UTF-16BE bytes out.
            ("Encode", "bytes.decode('utf-8').encode('utf-16-be')",
             best_rate(lambda b: b.decode("utf-8").encode("utf-16-be"), utf8, len(utf8))),
            ("Decode", "bytes.decode('utf-16-be').encode()",
             best_rate(lambda b: b.decode("utf-16-be").encode(), utf16be, len(utf8))),
        ]
        del text, utf16be
        for op, peer, cpython in peers:
            cells = []
            for output in ("new", "reused"):
                rate = ours.get((op, name, output))
                cells.append(f"{rate:8.0f} MB/s {rate / cpython:5.2f}x" if rate else f"{'(not measured)':>22}")
            print(f"{peer:<46} {name:<13} {cpython:8.0f}  {cells[0]:>22}  {cells[1]:>22}")
    if not ours:
        print("(run vesk_bench_transforms first for our figures and the ratios)")


if __name__ == "__main__":
    main()
