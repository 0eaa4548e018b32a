// Label: threads (code that runs on several threads: these tests run under ThreadSanitizer too)
// An entry never writes more than the size its archive declares for it, whichever way it is
// decoded; and a package that cannot fit is refused before anything is written.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// A missing file counts as empty, so a test that expects bytes fails in its own comparison and not
// through an exception.
std::uint64_t file_size_or_zero(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : size;
}

class DeclaredSize : public ::testing::TestWithParam<unzip_test::Way> {
  protected:
    TempDir temp;
    // Initialized from temp, so it must stay declared after it. Nothing creates the folder here: a
    // test that needs it beforehand makes it itself, and otherwise the unpack does.
    fs::path client = temp.path() / "client";
};

INSTANTIATE_TEST_SUITE_P(EveryWay, DeclaredSize, ::testing::ValuesIn(unzip_test::every_way()),
                         unzip_test::way_param_name);

struct Bomb {
    const char* label;
    Entry entry;
    // Handed to zip_fixture::build together with the entry; only the Zip64 case sets it.
    zip_fixture::Options options;
};

// Entries whose data decodes to more than they declare, in both headers and with the right
// checksum: one for each way an entry can be decoded.
const std::vector<Bomb>& bombs() {
    // Built once and shared by all the ways, as the runs of z alone take 34 MiB.
    static const std::vector<Bomb> table = [] {
        const std::string few_mb = unzip_test::words(3 << 20);
        // bzip2_level matters for the last case: level 1 makes blocks of 100 kB, so its 2.5 MiB of
        // random bytes fill more than twenty of them and hardly shrink.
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
        // The streamed case holds 26 MiB against 25 MiB declared, so the excess turns up only
        // after a long valid run. The block-by-block case must stay last, because the test below
        // fetches it with back().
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
    // The last bomb is meant for block-by-block decoding. The check makes sure that its compressed
    // data, not its plain size, reaches the minimum for that, or the case would repeat the one
    // before it.
    const Bomb& blocks = bombs().back();
    ASSERT_GE(zip_fixture::compress(blocks.entry).size(), logic::unzip::kBzip2BlocksMinimum);
    for (const Bomb& bomb : bombs()) {
        // Every bomb uses the same file names, so files left by the previous round could satisfy
        // the checks below.
        fs::remove_all(client);
        const std::string archive = zip_fixture::build(
            {{"first", "kept"}, bomb.entry, {"after", "never written"}}, bomb.options);
        const std::uint64_t declared = bomb.entry.declared();
        EXPECT_EQ(error_of(unzip_test::unpack_without_sync(archive, client, GetParam())),
                  "Invalid Zip archive: Entry \"bomb\" is larger than its declared size of " +
                      std::to_string(declared) + " bytes")
            << bomb.label;
        // The failure stops the unpack at the bomb: the entry before it stays on disk, and the one
        // after it is never created.
        EXPECT_EQ(read_file(client / "first"), "kept") << bomb.label;
        // What decoded up to the declared size, and nothing more.
        EXPECT_EQ(file_size_or_zero(client / "bomb"), declared) << bomb.label;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print up to 25 MiB of data on a
        // mismatch.
        EXPECT_TRUE(read_file(client / "bomb") == bomb.entry.data.substr(0, declared))
            << bomb.label;
        EXPECT_FALSE(fs::exists(client / "after")) << bomb.label;
    }
}

// The declared size is an upper limit and not an exact promise: data that ends 1000 bytes early is
// accepted when its checksum matches, and otherwise fails with the checksum's message, not one
// about size.
TEST_P(DeclaredSize, DataShortOfItsDeclaredSizeIsJudgedByItsChecksum) {
    const std::string data = unzip_test::words(100000);
    // These are the Zip method numbers for stored, deflate and bzip2.
    for (const std::uint16_t method : std::initializer_list<std::uint16_t>{0, 8, 12}) {
        fs::remove_all(client);
        Entry right(std::string("right"), data, method);
        right.declared_size = data.size() + 1000;
        Entry wrong(std::string("wrong"), data, method, 0, 0x12345678u);
        wrong.declared_size = data.size() + 1000;

        auto result =
            unzip_test::unpack_without_sync(zip_fixture::build({right}), client, GetParam());
        EXPECT_TRUE(result) << method << ": " << error_of(result);
        EXPECT_TRUE(read_file(client / "right") == data) << method;
        EXPECT_EQ(error_of(unzip_test::unpack_without_sync(zip_fixture::build({wrong}), client,
                                                           GetParam())),
                  "Invalid checksum")
            << method;
    }
}

// The real file system, with as much room as a test says.
class SmallDisk : public test_support::FaultyFileSystem {
  public:
    explicit SmallDisk(logic::files::SpaceInfo space) : space_(space) {}

    // The answer depends neither on the path nor on what has been written since, so the verdict
    // rests on the test's figures and not on the machine's disk. The paths are kept in the order
    // they were asked for.
    Result<logic::files::SpaceInfo> space(const fs::path& path) override {
        asked_.push_back(path);
        return space_;
    }
    const std::vector<fs::path>& asked() const { return asked_; }

  private:
    logic::files::SpaceInfo space_;
    std::vector<fs::path> asked_;
};

// With the defaults a block is one byte, so that files count at their exact size, and a total of 0
// makes the proportional reserve 0. The parameters come in another order than the fields of
// SpaceInfo, so take care when passing bare numbers.
logic::files::SpaceInfo disk(std::uint64_t available, std::uint64_t block_size = 1,
                             std::uint64_t total = 0,
                             std::optional<std::uint64_t> inodes = std::nullopt) {
    return logic::files::SpaceInfo{block_size, total, available, inodes};
}

// The bytes of disk that a file holds now.
std::uint64_t allocated(const fs::path& path) {
    // st_blocks counts units of 512 bytes whatever the block size of the file system: a file of
    // 5000 bytes in two blocks of 4096 has 16 units, which is 8192 bytes. The figure comes from
    // the real disk, even where a test sets another block size for the new files.
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

Entry sized(std::string name, std::size_t size) {
    return Entry(std::move(name), std::string(size, 'x'), 0);
}

// Refused with `needed` when one byte short of it, with nothing written; laid out with it.
void expect_needs(const std::string& archive, const fs::path& client, unzip_test::Way way,
                  logic::files::SpaceInfo space, std::uint64_t needed, const std::string& label) {
    space.available = needed - 1;
    SmallDisk short_by_one(space);
    int planned = 0;
    auto refused =
        unzip_test::unpack_in_steps(archive, client, way, short_by_one, [&] { ++planned; });
    ASSERT_FALSE(refused) << label;
    EXPECT_EQ(refused.error(), (logic::unzip::Error::NotEnoughSpace{needed, needed - 1}))
        << label << ": " << error_of(refused);
    EXPECT_TRUE(short_by_one.log().empty()) << label;
    EXPECT_EQ(planned, 0) << label;

    space.available = needed;
    SmallDisk just_enough(space);
    auto unpacked = unzip_test::unpack_bytes(archive, client, way, just_enough);
    EXPECT_TRUE(unpacked) << label << ": " << error_of(unpacked);
}

TEST_P(DeclaredSize, PackageThatCannotFitIsRefusedBeforeAnythingIsWritten) {
    const std::uint64_t kBlock = 4096;
    // Each case leaves the available space at 0, since expect_needs sets it. An example of
    // rounding: in blocks of 4096, 3000 bytes take one block, 4097 take two and an empty file
    // none, so 12288 bytes are needed.
    const struct {
        const char* label;
        std::vector<std::pair<std::string, std::size_t>> existing;  // files already there
        std::vector<Entry> entries;
        logic::files::SpaceInfo disk;
        // The most room taken at any moment, with the reserve, given the bytes that the
        // existing files hold now.
        std::function<std::uint64_t(const fs::path& folder)> needed;
    } cases[] = {
        {"new files add up",
         {},
         {sized("a", 3000), sized("b", 4000)},
         disk(0),
         [](auto&) { return 7000; }},
        {"each file takes whole blocks",
         {},
         {sized("a", 3000), sized("b", 4097), sized("empty", 0)},
         disk(0, kBlock),
         [&](auto&) { return kBlock + 2 * kBlock; }},
        {"each new folder takes a block",
         {},
         {sized("dir/sub/c", 10), sized("dir/d", 10), {"other/", ""}},
         disk(0, kBlock),
         [&](auto&) { return 2 * kBlock + 2 * kBlock; }},
        {"a replaced file gives back the blocks it holds",
         {{"a", 5000}},
         {sized("a", 5000), sized("b", 12000)},
         disk(0, kBlock),
         [&](const fs::path& folder) {
             // There are two peaks, and the larger one counts. While the new "a" is written beside
             // the old one it takes 8192 bytes. Once the old file is gone, "b" adds 12288: if the
             // old file held 8192, that makes 8192 + 12288 - 8192 = 12288.
             return std::max(2 * kBlock, 2 * kBlock + 3 * kBlock - allocated(folder / "a"));
         }},
        {"a file is written in full beside the one it replaces",
         {{"a", 5000}},
         {sized("a", 5000)},
         disk(0, kBlock),
         [&](auto&) { return 2 * kBlock; }},
        {"an entry listed twice gives back its first copy, not the old file again",
         {{"a", 5000}},
         {sized("a", 3000), sized("a", 3000), sized("b", 12000)},
         disk(0),
         [&](const fs::path& folder) {
             // a, then a again (the first a given back), then b.
             return std::max<std::uint64_t>(3000,
                                            3000 + 3000 + 12000 - 3000 - allocated(folder / "a"));
         }},
        {"a reserve of 1 % of the file system stays free",
         {},
         {sized("a", 3000)},
         disk(0, 1, 1000000),
         [](auto&) { return 3000 + 10000; }},
        {"the reserve is at most 64 MiB",
         {},
         {sized("a", 3000)},
         disk(0, 1, std::uint64_t{1} << 40),
         [](auto&) { return 3000 + (std::uint64_t{64} << 20); }},
    };
    for (const auto& c : cases) {
        fs::remove_all(client);
        // The client folder is made beforehand so that it adds no block of its own to the sum, as
        // it does in the tests that start without it.
        fs::create_directories(client);
        for (const auto& [name, size] : c.existing)
            write_file(client / name, std::string(size, 'o'));
        // needed(client) is worked out before the call, while the existing files still hold their
        // old blocks; after an unpack allocated() would measure the new ones.
        expect_needs(zip_fixture::build(c.entries), client, GetParam(), c.disk, c.needed(client),
                     c.label);
    }
}

TEST_P(DeclaredSize, AFileWithAnotherNameGivesNothingBack) {
    fs::create_directories(client);
    write_file(client / "a", std::string(5000, 'o'));
    // The second name keeps the old data alive after "a" is replaced, so no blocks come free. Both
    // new files then count in full, at two blocks of 4096 each: 16384 bytes. If the old blocks
    // were counted as given back, the sum would come out too low.
    fs::create_hard_link(client / "a", temp.path() / "second name");
    expect_needs(zip_fixture::build({sized("a", 5000), sized("b", 5000)}), client, GetParam(),
                 disk(0, 4096), 2 * 8192, "linked");
}

TEST_P(DeclaredSize, PackageThatMakesMoreFilesThanTheDiskCanHoldIsRefused) {
    fs::create_directories(client);
    write_file(client / "old", "o");
    // Three new files, two new folders, and a second inode while "old" is replaced.
    const std::string archive = zip_fixture::build(
        {sized("old", 1), sized("new", 1), sized("dir/sub/a", 1), sized("dir/b", 1)});
    // The last 1 is for the new "old", which is written beside the file it replaces and so needs
    // an inode of its own until it takes over the name.
    const std::uint64_t needed = 3 + 2 + 1;

    // A mebibyte of free space is far more than four files of one byte need, so the inodes alone
    // decide.
    SmallDisk short_by_one(disk(1 << 20, 1, 0, needed - 1));
    auto refused = unzip_test::unpack_bytes(archive, client, GetParam(), short_by_one);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (logic::unzip::Error::NotEnoughInodes{needed, needed - 1}));
    EXPECT_EQ(error_of(refused),
              "Not enough disk space: unpacking makes 6 files and folders and the file system "
              "has room for 5 more");
    EXPECT_TRUE(short_by_one.log().empty());

    SmallDisk just_enough(disk(1 << 20, 1, 0, needed));
    auto unpacked = unzip_test::unpack_bytes(archive, client, GetParam(), just_enough);
    EXPECT_TRUE(unpacked) << error_of(unpacked);
}

TEST_P(DeclaredSize, SpaceIsMeasuredWhereTheDestinationWillBe) {
    // Of the destination only "data" exists, so "Korvane" and "client" add a byte each: 2500000 +
    // 2 = 2500002.
    const std::string archive = zip_fixture::build({{"korvane", std::string(2500000, 'x'), 0}});
    const fs::path destination = temp.path() / "data/Korvane/client";
    fs::create_directories(temp.path() / "data");

    SmallDisk files(disk(1234567));
    auto result = unzip_test::unpack_bytes(archive, destination, GetParam(), files);
    // The file, and the two folders to be made (a block each, here of a byte).
    EXPECT_EQ(error_of(result),
              "Not enough disk space: unpacking needs 2.5 MB (2500002 bytes) of free space and "
              "1.2 MB (1234567 bytes) are free");
    // The nearest folder that exists stands for the destination, which does not yet.
    EXPECT_EQ(files.asked(), std::vector<fs::path>{temp.path() / "data"});
    // Not even the parent folders of the destination may be left behind by a refusal.
    EXPECT_FALSE(fs::exists(temp.path() / "data/Korvane"));
}

TEST_P(DeclaredSize, TheRefusalGivesBothSizesInUnitsAPlayerReads) {
    // Units go by powers of 1000 with one decimal, so 312500000 bytes read as 312.5 MB. Below 1000
    // the plain count stands alone, without a second figure in brackets.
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
        large.declared_size = c.needed - 1;  // and one block (of a byte) for the client folder
        // The Zip64 option is needed for the first case: 4.2 TB does not fit the ordinary 32-bit
        // size field, which ends just below 4 GiB.
        const std::string archive = zip_fixture::build({large}, zip_fixture::Options("", true));
        SmallDisk files(disk(c.free));
        EXPECT_EQ(error_of(unzip_test::unpack_bytes(archive, client, GetParam(), files)),
                  c.message);
    }
}

TEST_P(DeclaredSize, OnlyEntriesThatWouldBeWrittenCount) {
    // The unpack stops at the unsafe name: what follows it is never written.
    fs::create_directories(client);
    const std::string archive = zip_fixture::build({{"a", std::string(3000, 'x'), 0},
                                                    {"../escape", "x", 0},
                                                    {"huge", std::string(100000, 'x'), 0}});
    // Exactly enough for "a", as the client folder exists already. If "huge" were counted too,
    // 103000 bytes would be needed and the message would be about space instead of the name.
    SmallDisk files(disk(3000));
    EXPECT_EQ(error_of(unzip_test::unpack_bytes(archive, client, GetParam(), files)),
              "Invalid Zip archive: Entry name \"../escape\" leads outside the destination");
    // The unsafe name is reported only when its turn comes, so the entry before it has been
    // written and is kept.
    EXPECT_EQ(read_file(client / "a"), std::string(3000, 'x'));
    EXPECT_FALSE(fs::exists(client / "huge"));
}

}  // namespace
