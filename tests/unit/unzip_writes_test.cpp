// Label: threads (code that runs on several threads: these tests run under ThreadSanitizer too)
// How the unpack changes the destination: only through the file-system seam, every file
// written beside its target and renamed over it, and the caller told just before the first
// change.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/text.hpp"
#include "faulty_file_system.hpp"
#include "logic/unzip/unpack.hpp"
#include "temp_dir.hpp"
#include "unzip_support.hpp"
#include "zip_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::FaultyFileSystem;
using test_support::SimulatedCrash;
using unzip_test::error_of;
using zip_fixture::Entry;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class UnpackWrites : public ::testing::TestWithParam<unzip_test::Way> {
  protected:
    unzip_test::UnpackResult unpack(const std::string& archive, logic::files::FileSystem& files,
                                    const logic::unzip::UnpackOptions& options = {}) {
        return unzip_test::unpack_bytes(archive, client, GetParam(), files, options);
    }
    // The unpack in its two steps over this suite's way, with `between` run after the planning.
    unzip_test::UnpackResult unpack_in_steps(const std::string& archive,
                                             logic::files::FileSystem& files,
                                             const std::function<void()>& between,
                                             bool apply = true) {
        return unzip_test::unpack_in_steps(archive, client, GetParam(), files, between, apply);
    }

    TempDir temp;
    fs::path client = temp.path() / "client";
};

INSTANTIATE_TEST_SUITE_P(EveryWay, UnpackWrites, ::testing::ValuesIn(unzip_test::every_way()),
                         unzip_test::way_param_name);

// The planning changes nothing: the caller acts between it and the first change, once.
TEST_P(UnpackWrites, ThePlanChangesNothingAndTheCallerActsBeforeTheFirstChange) {
    FaultyFileSystem files;
    std::vector<std::size_t> operations_between;
    const std::string archive =
        zip_fixture::build({{"bin/", ""}, {"bin/korvane_setup", "setup"}, {"korvane", "client"}});
    auto result =
        unpack_in_steps(archive, files, [&] { operations_between.push_back(files.operations()); });
    ASSERT_TRUE(result) << error_of(result);
    EXPECT_EQ(operations_between, std::vector<std::size_t>{0});
    EXPECT_GT(files.operations(), 0u);
    EXPECT_EQ(read_file(client / "korvane"), "client");
}

TEST_P(UnpackWrites, AnArchiveRefusedBeforeAnyChangeGivesNoPlan) {
    const std::string good = zip_fixture::build({{"korvane", unzip_test::words(5000)}});
    zip_fixture::Options one_counted;
    one_counted.counted = 1;
    const std::string fewer = zip_fixture::build({{"korvane", "x"}, {"bin/x", "y"}}, one_counted);
    const struct {
        const char* label;
        std::string archive;
        std::string message;
    } cases[] = {
        {"an HTML page", "<html><body>404 Not Found</body></html>\n",
         "Invalid Zip archive: Could not find central directory end"},
        {"a truncated zip", good.substr(0, good.size() / 2),
         "Invalid Zip archive: Could not find central directory end"},
        {"an unsafe first name", zip_fixture::build({{"../korvane", "x"}, {"after", "y"}}),
         "Invalid Zip archive: Entry name \"../korvane\" leads outside the destination"},
        {"an unsupported first method", zip_fixture::build({{"korvane", "x", 14}}),
         "Unsupported Zip archive: Compression method not supported"},
        {"an encrypted first entry", zip_fixture::build({{"korvane", "x", 0, 1}}),
         "Unsupported Zip archive: Encrypted files are not supported"},
        {"an empty archive", zip_fixture::build({}),
         "Invalid Zip archive: The archive holds no file"},
        {"an archive that counts fewer entries than it holds", fewer,
         "Invalid Zip archive: Entry count in the end record does not match the central "
         "directory"},
    };
    for (const auto& c : cases) {
        FaultyFileSystem files;
        int calls = 0;
        EXPECT_EQ(error_of(unpack_in_steps(c.archive, files, [&] { ++calls; })), c.message)
            << c.label;
        EXPECT_EQ(calls, 0) << c.label;
        EXPECT_TRUE(files.log().empty()) << c.label;
        EXPECT_FALSE(fs::exists(client)) << c.label;
    }
}

// A caller whose own step failed drops the plan: nothing has changed, and nothing does.
TEST_P(UnpackWrites, APlanThatIsDroppedChangesNothing) {
    FaultyFileSystem files;
    int calls = 0;
    auto result = unpack_in_steps(
        zip_fixture::build({{"bin/korvane", "x"}}), files, [&] { ++calls; }, false);
    ASSERT_TRUE(result) << error_of(result);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(files.log().empty());
    EXPECT_FALSE(fs::exists(client));
}

TEST_P(UnpackWrites, FileIsWrittenBesideItsTargetAndRenamedOverIt) {
    write_file(client / "korvane", "old build");
    // A process that has the old file open (or running) keeps seeing the old file.
    const int old_file = ::open((client / "korvane").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_file, 0);
    FaultyFileSystem files;
    auto result = unpack(zip_fixture::build({{"korvane", "new build"}}), files);
    ASSERT_TRUE(result) << error_of(result);

    char seen[32] = {};
    EXPECT_EQ(::pread(old_file, seen, sizeof seen - 1, 0), 9);
    ::close(old_file);
    EXPECT_STREQ(seen, "old build");
    EXPECT_EQ(read_file(client / "korvane"), "new build");
    EXPECT_EQ(names_in(client), std::vector<std::string>{"korvane"});

    // The steps, with the temporary file's name (unique to each run) set apart.
    const std::vector<std::string>& log = files.log();
    ASSERT_GE(log.size(), 2u);
    const std::string prefix = "create " + client.string() + "/.korvane.part-";
    ASSERT_TRUE(log[1].starts_with(prefix)) << log[1];
    const std::string temporary = log[1].substr(std::string("create ").size());
    EXPECT_EQ(log, (std::vector<std::string>{
                       "mkdir " + client.string() + "/",
                       "create " + temporary,
                       "write " + temporary,
                       "fchmod " + temporary,
                       "close " + temporary,
                       "rename " + (client / "korvane").string(),
                       "syncfs " + client.string() + "/",
                   }));
}

// Where the caller allows it, a file whose name is free is written straight to it: no temporary,
// no rename. A file that replaces another is still renamed over it, and so is one whose name
// turns out taken when it is written (by a link, or by an earlier entry of the same name).
TEST_P(UnpackWrites, NewFilesAreWrittenStraightToTheirNamesWhereTheCallerAllows) {
    const std::string archive = zip_fixture::build({{"korvane", "new build"},
                                                    {"bin/korvane_setup", "setup"},
                                                    {"data/level.bin", "level"},
                                                    {"bin/twice", "first"},
                                                    {"bin/twice", "second"}});
    const fs::path outside = temp.path() / "outside";
    const auto lay_out_old_build = [&] {
        fs::remove_all(client);
        write_file(client / "korvane", "old build");
        fs::create_directories(client / "data");
        fs::create_symlink(outside, client / "data/level.bin");  // points nowhere
    };
    const std::vector<std::string> every_file = {"korvane", "bin/korvane_setup", "data/level.bin",
                                                 "bin/twice"};
    const struct {
        const char* label;
        bool in_place;
        std::vector<std::string> renamed;
    } cases[] = {
        {"allowed", true, {"korvane", "data/level.bin", "bin/twice"}},
        {"not allowed",
         false,
         {"korvane", "bin/korvane_setup", "data/level.bin", "bin/twice", "bin/twice"}},
    };
    for (const auto& c : cases) {
        lay_out_old_build();
        FaultyFileSystem files;
        logic::unzip::UnpackOptions options;
        options.new_files_in_place = c.in_place;
        auto result = unpack(archive, files, options);
        ASSERT_TRUE(result) << c.label << ": " << error_of(result);
        EXPECT_EQ(read_file(client / "korvane"), "new build") << c.label;
        EXPECT_EQ(read_file(client / "bin/korvane_setup"), "setup") << c.label;
        EXPECT_EQ(read_file(client / "bin/twice"), "second") << c.label;
        EXPECT_FALSE(fs::is_symlink(client / "data/level.bin")) << c.label;
        EXPECT_EQ(read_file(client / "data/level.bin"), "level") << c.label;
        EXPECT_FALSE(fs::exists(outside)) << c.label;
        EXPECT_EQ(names_in(client / "bin"), (std::vector<std::string>{"korvane_setup", "twice"}))
            << c.label;

        std::vector<std::string> renamed;
        for (const std::string& step : files.log()) {
            for (const std::string& name : every_file) {
                if (step == "rename " + (client / name).string())
                    renamed.push_back(name);
            }
        }
        EXPECT_EQ(renamed, c.renamed) << c.label;
        const auto& log = files.log();
        const bool created_in_place =
            std::find(log.begin(), log.end(),
                      "create " + (client / "bin/korvane_setup").string()) != log.end();
        EXPECT_EQ(created_in_place, c.in_place) << c.label;
    }
}

// A new file whose writing fails is removed, as a temporary would be: no half file is left
// under its name by an unpack that reports the failure.
TEST_P(UnpackWrites, AFailedWriteOfANewFileLeavesNothingUnderItsName) {
    FaultyFileSystem files;
    files.fail_write(2, ENOSPC);
    logic::unzip::UnpackOptions options;
    options.new_files_in_place = true;
    auto result = unpack(zip_fixture::build({{"first", "new first"}, {"korvane", "new build"}}),
                         files, options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              (logic::unzip::Error::Io{client / "korvane", logic::IoError::from_errno(ENOSPC)}));
    EXPECT_EQ(names_in(client), std::vector<std::string>{"first"});
}

// What an unpack stopped before its renames left (killed, or the machine off) goes with the next
// unpack that succeeds; files of the package or of the player that only look like temporaries
// stay, and so does anything that is not a plain file.
TEST_P(UnpackWrites, LeftoverTemporariesGoButNothingThePackageOrThePlayerPutThere) {
    const std::vector<std::string> leftovers = {".korvane.part-4242-0", "data/.level.bin.part-1-77",
                                                "old/.gone.part-9-9"};
    const std::vector<std::string> players = {"notes.txt", ".korvane.part-4242",
                                              ".korvane.part-x-1", "data/.cfg.part-1-2-beta"};
    for (const std::string& name : leftovers)
        write_file(client / name, "half a file");
    for (const std::string& name : players)
        write_file(client / name, "the player's");
    fs::create_directories(client / ".folder.part-1-1");
    fs::create_symlink(temp.path() / "elsewhere", client / ".link.part-1-1");
    // The package holds files named like temporaries, beside and below its other files.
    const std::vector<std::pair<std::string, std::string>> package = {
        {"korvane", "client"},
        {".korvane.part-123-4", "a file of the package"},
        {"data/.level.bin.part-5-6", "another"},
        {"data/level.bin", "level"}};
    std::vector<Entry> entries;
    for (const auto& [name, data] : package)
        entries.emplace_back(name, data);

    FaultyFileSystem files;
    auto result = unpack(zip_fixture::build(entries), files);

    ASSERT_TRUE(result) << error_of(result);
    for (const std::string& name : leftovers)
        EXPECT_FALSE(fs::exists(client / name)) << name;
    for (const std::string& name : players)
        EXPECT_EQ(read_file(client / name), "the player's") << name;
    for (const auto& [name, data] : package)
        EXPECT_EQ(read_file(client / name), data) << name;
    EXPECT_TRUE(fs::is_directory(client / ".folder.part-1-1"));
    EXPECT_TRUE(fs::is_symlink(client / ".link.part-1-1"));
    // Removed only once every entry is in place, and before the files are made durable.
    const std::vector<std::string>& log = files.log();
    ASSERT_GE(log.size(), leftovers.size() + 2);
    EXPECT_EQ(log.end()[-5], "rename " + (client / "data/level.bin").string());
    std::vector<std::string> removed(log.end() - 4, log.end() - 1);
    std::sort(removed.begin(), removed.end());
    std::vector<std::string> expected;
    for (const std::string& name : leftovers)
        expected.push_back("remove " + (client / name).string());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    EXPECT_TRUE(log.back().starts_with("syncfs ")) << log.back();
}

// A repair lays out a few entries of the package; the files it leaves alone are the package's
// all the same, whatever their names: only a true leftover goes.
TEST_P(UnpackWrites, ARepairSweepsNoFileOfThePackageThatItDoesNotLayOut) {
    const std::vector<Entry> entries = {{"korvane", "client"},
                                        {".korvane.part-123-4", "a file of the package"},
                                        {"data/.level.bin.part-1-2", "another"},
                                        {"data/level.bin", "level"}};
    const std::string archive = zip_fixture::build(entries);
    FaultyFileSystem installing;
    ASSERT_TRUE(unpack(archive, installing));
    fs::remove(client / "data/level.bin");
    write_file(client / "data/.level.bin.part-4242-0", "left by a repair that was stopped");

    FaultyFileSystem files;
    logic::unzip::UnpackOptions options;
    options.selects = [](std::size_t index) { return index == 3; };
    auto repaired = unpack(archive, files, options);

    ASSERT_TRUE(repaired) << error_of(repaired);
    EXPECT_EQ(*repaired, (logic::unzip::UnpackCounts{0, 1}));
    for (const Entry& entry : entries)
        EXPECT_EQ(read_file(client / entry.name), entry.data) << entry.name;
    EXPECT_FALSE(fs::exists(client / "data/.level.bin.part-4242-0"));
    EXPECT_EQ(std::count_if(files.log().begin(), files.log().end(),
                            [](const std::string& line) { return line.starts_with("remove "); }),
              1);
}

// The caller's own wait (the step kept on screen) runs once every file is in place, while the
// files are made durable; the unpack ends after both, with what the sync met.
TEST_P(UnpackWrites, TheCallersWaitRunsWhileTheFilesAreMadeDurable) {
    const std::string archive = zip_fixture::build({{"bin/korvane", "x"}, {"data/a", "y"}});
    FaultyFileSystem clean;
    ASSERT_TRUE(unpack(archive, clean));
    ASSERT_TRUE(clean.log().back().starts_with("syncfs ")) << clean.log().back();

    struct Case {
        const char* label;
        std::string archive;
        bool crash_at_the_sync;
        int calls;
        std::string outcome;
    };
    const Case cases[] = {
        {"unpacked", archive, false, 1, "(success)"},
        {"the machine stops in the sync", archive, true, 1, "(crash)"},
        {"a file that fails its check", zip_fixture::build({{"a", "x", 8, 0, 0x1234u}}), false, 0,
         "Invalid checksum"},
    };
    for (const Case& c : cases) {
        fs::remove_all(client);
        FaultyFileSystem files;
        if (c.crash_at_the_sync)
            files.crash_at(clean.operations());
        int calls = 0;
        logic::unzip::UnpackOptions options;
        options.while_made_durable = [&] { ++calls; };
        std::string outcome;
        try {
            outcome = error_of(unpack(c.archive, files, options));
        } catch (const SimulatedCrash&) {
            outcome = "(crash)";
        }
        EXPECT_EQ(outcome, c.outcome) << c.label;
        EXPECT_EQ(calls, c.calls) << c.label;
        if (c.outcome == "(success)") {
            EXPECT_TRUE(files.log().back().starts_with("syncfs ")) << c.label;
        }
    }
}

// An unpack that fails removes nothing: it has not laid out a build that could own the folder.
TEST_P(UnpackWrites, AFailedUnpackLeavesLeftoversAlone) {
    write_file(client / ".korvane.part-4242-0", "half a file");
    FaultyFileSystem files;
    auto result = unpack(zip_fixture::build({{"korvane", "x", 8, 0, 0x1234u}}), files);
    EXPECT_EQ(error_of(result), "Invalid checksum");
    EXPECT_TRUE(fs::exists(client / ".korvane.part-4242-0"));
}

// A name taken by a file of an earlier process of the same number, or by a link, is never opened:
// the next free name is used, and what the link points to is not touched.
TEST_P(UnpackWrites, TemporaryNamesThatAreTakenAreSkippedNotWrittenThrough) {
    fs::create_directories(client);
    write_file(temp.path() / "outside", "not the updater's");
    const fs::path probe = logic::files::temporary_name_for(client / "korvane");
    const std::string name = probe.filename().string();
    const std::uint64_t last = std::stoull(name.substr(name.rfind('-') + 1));
    const std::string front = name.substr(0, name.rfind('-') + 1);
    // The names the next three tries would take.
    write_file(client / (front + std::to_string(last + 1)), "left by a process of this number");
    fs::create_symlink(temp.path() / "outside", client / (front + std::to_string(last + 2)));
    fs::create_symlink(temp.path() / "missing", client / (front + std::to_string(last + 3)));

    FaultyFileSystem files;
    auto result = unpack(zip_fixture::build({{"korvane", "new build", 0}}), files);

    ASSERT_TRUE(result) << error_of(result);
    EXPECT_EQ(read_file(client / "korvane"), "new build");
    EXPECT_EQ(read_file(temp.path() / "outside"), "not the updater's");
    EXPECT_FALSE(fs::exists(temp.path() / "missing"));
}

TEST_P(UnpackWrites, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    for (const int error : {ENOSPC, EIO}) {
        fs::remove_all(client);
        write_file(client / "korvane", "old build");
        FaultyFileSystem files;
        files.fail_write(2, error);  // the first entry takes one write
        const std::string archive =
            zip_fixture::build({{"first", "new first"}, {"korvane", "new build"}, {"after", "x"}});
        auto result = unpack(archive, files);
        ASSERT_FALSE(result) << error;
        EXPECT_EQ(result.error(),
                  (logic::unzip::Error::Io{client / "korvane", logic::IoError::from_errno(error)}));
        EXPECT_EQ(result.error().message(),
                  std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")");
        EXPECT_EQ(read_file(client / "korvane"), "old build") << error;
        EXPECT_EQ(read_file(client / "first"), "new first") << error;
        EXPECT_EQ(names_in(client), (std::vector<std::string>{"first", "korvane"})) << error;
    }
}

TEST_P(UnpackWrites, CrashAtAnyStepLeavesEachFileOldOrNewAndWhole) {
    const std::string new_client = unzip_test::words(300000, 1);
    const std::string new_setup = unzip_test::words(1000, 2);
    const std::string archive = zip_fixture::build(
        {{"korvane", new_client, 8}, {"bin/", ""}, {"bin/korvane_setup", new_setup, 12}});
    auto lay_out_old_build = [&] {
        fs::remove_all(client);
        write_file(client / "korvane", "old client");
        write_file(client / "bin/korvane_setup", "old setup");
    };
    // A clean run tells how many steps there are; then crash before each one in turn.
    lay_out_old_build();
    FaultyFileSystem clean;
    ASSERT_TRUE(unpack(archive, clean));
    const std::size_t steps = clean.operations();
    ASSERT_GE(steps, 8u);
    for (std::size_t crash = 1; crash <= steps; ++crash) {
        lay_out_old_build();
        FaultyFileSystem files;
        files.crash_at(crash);
        EXPECT_THROW((void)unpack(archive, files), SimulatedCrash);
        const std::string client_text = read_file(client / "korvane");
        const std::string setup_text = read_file(client / "bin/korvane_setup");
        EXPECT_TRUE(client_text == "old client" || client_text == new_client)
            << "crash at " << crash << ": " << client_text.size() << " bytes";
        EXPECT_TRUE(setup_text == "old setup" || setup_text == new_setup)
            << "crash at " << crash << ": " << setup_text.size() << " bytes";
    }
}

// The operations as they matter: the temporary files' names without what makes them unique, and
// each file's writes (and a restart's truncate) as one step, since how the bytes are cut into
// writes is not part of the outcome.
std::vector<std::string> steps_of(const std::vector<std::string>& log) {
    static const std::regex unique_part("\\.part-[0-9]+-[0-9]+$");
    std::vector<std::string> steps;
    for (const std::string& line : log) {
        std::string step = std::regex_replace(line, unique_part, ".part");
        if (step.starts_with("truncate "))
            step.replace(0, std::string("truncate").size(), "write");
        if (steps.empty() || steps.back() != step || !step.starts_with("write "))
            steps.push_back(std::move(step));
    }
    return steps;
}

TEST_P(UnpackWrites, EveryWayDoesTheOperationsOfTheOneByOneDecoding) {
    const std::string text = unzip_test::words(3 << 20, 4);
    // Damage half way through the data, after much of it has decoded.
    std::string corrupt_deflate = zip_fixture::build({{"first", "kept", 0}, {"d", text, 8}});
    const std::size_t deflate_data = 30 + 5 + 4 + 30 + 1;
    corrupt_deflate[deflate_data + zip_fixture::deflate_raw(text).size() / 2] ^= 0x55;
    Entry too_large("bomb", std::string(4 << 20, 'z'), 8);
    too_large.declared_size = 1000;
    const struct {
        const char* label;
        std::string archive;
    } cases[] = {
        {"every method, folders, an empty file",
         zip_fixture::build({{"bin/", ""},
                             {"bin/korvane", text, 8},
                             {"bin/korvane_setup", text, 12},
                             {"data/stored", text.substr(0, 70000), 0},
                             {"data/empty", "", 8},
                             {"korvane_oauth", "oauth", 12}})},
        {"a wrong checksum",
         zip_fixture::build(
             {{"a", "alpha"}, {"bad", text, 8, 0, 0x12345678u}, {"after", "never"}})},
        {"a corrupt deflate stream", corrupt_deflate},
        {"more than declared", zip_fixture::build({{"first", "kept"}, too_large, {"z", "never"}})},
        {"an unsafe name after files",
         zip_fixture::build({{"a", "alpha"}, {"b", text, 12}, {"../c", "x"}})},
    };
    for (const auto& c : cases) {
        fs::remove_all(client);
        write_file(client / "a", "old a");
        FaultyFileSystem reference_files;
        const unzip_test::Way one_by_one{GetParam().source, logic::unzip::Decoding::OneByOne};
        auto reference = unzip_test::unpack_bytes(c.archive, client, one_by_one, reference_files);

        fs::remove_all(client);
        write_file(client / "a", "old a");
        FaultyFileSystem files;
        auto result = unpack(c.archive, files);
        EXPECT_EQ(error_of(result), error_of(reference)) << c.label;
        EXPECT_EQ(steps_of(files.log()), steps_of(reference_files.log())) << c.label;
    }
}

TEST_P(UnpackWrites, FastWayThatGivesUpLateEmptiesTheFileBeforeTheReferenceWayWritesIt) {
    // The writer has written part of the entry when the checksum at the end makes the fast way
    // give up: 12 MB is held ahead and taken in part while the rest decodes; 20 MB is more than
    // is ever held ahead, so the writer decodes it straight into the file.
    for (const std::size_t size : {std::size_t{12} << 20, std::size_t{20} << 20}) {
        SCOPED_TRACE(size);
        fs::remove_all(client);
        const std::string data = unzip_test::words(size, 5);
        const std::string archive = zip_fixture::build({{"korvane", data, 8, 0, 0x12345678u}});
        FaultyFileSystem files;
        auto result = unpack(archive, files);
        EXPECT_EQ(error_of(result), "Invalid checksum");
        EXPECT_TRUE(read_file(client / "korvane") == data);
        const auto& log = files.log();
        const auto truncates = std::count_if(log.begin(), log.end(), [](const std::string& step) {
            return step.starts_with("truncate ");
        });
#ifdef KORVANE_HAVE_ISAL
        const bool fast_way = GetParam().decoding == logic::unzip::Decoding::Parallel;
#else
        const bool fast_way = false;
#endif
        EXPECT_EQ(truncates, fast_way ? 1 : 0);
    }
}

}  // namespace

namespace {

// A folder that the files go into and that cannot be written is named before anything changes
// and before the caller lets go of what the destination holds; a folder still to be made is
// judged by the closest one that exists, where it will be made.
TEST_P(UnpackWrites, AFolderThatCannotBeWrittenIsNamedBeforeAnyChange) {
    fs::create_directories(client / "bin");
    fs::create_directories(client / "data");
    const std::string archive = zip_fixture::build(
        {{"korvane", "client"}, {"bin/korvane_setup", "setup"}, {"data/levels/one", "1"}});
    const struct {
        const char* label;
        fs::path read_only;
        fs::path named;
    } cases[] = {
        {"the destination", client, client},
        {"a folder of the package", client / "bin", client / "bin"},
        {"the parent of a folder to make", client / "data", client / "data"},
        {"the parent of the destination", temp.path(), client},
    };
    for (const auto& c : cases) {
        FaultyFileSystem files;
        files.make_read_only(c.read_only);
        int calls = 0;
        auto result = unpack_in_steps(archive, files, [&] { ++calls; });
        ASSERT_FALSE(result) << c.label;
        const logic::unzip::Error expected =
            logic::unzip::Error::NotWritable{c.named, logic::IoError::from_errno(EROFS)};
        EXPECT_EQ(result.error(), expected) << c.label;
        EXPECT_EQ(calls, 0) << c.label;
        EXPECT_TRUE(files.log().empty()) << c.label;
    }
    // Where the destination is still to be made, the folder that will hold it is named.
    FaultyFileSystem files;
    files.make_read_only(temp.path());
    auto result =
        unzip_test::unpack_bytes(archive, temp.path() / "new" / "client", GetParam(), files);
    ASSERT_FALSE(result);
    EXPECT_EQ(error_of(result), "Cannot write in the folder " + app::quoted(temp.path().native()) +
                                    ": Read-only file system (os error 30)");
}

// Only the chosen entries are laid out and counted; the others are neither written nor
// refused, while the archive's structure is still checked whole.
TEST_P(UnpackWrites, OnlyTheSelectedEntriesAreLaidOut) {
    const std::string archive = zip_fixture::build({{"korvane", "client"},
                                                    {"bin/", ""},
                                                    {"bin/korvane_setup", "setup"},
                                                    {"../outside", "never selected"},
                                                    {"data/version.txt", "r5\n"}});
    FaultyFileSystem files;
    logic::unzip::UnpackOptions options;
    options.selects = [](std::size_t index) { return index == 1 || index == 4; };
    auto result = unpack(archive, files, options);
    ASSERT_TRUE(result) << error_of(result);
    EXPECT_EQ(*result, (logic::unzip::UnpackCounts{1, 1}));
    EXPECT_EQ(names_in(client), (std::vector<std::string>{"data"}));
    EXPECT_EQ(read_file(client / "data/version.txt"), "r5\n");

    const std::string cut = archive.substr(0, archive.size() - 10);
    EXPECT_EQ(error_of(unpack(cut, files, options)),
              "Invalid Zip archive: Could not find central directory end");
}

}  // namespace

namespace {

// What a file is on disk beside its bytes: an unpack that leaves it as it is changes none of it.
struct OnDisk {
    ino_t inode = 0;
    mode_t mode = 0;
    timespec modified{};
    timespec accessed{};
};

OnDisk on_disk(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return {};
    return {info.st_ino, info.st_mode, info.st_mtim, info.st_atim};
}

mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Dates the file back, so that any write or read that updates its times shows.
void date_back(const fs::path& path) {
    const timespec long_ago[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), long_ago, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The log lines that name `target` or one of its temporaries.
std::vector<std::string> steps_on(const std::vector<std::string>& log, const fs::path& target) {
    const std::string temporaries =
        (target.parent_path() / ("." + target.filename().string() + ".part-")).string();
    std::vector<std::string> steps;
    for (const std::string& line : log) {
        if (line.ends_with(" " + target.string()) || line.find(temporaries) != std::string::npos)
            steps.push_back(line);
    }
    return steps;
}

// Over an install of the same package, every file already holds its entry's bytes: none is
// written, renamed or given its permissions again, each keeps its inode and its times, and the
// unpack only reads them (each once) and makes the folder durable.
TEST_P(UnpackWrites, FilesThatHoldTheirEntrysBytesAreLeftAsTheyAre) {
    const std::vector<Entry> entries = {
        {"bin/", ""},
        {"bin/korvane", "client", 8},
        {"bin/korvane_setup", unzip_test::words(70000, 2), 12},
        // Read in several pieces.
        {"data/main.pck", unzip_test::random_bytes(std::size_t{5} << 19, 3), 0},
        {"data/empty", "", 8},
        {"readme.txt", "stored text", 0},
    };
    const std::string archive = zip_fixture::build(entries);
    FaultyFileSystem installing;
    ASSERT_TRUE(unpack(archive, installing));
    std::vector<std::string> files_of_the_package;
    std::map<std::string, OnDisk> before;
    for (const Entry& entry : entries) {
        if (entry.name.ends_with('/'))
            continue;
        date_back(client / entry.name);
        files_of_the_package.push_back((client / entry.name).string());
        before[entry.name] = on_disk(client / entry.name);
    }

    FaultyFileSystem files;
    auto result = unpack(archive, files);

    ASSERT_TRUE(result) << error_of(result);
    EXPECT_EQ(*result, (logic::unzip::UnpackCounts{1, 5}));
    for (const Entry& entry : entries) {
        if (entry.name.ends_with('/'))
            continue;
        const OnDisk after = on_disk(client / entry.name);
        EXPECT_EQ(read_file(client / entry.name), entry.data) << entry.name;
        EXPECT_EQ(after.inode, before[entry.name].inode) << entry.name;
        EXPECT_EQ(after.mode, before[entry.name].mode) << entry.name;
        EXPECT_TRUE(same_time(after.modified, before[entry.name].modified)) << entry.name;
        EXPECT_TRUE(same_time(after.accessed, before[entry.name].accessed)) << entry.name;
    }
    EXPECT_EQ(files.log(),
              (std::vector<std::string>{
                  "mkdir " + client.string() + "/", "mkdir " + (client / "bin").string(),
                  "mkdir " + (client / "data").string(), "mkdir " + client.string() + "/",
                  "syncfs " + client.string() + "/"}));
    std::vector<std::string> read = files.opened_for_reading();
    std::sort(read.begin(), read.end());
    std::sort(files_of_the_package.begin(), files_of_the_package.end());
    EXPECT_EQ(read, files_of_the_package);
}

// Only a regular file of the entry's size that holds its bytes is left as it is; anything else
// where the file goes is dealt with as before: replaced (an existing file's permissions, or those
// of the file a link leads to, carrying over), or refused.
TEST_P(UnpackWrites, WhatDoesNotHoldTheEntrysBytesIsDealtWithAsBefore) {
    const std::string data = "the entry's bytes";
    const fs::path target = client / "korvane";
    const fs::path elsewhere = temp.path() / "elsewhere";
    const auto plant_file = [&](const std::string& bytes, mode_t mode) {
        return [&, bytes, mode](FaultyFileSystem&) {
            write_file(target, bytes);
            ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        };
    };
    const struct {
        const char* label;
        std::function<void(FaultyFileSystem&)> plant;
        bool left_as_it_is;
        mode_t permissions;  // of the file at the target afterwards
        std::string outcome = "(success)";
    } cases[] = {
        {"the entry's bytes", plant_file(data, 0644), true, 0644},
        {"the entry's bytes, other permissions", plant_file(data, 0600), true, 0600},
        {"other bytes of the same size", plant_file("THE ENTRY'S BYTES", 0640), false, 0640},
        {"the entry's bytes and more", plant_file(data + "!", 0644), false, 0644},
        {"the first of the entry's bytes", plant_file(data.substr(0, 9), 0644), false, 0644},
        {"an empty file", plant_file("", 0644), false, 0644},
        {"the entry's bytes that cannot be read",
         [&](FaultyFileSystem& files) {
             plant_file(data, 0604)(files);
             files.fail_reads_of("/korvane", EACCES);
         },
         false, 0604},
        {"a link to a file of the entry's bytes",
         [&](FaultyFileSystem&) {
             fs::create_directories(client);
             write_file(elsewhere, data);
             ASSERT_EQ(::chmod(elsewhere.c_str(), 0604), 0);
             fs::create_symlink(elsewhere, target);
         },
         false, 0604},
        {"a link to nothing",
         [&](FaultyFileSystem&) {
             fs::create_directories(client);
             fs::create_symlink(temp.path() / "missing", target);
         },
         false, 0666 & ~current_umask()},
        {"a folder", [&](FaultyFileSystem&) { fs::create_directories(target / "saves"); }, false, 0,
         std::string(std::strerror(EISDIR)) + " (os error " + std::to_string(EISDIR) + ")"},
    };
    const std::string archive = zip_fixture::build({{"korvane", data}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(client);
        fs::remove_all(elsewhere);
        FaultyFileSystem files;
        c.plant(files);
        const OnDisk before = on_disk(target);

        auto result = unpack(archive, files);

        EXPECT_EQ(error_of(result), c.outcome);
        const std::vector<std::string> steps = steps_on(files.log(), target);
        if (c.left_as_it_is) {
            EXPECT_TRUE(steps.empty()) << steps.front();
            EXPECT_EQ(on_disk(target).inode, before.inode);
        } else if (result) {
            ASSERT_FALSE(steps.empty());
            EXPECT_EQ(steps.back(), "rename " + target.string());
        }
        if (result) {
            EXPECT_EQ(read_file(target), data);
            EXPECT_TRUE(S_ISREG(on_disk(target).mode));
            EXPECT_EQ(on_disk(target).mode & 07777, c.permissions);
        } else {
            EXPECT_TRUE(fs::is_directory(target / "saves"));
        }
        if (fs::exists(elsewhere)) {
            EXPECT_EQ(read_file(elsewhere), data);
        }
    }
}

// A name that the package lays out twice is written each time, even where its file already holds
// the last entry's bytes: the first entry's writing replaces that file before the last is reached.
TEST_P(UnpackWrites, ANameLaidOutTwiceIsWrittenEachTime) {
    write_file(client / "twice", "second");
    FaultyFileSystem files;
    auto result = unpack(zip_fixture::build({{"twice", "first!"}, {"twice", "second"}}), files);
    ASSERT_TRUE(result) << error_of(result);
    EXPECT_EQ(read_file(client / "twice"), "second");
    const std::vector<std::string> steps = steps_on(files.log(), client / "twice");
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "rename " + (client / "twice").string()), 2);
    EXPECT_TRUE(files.opened_for_reading().empty());
}

// A file left as it is takes no room and gives none back; one of the same size whose bytes
// differ is written whole beside it, and needs that room before anything changes.
TEST_P(UnpackWrites, TheRoomCheckCountsOnlyTheFilesThatAreWritten) {
    const std::string pack = unzip_test::random_bytes(std::size_t{1} << 20, 9);
    std::string other_pack = pack;
    other_pack[other_pack.size() / 2] ^= 0x01;
    const std::string archive =
        zip_fixture::build({{"data/main.pck", pack, 0}, {"korvane", "new client", 0}});
    const struct {
        const char* label;
        std::string planted_pack;
        std::string outcome;
    } cases[] = {
        {"the pack unchanged", pack, "(success)"},
        {"the pack changed within its size", other_pack,
         logic::unzip::Error(logic::unzip::Error::NotEnoughSpace{std::uint64_t{1} << 20, 1000})
             .message()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(client);
        write_file(client / "data/main.pck", c.planted_pack);
        write_file(client / "korvane", "old client");
        FaultyFileSystem files;
        files.limit_space(1000);
        int calls = 0;
        auto result = unpack_in_steps(archive, files, [&] { ++calls; });
        EXPECT_EQ(error_of(result), c.outcome);
        EXPECT_EQ(calls, result ? 1 : 0);
        EXPECT_EQ(read_file(client / "korvane"), result ? "new client" : "old client");
        EXPECT_EQ(read_file(client / "data/main.pck"), c.planted_pack);
    }
}

}  // namespace

// A package whose bytes nothing has proven whole has the data of every entry checked, also where
// the file already holds the entry's bytes: a damaged entry fails the unpack, although no file is
// written for it. Otherwise a file that holds the bytes is not even compared with the data.
TEST_P(UnpackWrites, UnprovenDataIsCheckedWhereTheFileIsLeftAsItIs) {
    const std::vector<Entry> entries = {
        {"bin/korvane", "client", 8},
        {"data/main.pck", unzip_test::random_bytes(std::size_t{1} << 20, 4), 8},
        {"readme.txt", "stored text", 0},
    };
    const std::string archive = zip_fixture::build(entries);
    std::string damaged = archive;
    const std::size_t data = damaged.find("stored text");
    ASSERT_NE(data, std::string::npos);
    damaged[data] = 'S';
    for (const bool checks : {false, true}) {
        SCOPED_TRACE(checks ? "checked" : "as packaged");
        fs::remove_all(client);
        FaultyFileSystem installing;
        ASSERT_TRUE(unpack(archive, installing));
        std::map<std::string, ino_t> inodes;
        for (const Entry& entry : entries)
            inodes[entry.name] = on_disk(client / entry.name).inode;

        FaultyFileSystem files;
        logic::unzip::UnpackOptions options;
        options.checks_unchanged_data = checks;
        auto result = unpack(damaged, files, options);

        EXPECT_EQ(error_of(result), checks ? "Invalid checksum" : "(success)");
        for (const Entry& entry : entries) {
            EXPECT_EQ(read_file(client / entry.name), entry.data) << entry.name;
            EXPECT_EQ(on_disk(client / entry.name).inode, inodes[entry.name]) << entry.name;
        }
    }
}
