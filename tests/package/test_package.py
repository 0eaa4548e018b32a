"""The Debian package of this build, as a player gets it: what it holds and declares, what lintian
says of it, and an install with dpkg into a throwaway root, where the menu entry, the icons, the
metainfo, the manual page and the program itself are checked."""

import configparser
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

BUILD_DIR = os.environ.get("KORVANE_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("KORVANE_SOURCE_DIR", "")
VERSION = os.environ.get("KORVANE_VERSION", "")
NAME = "korvane-updater"
APP_ID = "example.korvane.Korvane"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 96, 128, 192, 256)
COMMAND_SECONDS = 300


def run(words, **options):
    return subprocess.run(words, capture_output=True, text=True, timeout=COMMAND_SECONDS,
                          stdin=subprocess.DEVNULL, **options)


def png_header(path):
    """(width, height, bit depth, colour type) from a PNG file's IHDR chunk."""
    with open(path, "rb") as f:
        head = f.read(26)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">IIBB", head[16:26])


def package_names(relation_field):
    """The package names of a Depends or Recommends field, alternatives included."""
    return {re.split(r"[ (:]", alternative.strip())[0]
            for group in relation_field.split(",") for alternative in group.split("|")
            if alternative.strip()}


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not (BUILD_DIR and SOURCE_DIR and VERSION):
            raise AssertionError("KORVANE_BUILD_DIR, _SOURCE_DIR or _VERSION unset: run through "
                                 "ctest")
        cls.tmp = tempfile.mkdtemp(prefix="korvane-package-")
        made = run([os.path.join(SOURCE_DIR, "packaging", "build-deb"), BUILD_DIR,
                    os.path.join(cls.tmp, "out")])
        if made.returncode != 0:
            shutil.rmtree(cls.tmp)
            raise AssertionError("packaging/build-deb failed:\n" + made.stderr)
        cls.deb = made.stdout.strip()
        # A root of its own with an empty package database: the package's dependencies are not
        # there, and no other package's triggers run.
        cls.root = os.path.join(cls.tmp, "root")
        cls.admin = os.path.join(cls.root, "var", "lib", "dpkg")
        for folder in ("info", "updates"):
            os.makedirs(os.path.join(cls.admin, folder))
        open(os.path.join(cls.admin, "status"), "w").close()
        cls.installed = run(["dpkg", "--root=" + cls.root, "--force-depends",
                             "--force-not-root", "--log=/dev/null", "-i", cls.deb])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def in_root(self, *parts):
        return os.path.join(self.root, *parts)

    def desktop_entry(self):
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str  # keys are case-sensitive
        entry.read(self.in_root("usr", "share", "applications", APP_ID + ".desktop"))
        return entry["Desktop Entry"]

    # --- the package file -------------------------------------------------------------------

    def test_holds_the_program_and_what_a_desktop_needs_with_their_modes(self):
        listing = run(["dpkg-deb", "--contents", self.deb])
        self.assertEqual(listing.returncode, 0, listing.stderr)
        files, owners = {}, set()
        for line in listing.stdout.splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            owners.add(owner)
            if not mode.startswith("d"):
                files[path] = mode
        expected = {
            "./usr/games/korvane-updater": "-rwxr-xr-x",
            "./usr/share/applications/%s.desktop" % APP_ID: "-rw-r--r--",
            "./usr/share/metainfo/%s.metainfo.xml" % APP_ID: "-rw-r--r--",
            "./usr/share/man/man6/korvane-updater.6.gz": "-rw-r--r--",
            "./usr/share/doc/korvane-updater/copyright": "-rw-r--r--",
            "./usr/share/doc/korvane-updater/changelog.gz": "-rw-r--r--",
        }
        for size in ICON_SIZES:
            expected["./usr/share/icons/hicolor/%dx%d/apps/%s.png" % (size, size, APP_ID)] = \
                "-rw-r--r--"
        self.assertEqual(files, expected)
        self.assertEqual(owners, {"root/root"})

    def test_control_fields_name_this_build_and_its_libraries(self):
        fields = {}
        for name in ("Package", "Version", "Architecture", "Section", "Depends", "Recommends"):
            got = run(["dpkg-deb", "--field", self.deb, name])
            self.assertEqual(got.returncode, 0, got.stderr)
            fields[name] = got.stdout.strip()
        architecture = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual((fields["Package"], fields["Version"], fields["Architecture"],
                          fields["Section"]), (NAME, VERSION, architecture, "games"))
        self.assertEqual(os.path.basename(self.deb),
                         "%s_%s_%s.deb" % (NAME, VERSION, architecture))
        depends = package_names(fields["Depends"])
        # Every library the program is linked against comes from a package it depends on.
        for library, package in self.linked_library_packages():
            self.assertIn(package, depends, "%s is linked but %s is not a dependency: %s"
                          % (library, package, fields["Depends"]))
        # The Vulkan loader is opened at run time, when there is one: recommended, not needed.
        self.assertNotIn("libvulkan1", depends)
        recommends = package_names(fields["Recommends"])
        self.assertTrue({"libvulkan1", "zenity", "kdialog"} <= recommends, recommends)

    def linked_library_packages(self):
        """(library, Debian package) for each library that the program names as needed."""
        program = os.path.join(BUILD_DIR, NAME)
        dynamic = run(["readelf", "--dynamic", program])
        needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", dynamic.stdout))
        resolved = run(["ldd", program])
        self.assertEqual(resolved.returncode, 0, resolved.stderr)
        found = []
        for line in resolved.stdout.splitlines():
            match = re.match(r"\s*(\S+) => (/\S+)", line)
            if not match or match.group(1) not in needed:
                continue
            owner = run(["dpkg", "-S", os.path.realpath(match.group(2))])
            if owner.returncode != 0:  # through a /lib symlink on a merged-/usr system
                owner = run(["dpkg", "-S", match.group(2)])
            self.assertEqual(owner.returncode, 0, owner.stderr)
            found.append((match.group(1), owner.stdout.split(":")[0]))
        self.assertEqual({library for library, _ in found}, needed, resolved.stdout)
        return found

    def test_lintian_reports_no_error_and_no_warning(self):
        report = run(["lintian", "--fail-on", "error,warning", self.deb])
        complaints = [line for line in report.stdout.splitlines()
                      if line.startswith(("E:", "W:"))]
        self.assertEqual(complaints, [], report.stdout + report.stderr)
        self.assertEqual(report.returncode, 0, report.stdout + report.stderr)

    # --- installed into a throwaway root ----------------------------------------------------

    def test_dpkg_installs_it(self):
        self.assertEqual(self.installed.returncode, 0, self.installed.stderr)
        status = run(["dpkg-query", "--admindir=" + self.admin, "-W",
                      "-f=${Status} ${Version}", NAME])
        self.assertEqual(status.stdout, "install ok installed " + VERSION, status.stderr)

    def test_menu_entry_is_valid_and_starts_the_installed_program(self):
        path = self.in_root("usr", "share", "applications", APP_ID + ".desktop")
        checked = run(["desktop-file-validate", path])
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))
        entry = self.desktop_entry()
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["Name"], "Korvane")
        self.assertIn("Game", entry["Categories"].split(";"))
        # Started through PATH, where Debian has /usr/games.
        self.assertEqual(entry["Exec"], NAME)
        self.assertTrue(os.access(self.in_root("usr", "games", entry["Exec"]), os.X_OK))

    def test_icon_of_the_menu_entry_is_there_in_every_size(self):
        icon = self.desktop_entry()["Icon"]
        self.assertEqual(icon, APP_ID)
        for size in ICON_SIZES:
            path = self.in_root("usr", "share", "icons", "hicolor", "%dx%d" % (size, size),
                                "apps", icon + ".png")
            # Width, height, 8 bits per channel, colour type 6: RGBA.
            self.assertEqual(png_header(path), (size, size, 8, 6), path)

    def test_metainfo_is_valid_and_describes_this_release(self):
        path = self.in_root("usr", "share", "metainfo", APP_ID + ".metainfo.xml")
        checked = run(["appstreamcli", "validate", "--no-net", "--explain", path])
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        component = ElementTree.parse(path).getroot()
        self.assertEqual(component.get("type"), "desktop-application")
        self.assertEqual(component.findtext("id"), APP_ID)
        self.assertEqual(component.findtext("name"), "Korvane")
        self.assertEqual(component.findtext("launchable"), APP_ID + ".desktop")
        self.assertTrue(os.path.exists(self.in_root("usr", "share", "applications",
                                                    component.findtext("launchable"))))
        self.assertEqual(component.findtext("provides/binary"), NAME)
        self.assertEqual(component.find("releases/release").get("version"), VERSION,
                         "the newest release in the metainfo is not this version")

    def test_installed_program_runs(self):
        result = run([self.in_root("usr", "games", NAME), "--bogus"])
        self.assertEqual(result.returncode, 101, result.stderr)
        self.assertEqual(result.stdout, "")
        lines = result.stderr.splitlines()
        self.assertEqual(lines[0], "Unrecognized argument.")
        self.assertRegex(lines[-1], r"^\(raised at src/app/arguments\.cpp:[0-9]+\)$")

    def test_manual_page_reads_without_warnings(self):
        page = run(["man", "--warnings", "-l",
                    self.in_root("usr", "share", "man", "man6", NAME + ".6.gz")],
                   env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0"))
        self.assertEqual((page.returncode, page.stderr), (0, ""))
        self.assertIn("korvane-updater - bring the Korvane game client up to date", page.stdout)
        self.assertIn("korvane-updater " + VERSION, page.stdout)


if __name__ == "__main__":
    unittest.main()
