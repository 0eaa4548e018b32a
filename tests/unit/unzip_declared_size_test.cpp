// An entry never writes more than the size its archive declares for it, whichever way it is
// decoded; and a package that cannot fit is refused before anything is written.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "faulty_file_system.hpp"
#include "logic/unzip/bzip2_blocks.hpp"
#include "logic/unzip/unpack.hpp"
#include "temp_dir.hpp"
#include "unzip_support.hpp"
#include "zip_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using unzip_test::error_of;
using zip_fixture::Entry;

std::uint64_t file_size_or_zero(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : size;
}

class DeclaredSize : public ::testing::TestWithParam<unzip_test::Way> {
  protected:
    TempDir temp;
    fs::path client = temp.path() / "client";
};

INSTANTIATE_TEST_SUITE_P(EveryWay, DeclaredSize, ::testing::ValuesIn(unzip_test::every_way()),
                         unzip_test::way_param_name);

struct Bomb {
    const char* label;
    Entry entry;
    zip_fixture::Options options;
};

// Entries whose data decodes to more than they declare, in both headers and with the right
// checksum: one for each way an entry can be decoded.
const std::vector<Bomb>& bombs() {
    static const std::vector<Bomb> table = [] {
        const std::string few_mb = unzip_test::words(3 << 20);
        auto lying = [](std::string name, std::string data, std::uint16_t method,
                        std::uint64_t declared, int bzip2_level = 9) {
            Entry entry(std::move(name), std::move(data), method);
            entry.declared_size = declared;
            entry.bzip2_level = bzip2_level;
            return entry;
        };
        // More than is held for the entry being written, so that the writer writes while it
        // decodes.
        const std::uint64_t streamed = 25 << 20;
        return std::vector<Bomb>{
            {"stored", lying("bomb", few_mb, 0, 1000), {}},
            {"deflate held whole", lying("bomb", std::string(4 << 20, 'z'), 8, 1000), {}},
            {"deflate streamed", lying("bomb", std::string(26 << 20, 'z'), 8, streamed), {}},
            {"deflate, size in the Zip64 field",
             lying("bomb", std::string(4 << 20, 'z'), 8, 1000),
             {"", true}},
            {"bzip2 in one piece", lying("bomb", few_mb, 12, 1000), {}},
            {"bzip2 block by block",
             lying("bomb", unzip_test::random_bytes(5 << 19, 3), 12, 1000, 1),
             {}},
        };
    }();
    return table;
}

TEST_P(DeclaredSize, OutputStopsAtTheDeclaredSizeWhicheverWayTheEntryIsDecoded) {
    const Bomb& blocks = bombs().back();
    ASSERT_GE(zip_fixture::compress(blocks.entry).size(), logic::unzip::kBzip2BlocksMinimum);
    for (const Bomb& bomb : bombs()) {
        fs::remove_all(client);
        const std::string archive = zip_fixture::build(
            {{"first", "kept"}, bomb.entry, {"after", "never written"}}, bomb.options);
        const std::uint64_t declared = bomb.entry.declared();
        EXPECT_EQ(error_of(unzip_test::unpack_bytes(archive, client, GetParam(),
                                                    logic::files::system_file_system())),
                  "Invalid Zip archive: Entry \"bomb\" is larger than its declared size of " +
                      std::to_string(declared) + " bytes")
            << bomb.label;
        EXPECT_EQ(read_file(client / "first"), "kept") << bomb.label;
        // What decoded up to the declared size, and nothing more.
        EXPECT_EQ(file_size_or_zero(client / "bomb"), declared) << bomb.label;
        EXPECT_TRUE(read_file(client / "bomb") == bomb.entry.data.substr(0, declared))
            << bomb.label;
        EXPECT_FALSE(fs::exists(client / "after")) << bomb.label;
    }
}

TEST_P(DeclaredSize, DataShortOfItsDeclaredSizeIsJudgedByItsChecksum) {
    const std::string data = unzip_test::words(100000);
    for (const std::uint16_t method : std::initializer_list<std::uint16_t>{0, 8, 12}) {
        fs::remove_all(client);
        Entry right(std::string("right"), data, method);
        right.declared_size = data.size() + 1000;
        Entry wrong(std::string("wrong"), data, method, 0, 0x12345678u);
        wrong.declared_size = data.size() + 1000;

        auto result = unzip_test::unpack_bytes(zip_fixture::build({right}), client, GetParam(),
                                               logic::files::system_file_system());
        EXPECT_TRUE(result) << method << ": " << error_of(result);
        EXPECT_TRUE(read_file(client / "right") == data) << method;
        EXPECT_EQ(error_of(unzip_test::unpack_bytes(zip_fixture::build({wrong}), client, GetParam(),
                                                    logic::files::system_file_system())),
                  "Invalid checksum")
            << method;
    }
}

// The real file system, with as much free space as a test says.
class SmallDisk : public test_support::FaultyFileSystem {
  public:
    explicit SmallDisk(std::uint64_t free) : free_(free) {}

    Result<std::uint64_t> available_space(const fs::path& path) override {
        asked_.push_back(path);
        return free_;
    }
    const std::vector<fs::path>& asked() const { return asked_; }

  private:
    std::uint64_t free_;
    std::vector<fs::path> asked_;
};

TEST_P(DeclaredSize, PackageThatCannotFitIsRefusedBeforeAnythingIsWritten) {
    auto sized = [](std::string name, std::size_t size) {
        return Entry(std::move(name), std::string(size, 'x'), 0);
    };
    const struct {
        const char* label;
        std::vector<std::pair<std::string, std::size_t>> existing;  // files already there
        std::vector<Entry> entries;
        std::uint64_t needed;  // the most room taken at any moment
    } cases[] = {
        {"new files add up", {}, {sized("a", 3000), sized("dir/b", 4000)}, 7000},
        {"a replaced file gives back its room",
         {{"a", 3000}},
         {sized("a", 3000), sized("dir/b", 4000)},
         4000},
        {"a file is written in full beside the one it replaces",
         {{"a", 5000}},
         {sized("a", 5000)},
         5000},
        {"an entry listed twice gives back its first copy, not the old file again",
         {{"a", 5000}},
         {sized("a", 3000), sized("a", 3000), sized("b", 6000)},
         4000},
    };
    for (const auto& c : cases) {
        fs::remove_all(client);
        for (const auto& [name, size] : c.existing)
            write_file(client / name, std::string(size, 'o'));
        const std::string archive = zip_fixture::build(c.entries);

        SmallDisk short_by_one(c.needed - 1);
        int hook_calls = 0;
        logic::unzip::UnpackOptions options;
        options.before_first_change = [&]() -> std::expected<void, logic::IoError> {
            ++hook_calls;
            return {};
        };
        auto refused = unzip_test::unpack_bytes(archive, client, GetParam(), short_by_one, options);
        ASSERT_FALSE(refused) << c.label;
        EXPECT_EQ(refused.error(), (logic::unzip::Error::NotEnoughSpace{c.needed, c.needed - 1}))
            << c.label << ": " << error_of(refused);
        EXPECT_TRUE(short_by_one.log().empty()) << c.label;
        EXPECT_EQ(hook_calls, 0) << c.label;

        SmallDisk just_enough(c.needed);
        auto unpacked = unzip_test::unpack_bytes(archive, client, GetParam(), just_enough);
        EXPECT_TRUE(unpacked) << c.label << ": " << error_of(unpacked);
    }
}

TEST_P(DeclaredSize, SpaceIsMeasuredWhereTheDestinationWillBe) {
    const std::string archive = zip_fixture::build({{"korvane", std::string(2500000, 'x'), 0}});
    const fs::path destination = temp.path() / "data/Korvane/client";
    fs::create_directories(temp.path() / "data");

    SmallDisk files(1234567);
    auto result = unzip_test::unpack_bytes(archive, destination, GetParam(), files);
    EXPECT_EQ(error_of(result),
              "Not enough disk space: unpacking needs 2.5 MB (2500000 bytes) of free space and "
              "1.2 MB (1234567 bytes) are free");
    // The nearest folder that exists stands for the destination, which does not yet.
    EXPECT_EQ(files.asked(), std::vector<fs::path>{temp.path() / "data"});
    EXPECT_FALSE(fs::exists(temp.path() / "data/Korvane"));
}

TEST_P(DeclaredSize, TheRefusalGivesBothSizesInUnitsAPlayerReads) {
    const struct {
        std::uint64_t needed;
        std::uint64_t free;
        std::string message;
    } cases[] = {
        {4200000000000, 1500,
         "Not enough disk space: unpacking needs 4.2 TB (4200000000000 bytes) of free space and "
         "1.5 kB (1500 bytes) are free"},
        {312500000, 999,
         "Not enough disk space: unpacking needs 312.5 MB (312500000 bytes) of free space and "
         "999 bytes are free"},
    };
    for (const auto& c : cases) {
        // The size is the one the archive declares: the room is measured before any decoding.
        Entry large(std::string("korvane.pck"), "x", 0);
        large.declared_size = c.needed;
        const std::string archive = zip_fixture::build({large}, zip_fixture::Options("", true));
        SmallDisk files(c.free);
        EXPECT_EQ(error_of(unzip_test::unpack_bytes(archive, client, GetParam(), files)),
                  c.message);
    }
}

TEST_P(DeclaredSize, OnlyEntriesThatWouldBeWrittenCount) {
    // The unpack stops at the unsafe name: what follows it is never written.
    const std::string archive = zip_fixture::build({{"a", std::string(3000, 'x'), 0},
                                                    {"../escape", "x", 0},
                                                    {"huge", std::string(100000, 'x'), 0}});
    SmallDisk files(3000);
    EXPECT_EQ(error_of(unzip_test::unpack_bytes(archive, client, GetParam(), files)),
              "Invalid Zip archive: Entry name \"../escape\" leads outside the destination");
    EXPECT_EQ(read_file(client / "a"), std::string(3000, 'x'));
    EXPECT_FALSE(fs::exists(client / "huge"));
}

}  // namespace
