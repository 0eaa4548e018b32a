/*
 * Checks how files are replaced, created, read, listed and synced on a real disk, with each case
 * working in its own temporary folder. The tests of replacing a file use the system's file system
 * for plain outcomes, and FaultyFileSystem where a write must fail or the run must stop before a
 * chosen operation. The other tests put links, FIFOs, sockets and folders in the way, then compare
 * both the error number and what is left on disk. That state is read back with standard calls, so
 * a wrong answer from the code under test cannot hide itself.
 */
#include "logic/base/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "faulty_file_system.hpp"
#include "temp_dir.hpp"

namespace {

using logic::files::replace_file;
using test_support::FaultyFileSystem;
using test_support::SimulatedCrash;

// Sorted because directory iteration has no fixed order. Hidden names are included, so a temporary
// such as ".record.part-1-2" left behind makes an exact comparison fail. Folders below are named
// but not entered.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Follows links, so asking for a link gives its target's mode. The mask drops the file type bits
// and keeps the permissions with set-uid, set-gid and sticky.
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
    // The umask can only be read by setting it, so it is changed for a moment and put back at
    // once.
    const mode_t umask_now = ::umask(022);
    ::umask(umask_now);
    // A new file gets what a plain creation would give: with a umask of 022 that is 0644.
    EXPECT_EQ(mode_of(file), 0666 & ~umask_now);

    ::chmod(file.c_str(), 0600);
    ASSERT_TRUE(replace_file(logic::files::system_file_system(), file, "second"));
    EXPECT_EQ(read_file(file), "second");
    // The replacement is a new file renamed into place, so the old mode has to be carried over;
    // otherwise 0600 would widen to the umask's default.
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"record"});
}

TEST(ReplaceFile, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    for (const int error : {ENOSPC, EIO}) {
        TempDir dir;
        const auto file = dir / "record";
        write_file(file, "old text");
        // The old text is written with write_file, outside this object, so only the operations of
        // replace_file are counted.
        FaultyFileSystem files;
        // The first write fails after writing nothing, so the failure comes before the new text is
        // complete anywhere.
        files.fail_write(1, error);
        const auto replaced = replace_file(files, file, "new text");
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error(), logic::IoError::from_errno(error));
        EXPECT_EQ(read_file(file), "old text");
        // The temporary has to be removed on the error path too: only the crash cases may leave
        // one.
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
        // The count holds for the runs below because each starts from the same state: one old file
        // and a fresh file system object.
        steps = files.operations();
        // The folder is synced last, after the rename: without that, a power loss could bring the
        // old name back.
        EXPECT_EQ(files.log().back(), "syncdir " + dir.path().string());
    }
    // Guards the loop below, which would check next to nothing if the steps were not being
    // counted.
    ASSERT_GE(steps, 5u);
    for (std::size_t crash = 1; crash <= steps; ++crash) {
        TempDir dir;
        const auto file = dir / "record";
        write_file(file, "old text");
        FaultyFileSystem files;
        // Operation number `crash` throws before it happens, so crash - 1 operations are done: 1
        // stops before anything changed, `steps` just before the final folder sync. The default
        // cut is a kill, so unsynced data stays on disk.
        files.crash_at(crash);
        EXPECT_THROW((void)replace_file(files, file, "new text"), SimulatedCrash);
        const std::string text = read_file(file);
        // Either text is right, depending on whether the rename was reached; an empty or mixed
        // file is not. Leftover names are not checked, since a killed run cannot clean up after
        // itself.
        EXPECT_TRUE(text == "old text" || text == "new text")
            << "crash at " << crash << ": " << text;
    }
}

TEST(ReplaceFile, ReportsTheSystemsErrorForAMissingFolderOrAFolderInTheWay) {
    TempDir dir;
    const auto missing =
        replace_file(logic::files::system_file_system(), dir / "missing" / "record", "text");
    ASSERT_FALSE(missing);
    // The whole message is compared, so both the system's wording and the error number in brackets
    // are fixed here.
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    // The missing parent must not be created as a side effect.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));

    std::filesystem::create_directory(dir / "record");
    const auto folder = replace_file(logic::files::system_file_system(), dir / "record", "text");
    ASSERT_FALSE(folder);
    // A file cannot be renamed over a folder. The names checked next show that the temporary made
    // before this failure is gone.
    EXPECT_EQ(folder.error().message(), "Is a directory (os error 21)");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"record"});
}

// Many statuses at once from one folder are what one symlink_status() per path would give, also
// where the folder itself is missing, and whatever stands in the way.
TEST(SystemFileSystem, StatusesBelowAFolderAreThoseOfEachPath) {
    TempDir dir;
    write_file(dir / "client/korvane", "client");
    write_file(dir / "client/bin/korvane_setup", "setup!");
    write_file(dir / "client/data", "a file where a folder goes");
    std::filesystem::create_symlink(dir / "client/korvane", dir / "client/bin/korvane_oauth");
    auto& files = logic::files::system_file_system();
    // In order: a file, a folder, a file one level down, a missing name, a name below a plain
    // file, a name below a missing folder, and a link. The checks after the loop use these
    // positions, so a new name belongs at the end.
    const std::vector<std::string_view> names = {
        "korvane",          "bin",        "bin/korvane_setup", "missing",
        "data/version.txt", "bin/gone/x", "bin/korvane_oauth"};
    for (const char* folder : {"client", "no such folder"}) {
        SCOPED_TRACE(folder);
        const auto statuses = files.statuses_below(dir / folder, names);
        // Answers come one per name and in the order of the names, which is what allows the shared
        // index below.
        ASSERT_EQ(statuses.size(), names.size());
        for (std::size_t at = 0; at < names.size(); ++at) {
            SCOPED_TRACE(names[at]);
            const auto one = files.symlink_status(dir / folder / names[at]);
            // An answer has three forms: an error, an empty optional for a name that does not
            // exist, or a status. Each layer is compared before the next is opened.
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
    // The outer result holds a value and the optional in it is empty: a missing name is an answer,
    // not an error.
    EXPECT_FALSE(*statuses[3]);
    EXPECT_EQ(statuses[4].error(), logic::IoError::from_errno(ENOTDIR));
    EXPECT_EQ((*statuses[6])->type, static_cast<mode_t>(S_IFLNK));
    // Unlike the statuses above, status() follows the link, so the same path now shows the regular
    // file it leads to.
    EXPECT_EQ(files.status(dir / "client/bin/korvane_oauth").value()->type,
              static_cast<mode_t>(S_IFREG));
    // A link in place of the folder itself is not followed: nothing below it is the folder's.
    std::filesystem::create_directory_symlink(dir / "client", dir / "linked");
    // Even "missing" has to fail here: when the folder itself is refused, no name below it can be
    // reported as absent.
    for (const auto& status : files.statuses_below(dir / "linked", names)) {
        ASSERT_FALSE(status);
        // Which of the two numbers comes back depends on how the folder is opened: the system may
        // object to a link or to something that is not a folder.
        EXPECT_TRUE(status.error().os_code() == ENOTDIR || status.error().os_code() == ELOOP)
            << status.error().message();
    }
}

TEST(TemporaryName, IsKnownByItsExactFormOnly) {
    TempDir dir;
    const auto made = logic::files::temporary_name_for(dir / "korvane.pck").filename().string();
    // 255 bytes is the usual limit for one name, so nothing can be added to this one: it has to be
    // shortened and still be recognised.
    const auto long_name = logic::files::temporary_name_for(dir / std::string(255, 'n'));
    // A temporary's name starts with a dot, then has a name that is not empty, the mark ".part-"
    // and two numbers joined by a dash, with nothing after them. ".korvane.part-12-" fails for its
    // empty second number, ".korvane.part-1x-3" for the letter in its first.
    const struct {
        std::string name;
        bool temporary;
    } cases[] = {
        {made, true},
        {long_name.filename().string(), true},
        {".update_info.part-12-0", true},
        {".a.part-b.part-1-2", true},  // a name that holds the mark itself
        {".korvane.part-12", false},
        {".korvane.part-12-", false},
        {".korvane.part--3", false},
        {".korvane.part-1x-3", false},
        {"korvane.part-12-3", false},  // not hidden
        {"..part-12-3", false},        // no name
        {".korvane.zip.part", false},  // a download's part file
        {".korvane.part-12-3.bak", false},
        {"." + std::string(202, 'n') + ".part-1-2", false},  // longer than any it makes
    };
    for (const auto& c : cases)
        EXPECT_EQ(logic::files::is_temporary_name(c.name), c.temporary) << c.name;
}

// The updater's own files are never written through a link found in their place.
TEST(SystemFileSystem, CreatingOverALinkReplacesTheLinkAndLeavesItsTargetAlone) {
    using logic::files::Creation;
    for (const Creation creation : {Creation::Truncate, Creation::Append, Creation::Exclusive}) {
        TempDir dir;
        write_file(dir / "target", "the player's file");
        std::filesystem::create_symlink(dir / "target", dir / "own");
        auto& files = logic::files::system_file_system();
        auto file = files.create(dir / "own", creation);
        // Exclusive creation counts a link as a name already taken, so it fails and the link
        // stays.
        if (creation == Creation::Exclusive) {
            ASSERT_FALSE(file);
            EXPECT_EQ(file.error().os_code(), EEXIST);
            EXPECT_TRUE(std::filesystem::is_symlink(dir / "own"));
        } else {
            ASSERT_TRUE(file) << file.error().message();
            const std::string text = "updater";
            ASSERT_TRUE((*file)->write(
                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
            ASSERT_TRUE((*file)->close());
            EXPECT_FALSE(std::filesystem::is_symlink(dir / "own"));
            // For Append this also shows that the new file starts empty: the target's text is not
            // carried over in front.
            EXPECT_EQ(read_file(dir / "own"), "updater");
        }
        EXPECT_EQ(read_file(dir / "target"), "the player's file");
    }
}

// A FIFO, a socket or a device where the updater opens its own file never holds the run: an
// open of a FIFO waits for its other end, for ever when nobody comes. Written, such a file is
// replaced like a link (Exclusive finds the name taken); read, it fails at once.
TEST(SystemFileSystem, OddFilesAreReplacedOrRefusedAtOnceNeverWaitedOn) {
    using logic::files::Creation;
    TempDir dir;
    const auto own = dir / "own";
    const struct {
        const char* label;
        std::function<void()> make;
    } odd_files[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(own.c_str(), 0600), 0); }},
        {"a socket",
         [&] {
             const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // The address has a small fixed array for the path. The length must be strictly less,
             // to leave room for the closing zero that the zeroed struct supplies.
             ASSERT_LT(own.native().size(), sizeof address.sun_path);
             std::copy(own.native().begin(), own.native().end(), address.sun_path);
             // Binding creates the socket's name on disk, and closing the descriptor afterwards
             // does not remove it, so the odd file stays for the test.
             ASSERT_EQ(
                 ::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
             ::close(listening);
         }},
        {"a link to a FIFO",
         [&] {
             ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
             std::filesystem::create_symlink(dir / "fifo", own);
         }},
    };
    auto& files = logic::files::system_file_system();
    for (const auto& odd : odd_files) {
        SCOPED_TRACE(odd.label);
        for (const logic::files::Links links :
             {logic::files::Links::Follow, logic::files::Links::DoNotFollow}) {
            // Both names are cleared each time, because every maker fails if its name exists.
            // Removing a link takes away the link only, hence the second call for the FIFO behind
            // it.
            std::filesystem::remove(own);
            std::filesystem::remove(dir / "fifo");
            odd.make();
            const auto read = files.read(own, links);
            ASSERT_FALSE(read);
            // When links are not followed, the link itself is refused before the FIFO is seen;
            // when they are, the FIFO at its end is reached and refused for its type.
            if (links == logic::files::Links::DoNotFollow &&
                std::string(odd.label) == "a link to a FIFO") {
                EXPECT_EQ(read.error().os_code(), ELOOP);
            } else {
                EXPECT_EQ(read.error().message(), "Not a regular file");
            }
        }
        for (const Creation creation :
             {Creation::Truncate, Creation::Append, Creation::Exclusive}) {
            // Made afresh for each creation, since the one before leaves a regular file at this
            // name.
            std::filesystem::remove(own);
            std::filesystem::remove(dir / "fifo");
            odd.make();
            auto file = files.create(own, creation);
            if (creation == Creation::Exclusive) {
                ASSERT_FALSE(file);
                EXPECT_EQ(file.error().os_code(), EEXIST);
                continue;
            }
            ASSERT_TRUE(file) << file.error().message();
            const std::string text = "updater";
            ASSERT_TRUE((*file)->write(
                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
            ASSERT_TRUE((*file)->close());
            // Asks about the name itself: a link left in place that led to a regular file would
            // not pass.
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(own)));
            EXPECT_EQ(read_file(own), "updater");
        }
    }
    // A FIFO that has a reader opens for writing: it is replaced all the same.
    std::filesystem::remove(own);
    ASSERT_EQ(::mkfifo(own.c_str(), 0600), 0);
    // Opening the read end with O_NONBLOCK returns at once without a writer. While it is held, a
    // non-blocking open for writing succeeds instead of failing with ENXIO, so a failed open
    // cannot be what reveals the FIFO.
    const logic::files::FileDescriptor reader(::open(own.c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_TRUE(reader);
    auto file = files.create(own, Creation::Append);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE((*file)->close());
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(own)));
    // A folder is not replaced: it may hold anything.
    std::filesystem::remove(own);
    std::filesystem::create_directory(own);
    const auto folder = files.read(own, logic::files::Links::Follow);
    ASSERT_FALSE(folder);
    // A folder gives the system's own error, not the "Not a regular file" that the FIFO and the
    // socket give.
    EXPECT_EQ(folder.error().os_code(), EISDIR);
    EXPECT_EQ(files.create(own, Creation::Truncate).error().os_code(), EISDIR);
}

// A mode is given to the file at the name, never through a link there.
TEST(SystemFileSystem, SetsAModeOnTheFileItselfNeverThroughALink) {
    TempDir dir;
    write_file(dir / "target", "the player's file");
    ::chmod((dir / "target").c_str(), 0600);
    std::filesystem::create_symlink(dir / "target", dir / "link");
    auto& files = logic::files::system_file_system();
    const auto refused = files.set_mode(dir / "link", 0744);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_code(), ELOOP);
    // 0600 differs from the 0744 asked for, so a change made through the link would show here.
    EXPECT_EQ(mode_of(dir / "target"), 0600u);
    ASSERT_TRUE(files.set_mode(dir / "target", 0744));
    EXPECT_EQ(mode_of(dir / "target"), 0744u);
    EXPECT_EQ(files.set_mode(dir / "missing", 0744).error().os_code(), ENOENT);
}

TEST(SystemFileSystem, ReadsThroughALinkOnlyWhenAsked) {
    TempDir dir;
    write_file(dir / "target", "text");
    std::filesystem::create_symlink(dir / "target", dir / "link");
    auto& files = logic::files::system_file_system();
    const auto followed = files.read(dir / "link", logic::files::Links::Follow);
    // Two layers are checked before the text is used: that the read succeeded, and that it found a
    // file.
    ASSERT_TRUE(followed && *followed);
    EXPECT_EQ(**followed, "text");
    const auto refused = files.read(dir / "link", logic::files::Links::DoNotFollow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_code(), ELOOP);
}

TEST(SystemFileSystem, TellsTheRoomOfTheFileSystemAndSyncsIt) {
    TempDir dir;
    auto& files = logic::files::system_file_system();
    const auto space = files.space(dir.path());
    ASSERT_TRUE(space) << space.error().message();
    EXPECT_GE(space->block_size, 512u);
    EXPECT_GE(space->total, space->available);
    // The reserve is 1 % of the total, but at most 64 MiB: 1 GiB gives 10737418 bytes, and from
    // 6400 MiB upwards the cap applies.
    EXPECT_EQ(space->reserve(), std::min<std::uint64_t>(space->total / 100, 64 << 20));
    // Sizes round up to whole blocks: with blocks of 4096 bytes, 1 gives 4096, 0 stays 0, and 4096
    // stays 4096 without taking a second block.
    EXPECT_EQ(space->in_blocks(1), space->block_size);
    EXPECT_EQ(space->in_blocks(0), 0u);
    EXPECT_EQ(space->in_blocks(space->block_size), space->block_size);

    // The handle is taken before the file is written and used afterwards. Only the success of the
    // sync is checked, as durability cannot be seen from here.
    auto sync = files.sync_later(dir.path());
    ASSERT_TRUE(sync) << sync.error().message();
    write_file(dir / "written", "text");
    EXPECT_TRUE((*sync)->sync());
    const auto missing = files.sync_later(dir / "missing");
    ASSERT_FALSE(missing);
    // A missing path is reported when the handle is asked for, not later when it is synced.
    EXPECT_EQ(missing.error().os_code(), ENOENT);
}

TEST(SystemFileSystem, WalksEveryNameBelowAFolderWithoutEnteringLinks) {
    TempDir dir;
    write_file(dir / "a/b/file", "x");
    std::filesystem::create_symlink(dir / "a", dir / "link");
    std::filesystem::create_directories(dir / "empty");
    std::vector<std::string> seen;
    const auto walked = logic::files::system_file_system().walk(
        dir.path(), [&](const std::filesystem::path& relative, logic::files::EntryKind kind) {
            // Indexed by the numeric value of EntryKind, so this table must follow the order of
            // its enumerators.
            const char* kinds[] = {"file", "folder", "link", "other"};
            seen.push_back(relative.string() + " " + kinds[static_cast<int>(kind)]);
        });
    ASSERT_TRUE(walked);
    std::sort(seen.begin(), seen.end());
    // Paths are relative to the walked folder, which is not reported itself. "link" leads to "a"
    // but appears once, with no "link/b" below it, and a folder without entries is still visited.
    EXPECT_EQ(seen, (std::vector<std::string>{"a folder", "a/b folder", "a/b/file file",
                                              "empty folder", "link link"}));
}

TEST(ReplaceFile, LeftoverTemporariesOfTheFileGoAndNothingElse) {
    TempDir dir;
    write_file(dir / ".record.part-1-2", "left by a run that was stopped");
    write_file(dir / ".record.part-1", "the player's");
    write_file(dir / ".other.part-1-2", "another file's");
    // The file "record" does not exist here: its leftovers are found by name alone.
    // ".record.part-1" stays because it lacks the second number, and ".other.part-1-2" because it
    // belongs to another file.
    logic::files::remove_leftover_temporaries_of(logic::files::system_file_system(),
                                                 dir / "record");
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{".other.part-1-2", ".record.part-1"}));
}

}  // namespace
