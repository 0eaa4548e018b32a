// How the unpack changes the destination: only through the file-system seam, every file
// written beside its target and renamed over it, and the caller told just before the first
// change.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
using unzip_test::SourceKind;
using zip_fixture::Entry;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class UnpackWrites : public ::testing::TestWithParam<SourceKind> {
  protected:
    unzip_test::UnpackResult unpack(const std::string& archive, logic::files::FileSystem& files,
                                    const logic::unzip::UnpackOptions& options = {}) {
        return unzip_test::unpack_bytes(archive, client, GetParam(), files, options);
    }

    TempDir temp;
    fs::path client = temp.path() / "client";
};

INSTANTIATE_TEST_SUITE_P(BothSources, UnpackWrites,
                         ::testing::Values(SourceKind::Memory, SourceKind::File),
                         [](const auto& param_info) {
                             return unzip_test::source_name(param_info.param);
                         });

TEST_P(UnpackWrites, CallerIsToldOnceJustBeforeTheFirstChange) {
    FaultyFileSystem files;
    std::vector<std::size_t> operations_at_call;
    logic::unzip::UnpackOptions options;
    options.before_first_change = [&]() -> std::expected<void, logic::IoError> {
        operations_at_call.push_back(files.operations());
        return {};
    };
    const std::string archive =
        zip_fixture::build({{"bin/", ""}, {"bin/korvane_setup", "setup"}, {"korvane", "client"}});
    auto result = unpack(archive, files, options);
    ASSERT_TRUE(result) << error_of(result);
    EXPECT_EQ(operations_at_call, std::vector<std::size_t>{0});
    EXPECT_GT(files.operations(), 0u);
    EXPECT_EQ(read_file(client / "korvane"), "client");
}

TEST_P(UnpackWrites, CallerIsNotToldWhenTheArchiveIsRefusedBeforeAnyChange) {
    const std::string good = zip_fixture::build({{"korvane", unzip_test::words(5000)}});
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
        {"an empty archive", zip_fixture::build({}), "(success)"},
    };
    for (const auto& c : cases) {
        FaultyFileSystem files;
        int calls = 0;
        logic::unzip::UnpackOptions options;
        options.before_first_change = [&]() -> std::expected<void, logic::IoError> {
            ++calls;
            return {};
        };
        EXPECT_EQ(error_of(unpack(c.archive, files, options)), c.message) << c.label;
        EXPECT_EQ(calls, 0) << c.label;
        EXPECT_TRUE(files.log().empty()) << c.label;
        EXPECT_FALSE(fs::exists(client)) << c.label;
    }
}

TEST_P(UnpackWrites, FailureOfTheCallersStepStopsTheUnpackWithNothingChanged) {
    FaultyFileSystem files;
    logic::unzip::UnpackOptions options;
    options.before_first_change = []() -> std::expected<void, logic::IoError> {
        return std::unexpected(logic::IoError::from_errno(EACCES));
    };
    auto result = unpack(zip_fixture::build({{"bin/korvane", "x"}}), files, options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              logic::unzip::Error::BeforeFirstChange{logic::IoError::from_errno(EACCES)});
    EXPECT_EQ(result.error().message(), "Permission denied (os error 13)");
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
                   }));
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

}  // namespace
