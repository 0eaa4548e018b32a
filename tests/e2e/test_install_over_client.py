"""An install over a client that is there already: the files that hold what the package holds
stay as they are, the others are replaced, and the client starts."""

import os

from update_support import UpdateRunTest


class InstallOverClient(UpdateRunTest):
    def files_below(self, folder):
        """Every file below `folder` by relative path, with its inode and modification time."""
        found = {}
        for top, _, names in os.walk(folder):
            for name in names:
                path = os.path.join(top, name)
                info = os.lstat(path)
                found[os.path.relpath(path, folder)] = (info.st_ino, info.st_mtime_ns)
        return found

    def install(self, tag, package):
        result = self.run_updater(["--local", "release", tag, package])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.output_lines(result), [
            'Path: "%s"' % self.record_path(), "Running local install..."] + self.launch_lines())
        return result

    def test_the_same_package_again_leaves_every_file_as_it_was(self):
        package = os.path.join(self.tmp, "build.zip")
        self.make_package(package, "l1")
        self.install("l1", package)
        client = os.path.join(self.root, "client")
        before = self.files_below(client)
        self.assertIn("korvane", before)

        self.install("l2", package)

        self.assertEqual(self.files_below(client), before)
        self.assertEqual(self.read_record(), '[active]\ntag="release.l2"\n')
        self.assertEqual(self.client_starts(), ["l1 0", "l1 0"])

    def test_another_build_replaces_only_the_files_whose_bytes_differ(self):
        first, second = os.path.join(self.tmp, "first.zip"), os.path.join(self.tmp, "second.zip")
        self.make_package(first, "b1")
        self.make_package(second, "b2")  # the same files, each naming its build but the readme
        self.install("b1", first)
        client = os.path.join(self.root, "client")
        before = self.files_below(client)

        self.install("b2", second)

        after = self.files_below(client)
        self.assertEqual(sorted(after), sorted(before))
        self.assertEqual([name for name in sorted(after) if after[name] == before[name]],
                         ["data/readme.txt"])
        with open(self.client_path("data", "version.txt")) as f:
            self.assertEqual(f.read(), "b2\n")
        self.assertEqual(self.client_starts(), ["b1 0", "b2 0"])
