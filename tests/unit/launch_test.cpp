#include "logic/run/launch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "faulty_file_system.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Waits until `path` exists; false when it does not within half a minute.
bool wait_for_file(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return fs::exists(path);
}

TEST(SetPermissionsExecutable, ReplacesTheWholeModeWith0744) {
    TempDir dir;
    for (const unsigned before : {0644u, 0755u, 04755u, 0600u, 0777u}) {
        const fs::path file = dir / "program";
        write_file(file, "#!/bin/sh\n");
        ::chmod(file.c_str(), before);
        ASSERT_TRUE(logic::set_permissions_executable(logic::files::system_file_system(), file));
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
    ASSERT_TRUE(logic::set_permissions_executable(files, file));
    EXPECT_TRUE(files.log().empty()) << files.log().front();

    ::chmod(file.c_str(), 0755);
    ASSERT_TRUE(logic::set_permissions_executable(files, file));
    EXPECT_EQ(files.log(), std::vector<std::string>{"chmod " + file.string()});
}

TEST(SetPermissionsExecutable, FollowsSymbolicLinksAndReportsMissingFiles) {
    TempDir dir;
    write_file(dir / "real-setup", "#!/bin/sh\n");
    ::chmod((dir / "real-setup").c_str(), 0600);
    fs::create_symlink(dir / "real-setup", dir / "korvane_setup");
    ASSERT_TRUE(logic::set_permissions_executable(logic::files::system_file_system(),
                                                  dir / "korvane_setup"));
    EXPECT_EQ(mode_of(dir / "real-setup"), 0744u);

    const auto missing =
        logic::set_permissions_executable(logic::files::system_file_system(), dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), logic::IoError::from_errno(ENOENT));
}

TEST(StartDetached, StartsTheProgramWithItsPathAndTheWordsUnchanged) {
    TempDir dir;
    const fs::path program = dir / "program";
    const fs::path record = dir / "program-args";
    write_file(program, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '[%s]' \"$a\"; done > \"" +
                            record.native() + ".part\"\nmv \"" + record.native() + ".part\" \"" +
                            record.native() + "\"\n");
    ::chmod(program.c_str(), 0755);
    ASSERT_TRUE(logic::start_detached(program, {"--remote", "release", "", "a b"}));
    ASSERT_TRUE(wait_for_file(record));
    EXPECT_EQ(read_file(record), "[" + program.native() + "][--remote][release][][a b]");
}

TEST(StartDetached, AFileThatIsNotAProgramIsTheSystemsError) {
    TempDir dir;
    write_file(dir / "korvane", "not a program at all");
    ::chmod((dir / "korvane").c_str(), 0744);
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
