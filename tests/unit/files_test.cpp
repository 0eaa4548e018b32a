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

// Many statuses at once from one folder are what one status() per path would give, also where
// the folder itself is missing, and whatever stands in the way.
TEST(SystemFileSystem, StatusesBelowAFolderAreThoseOfEachPath) {
    TempDir dir;
    write_file(dir / "client/korvane", "client");
    write_file(dir / "client/bin/korvane_setup", "setup!");
    write_file(dir / "client/data", "a file where a folder goes");
    auto& files = logic::files::system_file_system();
    const std::vector<std::string_view> names = {
        "korvane", "bin", "bin/korvane_setup", "missing", "data/version.txt", "bin/gone/x"};
    for (const char* folder : {"client", "no such folder"}) {
        SCOPED_TRACE(folder);
        const auto statuses = files.statuses_below(dir / folder, names);
        ASSERT_EQ(statuses.size(), names.size());
        for (std::size_t at = 0; at < names.size(); ++at) {
            SCOPED_TRACE(names[at]);
            const auto one = files.status(dir / folder / names[at]);
            ASSERT_EQ(statuses[at].has_value(), one.has_value());
            if (one) {
                ASSERT_EQ(statuses[at]->has_value(), one->has_value());
                if (*one) {
                    EXPECT_EQ((*statuses[at])->type, (*one)->type);
                    EXPECT_EQ((*statuses[at])->size, (*one)->size);
                    EXPECT_EQ((*statuses[at])->permissions, (*one)->permissions);
                }
            } else {
                EXPECT_EQ(statuses[at].error(), one.error());
            }
        }
    }
    // The table above holds each kind of answer.
    const auto statuses = files.statuses_below(dir / "client", names);
    EXPECT_EQ((*statuses[2])->size, 6u);
    EXPECT_EQ((*statuses[1])->type, static_cast<mode_t>(S_IFDIR));
    EXPECT_FALSE(*statuses[3]);
    EXPECT_EQ(statuses[4].error(), logic::IoError::from_errno(ENOTDIR));
}

}  // namespace
