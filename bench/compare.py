"""pyveskfile beside what users would pick instead.

    python bench/compare.py [--quick] [--threads-only]

Three ways to protect a file for a destination and restore it there, timed on
the same certificates and the same files:

  pyveskfile  the module (encrypt / decrypt);
  peer        the same format written in plain Python with `cryptography`,
              gzip and str.encode (bench/peer.py);
  openssl     `openssl cms -sign` then `openssl cms -encrypt` to protect,
              `openssl cms -decrypt` then `openssl cms -verify -noverify` to
              restore (CMS, another format; no compression, no UTF-16BE).

Each measurement runs in a fresh process. The two Python implementations are
timed inside that process around its first call (interpreter start-up, imports
and reading the file excluded); the openssl pair is timed as two whole
commands. The three are measured in turn, run after run, and the median of the
runs is reported. Batches add the case of a job that handles many files in one
process between the same two parties: one warm-up call, then many files, timed
per file, beside the peer as written and the peer with its identities loaded
once.
Peak RSS is the process's own high-water mark (VmHWM) for the Python children,
and the kernel's ru_maxrss of each finished command for openssl.

Before any timing, pyveskfile must restore the peer's files and the peer
pyveskfile's, for both parameter sets. Writes bench/results/compare.md and
bench/results/compare.png.

Threads: the same batch on one thread and on two, pyveskfile and the peer,
and the latency of a 1 KiB call beside a thread that runs pure Python.
`--threads-only` measures and prints only these, and writes nothing.
"""

from __future__ import annotations

import datetime
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
FIXTURES = ROOT / "tests" / "fixtures"
RESULTS = BENCH / "results"
KIB, MIB = 1 << 10, 1 << 20

SIZES = [KIB, 64 * KIB, MIB, 16 * MIB, 256 * MIB]
QUICK_SIZES = [KIB, 64 * KIB, MIB, 16 * MIB]
IMPLS = ["pyveskfile", "peer", "openssl"]
OPS = ["protect", "restore"]

# (name, kind of file, UTF-16BE + gzip?). Binary files are not UTF-8, so they
# only go through Plain/Plain.
SETTINGS = [
    ("binary Plain/Plain", "binary", False),
    ("text Plain/Plain", "text", False),
    ("text Utf16be/Gzip", "text", True),
]

# Files per batch run, by size. The peer's gzip at level 9 takes about half a
# second per MiB of text, so compressed batches stop at 1 MiB.
BATCH_COUNTS = {KIB: 1000, 64 * KIB: 200, MIB: 50, 16 * MIB: 5, 256 * MIB: 2}
PACKED_BATCH_COUNTS = {KIB: 1000, 64 * KIB: 50, MIB: 10}
BATCH_IMPLS = ["pyveskfile", "peer", "peer-loaded"]
BATCH_RUNS = 3


def runs_for(size: int, packed: bool, quick: bool) -> int:
    if quick:
        return 3 if size <= MIB else 1
    if size <= MIB:
        return 7
    if size <= 16 * MIB:
        return 5
    # 256 MiB through the peer's gzip takes about half a minute a run.
    return 2 if packed else 3


def human_size(size: int) -> str:
    return f"{size // MIB} MiB" if size >= MIB else f"{size // KIB} KiB"


def human_time(seconds: float) -> str:
    if seconds < 1e-3:
        return f"{seconds * 1e6:.0f} µs"
    if seconds < 1:
        return f"{seconds * 1e3:.3g} ms"
    return f"{seconds:.3g} s"


# ---------------------------------------------------------------------------
# Children: everything that touches large data runs in a process of its own,
# so this driver stays small. A new process's ru_maxrss starts from its
# parent's high-water mark, and the openssl figures rest on ru_maxrss.


def read_identities() -> tuple[bytes, bytes, bytes, bytes]:
    return tuple((FIXTURES / name).read_bytes() for name in  # type: ignore[return-value]
                 ("origin.crt.pem", "origin.key.pem", "destination.crt.pem",
                  "destination.key.pem"))


def high_water_kib() -> int:
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM in /proc/self/status")


WORDS = """
a ação acórdão água além alguém ali ano antes apenas após aquele área assim até
aviso banco boletim cabeçalho cada câmara capítulo cartão caso certidão cidadão
código comissão como conclusão conforme contrato coração crédito da dados de
decisão depois descrição destino deve dia disso do documento dois e é ela ele em
empresa então entre envio era está este exceção família fé fim foi função gestão
governo grande hoje há informação já lá lei leilão licença lógica mas mês meu
mínimo moção muito não nação nem no nós número nº o obrigação ofício ônibus onde
operação órgão origem ou padrão país para parágrafo pelo pessoa período por
porém prazo própria público quanto que quem razão recibo relação relatório
remessa república resolução são se seção sem ser serviço seu também tão tempo
ter título todo três último um uma união usuário vão várias você zona
abril acesso acordo agosto ainda alteração análise anexo anterior aprovação
arquivo artigo assinatura atenção atual audiência autorização avaliação base
benefício cálculo campo carta cartório cinco cláusula cobrança competência
comunicação condição conselho consulta conta controle cópia critério custo
declaração dezembro direito diretoria disposição distrito domicílio efeito
emissão endereço entrega equipe espécie estado estrutura etapa exame execução
exercício fevereiro fiscal fórmula garantia geral gráfico histórico horário
imposto índice início inscrição instituição interesse janeiro julho junho
juízo justiça letra limite linha lista local março maio matéria medida membro
mensagem método ministério modelo movimento município natureza necessário
nota novembro objeto ocorrência orçamento ordem outubro parte pagamento parecer
pedido pendência percentual pesquisa plano política posição prática prefeitura
presidente processo produção programa projeto proposta protocolo provisório
qualidade quantia questão receita recurso redação regime registro regra
relator requerimento resposta responsável resultado revisão saúde secretaria
segurança semana sentença setembro sistema situação sócio solicitação tabela
taxa técnico termo território tributo unidade valor vencimento versão vigência
""".split() + ["é", "à", "às", "ao", "aos", "dos", "das", "na", "nas", "pela", "pelos",
                "com", "sob", "sobre", "sua", "suas", "seus", "este", "esta", "isso"]


def prose(size: int, seed: int = 1952) -> bytes:
    """About `size` bytes of Portuguese-looking UTF-8 prose: a Zipf-like mix of
    accented words, plurals, dates, amounts and punctuation, which gzip
    compresses about 3.5 times, like real text."""
    import random

    rng = random.Random(seed)
    weights = [1 / (rank + 1) ** 0.6 for rank in range(len(WORDS))]
    rng.shuffle(weights)
    figures = [
        lambda: f"{rng.randint(1, 28):02}/{rng.randint(1, 12):02}/{rng.randint(1990, 2030)}",
        lambda: f"R$ {rng.randint(1, 999)}.{rng.randint(0, 999):03},{rng.randint(0, 99):02}",
        lambda: f"nº {rng.randint(1, 99999)}",
    ]
    out: list[str] = []
    length = 0
    while length < size:
        words = [w + "s" if len(w) > 3 and w[-1] in "aeo" and rng.random() < 0.2 else w
                 for w in rng.choices(WORDS, weights, k=rng.randint(6, 22))]
        if rng.random() < 0.5:
            words.insert(rng.randrange(len(words)), rng.choice(figures)())
        sentence = " ".join(words)
        sentence = sentence[0].upper() + sentence[1:] + rng.choice([". ", ". ", ", ", "; ", ".\n"])
        out.append(sentence)
        length += len(sentence.encode())
    return "".join(out).encode()


def child_make_input(kind: str, size: int, path: str) -> dict:
    with open(path, "wb") as file:
        if kind == "binary":
            for offset in range(0, size, MIB):
                file.write(os.urandom(min(MIB, size - offset)))
        else:
            # A 4 MiB block repeated: its repeats are far beyond DEFLATE's
            # 32 KiB window, so large files compress like the block itself.
            block = prose(min(size, 4 * MIB) + 64)
            block = block[:block.rindex(b"\n") + 1] if size > 4 * MIB else block
            written = 0
            while written + len(block) <= size:
                file.write(block)
                written += len(block)
            tail = block[:size - written].decode("utf-8", "ignore").encode()
            file.write(tail + b" " * (size - written - len(tail)))
    return {}


def make_calls(impl: str, op: str, packed: bool, compresslevel: int = 9):
    """(call on the input, a 1 KiB warm-up input for that call)."""
    origin_cert, origin_key, destination_cert, destination_key = read_identities()
    sample = "Aviso de remessa nº 1 — ação concluída.\n".encode() * 26
    if impl == "pyveskfile":
        import pyveskfile
        from pyveskfile import Compressors, DecryptParams, Encoders, EncryptParams

        eparams = EncryptParams()
        eparams.encoder = Encoders.UTF16BE if packed else Encoders.PLAIN
        eparams.compressor = Compressors.GZIP if packed else Compressors.PLAIN
        dparams = DecryptParams()
        dparams.decode = packed

        def protect(data: bytes) -> bytes:
            return pyveskfile.encrypt(origin_cert, origin_key, destination_cert, eparams, data)

        def restore(data: bytes) -> bytes:
            return pyveskfile.decrypt(origin_cert, destination_cert, destination_key, dparams,
                                      data)
    else:
        import peer

        def protect(data: bytes) -> bytes:
            return peer.protect(origin_cert, origin_key, destination_cert, data,
                                encode=packed, compress=packed, compresslevel=compresslevel)

        def restore(data: bytes) -> bytes:
            return peer.restore(origin_cert, destination_cert, destination_key, data,
                                decode=packed)
    if op == "protect":
        return protect, sample
    return restore, protect(sample)


def child_measure(impl: str, op: str, packed: bool, src: str, out: str | None,
                  expect: str | None, compresslevel: int = 9) -> dict:
    """The first call of a fresh process: imports done, nothing else warmed
    up, so the call pays for loading its identities and any one-time set-up."""
    call, _ = make_calls(impl, op, packed, compresslevel)
    data = Path(src).read_bytes()
    base = high_water_kib()
    start = time.perf_counter()
    result = call(data)
    seconds = time.perf_counter() - start
    peak = high_water_kib()
    del data
    if out:
        Path(out).write_bytes(result)
    if expect and result != Path(expect).read_bytes():
        raise SystemExit(f"{impl} {op}: restored file differs from {expect}")
    return {"seconds": seconds, "peak_kib": peak, "base_kib": base, "calls": 1,
            "out_bytes": len(result)}


def batch_inputs(data: bytes, count: int) -> list[bytes]:
    """`count` different files of the size of `data` (one shared buffer when
    they are large): a batch handles many files, not one file many times."""
    if len(data) > MIB:
        return [data] * count
    # Digits in front, so text stays UTF-8.
    return [b"%08d" % i + data for i in range(count)]


def child_batch(impl: str, op: str, packed: bool, src: str, count: int) -> dict:
    """Many files in one process between the same two parties, as a batch job
    runs them: one warm-up call, then `count` files timed together. The peer
    is timed twice: as written (it loads its identities in every call, as
    pyveskfile's functions take theirs) and with its identities loaded once."""
    origin_cert, origin_key, destination_cert, destination_key = read_identities()
    files = batch_inputs(Path(src).read_bytes(), count)
    if impl == "peer-loaded":
        import peer

        origin, destination = peer.Party(origin_cert), peer.Party(destination_cert)
        signer = peer.load_private_key(origin_key, origin, False)
        recipient = peer.load_private_key(destination_key, destination, False)

        def protect(data: bytes) -> bytes:
            return peer.protect_loaded(origin, signer, destination, data, encode=packed,
                                       compress=packed)

        def restore(data: bytes) -> bytes:
            return peer.restore_loaded(origin, destination, recipient, data, decode=packed)

        call = protect if op == "protect" else restore
        prepare = protect
    else:
        call, _ = make_calls(impl, op, packed)
        prepare, _ = make_calls(impl, "protect", packed)
    if op == "restore":
        files = [prepare(data) for data in files]
    call(files[0])
    start = time.perf_counter()
    for data in files:
        result = call(data)
    seconds = (time.perf_counter() - start) / count
    del result
    return {"seconds": seconds, "peak_kib": high_water_kib()}


def child_check(binary: str, text: str) -> dict:
    """Each Python implementation restores the other's files."""
    import peer
    import pyveskfile
    from pyveskfile import Compressors, DecryptParams, Encoders, EncryptParams

    origin_cert, origin_key, destination_cert, destination_key = read_identities()
    checked = []
    for name, kind, packed in SETTINGS:
        data = Path(binary if kind == "binary" else text).read_bytes()
        eparams = EncryptParams()
        eparams.encoder = Encoders.UTF16BE if packed else Encoders.PLAIN
        eparams.compressor = Compressors.GZIP if packed else Compressors.PLAIN
        dparams = DecryptParams()
        dparams.decode = packed
        ours = pyveskfile.encrypt(origin_cert, origin_key, destination_cert, eparams, data)
        theirs = peer.protect(origin_cert, origin_key, destination_cert, data,
                              encode=packed, compress=packed)
        if ours[:76] != theirs[:76]:
            raise SystemExit(f"{name}: C01 to C13 differ between pyveskfile and the peer")
        if pyveskfile.decrypt(origin_cert, destination_cert, destination_key, dparams,
                              theirs) != data:
            raise SystemExit(f"{name}: pyveskfile does not restore the peer's file")
        if peer.restore(origin_cert, destination_cert, destination_key, ours,
                        decode=packed) != data:
            raise SystemExit(f"{name}: the peer does not restore pyveskfile's file")
        checked.append(name)
    return {"checked": checked}


def child_peer_full_key_check() -> dict:
    """The peer at 1 KiB with `cryptography`'s own private-key validation."""
    import peer

    origin_cert, origin_key, destination_cert, destination_key = read_identities()
    data = "Aviso de remessa nº 1 — ação concluída.\n".encode() * 26
    protected = peer.protect(origin_cert, origin_key, destination_cert, data, encode=True,
                             compress=True, full_key_check=True)
    result = {}
    for op, call in [
        ("protect", lambda: peer.protect(origin_cert, origin_key, destination_cert, data,
                                         encode=True, compress=True, full_key_check=True)),
        ("restore", lambda: peer.restore(origin_cert, destination_cert, destination_key,
                                         protected, decode=True, full_key_check=True)),
    ]:
        times = []
        for _ in range(5):
            start = time.perf_counter()
            for _ in range(10):
                call()
            times.append((time.perf_counter() - start) / 10)
        result[op] = statistics.median(times)
    return result


def child_floors(src: str) -> dict:
    """The work no Plain/Plain implementation can skip, through the same
    OpenSSL that `cryptography` links: SHA-256 for the signature and AES-256-GCM
    over the whole file, and the four RSA operations of one file."""
    import hashlib

    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import padding
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    data = Path(src).read_bytes()
    key, nonce = AESGCM.generate_key(bit_length=256), os.urandom(12)
    cipher = AESGCM(key)

    def best(call, runs: int) -> float:
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            call()
            times.append(time.perf_counter() - start)
        return statistics.median(times)

    sealed = cipher.encrypt(nonce, data, None)
    sha = best(lambda: hashlib.sha256(data).digest(), 3)
    seal = best(lambda: cipher.encrypt(nonce, data, None), 3)
    open_ = best(lambda: cipher.decrypt(nonce, sealed, None), 3)
    del sealed

    origin_cert, origin_key, destination_cert, destination_key = read_identities()
    signer = serialization.load_pem_private_key(origin_key, None,
                                                unsafe_skip_rsa_key_validation=True)
    recipient = serialization.load_pem_private_key(destination_key, None,
                                                   unsafe_skip_rsa_key_validation=True)
    signature = signer.sign(b"x", padding.PKCS1v15(), hashes.SHA256())  # type: ignore[union-attr]
    wrapped = recipient.public_key().encrypt(bytes(44), padding.PKCS1v15())  # type: ignore[union-attr]

    def loop(call, count: int = 200) -> float:
        return best(lambda: [call() for _ in range(count)], 3) / count

    rsa_protect = (loop(lambda: signer.sign(b"x", padding.PKCS1v15(), hashes.SHA256()))  # type: ignore[union-attr]
                   + loop(lambda: recipient.public_key().encrypt(bytes(44), padding.PKCS1v15())))  # type: ignore[union-attr]
    rsa_restore = (loop(lambda: recipient.decrypt(wrapped, padding.PKCS1v15()))  # type: ignore[union-attr]
                   + loop(lambda: signer.public_key().verify(signature, b"x", padding.PKCS1v15(),  # type: ignore[union-attr]
                                                             hashes.SHA256())))
    return {"size": len(data), "sha256": sha, "seal": seal, "open": open_,
            "rsa_protect": rsa_protect, "rsa_restore": rsa_restore}


# Threads: the same batch on one thread and on two (a ThreadPoolExecutor),
# and the latency of one small call beside a thread that runs pure Python.
# Binary Plain/Plain files, the identities of the fixtures.
THREAD_BATCHES = [("protect", KIB, 600), ("restore", KIB, 600), ("restore", 4 * MIB, 32)]
THREAD_IMPLS = ["pyveskfile", "peer"]
THREAD_COUNTS = [1, 2]
LATENCY_CALLS = 300


def child_threads(impl: str, op: str, size: int, count: int, threads: int, runs: int) -> dict:
    """`count` different files of `size` bytes through a pool of `threads`
    threads: one untimed pass that also checks every result, then `runs`
    timed passes; the fastest pass, wall and CPU time (all threads). The
    untimed pass also counts how often a call blocked (voluntary context
    switches of its thread while inside it: waiting for the interpreter lock
    or for any lock of a library), which a busy machine leaves unchanged,
    unlike the wall time."""
    import resource
    from concurrent.futures import ThreadPoolExecutor

    call, _ = make_calls(impl, op, packed=False)
    protect, _ = make_calls(impl, "protect", packed=False)
    originals = batch_inputs(os.urandom(size), count)
    files = [protect(data) for data in originals] if op == "restore" else originals
    waits = []

    def counted(data: bytes) -> bytes:
        before = resource.getrusage(resource.RUSAGE_THREAD).ru_nvcsw
        result = call(data)
        waits.append(resource.getrusage(resource.RUSAGE_THREAD).ru_nvcsw - before)
        return result

    best = (float("inf"), 0.0)
    with ThreadPoolExecutor(threads) as pool:
        for result, original in zip(pool.map(counted, files), originals):
            if op == "restore" and result != original:
                raise SystemExit(f"{impl} restored a different file")
            if op == "protect" and len(result) < 588 + len(original):
                raise SystemExit(f"{impl} protected into too short a file")
        for _ in range(runs):
            start, cpu = time.perf_counter(), time.process_time()
            for _ in pool.map(call, files):
                pass
            best = min(best, (time.perf_counter() - start, time.process_time() - cpu))
    return {"seconds": best[0], "cpu": best[1], "waits": sum(waits) / len(waits)}


def child_latency(impl: str, op: str, busy: bool) -> dict:
    """Each of LATENCY_CALLS calls on a 1 KiB file timed alone, in a process
    that is otherwise idle or has one more thread spinning in pure Python."""
    import threading

    call, sample = make_calls(impl, op, packed=False)
    for _ in range(10):
        call(sample)
    stop = threading.Event()

    def spin() -> None:
        n = 0
        while not stop.is_set():
            n += 1

    spinner = threading.Thread(target=spin)
    if busy:
        spinner.start()
        time.sleep(0.05)
    times = []
    try:
        for _ in range(LATENCY_CALLS):
            start = time.perf_counter()
            call(sample)
            times.append(time.perf_counter() - start)
    finally:
        stop.set()
        if busy:
            spinner.join()
    times.sort()
    return {"median": statistics.median(times), "mean": statistics.fmean(times),
            "p90": times[len(times) * 9 // 10], "interval": sys.getswitchinterval()}


def child_main(job: dict) -> None:
    task = job.pop("task")
    result = {
        "make_input": child_make_input,
        "measure": child_measure,
        "batch": child_batch,
        "check": child_check,
        "peer_full_key_check": child_peer_full_key_check,
        "floors": child_floors,
        "threads": child_threads,
        "latency": child_latency,
    }[task](**job)
    print(json.dumps(result))


# ---------------------------------------------------------------------------
# Driver


def child(task: str, **job) -> dict:
    proc = subprocess.run([sys.executable, str(Path(__file__).resolve()), "--child",
                           json.dumps({"task": task, **job})],
                          capture_output=True, text=True, cwd=BENCH)
    if proc.returncode != 0:
        raise SystemExit(f"child {task} {job} failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def run_command(argv: list[str]) -> int:
    """Runs one command to its end; its peak RSS in KiB."""
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    assert proc.stderr is not None
    errors = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(argv)} failed: {errors.decode(errors='replace')}")
    return usage.ru_maxrss


def openssl_commands(op: str, src: str, work: Path) -> list[list[str]]:
    origin_cert, origin_key = FIXTURES / "origin.crt.pem", FIXTURES / "origin.key.pem"
    destination_cert = FIXTURES / "destination.crt.pem"
    destination_key = FIXTURES / "destination.key.pem"
    signed, protected = str(work / "openssl.signed"), str(work / "openssl.protected")
    unwrapped, restored = str(work / "openssl.unwrapped"), str(work / "openssl.restored")
    if op == "protect":
        return [
            ["openssl", "cms", "-sign", "-binary", "-nodetach", "-md", "sha256",
             "-signer", str(origin_cert), "-inkey", str(origin_key),
             "-in", src, "-outform", "DER", "-out", signed],
            ["openssl", "cms", "-encrypt", "-binary", "-aes-256-gcm",
             "-in", signed, "-outform", "DER", "-out", protected, str(destination_cert)],
        ]
    return [
        ["openssl", "cms", "-decrypt", "-binary", "-inform", "DER", "-in", protected,
         "-recip", str(destination_cert), "-inkey", str(destination_key), "-out", unwrapped],
        ["openssl", "cms", "-verify", "-noverify", "-binary", "-inform", "DER",
         "-in", unwrapped, "-out", restored],
    ]


def same_file(a: Path, b: Path) -> bool:
    if a.stat().st_size != b.stat().st_size:
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while chunk := fa.read(MIB):
            if chunk != fb.read(MIB):
                return False
    return True


def measure_openssl(op: str, src: Path, work: Path, verify: bool) -> dict:
    start = time.perf_counter()
    peak = max(run_command(argv) for argv in openssl_commands(op, str(src), work))
    seconds = time.perf_counter() - start
    if verify and op == "restore" and not same_file(src, work / "openssl.restored"):
        raise SystemExit(f"openssl restored a different file from {src}")
    out = work / ("openssl.protected" if op == "protect" else "openssl.restored")
    return {"seconds": seconds, "peak_kib": peak, "out_bytes": out.stat().st_size}


def measure_case(name: str, kind: str, packed: bool, size: int, src: Path, work: Path,
                 runs: int) -> dict:
    impls = [impl for impl in IMPLS if not (impl == "openssl" and packed)]
    samples: dict = {(impl, op): [] for impl in impls for op in OPS}
    for run in range(runs):
        for impl in impls:
            protected = work / f"{impl}.protected"
            for op in OPS:
                if impl == "openssl":
                    sample = measure_openssl(op, src, work, verify=run == 0)
                else:
                    sample = child(
                        "measure", impl=impl, op=op, packed=packed,
                        src=str(src if op == "protect" else protected),
                        out=str(protected) if op == "protect" else None,
                        expect=str(src) if op == "restore" and run == 0 else None)
                samples[(impl, op)].append(sample)
    return {
        "setting": name, "size": size, "runs": runs,
        "results": {f"{impl}/{op}": {
            "seconds": statistics.median(s["seconds"] for s in samples[(impl, op)]),
            "peak_mib": max(s["peak_kib"] for s in samples[(impl, op)]) / 1024,
            "calls": samples[(impl, op)][0].get("calls", 1),
            "out_bytes": samples[(impl, op)][0]["out_bytes"],
        } for (impl, op) in samples},
    }


def measure_batch(name: str, packed: bool, size: int, src: Path, runs: int) -> dict | None:
    count = (PACKED_BATCH_COUNTS if packed else BATCH_COUNTS).get(size)
    if count is None:
        return None
    samples: dict = {(impl, op): [] for impl in BATCH_IMPLS for op in OPS}
    for _ in range(runs):
        for impl in BATCH_IMPLS:
            for op in OPS:
                samples[(impl, op)].append(child("batch", impl=impl, op=op, packed=packed,
                                                 src=str(src), count=count))
    return {
        "setting": name, "size": size, "count": count, "runs": runs,
        "results": {f"{impl}/{op}": {
            "seconds": statistics.median(s["seconds"] for s in samples[(impl, op)]),
            "peak_mib": max(s["peak_kib"] for s in samples[(impl, op)]) / 1024,
        } for (impl, op) in samples},
    }


def measure_threads(quick: bool) -> dict:
    """Every thread batch and latency case, one child process each, all cases
    in turn in each round; the best of the rounds (the machine may be shared,
    and the best run is the one least disturbed)."""
    rounds = 1 if quick else 3
    batches: dict = {}
    latency: dict = {}
    for _ in range(rounds):
        for op, size, count in THREAD_BATCHES:
            for impl in THREAD_IMPLS:
                for threads in THREAD_COUNTS:
                    sample = child("threads", impl=impl, op=op, size=size, count=count,
                                   threads=threads, runs=3)
                    key = (op, size, count, impl, threads)
                    if key not in batches or sample["seconds"] < batches[key]["seconds"]:
                        batches[key] = sample
        for impl in THREAD_IMPLS:
            for op in OPS:
                for busy in (False, True):
                    sample = child("latency", impl=impl, op=op, busy=busy)
                    key = (impl, op, busy)
                    if key not in latency or sample["mean"] < latency[key]["mean"]:
                        latency[key] = sample
    return {"rounds": rounds, "batches": batches, "latency": latency}


def thread_lines(measured: dict) -> list[str]:
    batches, latency = measured["batches"], measured["latency"]
    lines = [
        f"Binary Plain/Plain files between the two fixture parties, the same batch on a "
        f"pool of one thread and of two (`concurrent.futures.ThreadPoolExecutor`); the peer "
        f"as written (identities loaded in every call). Each figure is the fastest of "
        f"{measured['rounds']} rounds of 3 timed passes, after one untimed pass that checks "
        f"every result; CPU is the process's, all threads. Blocked: how often a call's "
        f"thread blocked inside it (voluntary context switches per call, in the checking "
        f"pass), that is waited for the interpreter lock or another lock; a machine busy "
        f"with other work stretches the wall times but not this.",
        "",
        "| batch | pyveskfile, 1 thread | 2 threads | 2 / 1 | blocked per call, 2 threads | "
        "peer, 1 thread | 2 threads | 2 / 1 | blocked per call, 2 threads | "
        "pyveskfile / peer, 2 threads |",
        "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|",
    ]
    for op, size, count in THREAD_BATCHES:
        cells = [f"{count} x {human_size(size)} {op}"]
        for impl in THREAD_IMPLS:
            one, two = (batches[(op, size, count, impl, t)] for t in THREAD_COUNTS)
            cells += [f"{human_time(one['seconds'])} (CPU {human_time(one['cpu'])})",
                      f"{human_time(two['seconds'])} (CPU {human_time(two['cpu'])})",
                      f"{one['seconds'] / two['seconds']:.2f}x", f"{two['waits']:.2f}"]
        mine, theirs = (batches[(op, size, count, impl, 2)]["seconds"] for impl in THREAD_IMPLS)
        cells.append(f"{theirs / mine:.2f}x")
        lines.append("| " + " | ".join(cells) + " |")
    lines += [
        "",
        f"One 1 KiB call at a time, {LATENCY_CALLS} calls, in a process that is idle or has "
        f"one more thread spinning in pure Python (switch interval "
        f"{human_time(next(iter(latency.values()))['interval'])}); the best round by mean.",
        "",
        "| call | idle: median | mean | p90 | beside a busy thread: median | mean | p90 | "
        "mean added |",
        "|---|--:|--:|--:|--:|--:|--:|--:|",
    ]
    for impl in THREAD_IMPLS:
        for op in OPS:
            idle, busy = latency[(impl, op, False)], latency[(impl, op, True)]
            cells = [f"{impl} {op}"]
            for sample in (idle, busy):
                cells += [human_time(sample[k]) for k in ("median", "mean", "p90")]
            cells.append(human_time(max(0.0, busy["mean"] - idle["mean"])))
            lines.append("| " + " | ".join(cells) + " |")
    return lines


def thread_targets(measured: dict) -> list[tuple[str, bool]]:
    batches, latency = measured["batches"], measured["latency"]
    checks: list[tuple[str, bool]] = []
    for op, size, count in THREAD_BATCHES:
        mine = {t: batches[(op, size, count, "pyveskfile", t)]["seconds"] for t in THREAD_COUNTS}
        theirs = batches[(op, size, count, "peer", 2)]["seconds"]
        scale_target = 1.8 if size == KIB else 1.6
        peer_target = 2.5 if size == KIB else 1.4
        what = f"{count} x {human_size(size)} {op}"
        r = mine[1] / mine[2]
        checks.append((f"{what}: pyveskfile on 2 threads {r:.2f}x its speed on 1 (target at "
                       f"least {scale_target:g}x)", r >= scale_target))
        r = theirs / mine[2]
        checks.append((f"{what}: pyveskfile on 2 threads {r:.2f}x the peer's speed on 2 "
                       f"(target at least {peer_target:g}x)", r >= peer_target))
    for op in OPS:
        idle, busy = latency[("pyveskfile", op, False)], latency[("pyveskfile", op, True)]
        added = busy["mean"] - idle["mean"]
        checks.append((f"1 KiB {op} beside a busy Python thread: {human_time(max(0.0, added))} "
                       f"more on average than beside none (target at most one switch interval, "
                       f"{human_time(busy['interval'])})", added <= busy["interval"]))
    return checks


def batch_table(batches: list[dict]) -> list[str]:
    lines = [
        "| file | size | files per run | action | pyveskfile per file | peer per file | "
        "peer / pyveskfile | peer, identities loaded once | that / pyveskfile |",
        "|---|---|--:|---|--:|--:|--:|--:|--:|",
    ]
    order = [name for name, _, _ in SETTINGS]
    for batch in sorted(batches, key=lambda b: (order.index(b["setting"]), b["size"])):
        results = batch["results"]
        for op in OPS:
            mine = results[f"pyveskfile/{op}"]["seconds"]
            cells = [batch["setting"], human_size(batch["size"]), str(batch["count"]), op,
                     human_time(mine)]
            for impl in ("peer", "peer-loaded"):
                theirs = results[f"{impl}/{op}"]["seconds"]
                cells += [human_time(theirs), f"{theirs / mine:.2f}x"]
            lines.append("| " + " | ".join(cells) + " |")
    return lines


def machine() -> dict:
    cpu = "unknown"
    with open("/proc/cpuinfo", encoding="utf-8") as info:
        for line in info:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo", encoding="ascii") as info:
        memory_kib = int(info.readline().split()[1])
    openssl = subprocess.run(["openssl", "version"], capture_output=True, text=True).stdout
    # `cryptography` carries an OpenSSL of its own, apart from the system's
    # that pyveskfile and the openssl command use.
    versions = subprocess.run(
        [sys.executable, "-c", "import cryptography; "
         "from cryptography.hazmat.backends.openssl.backend import backend; "
         "print(cryptography.__version__, backend.openssl_version_text(), sep='|')"],
        capture_output=True, text=True).stdout.strip().split("|")
    return {
        "cpus": os.cpu_count(), "cpu": cpu, "memory_gib": memory_kib / (1 << 20),
        "kernel": platform.release(), "python": platform.python_version(),
        "openssl": openssl.strip(), "cryptography": versions[0],
        "cryptography_openssl": versions[-1],
        "load": os.getloadavg(),
    }


def ratio(results: dict, other: str, op: str) -> float | None:
    mine = results.get(f"pyveskfile/{op}")
    theirs = results.get(f"{other}/{op}")
    return theirs["seconds"] / mine["seconds"] if mine and theirs else None


def table(cases: list[dict]) -> list[str]:
    lines = [
        "| file | size | runs | action | pyveskfile | peer | peer / pyveskfile | openssl pair "
        "(whole commands) | openssl / pyveskfile | peak RSS MiB: pyveskfile | peer | openssl |",
        "|---|---|--:|---|--:|--:|--:|--:|--:|--:|--:|--:|",
    ]
    order = [name for name, _, _ in SETTINGS]
    for case in sorted(cases, key=lambda c: (order.index(c["setting"]), c["size"])):
        results = case["results"]
        for op in OPS:
            cells = [case["setting"], human_size(case["size"]), str(case["runs"]), op]
            for impl in IMPLS:
                entry = results.get(f"{impl}/{op}")
                cells.append(human_time(entry["seconds"]) if entry else "—")
                if impl != "pyveskfile":
                    r = ratio(results, impl, op)
                    cells.append(f"{r:.2f}x" if r else "—")
            for impl in IMPLS:
                entry = results.get(f"{impl}/{op}")
                cells.append(f"{entry['peak_mib']:.0f}" if entry else "—")
            lines.append("| " + " | ".join(cells) + " |")
    return lines


def targets(cases: list[dict], batches: list[dict], floors: dict[int, dict],
            peer_level6: dict) -> list[tuple[str, bool]]:
    def find(rows: list[dict], setting: str, size: int) -> dict | None:
        return next((c["results"] for c in rows
                     if c["setting"] == setting and c["size"] == size), None)

    checks: list[tuple[str, bool]] = []

    def speed(results: dict | None, other: str, op: str, what: str, target: float) -> None:
        if results and f"{other}/{op}" in results:
            r = results[f"{other}/{op}"]["seconds"] / results[f"pyveskfile/{op}"]["seconds"]
            checks.append((f"{what} {op}: {r:.2f}x the peer's speed (target at least "
                           f"{target:g}x)", r >= target))

    for setting, _, _ in SETTINGS:
        for op in OPS:
            speed(find(batches, setting, KIB), "peer", op,
                  f"{setting} 1 KiB, same identities, one process", 2.0)
    for setting, _, _ in SETTINGS:
        for op in OPS:
            speed(find(cases, setting, KIB), "peer", op,
                  f"{setting} 1 KiB, first call of a fresh process", 1.5)
    for size in (16 * MIB, 256 * MIB):
        for setting in ("binary Plain/Plain", "text Plain/Plain"):
            for op in OPS:
                speed(find(cases, setting, size), "peer", op,
                      f"{setting} {human_size(size)}, fresh process", 1.5)
        floor = floors.get(size)
        results = find(batches, "binary Plain/Plain", size)
        if floor and results:
            for op, work in (("protect", floor["sha256"] + floor["seal"]),
                             ("restore", floor["sha256"] + floor["open"])):
                r = results[f"pyveskfile/{op}"]["seconds"] / work
                checks.append((f"binary Plain/Plain {human_size(size)}, one process, {op}: "
                               f"{r:.2f}x the time of SHA-256 + AES-256-GCM alone (target at "
                               f"most 1.3x)", r <= 1.3))
    for size in (16 * MIB, 256 * MIB):
        results = find(cases, "text Utf16be/Gzip", size)
        speed(results, "peer", "restore", f"text Utf16be/Gzip {human_size(size)}", 2.5)
        speed(results, "peer", "protect",
              f"text Utf16be/Gzip {human_size(size)} (peer at gzip's default level 9)", 8)
        if size == 16 * MIB and results and peer_level6:
            r = peer_level6["seconds"] / results["pyveskfile/protect"]["seconds"]
            checks.append((f"text Utf16be/Gzip 16 MiB protect: {r:.2f}x the peer's speed at "
                           f"gzip level 6 (target at least 1.5x)", r >= 1.5))
    for setting, _, _ in SETTINGS:
        results = find(cases, setting, 256 * MIB)
        for op in OPS:
            if results:
                mine = results[f"pyveskfile/{op}"]["peak_mib"]
                theirs = results[f"peer/{op}"]["peak_mib"]
                checks.append((f"{setting} 256 MiB {op}: peak RSS {mine:.0f} MiB against the "
                               f"peer's {theirs:.0f} MiB (target lower)", mine < theirs))
        if results and setting.endswith("Plain/Plain"):
            mine = results["pyveskfile/protect"]["peak_mib"]
            checks.append((f"{setting} 256 MiB protect: peak RSS {mine / 256:.2f}x the input, "
                           f"input and interpreter included (target at most 2.1x)",
                           mine <= 2.1 * 256))
    return checks


def floors_lines(floors: dict, cases: list[dict], full_key: dict) -> list[str]:
    """`floors`: the floors at the largest size measured."""
    size = floors["size"]
    mbps = lambda seconds: size / seconds / 1e6  # noqa: E731
    lines = [
        f"Floors, measured in Python over the {human_size(size)} binary file through the "
        f"OpenSSL that `cryptography` carries (the peer's, not pyveskfile's): SHA-256 {mbps(floors['sha256']):.0f} MB/s, "
        f"AES-256-GCM seal {mbps(floors['seal']):.0f} MB/s, open {mbps(floors['open']):.0f} MB/s. "
        f"A Plain/Plain protect must at least hash and seal the file "
        f"({human_time(floors['sha256'] + floors['seal'])}), a restore open and hash it "
        f"({human_time(floors['sha256'] + floors['open'])})"
    ]
    big = next((c for c in cases if c["setting"] == "binary Plain/Plain" and c["size"] == size),
               None)
    if big:
        protect = big["results"]["pyveskfile/protect"]["seconds"]
        restore = big["results"]["pyveskfile/restore"]["seconds"]
        lines[0] += (f"; pyveskfile takes {protect / (floors['sha256'] + floors['seal']):.2f}x "
                     f"and {restore / (floors['sha256'] + floors['open']):.2f}x those floors.")
    else:
        lines[0] += "."
    lines.append("")
    lines.append(
        f"The RSA work of one file (sign + wrap the key: {human_time(floors['rsa_protect'])}; "
        f"unwrap + verify: {human_time(floors['rsa_restore'])}) is the floor of a 1 KiB call. "
        "gzip's zlib cannot stand for libdeflate, so the compression floors are the C++ "
        "figures printed earlier by `./run bench`: `BM_Text100_Floor_LibdeflateCompress` and "
        "`BM_Text100_Floor_LibdeflateDecompressPlusDecode` (vesk_bench_actions), "
        "`BM_LibdeflateCompress` and `BM_LibdeflateDecompress` (vesk_bench_transforms); "
        "`BM_Binary256_Floor_Sha256AesGcmEncrypt` and `BM_1KiB_Floor_PemLoadRsaSignPlusEncrypt` "
        "are the same floors taken in C++.")
    if full_key:
        lines.append("")
        lines.append(
            f"The peer skips `cryptography`'s load-time key validation and checks the key's "
            f"consistency itself, as pyveskfile does. With the library's default validation "
            f"(which also tests both primes) its 1 KiB Utf16be/Gzip calls take "
            f"{human_time(full_key['protect'])} to protect and "
            f"{human_time(full_key['restore'])} to restore.")
    return lines


def compression_lines(cases: list[dict], peer_level6: dict) -> list[str]:
    lines = []
    for case in cases:
        if case["setting"] != "text Utf16be/Gzip" or case["size"] < 16 * MIB:
            continue
        results = case["results"]
        mine = results["pyveskfile/protect"]["out_bytes"]
        theirs = results["peer/protect"]["out_bytes"]
        # The module compresses a UTF-16BE payload of 4 MiB or more on every core.
        codec = "zlib level 4 on every core" if 2 * case["size"] >= 4 * MIB else "libdeflate level 6"
        lines.append(
            f"- {human_size(case['size'])} text, Utf16be/Gzip: pyveskfile ({codec}) "
            f"writes {mine / MIB:.2f} MiB, the peer (zlib level 9) {theirs / MIB:.2f} MiB "
            f"({case['size'] / mine:.2f}x and {case['size'] / theirs:.2f}x smaller than the "
            f"UTF-8 input).")
        if case["size"] == 16 * MIB and peer_level6:
            ratio_6 = peer_level6["seconds"] / results["pyveskfile/protect"]["seconds"]
            lines.append(
                f"- With gzip level 6 instead of its default 9, the peer protects the 16 MiB "
                f"text in {human_time(peer_level6['seconds'])} ({ratio_6:.2f}x pyveskfile's "
                f"time) and writes {peer_level6['out_bytes'] / MIB:.2f} MiB.")
    return lines


def plot(cases: list[dict], path: Path, title: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = ["binary Plain/Plain", "text Utf16be/Gzip"]
    colours = {"pyveskfile": "tab:blue", "peer": "tab:orange", "openssl": "tab:green"}
    styles = {"protect": "-", "restore": "--"}
    figure, axes = plt.subplots(1, len(panels), figsize=(12, 5), sharey=True)
    for axis, panel in zip(axes, panels):
        chosen = sorted((c for c in cases if c["setting"] == panel), key=lambda c: c["size"])
        sizes = [c["size"] for c in chosen]
        for impl in IMPLS:
            for op in OPS:
                key = f"{impl}/{op}"
                points = [(c["size"], c["size"] / c["results"][key]["seconds"] / 1e6)
                          for c in chosen if key in c["results"]]
                if points:
                    axis.plot(*zip(*points), styles[op], marker="o", markersize=4,
                              color=colours[impl], label=f"{impl} {op}")
        axis.set_xscale("log", base=2)
        axis.set_yscale("log")
        axis.set_xticks(sizes, [human_size(s) for s in sizes])
        axis.set_title(panel)
        axis.set_xlabel("file size")
        axis.grid(True, which="both", alpha=0.3)
        axis.legend(fontsize=8)
    axes[0].set_ylabel("throughput, MB/s of the original file")
    figure.suptitle(title, fontsize=10)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)


def main(argv: list[str]) -> int:
    if len(argv) > 2 and argv[1] == "--child":
        child_main(json.loads(argv[2]))
        return 0
    quick = "--quick" in argv
    if "--threads-only" in argv:
        load = os.getloadavg()[0]
        measured = measure_threads(quick)
        print("\n".join([f"Load average {load:.2f} at the start, {os.getloadavg()[0]:.2f} at "
                          f"the end, {os.cpu_count()} CPUs.", "", *thread_lines(measured), "",
                          *[f"- {'holds' if ok else 'MISSES'}: {text}"
                            for text, ok in thread_targets(measured)]]))
        return 0
    sizes = QUICK_SIZES if quick else SIZES
    if shutil.which("openssl") is None:
        raise SystemExit("openssl is not on PATH")
    began = time.perf_counter()
    info = machine()
    work = Path(tempfile.mkdtemp(prefix="vesk-compare-",
                                 dir="/dev/shm" if os.path.isdir("/dev/shm") else None))
    cases: list[dict] = []
    batches: list[dict] = []
    floors_by_size: dict[int, dict] = {}
    peer_level6: dict = {}
    try:
        small = {kind: work / f"check.{kind}" for kind in ("binary", "text")}
        for kind, path in small.items():
            child("make_input", kind=kind, size=64 * KIB, path=str(path))
        checked = child("check", binary=str(small["binary"]), text=str(small["text"]))["checked"]
        print("each implementation restores the other's files: " + ", ".join(checked))
        for size in sizes:
            inputs = {kind: work / f"input.{kind}" for kind in ("binary", "text")}
            for kind, path in inputs.items():
                child("make_input", kind=kind, size=size, path=str(path))
            for name, kind, packed in SETTINGS:
                case = measure_case(name, kind, packed, size, inputs[kind], work,
                                    runs_for(size, packed, quick))
                cases.append(case)
                summary = ", ".join(f"{key} {human_time(v['seconds'])}"
                                    for key, v in case["results"].items())
                print(f"{name} {human_size(size)}: {summary}", flush=True)
                batch = measure_batch(name, packed, size, inputs[kind],
                                      1 if quick else BATCH_RUNS)
                if batch:
                    batches.append(batch)
                    summary = ", ".join(f"{key} {human_time(v['seconds'])}"
                                        for key, v in batch["results"].items())
                    print(f"{name} {human_size(size)} batch of {batch['count']}: {summary}",
                          flush=True)
            if size == 16 * MIB:
                level6 = [child("measure", impl="peer", op="protect", packed=True,
                                src=str(inputs["text"]), out=None, expect=None,
                                compresslevel=6)
                          for _ in range(runs_for(size, True, quick))]
                peer_level6 = {"seconds": statistics.median(s["seconds"] for s in level6),
                               "out_bytes": level6[0]["out_bytes"]}
            if size >= 16 * MIB:
                floors_by_size[size] = child("floors", src=str(inputs["binary"]))
            for path in work.iterdir():
                if path.name not in {p.name for p in small.values()}:
                    path.unlink()
        full_key = child("peer_full_key_check")
        threads = measure_threads(quick)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    date = datetime.date.today().isoformat()
    load_end = os.getloadavg()
    described = (f"{info['cpus']} × {info['cpu']}, {info['memory_gib']:.0f} GiB, Linux "
                 f"{info['kernel']}; Python {info['python']}; system {info['openssl']} "
                 f"(pyveskfile and the openssl command); cryptography {info['cryptography']} "
                 f"with its own {info['cryptography_openssl']} (the peer)")
    lines = [
        "# pyveskfile beside the alternatives",
        "",
        f"Run of {date} on {described}. Load average "
        f"{info['load'][0]:.2f} at the start and {load_end[0]:.2f} at the end; the whole "
        f"report took {(time.perf_counter() - began) / 60:.1f} min.",
        "",
        "Times are medians of the runs. pyveskfile and the peer (bench/peer.py: "
        "`cryptography`, gzip at its default level, str.encode) are timed around the first "
        "call of a fresh process, imports done and nothing else warmed up, so each call pays "
        "for loading its identities and any one-time set-up of its library; the "
        "openssl pair (`cms -sign` + `cms -encrypt -aes-256-gcm`, `cms -decrypt` + "
        "`cms -verify -noverify`) is timed as two whole commands, process start-up included, "
        "and has no compression or UTF-16BE, so it has no Utf16be/Gzip rows. Ratios above 1 "
        "mean pyveskfile is faster. Peak RSS is the whole process's, interpreter and input "
        f"included; for openssl it is at least the launching script's own "
        f"{high_water_kib() / 1024:.0f} MiB, which a new process inherits.",
        "",
        *table(cases),
        "",
        "## Batches: many files in one process, the same identities",
        "",
        "Each run is one process that makes one warm-up call and then protects (or restores) "
        "the given number of different files of one size between the same two parties; the "
        "figure is the time per file, the median of the runs. The peer runs as written (it "
        "loads its identities in every call, as pyveskfile's functions take theirs) and, in "
        "the last columns, with its identities loaded once for the whole batch.",
        "",
        *batch_table(batches),
        "",
        "## Targets",
        "",
        *[f"- {'holds' if ok else 'MISSES'}: {text}"
          for text, ok in targets(cases, batches, floors_by_size, peer_level6)
          + thread_targets(threads)],
        "",
        "## Threads",
        "",
        *thread_lines(threads),
        "",
        "## Floors",
        "",
        *(floors_lines(floors_by_size[max(floors_by_size)], cases, full_key)
          if floors_by_size else []),
        "",
        "## Compression",
        "",
        *compression_lines(cases, peer_level6),
        "",
        "![throughput](compare.png)",
        "",
    ]
    report = "\n".join(lines)
    print()
    print(report)
    # A quick run is for trying the script, and never replaces the committed results.
    folder = Path(tempfile.gettempdir()) if quick else RESULTS
    folder.mkdir(exist_ok=True)
    (folder / "compare.md").write_text(report, encoding="utf-8")
    plot(cases, folder / "compare.png",
         f"pyveskfile, the Python peer and the openssl pair, {date}, {info['cpus']} × "
         f"{info['cpu']}")
    print(f"wrote {folder / 'compare.md'} and {folder / 'compare.png'}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
