#!/usr/bin/env python3
"""Generates a sample build of the Korvane client as a zip package, and a release-service answer.

The client executable is a shell script that records that it started (in $KORVANE_CLIENT_LOG
when that is set) and prints a line; the three programs in bin/ are small scripts too.

    sample_build.py package OUT.zip TAG [--filler-mb N] [--client PROGRAM]
    sample_build.py site DIR TAG:CREATED_AT [TAG:CREATED_AT ...] [--filler-mb N] [--client PROGRAM]
    sample_build.py game-site DIR TAG:CREATED_AT:SEED [...] [--reversed TAG ...]

--client puts the file PROGRAM in the package as the client executable, in place of the script.

`site` lays out a folder that a plain static HTTP server can serve as both the release service
and the package host: DIR/v1/client/latestVersions/release and DIR/TAG/korvane-linux.zip.

`game-site` does the same with builds shaped like a game's, for updates that reuse what did not
change: the client and its programs (the tag in them), an engine of 3 MiB that every build holds
the same (engine.so), a pack of 2 MiB that each SEED makes anew (data/pack.bin), and 16 files of
40 to 100 KiB (data/fileNN.bin) of which the even ones change with SEED and the odd ones never
do; all of it incompressible, deflated. A build named by --reversed has its entries in the
reverse order. game_entries() and GAME_UNCHANGED tell the tests which entries are the same.
"""

import argparse
import json
import os
import random
import zipfile

CLIENT = """#!/bin/sh
echo "Korvane client {tag} started with $# arguments"
if [ -n "$KORVANE_CLIENT_LOG" ]; then echo "{tag} $#" >> "$KORVANE_CLIENT_LOG"; fi
"""
HELPER = "#!/bin/sh\necho \"{name} of build {tag}\"\n"


def write_package(path, tag, filler_mb=0, client=None):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as package:
        if client:
            with open(client, "rb") as program:
                package.writestr("korvane", program.read())
        else:
            package.writestr("korvane", CLIENT.format(tag=tag))
        package.writestr("bin/", "")
        for name in ("korvane-updater", "korvane_setup", "korvane_oauth"):
            package.writestr("bin/" + name, HELPER.format(name=name, tag=tag))
        package.writestr("data/version.txt", tag + "\n")
        package.writestr("data/readme.txt", "Sample build of the Korvane client.\n" * 20)
        if filler_mb:
            rng = random.Random(tag)
            chunk = 1 << 20
            with package.open("data/pack.bin", "w", force_zip64=True) as pack:
                for i in range(filler_mb):
                    # Half incompressible, half compressible, like real game data.
                    if i % 2:
                        pack.write(rng.randbytes(chunk))
                    else:
                        pack.write((b"korvane-level-data " * (chunk // 19 + 1))[:chunk])


# The entries of a game build that are the same whatever its tag and seed.
GAME_UNCHANGED = ["engine.so"] + ["data/file%02d.bin" % index for index in range(1, 16, 2)]


def game_entries(tag, seed):
    """The entries (name, data) of a game build, in their order."""
    fixed = random.Random(20210601)
    changing = random.Random(seed)
    entries = [("korvane", CLIENT.format(tag=tag).encode()), ("bin/", b"")]
    entries += [("bin/" + name, HELPER.format(name=name, tag=tag).encode())
                for name in ("korvane-updater", "korvane_setup", "korvane_oauth")]
    entries.append(("engine.so", fixed.randbytes(3 << 20)))
    entries.append(("data/pack.bin", changing.randbytes(2 << 20)))
    for index in range(16):
        size = 40960 + 4096 * index
        source = changing if index % 2 == 0 else fixed
        entries.append(("data/file%02d.bin" % index, source.randbytes(size)))
    entries.append(("data/version.txt", (tag + "\n").encode()))
    return entries


def write_game(path, tag, seed, reverse=False):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    entries = game_entries(tag, seed)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as package:
        for name, data in reversed(entries) if reverse else entries:
            package.writestr(name, data)


def write_release_answer(directory, builds):
    """The release answer listing (tag, created_at) pairs."""
    answer = os.path.join(directory, "v1", "client", "latestVersions", "release")
    os.makedirs(os.path.dirname(answer), exist_ok=True)
    with open(answer, "w") as f:
        json.dump({"data": [{"created_at": created_at, "tag": tag, "notes": "sample build"}
                            for tag, created_at in builds]}, f, indent=2)


def write_game_site(directory, builds, reversed_tags=()):
    listed = []
    for build in builds:
        tag, rest = build.split(":", 1)
        created_at, seed = rest.rsplit(":", 1)
        write_game(os.path.join(directory, tag, "korvane-linux.zip"), tag, int(seed),
                   tag in reversed_tags)
        listed.append((tag, created_at))
    write_release_answer(directory, listed)


def write_site(directory, builds, filler_mb=0, client=None):
    data = []
    for build in builds:
        tag, created_at = build.split(":", 1)
        write_package(os.path.join(directory, tag, "korvane-linux.zip"), tag, filler_mb, client)
        data.append({"created_at": created_at, "tag": tag, "notes": "sample build"})
    answer = os.path.join(directory, "v1", "client", "latestVersions", "release")
    os.makedirs(os.path.dirname(answer), exist_ok=True)
    with open(answer, "w") as f:
        json.dump({"data": data}, f, indent=2)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    package = sub.add_parser("package")
    package.add_argument("out")
    package.add_argument("tag")
    package.add_argument("--filler-mb", type=int, default=0)
    package.add_argument("--client")
    site = sub.add_parser("site")
    site.add_argument("directory")
    site.add_argument("builds", nargs="+")
    site.add_argument("--filler-mb", type=int, default=0)
    site.add_argument("--client")
    game_site = sub.add_parser("game-site")
    game_site.add_argument("directory")
    game_site.add_argument("builds", nargs="+")
    game_site.add_argument("--reversed", nargs="*", default=[])
    args = parser.parse_args()
    if args.command == "package":
        write_package(args.out, args.tag, args.filler_mb, args.client)
    elif args.command == "game-site":
        write_game_site(args.directory, args.builds, args.reversed)
    else:
        write_site(args.directory, args.builds, args.filler_mb, args.client)


if __name__ == "__main__":
    main()
