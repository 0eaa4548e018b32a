#!/usr/bin/env python3
"""Generates a sample build of the Korvane client as a zip package, and a release-service answer.

The client executable is a shell script that records that it started (in $KORVANE_CLIENT_LOG
when that is set) and prints a line; the three programs in bin/ are small scripts too.

    sample_build.py package OUT.zip TAG [--filler-mb N] [--client PROGRAM]
    sample_build.py site DIR TAG:CREATED_AT [TAG:CREATED_AT ...] [--filler-mb N] [--client PROGRAM]

--client puts the file PROGRAM in the package as the client executable, in place of the script.

`site` lays out a folder that a plain static HTTP server can serve as both the release service
and the package host: DIR/v1/client/latestVersions/release and DIR/TAG/korvane-linux.zip.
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
    args = parser.parse_args()
    if args.command == "package":
        write_package(args.out, args.tag, args.filler_mb, args.client)
    else:
        write_site(args.directory, args.builds, args.filler_mb, args.client)


if __name__ == "__main__":
    main()
