// Label: threads (code that runs on several threads: these tests run under ThreadSanitizer too)
// The check of an unpacked folder against its archive, and the way made for the entries to
// unpack again.
#include "logic/unzip/unpacked_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "faulty_file_system.hpp"
#include "logic/unzip/unpack.hpp"
#include "temp_dir.hpp"
#include "unzip_support.hpp"
#include "zip_fixture.hpp"

namespace logic::unzip {

// GoogleTest finds this printer by argument-dependent lookup, so it has to sit in the namespace of
// DamagedEntry. A failed comparison then shows an entry as "3 bin/korvane_oauth".
inline void PrintTo(const DamagedEntry& entry, std::ostream* out) {
    *out << entry.index << " " << entry.name;
}

}  // namespace logic::unzip

namespace {

namespace fs = std::filesystem;
using logic::unzip::DamagedEntry;
using logic::unzip::Error;
using test_support::FaultyFileSystem;

// korvane, bin/ and two files in it, an empty folder entry, and a name given twice (the second
// entry is what the folder ends up holding).
const std::vector<zip_fixture::Entry> kEntries = {
    {"korvane", "client"},           {"bin/", ""},   {"bin/korvane_setup", "setup"},
    {"bin/korvane_oauth", "oauth"},  {"empty/", ""}, {"data/version.txt", "first"},
    {"data/version.txt", "second!"},
};

// Every test starts from a freshly unpacked client folder, harms it and asks check() what is
// damaged. files_ serves the check and the clearing alone, so its log tells what those two did.
class UnpackedCheck : public testing::Test {
  protected:
    void SetUp() override { lay_out(); }

    // The archive unpacked into a new client folder.
    void lay_out() {
        // Tests call this again after doing damage, so the old folder goes first. On the first
        // call there is nothing to remove, which remove_all accepts.
        fs::remove_all(client_);
        archive_ = zip_fixture::build(kEntries);
        // A file system of its own keeps the unpack's operations out of files_, whose log is
        // compared whole.
        FaultyFileSystem files;
        auto unpacked = unzip_test::unpack_bytes(archive_, client_, {}, files);
        ASSERT_TRUE(unpacked) << unzip_test::error_of(unpacked);
    }

    std::expected<std::vector<DamagedEntry>, Error> check(const std::string& archive) {
        // The span borrows the string's bytes, so the archive has to stay alive and unchanged
        // until the call returns.
        logic::unzip::MemorySource source(
            std::span(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()));
        return logic::unzip::find_damaged_entries(source, client_, files_);
    }
    std::expected<std::vector<DamagedEntry>, Error> check() { return check(archive_); }

    TempDir temp_;
    // Members are initialised in the order they are declared: temp_ has to stay above this line.
    fs::path client_ = temp_.path() / "client";
    std::string archive_;
    FaultyFileSystem files_;
};

TEST_F(UnpackedCheck, AFolderAsTheUnpackLeftItIsWhole) {
    // The unpack makes no folder for an empty directory entry: its absence is no damage.
    ASSERT_FALSE(fs::exists(client_ / "empty"));
    const auto damaged = check();
    ASSERT_TRUE(damaged) << damaged.error().message();
    EXPECT_TRUE(damaged->empty());
    EXPECT_TRUE(files_.log().empty());
}

TEST_F(UnpackedCheck, FindsEachKindOfDamage) {
    struct Case {
        const char* label;
        std::function<void(const fs::path& client)> damage;
        std::vector<DamagedEntry> damaged;
    };
    // Indexes count from 0 through kEntries, folder entries included. data/version.txt is
    // therefore reported as 6, the entry that wrote last, and never as 5. The missing empty/
    // counts as damage once client_ itself is gone, though not while client_ is there.
    const std::vector<Case> cases = {
        {"file deleted", [](const fs::path& c) { fs::remove(c / "korvane"); }, {{0, "korvane"}}},
        {"file cut short",
         [](const fs::path& c) { fs::resize_file(c / "korvane", 3); },
         {{0, "korvane"}}},
        {"file grown",
         [](const fs::path& c) { write_file(c / "korvane", "client and more"); },
         {{0, "korvane"}}},
        {"file replaced by a folder",
         [](const fs::path& c) {
             // create_directory fails where a file already has the name, so the file goes first.
             fs::remove(c / "korvane");
             fs::create_directory(c / "korvane");
         },
         {{0, "korvane"}}},
        {"folder replaced by a file",
         [](const fs::path& c) {
             // One file in the place of bin damages three entries: the folder and both files that
             // can no longer be reached through it.
             fs::remove_all(c / "bin");
             write_file(c / "bin", "x");
         },
         {{1, "bin/"}, {2, "bin/korvane_setup"}, {3, "bin/korvane_oauth"}}},
        {"a file where an empty folder entry points",
         [](const fs::path& c) { write_file(c / "empty", "x"); },
         {{4, "empty/"}}},
        {"a name given twice holding the first entry's data",
         [](const fs::path& c) { write_file(c / "data/version.txt", "first"); },
         {{6, "data/version.txt"}}},
        {"everything gone",
         [](const fs::path& c) { fs::remove_all(c); },
         {{0, "korvane"},
          {1, "bin/"},
          {2, "bin/korvane_setup"},
          {3, "bin/korvane_oauth"},
          {4, "empty/"},
          {6, "data/version.txt"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Without a new layout the damage of earlier cases would add up and the expected lists
        // would no longer hold.
        lay_out();
        c.damage(client_);

        const auto damaged = check();

        ASSERT_TRUE(damaged) << damaged.error().message();
        EXPECT_EQ(*damaged, c.damaged);
    }
}

// The check looks at the names, not through them: a link where the package has a file or a
// folder is damage, even to a copy of exactly what the package holds, since whatever the run
// does to the file next (the launch's chmod) would reach outside the client folder.
TEST_F(UnpackedCheck, ALinkWhereThePackageHasAFileOrAFolderIsDamage) {
    const fs::path outside = temp_.path() / "outside";
    // The same name, moved outside and linked back in its place.
    const auto move_out = [&](const std::string& name) {
        fs::remove_all(outside / name);
        fs::create_directories((outside / name).parent_path());
        fs::rename(client_ / name, outside / name);
        fs::create_symlink(outside / name, client_ / name);
    };
    const std::vector<DamagedEntry> everything = {
        {0, "korvane"},           {1, "bin/"},   {2, "bin/korvane_setup"},
        {3, "bin/korvane_oauth"}, {4, "empty/"}, {6, "data/version.txt"}};
    struct Case {
        const char* label;
        std::function<void()> damage;
        std::vector<DamagedEntry> damaged;
    };
    const std::vector<Case> cases = {
        {"a file", [&] { move_out("korvane"); }, {{0, "korvane"}}},
        {"a folder with its files",
         [&] { move_out("bin"); },
         {{1, "bin/"}, {2, "bin/korvane_setup"}, {3, "bin/korvane_oauth"}}},
        {"the folder of a file without a folder entry",
         [&] { move_out("data"); },
         {{6, "data/version.txt"}}},
        {"where an empty folder entry points",
         [&] {
             fs::create_directories(outside / "empty");
             fs::create_directory_symlink(outside / "empty", client_ / "empty");
         },
         {{4, "empty/"}}},
        {"a link to nothing",
         [&] {
             fs::remove(client_ / "bin/korvane_oauth");
             fs::create_symlink(outside / "gone", client_ / "bin/korvane_oauth");
         },
         {{3, "bin/korvane_oauth"}}},
        {"the client folder itself",
         [&] {
             fs::remove_all(outside / "client");
             fs::rename(client_, outside / "client");
             fs::create_directory_symlink(outside / "client", client_);
         },
         everything},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(client_);  // a link, the client folder itself in the last case
        lay_out();
        c.damage();

        const auto damaged = check();

        ASSERT_TRUE(damaged) << damaged.error().message();
        EXPECT_EQ(*damaged, c.damaged);
    }
}

// The check reads the central directory where it stands: however the archive is written (Zip64
// records and fields, data in front of it) and whether it is a file or bytes in memory, the
// answer is the same.
TEST_F(UnpackedCheck, EveryFormOfTheArchiveGivesTheSameAnswer) {
    fs::remove(client_ / "bin/korvane_setup");
    fs::resize_file(client_ / "data/version.txt", 1);
    const std::vector<DamagedEntry> expected = {{2, "bin/korvane_setup"}, {6, "data/version.txt"}};
    const struct {
        const char* label;
        zip_fixture::Options options;
    } forms[] = {
        {"plain", {}},
        {"Zip64", {"", true}},
        {"data in front", {"a self-extracting stub"}},
        {"Zip64 with data in front", {"a self-extracting stub", true}},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.label);
        const std::string archive = zip_fixture::build(kEntries, form.options);
        const auto in_memory = check(archive);
        ASSERT_TRUE(in_memory) << in_memory.error().message();
        EXPECT_EQ(*in_memory, expected);

        const fs::path file = temp_.path() / "package.zip";
        write_file(file, archive);
        auto source = logic::unzip::FileSource::open(file);
        ASSERT_TRUE(source) << source.error().message();
        const auto from_file = logic::unzip::find_damaged_entries(*source, client_, files_);
        ASSERT_TRUE(from_file) << from_file.error().message();
        EXPECT_EQ(*from_file, expected);
    }
}

// Names are what the unpack makes of them: code page 437 unless the entry says UTF-8, invalid
// UTF-8 replaced. Two entries whose names decode alike are one name given twice, however each
// is stored; the damaged ones are named as decoded.
TEST_F(UnpackedCheck, NamesAreComparedAndGivenAsTheUnpackDecodesThem) {
    constexpr std::uint16_t kUtf8 = 1u << 11;
    const std::vector<zip_fixture::Entry> entries = {
        {"korvane", "client"},
        {"\x81"
         "ber.txt",
         "first", 8, 0},                        // "über.txt" in code page 437
        {"caf\xC3\xA9.txt", "cafe", 8, kUtf8},  // "café.txt"
        {"bad\xFF.txt", "bad", 8, kUtf8},       // not UTF-8: "bad\uFFFD.txt"
        {"\xC3\xBC"
         "ber.txt",
         "second!", 8, kUtf8},  // "über.txt" again, what stays
    };
    const std::string archive = zip_fixture::build(entries);
    struct Case {
        const char* label;
        std::function<void(const fs::path& client)> damage;
        std::vector<DamagedEntry> damaged;
    };
    const std::vector<Case> cases = {
        {"as unpacked", [](const fs::path&) {}, {}},
        {"the first entry's data under the name given twice",
         [](const fs::path& c) {
             write_file(c / "\xC3\xBC"
                            "ber.txt",
                        "first");
         },
         {{4,
           "\xC3\xBC"
           "ber.txt"}}},
        {"a UTF-8 name gone",
         [](const fs::path& c) { fs::remove(c / "caf\xC3\xA9.txt"); },
         {{2, "caf\xC3\xA9.txt"}}},
        {"a replaced name gone",
         [](const fs::path& c) { fs::remove(c / "bad\xEF\xBF\xBD.txt"); },
         {{3, "bad\xEF\xBF\xBD.txt"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(client_);
        FaultyFileSystem files;
        auto unpacked = unzip_test::unpack_bytes(archive, client_, {}, files);
        ASSERT_TRUE(unpacked) << unzip_test::error_of(unpacked);
        c.damage(client_);

        const auto damaged = check(archive);

        ASSERT_TRUE(damaged) << damaged.error().message();
        EXPECT_EQ(*damaged, c.damaged);
    }
}

// A client of thousands of files is looked at from several threads at once, its entries coming
// folder after folder in turn as a packer may write them: every entry is still judged on its
// own path, in the folders on its way.
TEST_F(UnpackedCheck, ALargeClientIsCheckedEntryByEntry) {
    constexpr std::size_t kFiles = 12000;
    const auto name_of = [](std::size_t i) {
        char name[64];
        std::snprintf(name, sizeof name, "data/%02zu/%zu/file%05zu.res", i % 40, i / 40 % 5, i);
        return std::string(name);
    };
    std::vector<zip_fixture::Entry> entries = {{"data/07/", "", 0}};
    for (std::size_t i = 0; i < kFiles; ++i)
        entries.emplace_back(name_of(i), std::string(i % 13, 'x'), 0);
    const std::string archive = zip_fixture::build(entries);
    fs::remove_all(client_);
    for (std::size_t i = 0; i < kFiles; ++i)
        write_file(client_ / name_of(i), entries[i + 1].data);

    // Every 7th file gone, every 11th of another size; a folder where a file goes; a folder
    // replaced by a link to a copy of itself; a file where the directory entry's folder goes.
    std::vector<bool> damaged(entries.size(), false);
    for (std::size_t i = 0; i < kFiles; ++i) {
        const fs::path path = client_ / name_of(i);
        if (i % 7 == 0) {
            fs::remove(path);
        } else if (i % 11 == 0) {
            fs::resize_file(path, i % 13 + 1);
        } else if (i == 1000) {
            fs::remove(path);
            fs::create_directory(path);
        } else {
            continue;
        }
        damaged[i + 1] = true;
    }
    const fs::path outside = temp_.path() / "outside";
    fs::create_directories(outside);
    fs::rename(client_ / "data/03/2", outside / "2");
    fs::create_directory_symlink(outside / "2", client_ / "data/03/2");
    fs::remove_all(client_ / "data/07");
    write_file(client_ / "data/07", "in the way");
    damaged[0] = true;
    for (std::size_t i = 0; i < kFiles; ++i) {
        const std::string name = name_of(i);
        if (name.starts_with("data/03/2/") || name.starts_with("data/07/"))
            damaged[i + 1] = true;
    }
    std::vector<DamagedEntry> expected;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        if (damaged[index])
            expected.push_back({index, entries[index].name});
    }

    const auto found = check(archive);

    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->size(), expected.size());
    EXPECT_EQ(*found, expected);
}

// No local header or data is read: with every local header spoilt, which any unpack refuses,
// the check still answers from the central directory.
TEST_F(UnpackedCheck, ReadsTheCentralDirectoryAlone) {
    std::string spoilt = archive_;
    // Central directory records begin with PK\x01\x02, so this search passes them by.
    for (std::size_t at = spoilt.find("PK\x03\x04"); at != std::string::npos;
         at = spoilt.find("PK\x03\x04", at + 4)) {
        // One byte is changed in place and none added, so the offsets kept in the central
        // directory stay true.
        spoilt[at + 3] = '\x05';
    }
    // Real damage shows that the check did compare the folder: an empty answer would fail the
    // test.
    fs::remove(client_ / "bin/korvane_oauth");

    const auto damaged = check(spoilt);

    ASSERT_TRUE(damaged) << damaged.error().message();
    EXPECT_EQ(*damaged, (std::vector<DamagedEntry>{{3, "bin/korvane_oauth"}}));
}

TEST_F(UnpackedCheck, AnArchiveThatCannotBeUnpackedCannotBeCheckedAgainst) {
    // The end record lies at the end of a zip, so the first half has none. In a/../../b the first
    // ".." only undoes "a"; the second climbs out of the destination.
    const struct {
        const char* label;
        std::string archive;
        Error error;
    } cases[] = {
        {"cut short", archive_.substr(0, archive_.size() / 2),
         Error::InvalidArchive{Error::Defect::NoEndRecord}},
        {"a name leading outside", zip_fixture::build({{"korvane", "x"}, {"a/../../b", "y"}}),
         Error::UnsafeName{"a/../../b", Error::UnsafeName::Problem::LeadsOutside}},
    };
    for (const auto& c : cases) {
        const auto damaged = check(c.archive);
        ASSERT_FALSE(damaged) << c.label;
        EXPECT_EQ(damaged.error(), c.error) << c.label;
    }
}

// What stands in the way goes, whatever it holds; nothing else is touched, and unpacking the
// damaged entries again then makes the folder whole.
TEST_F(UnpackedCheck, ClearingTheWayLetsTheDamagedEntriesUnpackAgain) {
    // The file has to go before a folder can take its name. The file then put inside makes that
    // folder non-empty, which is why remove_tree is expected below.
    fs::remove(client_ / "korvane");
    write_file(client_ / "korvane/saves/slot1", "a folder where the client goes");
    fs::remove_all(client_ / "bin");
    write_file(client_ / "bin", "a file where a folder goes");
    write_file(client_ / "empty", "a file where an empty folder entry points");
    // No entry has this name, so neither the clearing nor the second unpack may touch it.
    write_file(client_ / "data/player.cfg", "the player's own");
    const auto damaged = check();
    ASSERT_TRUE(damaged) << damaged.error().message();

    const auto cleared = logic::unzip::clear_way_for(*damaged, client_, files_);

    ASSERT_TRUE(cleared) << cleared.error().message();
    // Five damaged entries, 0 to 4, need three removals, since bin/ and its two files share one
    // obstacle. The log is compared here because the unpack below goes through files_ too.
    EXPECT_EQ(files_.log(),
              (std::vector<std::string>{"remove_tree " + (client_ / "korvane").string(),
                                        "remove " + (client_ / "bin").string(),
                                        "remove " + (client_ / "empty").string()}));
    EXPECT_EQ(read_file(client_ / "data/player.cfg"), "the player's own");

    logic::unzip::UnpackOptions options;
    // Selecting by index keeps entries of the same name apart. Here 0 to 4 are chosen and both
    // data/version.txt entries are left out.
    options.selects = [&](std::size_t index) {
        return std::any_of(damaged->begin(), damaged->end(),
                           [&](const DamagedEntry& entry) { return entry.index == index; });
    };
    auto repaired = unzip_test::unpack_bytes(archive_, client_, {}, files_, options);
    ASSERT_TRUE(repaired) << unzip_test::error_of(repaired);
    const auto after = check();
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_TRUE(after->empty());
    EXPECT_EQ(read_file(client_ / "korvane"), "client");
    // Still the text from the first unpack, as entry 6 was neither damaged nor selected.
    EXPECT_EQ(read_file(client_ / "data/version.txt"), "second!");
}

// A link goes, never what it points to: the repair lays the package's own files out in its
// place, and the file outside keeps its bytes and its mode.
TEST_F(UnpackedCheck, ClearingTheWayRemovesLinksAndLeavesWhatTheyPointToAlone) {
    const fs::path outside = temp_.path() / "outside";
    write_file(outside / "oauth", "OAUTH");  // the size of the package's file
    fs::permissions(outside / "oauth", fs::perms::owner_read | fs::perms::owner_write);
    fs::remove(client_ / "bin/korvane_oauth");
    fs::create_symlink(outside / "oauth", client_ / "bin/korvane_oauth");
    fs::create_directories(outside / "data");
    fs::rename(client_ / "data/version.txt", outside / "data/version.txt");
    fs::remove(client_ / "data");
    fs::create_directory_symlink(outside / "data", client_ / "data");
    const auto damaged = check();
    ASSERT_TRUE(damaged) << damaged.error().message();
    ASSERT_EQ(*damaged,
              (std::vector<DamagedEntry>{{3, "bin/korvane_oauth"}, {6, "data/version.txt"}}));

    const auto cleared = logic::unzip::clear_way_for(*damaged, client_, files_);

    ASSERT_TRUE(cleared) << cleared.error().message();
    EXPECT_EQ(files_.log(),
              (std::vector<std::string>{"remove " + (client_ / "bin/korvane_oauth").string(),
                                        "remove " + (client_ / "data").string()}));
    logic::unzip::UnpackOptions options;
    options.selects = [](std::size_t index) { return index == 3 || index == 6; };
    auto repaired = unzip_test::unpack_bytes(archive_, client_, {}, files_, options);
    ASSERT_TRUE(repaired) << unzip_test::error_of(repaired);
    const auto after = check();
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_TRUE(after->empty());
    EXPECT_EQ(read_file(client_ / "bin/korvane_oauth"), "oauth");
    EXPECT_EQ(read_file(client_ / "data/version.txt"), "second!");
    EXPECT_EQ(read_file(outside / "oauth"), "OAUTH");
    EXPECT_EQ(fs::status(outside / "oauth").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(outside / "data/version.txt"), "second!");
}

}  // namespace
