/*
 * Checks how a program file is given mode 0744 and how it is then started as a detached process.
 * The permission tests lay out files in a temporary folder, set a starting mode with chmod and
 * read the result back from the disk, or use a recording file system where the point is which
 * calls are made. The start tests run small shell scripts or files that cannot run, and compare
 * what the script wrote or the error that came back. Each test has its own temporary folder, so
 * the tests share no state.
 */
#include "logic/run/launch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "eventually.hpp"
#include "faulty_file_system.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Follows symbolic links, as stat does. The mask keeps the setuid, setgid and sticky bits, so a
// leftover 04000 would show up in a comparison with 0744.
unsigned mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST(SetPermissionsExecutable, ReplacesTheWholeModeWith0744) {
    TempDir dir;
    // 04755 must lose its setuid bit and 0777 its write bits for others, while 0600 gains read and
    // execute: the mode is replaced, not merged with the old one.
    for (const unsigned before : {0644u, 0755u, 04755u, 0600u, 0777u}) {
        const fs::path file = dir / "client/program";
        write_file(file, "#!/bin/sh\n");
        ::chmod(file.c_str(), before);
        ASSERT_TRUE(logic::set_permissions_executable(logic::files::system_file_system(), file,
                                                      dir / "client"));
        EXPECT_EQ(mode_of(file), 0744u) << std::oct << before;
    }
}

TEST(SetPermissionsExecutable, LeavesAFileAloneThatAlreadyHasTheMode) {
    // A read-only install whose programs already have the mode must still start: no chmod call.
    TempDir dir;
    const fs::path file = dir / "program";
    write_file(file, "#!/bin/sh\n");
    ::chmod(file.c_str(), 0744);
    test_support::FaultyFileSystem files;
    ASSERT_TRUE(logic::set_permissions_executable(files, file, dir.path()));
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // log.
    EXPECT_TRUE(files.log().empty()) << files.log().front();

    ::chmod(file.c_str(), 0755);
    ASSERT_TRUE(logic::set_permissions_executable(files, file, dir.path()));
    // The log was still empty after the first call, so this single entry belongs to the change
    // from 0755.
    EXPECT_EQ(files.log(), std::vector<std::string>{"chmod " + file.string()});
}

// Without a kept package to repair from, a link among the client's programs is the player's
// arrangement: the file it leads to, anywhere on the disk, keeps its mode, and the run goes on.
TEST(SetPermissionsExecutable, ChangesNothingThroughASymbolicLink) {
    TempDir dir;
    const fs::path outside = dir / "elsewhere";
    const fs::path client = dir / "client";
    write_file(outside / "oauth", "#!/bin/sh\n");
    ::chmod((outside / "oauth").c_str(), 0600);
    write_file(client / "korvane", "#!/bin/sh\n");
    const struct {
        const char* label;
        fs::path program;
        std::function<void()> lay_out;
    } cases[] = {
        {"a link in place of the program", client / "bin/korvane_oauth",
         [&] {
             fs::create_directories(client / "bin");
             fs::create_symlink(outside / "oauth", client / "bin/korvane_oauth");
         }},
        {"a link in place of its folder", client / "bin/oauth",
         [&] { fs::create_directory_symlink(outside, client / "bin"); }},
        {"a link to a missing file", client / "bin/korvane_oauth",
         [&] {
             fs::create_directories(client / "bin");
             fs::create_symlink(outside / "gone", client / "bin/korvane_oauth");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Removes a link at bin itself, not the folder it leads to, so outside/oauth survives the
        // second case for the later checks.
        fs::remove_all(client / "bin");
        c.lay_out();
        test_support::FaultyFileSystem files;

        ASSERT_TRUE(logic::set_permissions_executable(files, c.program, client));

        EXPECT_EQ(files.log(), std::vector<std::string>{});
        EXPECT_EQ(mode_of(outside / "oauth"), 0600u);
    }
    // The link's own target is no concern of the system's chmod either: the file system itself
    // refuses to change a file through a link at the name.
    ASSERT_TRUE(fs::is_symlink(client / "bin/korvane_oauth"));
    const auto refused =
        logic::files::system_file_system().set_mode(client / "bin/korvane_oauth", 0744);
    ASSERT_FALSE(refused);
    // The last case left a link whose target is missing: following it would give ENOENT, so ELOOP
    // shows that the link itself was refused.
    EXPECT_EQ(refused.error().os_code(), ELOOP);
}

TEST(SetPermissionsExecutable, ReportsMissingFiles) {
    TempDir dir;
    for (const fs::path& missing : {dir / "missing", dir / "no folder/program"}) {
        const auto made = logic::set_permissions_executable(logic::files::system_file_system(),
                                                            missing, dir.path());
        ASSERT_FALSE(made) << missing;
        EXPECT_EQ(made.error(), logic::IoError::from_errno(ENOENT)) << missing;
    }
}

TEST(StartDetached, StartsTheProgramWithItsPathAndTheWordsUnchanged) {
    TempDir dir;
    const fs::path program = dir / "program";
    const fs::path record = dir / "program-args";
    // The script writes to a .part file and renames it, so the record is complete as soon as it
    // exists. The brackets keep the empty argument visible, as [].
    write_file(program, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '[%s]' \"$a\"; done > \"" +
                            record.native() + ".part\"\nmv \"" + record.native() + ".part\" \"" +
                            record.native() + "\"\n");
    ::chmod(program.c_str(), 0755);
    ASSERT_TRUE(logic::start_detached(program, {"--remote", "release", "", "a b"}));
    // The start does not wait for the script to end, so the test polls for its record.
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(record); }));
    EXPECT_EQ(read_file(record), "[" + program.native() + "][--remote][release][][a b]");
}

TEST(StartDetached, AFileThatIsNotAProgramIsTheSystemsError) {
    TempDir dir;
    write_file(dir / "korvane", "not a program at all");
    ::chmod((dir / "korvane").c_str(), 0744);
    // The owner may execute the file, but it has neither a #! line nor a binary format the kernel
    // knows, so exec itself fails with ENOEXEC, which is 8.
    const auto started = logic::start_detached(dir / "korvane", {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "Exec format error (os error 8)");
}

TEST(StartDetached, AProgramThatIsNotThereIsTheSystemsError) {
    TempDir dir;
    const auto started = logic::start_detached(dir / "korvane-updater", {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), logic::IoError::from_errno(ENOENT));
}

}  // namespace
