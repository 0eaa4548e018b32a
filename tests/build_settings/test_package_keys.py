"""The build setting KORVANE_PACKAGE_PUBLIC_KEYS: minisign public keys separated by spaces, each
checked when the build is configured, so that a key that does not parse stops the configure step
with a message naming it instead of making a program that trusts nothing, or something else."""

import os
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get("KORVANE_SOURCE_DIR", "")
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
KEYS_DIR = os.path.join(SOURCE_DIR, "tests", "keys")


def key_line(name, suffix=".pub"):
    """The base64 line of a test key file (its second line)."""
    with open(os.path.join(KEYS_DIR, name + suffix), encoding="ascii") as f:
        return f.read().splitlines()[1]


def check(keys):
    """The check alone, as the configure step runs it: (exit status, output)."""
    result = subprocess.run(
        [CMAKE, "-DKEYS=" + keys, "-P", os.path.join(SOURCE_DIR, "cmake", "package_keys.cmake")],
        capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    return result.returncode, result.stdout + result.stderr


class PackageKeysSetting(unittest.TestCase):
    def test_accepts_keys_separated_by_blanks_and_gives_them_one_space_apart(self):
        old, new = key_line("release-2021"), key_line("release-2024")
        for keys, expected in [
                ("", ""),
                (old, old),
                (f"  {old}   {new} ", f"{old} {new}"),
                (f"{old}\t{new}\n", f"{old} {new}"),
        ]:
            with self.subTest(keys=keys):
                status, output = check(keys)
                self.assertEqual(status, 0, output)
                self.assertIn(f"keys: [{expected}]", output)

    def test_refuses_a_word_that_is_not_a_public_key_and_names_it(self):
        good = key_line("release-2021")
        for word in [
                good[:-1],                       # one character short
                good + "A",                      # one too many
                "RU" + good[2:],                 # "ED": a signature's algorithm
                good[:20] + "-" + good[21:],     # base64url
                good[:55] + "=",                 # padding where a key has none
                "untrusted",                     # the first line of the file
        ]:
            with self.subTest(word=word):
                status, output = check(f"{key_line('release-2024')} {word}")
                self.assertNotEqual(status, 0, output)
                self.assertIn(f'KORVANE_PACKAGE_PUBLIC_KEYS: "{word}" is not a minisign public '
                              "key", " ".join(output.split()))

    def test_shows_only_the_start_of_a_long_word_which_may_be_a_secret_key(self):
        secret = key_line("release-2021", ".key")
        status, output = check(secret)
        self.assertNotEqual(status, 0, output)
        self.assertIn(f'"{secret[:10]}... ({len(secret)} characters)" is not a minisign public key',
                      " ".join(output.split()))
        self.assertNotIn(secret[10:30], output)

    def test_refuses_keys_separated_as_a_cmake_list(self):
        status, output = check(f"{key_line('release-2021')};{key_line('release-2024')}")
        self.assertNotEqual(status, 0, output)
        self.assertIn('keys are separated by spaces, not by ";"', output)

    def test_a_configure_step_with_a_bad_key_fails_before_it_writes_a_build(self):
        with tempfile.TemporaryDirectory() as build:
            result = subprocess.run(
                [CMAKE, "-S", SOURCE_DIR, "-B", build, "-G", "Ninja",
                 "-DKORVANE_PACKAGE_PUBLIC_KEYS=" + key_line("release-2021")[:-1]],
                capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
            self.assertNotEqual(result.returncode, 0, result.stdout)
            self.assertIn("KORVANE_PACKAGE_PUBLIC_KEYS:", result.stderr)
            self.assertIn("is not a minisign public key", " ".join(result.stderr.split()))
            self.assertFalse(os.path.exists(os.path.join(build, "build.ninja")))


if __name__ == "__main__":
    unittest.main()
