#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into corpus/ (run again after adding an answer
code or a decoder; the files are kept in the tree)."""
import os
import random
import re
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

# Every answer code the box sends: the rows of the engine's one answer table.
ROWS = os.path.join(HERE, "..", "..", "core", "engine", "SharedRows.h")
with open(ROWS) as rows:
    ANSWERS = sorted({int(code, 16) for code in
                      re.findall(r"^\s*\{(0x[0-9A-Fa-f]{2}), \w+, E::\w+\},", rows.read(), re.M)})
# Decoders of fuzz_decoders.cpp, in its table's order, with the code each one reads.
DECODER_CODES = [0x81, 0xA2, 0xB8, 0x02, 0x03, 0x83, 0x89, 0x88, 0xA3, 0x05, 0x07, 0x82, 0x82,
                 0x01, 0x84, 0xA4, 0xA5, 0x34, 0x33, 0xB7, 0xB9, 0xBB, 0xBC, 0x25, 0x8A, 0x8E,
                 0x8F, 0x5F, 0xB1, 0xB5, 0xB6, 0x12, 0xFA, 0x20]

rng = random.Random(20261224)


def fields(code, n):
    """Plausible fields: a port, an identifier, a length, then counting bytes."""
    f = [0x01, 0x18, 0xFE, 0xF1, 0x17, 0x01, 0x00, 0x08]
    f += [(code + i) & 0xFF for i in range(n)]
    return bytes(f[:n])


def frame(code, length):
    return bytes([0x10, 0x02, code]) + fields(code, length - 5) + bytes([0x10, 0x03])


def write(directory, name, data):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def receive():
    d = os.path.join(CORPUS, "receive")
    for code in ANSWERS:
        for length in (21, 27):
            write(d, f"{code:02x}_{length}", frame(code, length))
    for length in (21, 27):
        write(d, f"all_glued_{length}", b"".join(frame(c, length) for c in ANSWERS))
    write(d, "all_mixed", b"".join(frame(c, 21 if i % 2 else 27) for i, c in enumerate(ANSWERS)))
    # Frames cut apart with noise between the pieces, and one frame's tail before the next.
    for i, code in enumerate(ANSWERS[:8]):
        f = frame(code, 21)
        cut = 3 + i * 2
        noise = bytes(rng.choice([0x10, 0x02, 0x03, 0x00, 0xFF]) for _ in range(5))
        write(d, f"split_{code:02x}", f[:cut] + noise + f + f[cut:] + frame(0x81, 21))
    # J1708 in two parts, whole.
    write(d, "j1708_parts", frame(0x85, 21) + frame(0x86, 21))


def decoders():
    d = os.path.join(CORPUS, "decoders")
    for index, code in enumerate(DECODER_CODES):
        for n in (17, 23):
            write(d, f"{index:02d}_{n}", bytes([index, code]) + fields(code, n - 1))


def cli_parsers():
    d = os.path.join(CORPUS, "cli_parsers")
    for i, text in enumerate(["7DF", "0x18FEF1", "DEADBEEF", "de ad be ef", "DE.AD:BE-EF",
                              "123#DEADBEEF", "18FEF100#0102030405060708", "123#R", "123#R4",
                              "7FF#", "1FFFFFFF#00"]):
        write(d, f"{i:02d}", text.encode())


def can_log():
    d = os.path.join(CORPUS, "can_log")
    lines = ["(1700000000.123456) can0 123#DEADBEEF",
             "(1700000000.223456) can1 18FEF100#0102030405060708 R",
             "(1700000000.323456) vcan0 7DF#R",
             "(1700000000.423456) can0 7E8#R4 T",
             "(0.000001)\tcan1\t1FFFFFFF#\r"]
    write(d, "hand_written", ("\n".join(lines) + "\n").encode())


if __name__ == "__main__":
    # corpus/can_log also holds logs other tools wrote (python-can's writer, can-utils'
    # asc2log, mivo can dump --log, with error frames too), kept as they came; only the
    # generated seeds are redone.
    for generated in ("receive", "decoders", "cli_parsers"):
        shutil.rmtree(os.path.join(CORPUS, generated), ignore_errors=True)
    receive()
    decoders()
    cli_parsers()
    can_log()
