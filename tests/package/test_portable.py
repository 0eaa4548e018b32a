"""The portable tarball, as a player of another distribution gets it (packaging/build-portable,
made here of the portable program built against the test's HTTPS server): what it holds, the C
library it needs, a default run in a root that holds nothing but Debian's C library package and
the libraries left to the system, with certificates where Fedora keeps them, and install.sh with
the installed copy started in that root.

The root is entered with chroot from a mount namespace of this suite's own (its /dev/null and
/proc are bind mounts there); the network namespace comes from tests/support/isolate.py, where
nginx serves the site with a certificate of a CA made by the test."""

import ctypes
import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

BUILD_DIR = os.environ.get("KORVANE_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("KORVANE_SOURCE_DIR", "")
VERSION = os.environ.get("KORVANE_VERSION", "")
PROGRAM = os.environ.get("KORVANE_PORTABLE_TLS_BIN", "")
FAKE_CLIENT = os.environ.get("KORVANE_FAKE_CLIENT", "")
TLS_HOST = os.environ.get("KORVANE_LOOPBACK_TLS_HOST", "localhost")
TLS_PORT = int(os.environ.get("KORVANE_LOOPBACK_TLS_PORT", "27811"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
from nginx_support import RELEASE_PATH, Nginx, make_test_ca  # noqa: E402
from support import machine_refusal  # noqa: E402
import sample_build  # noqa: E402

NAME = "korvane-updater"
APP_ID = "example.korvane.Korvane"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 96, 128, 192, 256)
NEWEST_GLIBC = (2, 36)
FEDORA_BUNDLE = "/etc/pki/tls/certs/ca-bundle.crt"
# Where a player unpacks the tarball, inside the root.
DOWNLOADS = "/home/player/Downloads"
BUILD = ("2021.06.01", "2021-06-01T12:00:00+02:00")
COMMAND_SECONDS = 300
RUN_SECONDS = 60
CLONE_NEWNS = 0x00020000


def run(words, **options):
    return subprocess.run(words, capture_output=True, text=True, timeout=COMMAND_SECONDS,
                          stdin=subprocess.DEVNULL, **options)


def system_libraries():
    """The sonames that packaging/portable/system-libraries leaves to the system."""
    with open(os.path.join(SOURCE_DIR, "packaging", "portable", "system-libraries")) as f:
        return {line.split("#")[0].strip() for line in f} - {""}


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def needed(path):
    dynamic = run(["readelf", "--dynamic", path])
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", dynamic.stdout)


def glibc_versions_needed(path):
    """The GLIBC_x.y versions whose symbols `path` needs, as tuples."""
    info = run(["readelf", "--version-info", "--wide", path])
    return {tuple(int(part) for part in version.split("."))
            for version in re.findall(r"Name: GLIBC_([0-9.]+)", info.stdout)}


def found_on_this_machine(path):
    """soname -> path for `path` and every library it needs, as this machine's loader finds them."""
    found = {}
    for line in run(["ldd", path]).stdout.splitlines():
        match = re.match(r"\s*(\S+) => (/\S+)", line)
        if match:
            found[match.group(1)] = match.group(2)
    return found


def loader_record(debug_output):
    """What the loader mapped, from its LD_DEBUG=libs,files output: the name each file was asked
    for by (a soname, or a path) -> the file, and the (name, path of the opener) of each library
    opened at run time. Each "generating link map" follows the last file it tried (or names the
    file itself)."""
    mapped, opened, tried = {}, [], None
    for line in debug_output.splitlines():
        text = line.split(":", 1)[-1].strip()
        if text.startswith("trying file="):
            tried = text[len("trying file="):]
        match = re.match(r"file=(.+?) \[\d+\];\s+dynamically loaded by (.+) \[\d+\]$", text)
        if match:
            opened.append((match.group(1), match.group(2)))
        match = re.match(r"file=(.+?) \[\d+\];\s+generating link map", text)
        if match:
            name = match.group(1)
            mapped[name] = name if "/" in name else tried
    return mapped, opened


def enter_private_mount_namespace():
    """Moves this process into a mount namespace of its own, whose mounts nobody else sees.
    Gives why not, or None."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        return "unshare(CLONE_NEWNS): " + os.strerror(ctypes.get_errno())
    private = run(["mount", "--make-rprivate", "/"])
    return None if private.returncode == 0 else private.stderr.strip()


def snapshot(folder):
    """Every path under `folder` with its kind, mode and content (links: their target)."""
    seen = {}
    for parent, folders, files in os.walk(folder):
        for entry in folders + files:
            path = os.path.join(parent, entry)
            status = os.lstat(path)
            if stat.S_ISLNK(status.st_mode):
                seen[path] = ("link", os.readlink(path))
            elif stat.S_ISDIR(status.st_mode):
                seen[path] = ("folder", stat.S_IMODE(status.st_mode))
            else:
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                seen[path] = ("file", stat.S_IMODE(status.st_mode), digest)
    return seen


class PortableTarball(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not (BUILD_DIR and SOURCE_DIR and VERSION and PROGRAM and FAKE_CLIENT):
            raise AssertionError("KORVANE_BUILD_DIR, _SOURCE_DIR, _VERSION, _PORTABLE_TLS_BIN or "
                                 "_FAKE_CLIENT unset: run through ctest")
        cls.tmp = tempfile.mkdtemp(prefix="korvane-portable-")
        try:
            cls.make_tarball()
            cls.make_root()
            cls.serve()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "nginx", None):
            cls.nginx.stop()
        for mount in getattr(cls, "mounts", []):
            run(["umount", "-l", mount])
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def make_tarball(cls):
        made = run([os.path.join(SOURCE_DIR, "packaging", "build-portable"), BUILD_DIR,
                    os.path.join(cls.tmp, "out"), PROGRAM])
        if made.returncode != 0:
            raise AssertionError("packaging/build-portable failed:\n" + made.stderr)
        cls.tarball = made.stdout.strip()
        cls.folder_name = "%s-%s-x86_64" % (NAME, VERSION)

    @classmethod
    def make_root(cls):
        """The C library's files, the libraries left to the system with what they need in turn,
        certificates as Fedora keeps them, and the tarball unpacked in the player's Downloads."""
        cls.root = os.path.join(cls.tmp, "root")
        # The root's libraries, as paths inside it: the C library's and those left to the system
        # (`system`), and with them what these need in turn (`allowed`), which the program and
        # the tarball's libraries may not count on.
        cls.system, cls.allowed = set(), set()
        listed = run(["dpkg", "-L", "libc6"]).stdout.splitlines()
        for path in listed:
            if not os.path.isdir(path) and os.path.lexists(path):  # folders come as needed
                cls.copy_into_root(path, path)
                cls.system.add(path)
        for soname in sorted(system_libraries()):
            path = os.path.join("/lib/x86_64-linux-gnu", soname)
            if not os.path.exists(path):
                continue  # not on this machine (the Vulkan loader, say): not needed either
            cls.system.add(path)
            for dependency in [path] + list(found_on_this_machine(path).values()):
                cls.copy_into_root(os.path.realpath(dependency), dependency)  # once
                cls.allowed.add(dependency)
        cls.allowed |= cls.system
        cls.ca, certificate, key = make_test_ca(os.path.join(cls.tmp, "ca"))
        cls.tls = (certificate, key)
        cls.copy_into_root(cls.ca, FEDORA_BUNDLE)
        os.makedirs(cls.in_root("/etc/ssl"))
        os.symlink("../pki/tls/certs", cls.in_root("/etc/ssl/certs"))
        for folder in ("/tmp", "/proc", "/home/player", DOWNLOADS):
            os.makedirs(cls.in_root(folder), exist_ok=True)
        os.chmod(cls.in_root("/tmp"), 0o1777)
        os.makedirs(cls.in_root("/dev"))
        open(cls.in_root("/dev/null"), "w").close()  # a mount point
        with tarfile.open(cls.tarball) as tarball:
            tarball.extractall(cls.in_root(DOWNLOADS))
        cls.program = os.path.join(DOWNLOADS, cls.folder_name, NAME)

        why_not = enter_private_mount_namespace()
        if why_not:
            raise machine_refusal("a mount namespace", why_not)
        cls.mounts = []
        for source, target in (("/dev/null", "/dev/null"), ("/proc", "/proc")):
            mounted = run(["mount", "--rbind", source, cls.in_root(target)])
            if mounted.returncode != 0:
                raise machine_refusal("a bind mount of %s" % source, mounted.stderr.strip())
            cls.mounts.append(cls.in_root(target))

    @classmethod
    def serve(cls):
        cls.site = os.path.join(cls.tmp, "site")
        sample_build.write_site(cls.site, ["%s:%s" % BUILD], client=FAKE_CLIENT)
        cls.nginx = Nginx(os.path.join(cls.tmp, "nginx"), cls.site, TLS_PORT, tls=cls.tls)
        cls.nginx.start()

    @classmethod
    def in_root(cls, path):
        return os.path.join(cls.root, path.lstrip("/"))

    @classmethod
    def copy_into_root(cls, source, path):
        """Puts the file `source` at `path` inside the root; a link stays a link."""
        target = cls.in_root(path)
        if os.path.lexists(target):
            return
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if os.path.islink(source):
            os.symlink(os.readlink(source), target)
        else:
            shutil.copy2(source, target)

    def unpacked(self, *parts):
        return os.path.join(self.tmp, "unpacked", self.folder_name, *parts)

    def setUp(self):
        if not os.path.exists(self.unpacked()):
            with tarfile.open(self.tarball) as tarball:
                tarball.extractall(os.path.join(self.tmp, "unpacked"))

    # --- the tarball ---------------------------------------------------------------------------

    def test_holds_the_program_the_libraries_not_left_to_the_system_and_the_desktop_files(self):
        with tarfile.open(self.tarball) as tarball:
            members = {member.name: member for member in tarball.getmembers()}
        self.assertEqual(os.path.basename(self.tarball), self.folder_name + ".tar.gz")
        top = {name.split("/")[0] for name in members}
        self.assertEqual(top, {self.folder_name}, "everything in one folder")
        inside = lambda *parts: members.get("/".join((self.folder_name,) + parts))
        for executable in (NAME, "install.sh"):
            self.assertEqual(inside(executable).mode, 0o755, executable)
        for path in (("README",), ("share", "applications", APP_ID + ".desktop"),
                     ("share", "metainfo", APP_ID + ".metainfo.xml"),
                     ("share", "man", "man6", NAME + ".6.gz"),
                     ("share", "doc", NAME, "copyright")):
            self.assertIsNotNone(inside(*path), path)
        for size in ICON_SIZES:
            self.assertIsNotNone(inside("share", "icons", "hicolor", "%dx%d" % (size, size),
                                        "apps", APP_ID + ".png"))
        self.assertEqual({(m.uid, m.gid) for m in members.values()}, {(0, 0)})

        program = self.unpacked(NAME)
        dynamic = run(["readelf", "--dynamic", program]).stdout
        self.assertRegex(dynamic, r"\(RPATH\)\s+Library rpath: \[\$ORIGIN/lib\]")
        # The copied libraries: the closure of what the program needs, less what the system has.
        bundled = set(os.listdir(self.unpacked("lib")))
        system = system_libraries()
        reached, queue = set(), list(needed(program))
        while queue:
            soname = queue.pop()
            if soname in system or soname in reached:
                continue
            reached.add(soname)
            self.assertIn(soname, bundled, "needed but not in lib/")
            queue += needed(self.unpacked("lib", soname))
        self.assertEqual(bundled, reached)
        # Those of which Debian ships no archive (cmake/portable.cmake).
        self.assertTrue({"libgssapi_krb5.so.2", "libsasl2.so.2", "libp11-kit.so.0",
                         "libisal.so.2", "libsamplerate.so.0", "libdecor-0.so.0"} <= bundled,
                        bundled)
        # The C++ runtime and what Debian ships as static archives are inside the program.
        for linked_in in ("libstdc++.so.6", "libgcc_s.so.1", "libSDL2-2.0.so.0", "libXss.so.1",
                          "libfreetype.so.6", "libpng16.so.16", "libbz2.so.1.0", "libz.so.1",
                          "libcurl.so.4", "libssl.so.3", "libcrypto.so.3", "libnghttp2.so.14",
                          "libgnutls.so.30", "libldap-2.5.so.0"):
            self.assertNotIn(linked_in, needed(program) + sorted(bundled))
        # And each library carried comes with its licence.
        licences = os.listdir(self.unpacked("share", "doc", NAME, "libraries"))
        self.assertTrue({"libcurl4-openssl-dev", "libssl-dev", "libgnutls28-dev", "libsdl2-dev",
                         "libstdc++-12-dev", "libgssapi-krb5-2", "libisal2"} <= set(licences),
                        licences)

    def test_no_file_needs_a_c_library_newer_than_2_36(self):
        checked = 0
        for parent, _, files in os.walk(self.unpacked()):
            for name in files:
                path = os.path.join(parent, name)
                if os.path.islink(path) or not is_elf(path):
                    continue
                checked += 1
                versions = glibc_versions_needed(path)
                self.assertTrue(versions, "%s needs no GLIBC version at all?" % path)
                self.assertLessEqual(max(versions), NEWEST_GLIBC, path)
        self.assertGreater(checked, 10)

    # --- in the bare root --------------------------------------------------------------------

    def run_in_root(self, home, words=(), environment=None, program=None):
        """A run of `program` (a path inside the root; by default the unpacked tarball's) with
        `words`, inside the root, its home `home` (a path inside the root), as a player starts
        it. The result's `record` is its loader's record of the run (LD_DEBUG), kept outside the
        home."""
        program = program or self.program
        os.makedirs(self.in_root(home), exist_ok=True)
        records = tempfile.mkdtemp(prefix="ld-debug-", dir=self.in_root("/tmp"))
        inside = "/tmp/" + os.path.basename(records)
        env = {"HOME": home, "PATH": "/usr/bin:/bin", "KORVANE_CLIENT_LOG": home + "/client.log",
               "LD_DEBUG": "libs,files", "LD_DEBUG_OUTPUT": inside + "/ld-debug"}
        env.update(environment or {})

        def enter_root():
            os.chroot(self.root)
            os.chdir(home)

        result = subprocess.run([program] + list(words), env=env, preexec_fn=enter_root,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=RUN_SECONDS)
        # Its record among those of the processes it started (the client's).
        result.record = None
        for name in sorted(os.listdir(records)):
            with open(os.path.join(records, name)) as f:
                record = f.read()
            if "needed by %s " % program in record:
                result.record = record
        return result

    def assert_libraries_resolve_in(self, record, program, folder):
        """From the loader's record of a run of `program` (a path inside the root) from `folder`
        (the tarball's folder or an install of it): every file it mapped is one of folder/lib/
        or one the root was given, every library of folder/lib/ was mapped, and what the program
        and the libraries of folder/lib/ need or open is theirs or left to the system (the C
        library's and those of packaging/portable/system-libraries), never one that the root
        holds only because a system library needs it."""
        self.assertIsNotNone(record, "no loader record of the run of %s" % program)
        own = folder + "/lib/"
        mapped, opened = loader_record(record)
        for path in mapped.values():
            self.assertTrue(path.startswith(own) or path in self.allowed,
                            "%s is neither the tarball's nor the system's" % path)
        own_mapped = sorted(path for path in mapped.values() if path.startswith(own))
        self.assertEqual([os.path.basename(path) for path in own_mapped],
                         sorted(os.listdir(self.in_root(own))))
        system = system_libraries()
        asked = [(soname, requester) for requester in [program] + own_mapped
                 for soname in needed(self.in_root(requester))]
        asked += [(name, opener) for name, opener in opened
                  if opener == program or opener.startswith(own)]
        for name, requester in asked:
            path = mapped.get(name)
            if path is None:  # the loader itself, mapped before any record
                self.assertIn(name, system, "%s, needed by %s, was not mapped" % (name, requester))
                continue
            self.assertTrue(path.startswith(own) or path in self.system,
                            "%s needs %s, which only a system library brought: %s"
                            % (requester, name, path))

    def client_starts(self, home, expected=0):
        """The client's record of its starts, once it holds `expected` lines (it runs on after
        the updater has ended), or as it is after 10 s; and once the clients it records have
        ended, so that the next start, which leaves a client started a moment ago that still
        runs, starts its own."""
        path = self.in_root(home + "/client.log")
        deadline = time.monotonic() + 10
        while True:
            starts = []
            if os.path.exists(path):
                with open(path) as f:
                    starts = f.read().splitlines()
            if len(starts) >= expected or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        self.wait_for_clients_to_end(home)
        return starts

    def wait_for_clients_to_end(self, home, seconds=10):
        """Waits until no process runs the client installed under `home` (the fake client ends
        as soon as it has logged its start)."""
        client = self.in_root(home + "/.local/share/godot/app_userdata/Korvane/client/korvane")
        if not os.path.exists(client):
            return
        program = os.stat(client)
        deadline = time.monotonic() + seconds
        while True:
            running = []
            for entry in os.listdir("/proc"):
                try:
                    runs = os.stat("/proc/%s/exe" % entry)
                except (OSError, ValueError):
                    continue
                if (runs.st_dev, runs.st_ino) == (program.st_dev, program.st_ino):
                    running.append(int(entry))
            if not running:
                return
            if time.monotonic() > deadline:
                self.fail("the client still runs %d s after its start: %s" % (seconds, running))
            time.sleep(0.01)

    def expected_output(self, home, installs):
        root = home + "/.local/share/godot/app_userdata/Korvane"
        lines = ['Application path: "%s"' % self.program, 'Updater path: "%s"' % (
            root + "/" + NAME), 'Path: "%s/update_info"' % root, "Running default install..."]
        if installs:
            lines += ["Running remote install...", "Running local install..."]
        lines.append("Launching client...")
        for name in ("korvane", "bin/korvane-updater", "bin/korvane_setup", "bin/korvane_oauth"):
            lines.append('chmod "%s/client/%s"' % (root, name))
        return lines

    def package_requests(self):
        return [r for r in self.nginx.requests() if r["uri"] != RELEASE_PATH]

    def test_a_default_run_in_a_bare_root_installs_and_starts_the_client_then_finds_it_current(
            self):
        home = "/home/player"
        before = len(self.package_requests())

        first = self.run_in_root(home)

        self.assertEqual(first.returncode, 0, first.stderr[-4000:])
        self.assertEqual([line for line in first.stdout.splitlines()
                          if not line.startswith("Korvane client ")],
                         self.expected_output(home, installs=True), first.stderr[-4000:])
        self.assertEqual(self.client_starts(home, 1), [BUILD[0] + " 0"])
        requests = self.package_requests()[before:]
        self.assertEqual([(r["uri"], r["status"], r["protocol"]) for r in requests],
                         [("/%s/korvane-linux.zip" % BUILD[0], 200, "HTTP/2.0")])
        self.assert_libraries_resolve_in(first.record, self.program,
                                         os.path.join(DOWNLOADS, self.folder_name))

        second = self.run_in_root(home)

        self.assertEqual(second.returncode, 0, second.stderr[-4000:])
        self.assertEqual([line for line in second.stdout.splitlines()
                          if not line.startswith("Korvane client ")],
                         self.expected_output(home, installs=False), second.stderr[-4000:])
        self.assertEqual(self.client_starts(home, 2), [BUILD[0] + " 0"] * 2)
        self.assertEqual(self.package_requests()[before:], requests, "downloaded again")
        self.assert_libraries_resolve_in(second.record, self.program,
                                         os.path.join(DOWNLOADS, self.folder_name))

    def test_without_ca_certificates_a_run_says_so_and_ssl_cert_file_or_dir_names_them(self):
        home = "/home/no-certificates"
        os.makedirs(self.in_root(home))
        moved = home + "/test-ca.pem"
        os.rename(self.in_root(FEDORA_BUNDLE), self.in_root(moved))
        self.addCleanup(os.rename, self.in_root(moved), self.in_root(FEDORA_BUNDLE))
        # A folder as c_rehash makes it: the CA under its subject's hash.
        hashed = run(["openssl", "x509", "-hash", "-noout", "-in", self.ca])
        self.assertEqual(hashed.returncode, 0, hashed.stderr)
        folder = home + "/certificates"
        self.copy_into_root(self.ca, "%s/%s.0" % (folder, hashed.stdout.strip()))
        asked = len(self.nginx.requests())

        refused = self.run_in_root(home)

        # No dialog program and no display in the root: the failure's report goes to standard
        # error (its debug form, which carries the message).
        self.assertEqual(refused.returncode, 101, refused.stderr[-4000:])
        self.assertIn('"https://%s:%d%s",\n        TransportError(\n            ServerCertificate,'
                      % (TLS_HOST, TLS_PORT, RELEASE_PATH), refused.stderr)
        self.assertIn('"no CA certificates found on this system, so no server can be trusted: '
                      'there is no certificate bundle at /etc/ssl/certs/ca-certificates.crt, %s, '
                      % FEDORA_BUNDLE, refused.stderr)
        self.assertIn("Install your distribution's CA certificates", refused.stderr)
        self.assertEqual(self.nginx.requests()[asked:], [])
        self.assertEqual(self.client_starts(home), [])

        named = self.run_in_root(home, environment={"SSL_CERT_FILE": moved})

        self.assertEqual(named.returncode, 0, named.stderr[-4000:])
        self.assertEqual(self.client_starts(home, 1), [BUILD[0] + " 0"])

        # The release service is asked over HTTPS again, the server checked through the folder.
        asked = len(self.nginx.requests())
        in_folder = self.run_in_root(home, environment={"SSL_CERT_DIR": "/nowhere:" + folder})

        self.assertEqual(in_folder.returncode, 0, in_folder.stderr[-4000:])
        self.assertEqual([r["uri"] for r in self.nginx.requests()[asked:]], [RELEASE_PATH])
        self.assertEqual(self.client_starts(home, 2), [BUILD[0] + " 0"] * 2)

    # --- install.sh ----------------------------------------------------------------------------

    def make_home(self):
        """A player's home with files of their own: another program's menu entry, link and icon,
        and the game's data folder."""
        home = os.path.join(self.tmp, "install home %s" % self.id().rsplit(".", 1)[-1])
        for path, text in ((".local/share/applications/other.desktop", "[Desktop Entry]\n"),
                           (".local/bin/other-tool", "#!/bin/sh\n"),
                           (".local/share/icons/hicolor/48x48/apps/other.png", "png"),
                           (".local/share/godot/app_userdata/Korvane/update_info", "[active]\n"),
                           (".local/share/godot/app_userdata/Korvane/client/korvane", "game")):
            os.makedirs(os.path.dirname(os.path.join(home, path)), exist_ok=True)
            with open(os.path.join(home, path), "w") as f:
                f.write(text)
        return home

    def show_in_root(self, folder):
        """Makes `folder` appear at the same path inside the root, for the rest of the test (a
        bind mount): the absolute paths that install.sh writes lead to the same files there."""
        inside = self.in_root(folder)
        os.makedirs(inside)
        mounted = run(["mount", "--bind", folder, inside])
        self.assertEqual(mounted.returncode, 0, mounted.stderr)
        self.addCleanup(run, ["umount", "-l", inside])

    def install_sh(self, home, *words, script=None):
        return run([script or self.unpacked("install.sh")] + list(words),
                   env={"HOME": home, "PATH": "/usr/bin:/bin"})

    def test_install_sh_then_uninstall_leave_the_home_as_it_was(self):
        # install.sh runs with this machine's shell and tools (the root has none), in a home that
        # the root shows at the same path, where the installed program then starts.
        home = self.make_home()
        self.show_in_root(home)
        before = snapshot(home)

        installed = self.install_sh(home)

        self.assertEqual(installed.returncode, 0, installed.stderr)
        program_dir = os.path.join(home, ".local", "lib", NAME)
        program = os.path.join(program_dir, NAME)
        link = os.path.join(home, ".local", "bin", NAME)
        self.assertEqual(os.readlink(link), program)
        self.assertEqual(sorted(os.listdir(os.path.join(program_dir, "lib"))),
                         sorted(os.listdir(self.unpacked("lib"))))
        # Started in the bare root through its link, it loads what it needs from the install.
        started = self.run_in_root(home, ["--bogus"], program=link)
        self.assertEqual((started.returncode, started.stderr.splitlines()[0]),
                         (101, "Unrecognized argument."), started.stderr)
        self.assert_libraries_resolve_in(started.record, link, program_dir)
        entry = os.path.join(home, ".local", "share", "applications", APP_ID + ".desktop")
        checked = run(["desktop-file-validate", entry])
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))
        with open(entry) as f:
            exec_lines = [line for line in f.read().splitlines() if line.startswith("Exec=")]
        # The home's name holds a space: the path is quoted.
        self.assertEqual(exec_lines, ['Exec="%s"' % program])
        for size in ICON_SIZES:
            self.assertTrue(os.path.isfile(os.path.join(
                home, ".local", "share", "icons", "hicolor", "%dx%d" % (size, size), "apps",
                APP_ID + ".png")), size)
        for path in (("metainfo", APP_ID + ".metainfo.xml"), ("man", "man6", NAME + ".6.gz")):
            self.assertTrue(os.path.isfile(os.path.join(home, ".local", "share", *path)), path)

        again = self.install_sh(home)  # a newer tarball over the old install
        self.assertEqual(again.returncode, 0, again.stderr)
        removed = self.install_sh(home, "--uninstall", script=os.path.join(program_dir,
                                                                           "install.sh"))

        self.assertEqual(removed.returncode, 0, removed.stderr)
        self.assertEqual(snapshot(home), before)
        nothing = self.install_sh(home, "--uninstall")
        self.assertEqual(nothing.returncode, 0, nothing.stderr)
        self.assertIn("nothing to remove", nothing.stdout)

    def test_install_sh_never_replaces_another_programs_file(self):
        home = self.make_home()
        foreign = os.path.join(home, ".local", "bin", NAME)
        with open(foreign, "w") as f:
            f.write("#!/bin/sh\necho another program\n")
        before = snapshot(home)

        refused = self.install_sh(home)

        self.assertEqual(refused.returncode, 1)
        self.assertEqual(refused.stderr, "install.sh: %s is there already and is not from an "
                                         "install of this program: nothing was changed\n" % foreign)
        self.assertEqual(snapshot(home), before)


if __name__ == "__main__":
    unittest.main()
