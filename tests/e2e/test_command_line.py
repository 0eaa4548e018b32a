"""The command line of the real program: every malformed form stops with its message."""

import os
import subprocess

from support import BIN, ProgramTest


class CommandLineErrors(ProgramTest):
    CASES = [
        (["--remote"], "Missing channel argument.", "remote without channel"),
        (["-l"], "Missing channel argument.", "local without channel"),
        (["--local", "beta"], "Invalid channel argument.", "channel checked before the tag"),
        (["-r", "Release", "t", "c", "u"], "Invalid channel argument.", "case matters"),
        (["--REMOTE"], "Unrecognized argument.", "upper case option"),
        (["-R"], "Unrecognized argument.", "upper case short option"),
        (["--remote=release"], "Unrecognized argument.", "joined value"),
        (["-rl"], "Unrecognized argument.", "joined short options"),
        (["--help"], "Unrecognized argument.", "help is not an option"),
        ([""], "Unrecognized argument.", "empty first word"),
        (["-r", "release"], "Missing tag argument.", "remote without tag"),
        (["-r", "release", "t"], "Missing created_at argument", "remote without created_at"),
        (["-r", "release", "t", "c"], "Missing URL argument", "remote without URL"),
        (["-l", "debug"], "Missing tag name argument.", "local without tag"),
        (["-l", "debug", "t"], "Missing zip_path name argument.", "local without zip path"),
    ]

    def test_each_malformed_command_line_stops_with_its_message(self):
        for words, message, label in self.CASES:
            with self.subTest(label):
                result = self.run_program(words)
                self.assertEqual(result.returncode, 101, result.stderr)
                self.assertEqual(result.stdout, b"")
                first_line = result.stderr.decode().split("\n")[0]
                self.assertEqual(first_line, message)
                self.assert_raised_at(result.stderr, "src/app/arguments.cpp")

    def test_empty_program_name_is_a_default_run(self):
        result = self.run_program([], argv0="", env={"DISPLAY": None})
        self.assertTrue(result.stdout.decode().startswith(self.path_lines("")), result)

    def test_word_that_is_not_utf8_is_fatal_when_read(self):
        result = self.run_program([b"-l", b"release", b"t\xff", b"/z.zip"])
        self.assertEqual(result.returncode, 101)
        self.assertEqual(result.stdout, b"")

    def test_extra_words_are_ignored_unread(self):
        # The trailing words are never read, so their encoding does not matter; the program gets
        # as far as printing its paths (what it does next belongs to the update run).
        result = self.run_program(
            [b"-l", b"debug", b"t", b"/tmp/a.zip", b"x", b"\xff"],
            env={"DISPLAY": None})
        self.assertTrue(result.stdout.startswith(b"Application path: "), result)
