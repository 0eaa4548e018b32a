#!/usr/bin/env python3
"""Writes a zip package shaped like a real client build, for bench/unpack.

Usage: make_package.py OUTPUT.zip deflate|bzip2|small [--folders N] [--seed N] [--client]

Contents of deflate and bzip2 (about 300 MB unpacked): a 70 MB executable (code-like, about
2:1), a 200 MB data pack of 1 MB blocks alternating incompressible and text-like data, four
helper programs and a thousand small text files in nested folders.

Contents of small (about 210 MB unpacked, deflated): a game laid out as many small files, 100,000
text-like files of 200 B to 4 KB in 1,000 folders (10 top folders of 100), each folder listed
with its files as zip tools list them. --folders sets the number of folders of 100 files (a
smaller game for a quick run); --seed another seed, which gives other contents and sizes under
the same names (a build where every file changed); --client makes the package one that the
updater can install and start: its `korvane` begins as a shell script that exits at once, and
`bin/` holds the three helper programs as small scripts.

The content is seeded, so every run writes the same bytes.
"""
import argparse
import random
import zipfile

MB = 1 << 20
# A client program that the updater can start: the shell reads a script as it runs it, so
# whatever follows the `exit` is never read.
RUNNABLE_HEADER = b"#!/bin/sh\nexit 0\n"
HELPERS = ("korvane-updater", "korvane_setup", "korvane_oauth")


def word_pool(rng, size):
    """Text-like bytes that compress about 3:1 with deflate."""
    words = [
        bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz_") for _ in range(rng.randint(2, 12)))
        for _ in range(4000)
    ]
    out = bytearray()
    while len(out) < size:
        out += b" ".join(rng.choices(words, k=4096)) + b"\n"
    return bytes(out[:size])


def text_like(rng, pool, size):
    out = bytearray()
    while len(out) < size:
        start = rng.randrange(0, len(pool) - 65536)
        out += pool[start:start + 65536]
    return bytes(out[:size])


def code_like(rng, pool, size):
    """Mostly text-like pieces with random bytes mixed in, like machine code with tables."""
    out = bytearray()
    while len(out) < size:
        if rng.random() < 0.3:
            out += rng.randbytes(4096)
        else:
            start = rng.randrange(0, len(pool) - 16384)
            out += pool[start:start + 16384]
    return bytes(out[:size])


def data_pack(rng, pool, size):
    out = bytearray()
    block = 0
    while len(out) < size:
        out += rng.randbytes(MB) if block % 2 == 0 else text_like(rng, pool, MB)
        block += 1
    return bytes(out[:size])


def small_files(output, rng, pool, folders=1000, client=False):
    with zipfile.ZipFile(output, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        header = RUNNABLE_HEADER if client else b""
        archive.writestr("korvane", header + code_like(rng, pool, 1 * MB))
        if client:
            archive.writestr("bin/", b"")
            for name in HELPERS:
                archive.writestr("bin/" + name, RUNNABLE_HEADER)
        for folder_index in range(folders):
            folder = "assets/%02d/%03d/" % (folder_index // 100, folder_index % 100)
            if folder_index % 100 == 0:
                archive.writestr(folder[:len("assets/00/")], b"")
            archive.writestr(folder, b"")
            for index in range(100):
                size = rng.randint(200, 4096)
                archive.writestr(folder + "item%03d.res" % index, text_like(rng, pool, size))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("output")
    parser.add_argument("shape", choices=["deflate", "bzip2", "small"])
    parser.add_argument("--folders", type=int, default=1000, help="small: folders of 100 files")
    parser.add_argument("--seed", type=int, default=20261217, help="small: the contents' seed")
    parser.add_argument("--client", action="store_true",
                        help="small: a client program and helpers that the updater can start")
    args = parser.parse_args()
    output, method_name = args.output, args.shape
    if method_name == "small":
        rng = random.Random(args.seed)
        small_files(output, rng, word_pool(rng, 8 * MB), args.folders, args.client)
        return
    method = {"deflate": zipfile.ZIP_DEFLATED, "bzip2": zipfile.ZIP_BZIP2}[method_name]
    rng = random.Random(20240607)
    pool = word_pool(rng, 8 * MB)
    with zipfile.ZipFile(output, "w", compression=method) as archive:
        archive.writestr("bin/", b"")
        archive.writestr("korvane", code_like(rng, pool, 70 * MB))
        for name, size in [("korvane-updater", 6), ("korvane_setup", 3), ("korvane_oauth", 2),
                           ("crash_handler", 4)]:
            archive.writestr("bin/" + name, code_like(rng, pool, size * MB))
        archive.writestr("data/korvane.pck", data_pack(rng, pool, 200 * MB))
        for index in range(1000):
            folder = "data/res/%02d/" % (index % 40)
            size = rng.randint(200, 24000)
            archive.writestr(folder + "item%04d.cfg" % index, text_like(rng, pool, size))


if __name__ == "__main__":
    main()
