#include "logic/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "faulty_file_system.hpp"
#include "temp_dir.hpp"

namespace {

using logic::files::replace_file;
using test_support::FaultyFileSystem;
using test_support::SimulatedCrash;

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(ReplaceFile, WritesANewFileAndReplacesAnOldOneKeepingItsPermissions) {
    TempDir dir;
    const auto file = dir / "record";
    ASSERT_TRUE(replace_file(logic::files::system_file_system(), file, "first"));
    EXPECT_EQ(read_file(file), "first");
    const mode_t umask_now = ::umask(022);
    ::umask(umask_now);
    EXPECT_EQ(mode_of(file), 0666 & ~umask_now);

    ::chmod(file.c_str(), 0600);
    ASSERT_TRUE(replace_file(logic::files::system_file_system(), file, "second"));
    EXPECT_EQ(read_file(file), "second");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"record"});
}

TEST(ReplaceFile, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    for (const int error : {ENOSPC, EIO}) {
        TempDir dir;
        const auto file = dir / "record";
        write_file(file, "old text");
        FaultyFileSystem files;
        files.fail_write(1, error);
        const auto replaced = replace_file(files, file, "new text");
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error(), logic::IoError::from_errno(error));
        EXPECT_EQ(read_file(file), "old text");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"record"});
    }
}

TEST(ReplaceFile, ACrashAtAnyStepLeavesTheOldTextOrTheNewOneWhole) {
    // A clean run tells how many steps there are; then crash before each one in turn.
    std::size_t steps = 0;
    {
        TempDir dir;
        write_file(dir / "record", "old text");
        FaultyFileSystem files;
        ASSERT_TRUE(replace_file(files, dir / "record", "new text"));
        steps = files.operations();
        EXPECT_EQ(files.log().back(), "syncdir " + dir.path().string());
    }
    ASSERT_GE(steps, 5u);
    for (std::size_t crash = 1; crash <= steps; ++crash) {
        TempDir dir;
        const auto file = dir / "record";
        write_file(file, "old text");
        FaultyFileSystem files;
        files.crash_at(crash);
        EXPECT_THROW((void)replace_file(files, file, "new text"), SimulatedCrash);
        const std::string text = read_file(file);
        EXPECT_TRUE(text == "old text" || text == "new text")
            << "crash at " << crash << ": " << text;
    }
}

TEST(ReplaceFile, ReportsTheSystemsErrorForAMissingFolderOrAFolderInTheWay) {
    TempDir dir;
    const auto missing =
        replace_file(logic::files::system_file_system(), dir / "missing" / "record", "text");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));

    std::filesystem::create_directory(dir / "record");
    const auto folder = replace_file(logic::files::system_file_system(), dir / "record", "text");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(), "Is a directory (os error 21)");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"record"});
}

}  // namespace
