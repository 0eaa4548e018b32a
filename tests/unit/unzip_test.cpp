// Label: threads (code that runs on several threads: these tests run under ThreadSanitizer too)
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/text.hpp"
#include "logic/unzip/archive_source.hpp"
#include "logic/unzip/unpack.hpp"
#include "temp_dir.hpp"
#include "unzip_support.hpp"
#include "zip_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using logic::unzip::UnpackCounts;
using unzip_test::error_below;
using unzip_test::error_of;
using unzip_test::random_bytes;
using unzip_test::SourceKind;
using unzip_test::words;
using zip_fixture::Entry;
using zip_fixture::Options;

// Runs one unpack the way the test parameter says, through a file system that only models the
// final sync, so writes still land on the real disk. `strip` is the number of leading name
// components to drop, with 0 keeping names whole.
unzip_test::UnpackResult unpack_bytes(const std::string& archive, const fs::path& destination,
                                      unzip_test::Way way, std::size_t strip = 0) {
    logic::unzip::UnpackOptions options;
    options.strip = strip;
    return unzip_test::unpack_without_sync(archive, destination, way, options);
}

// Every file below `folder` with its contents, by relative path; folders end with "/".
std::map<std::string, std::string> tree_of(const fs::path& folder) {
    // Keys are relative to `folder`, so trees laid out at two different destinations compare equal
    // when they hold the same things. A missing folder gives an empty map, which lets two unpacks
    // that were both refused before writing compare equal too.
    std::map<std::string, std::string> tree;
    if (!fs::exists(folder))
        return tree;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        const std::string relative = fs::relative(item.path(), folder).string();
        if (item.is_directory())
            tree[relative + "/"] = "";
        else
            tree[relative] = read_file(item.path());
    }
    return tree;
}

// Gives each test a temporary folder and a destination inside it. `client` is only a path and
// nothing here creates it, so tests can check that a refused unpack left it absent. `temp` must
// stay declared first, because the initializer of `client` reads it.
class Unpack : public ::testing::TestWithParam<unzip_test::Way> {
  protected:
    TempDir temp;
    fs::path client = temp.path() / "client";
};

// Every TEST_P of the suite runs four times, once for each source and decoding pair, with the pair
// in its name, as in EveryWay/Unpack.DecodesEveryMethodByteExact/FileParallel.
INSTANTIATE_TEST_SUITE_P(EveryWay, Unpack, ::testing::ValuesIn(unzip_test::every_way()),
                         unzip_test::way_param_name);

TEST_P(Unpack, LaysOutEntriesBelowDestinationWithoutStrip) {
    const std::string archive =
        zip_fixture::build({{"bin/", ""}, {"bin/korvane_setup", "setup"}, {"korvane", "client"}});
    auto result = unpack_bytes(archive, client, GetParam());
    ASSERT_TRUE(result) << error_of(result);
    // The first count is for folder entries and the second for files: "bin/" gives 1, the two
    // programs give 2.
    EXPECT_EQ(*result, (UnpackCounts{1, 2}));
    EXPECT_EQ(read_file(client / "bin/korvane_setup"), "setup");
    EXPECT_EQ(read_file(client / "korvane"), "client");
}

// A package that installs nothing, or only some of what it holds, would be recorded as a
// build that is not there.
TEST_P(Unpack, ArchiveThatHoldsNoFileOrMiscountsItsEntriesIsRefusedBeforeAnythingIsWritten) {
    const std::vector<Entry> six = {{"korvane", "client"},      {"bin/", ""},
                                    {"bin/korvane_setup", "s"}, {"bin/korvane_oauth", "o"},
                                    {"data/a.txt", "a"},        {"data/b.txt", "b"}};
    // Builds the same six entries but writes `counted` as the number of entries in the end record,
    // so the declared count is the only thing that differs between these archives.
    const auto counting = [&](std::uint16_t counted, bool zip64) {
        Options options("", zip64);
        options.counted = counted;
        return zip_fixture::build(six, options);
    };
    const std::string miscounted =
        "Invalid Zip archive: Entry count in the end record does not match the central directory";
    // Sixty central headers of at least 46 bytes each would need 2760 bytes, more than this small
    // archive holds, so that case expects the size message. Three, none or seven of six are plain
    // disagreements and expect the miscount message.
    const struct {
        const char* label;
        std::string archive;
        std::string message;
    } cases[] = {
        {"no entry", zip_fixture::build({}), "Invalid Zip archive: The archive holds no file"},
        {"only folders", zip_fixture::build({{"bin/", ""}, {"data/levels/", ""}}),
         "Invalid Zip archive: The archive holds no file"},
        {"three of six counted", counting(3, false), miscounted},
        {"three of six counted in the Zip64 record", counting(3, true), miscounted},
        {"none of six counted", counting(0, false), miscounted},
        {"seven of six counted", counting(7, false), miscounted},
        {"far more than fit counted", counting(60, false),
         "Invalid Zip archive: Invalid central directory size or offset"},
    };
    // The control case: with the right count the same archive unpacks, so the refusals below come
    // from the count alone. It goes to a folder of its own because the loop needs `client` to be
    // absent.
    ASSERT_TRUE(unpack_bytes(counting(6, false), temp.path() / "whole", GetParam()));
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(unpack_bytes(c.archive, client, GetParam())), c.message) << c.label;
        // The refusal must come before the destination itself is made. All cases share `client`,
        // so a folder left by one of them would also fail those after it.
        EXPECT_FALSE(fs::exists(client)) << c.label;
    }
}

TEST_P(Unpack, DecodesEveryMethodByteExact) {
    // Sizes chosen to cross the decoders' buffers, and one deflate entry larger than the bytes
    // held ahead of the writer.
    const std::string random = random_bytes(3 << 20, 1);
    const std::string text = words(5 << 20);
    // Ends in 1 MiB of random bytes after 26 MiB of text, so the entry finishes with data that
    // barely compresses. The fixed seeds make every run decode the same bytes.
    const std::string large = words(26 << 20) + random_bytes(1 << 20, 2);
    // The third field is the Zip compression method: 0 is stored, 8 is deflate and 12 is bzip2.
    // The empty entries cover a stream that ends without giving any byte, both compressed and
    // stored.
    const std::vector<Entry> entries = {
        {"stored.bin", random, 0},      {"deflate.txt", text, 8}, {"bzip2.txt", text, 12},
        {"deflate-random", random, 8},  {"empty", "", 8},         {"empty-stored", "", 0},
        {"large/deflate.bin", large, 8}};
    auto result = unpack_bytes(zip_fixture::build(entries), client, GetParam());
    ASSERT_TRUE(result) << error_of(result);
    // All seven entries are files. The folder "large" is made only because a name needs it, and
    // such a folder is not counted.
    EXPECT_EQ(*result, (UnpackCounts{0, entries.size()}));
    for (const Entry& entry : entries) {
        // Compared inside EXPECT_TRUE so that a mismatch prints the entry's name instead of
        // megabytes of data.
        EXPECT_TRUE(read_file(client / entry.name) == entry.data) << entry.name;
    }
}

TEST_P(Unpack, KeepsPermissionsOfExistingFilesAndAddsNoExecuteBits) {
    fs::create_directories(client / "bin");
    // Longer than the new contents on purpose: if the file were overwritten without being cut
    // short, "new" would be followed by the tail of the old text.
    write_file(client / "bin/korvane", "old build, longer than the new one");
    ASSERT_EQ(::chmod((client / "bin/korvane").c_str(), 0755), 0);
    write_file(client / "left-over", "from an earlier build");
    // The last field holds the external attributes, whose upper 16 bits carry the Unix mode. Both
    // entries ask for a regular file with 0755, so an unpack that applied the archive's modes
    // would show on the newly created file.
    const std::string archive =
        zip_fixture::build({{"bin/korvane", "new", 8, 0, std::nullopt, 0100755u << 16},
                            {"bin/korvane_oauth", "oauth", 8, 0, std::nullopt, 0100755u << 16}});
    auto result = unpack_bytes(archive, client, GetParam());
    ASSERT_TRUE(result) << error_of(result);

    // The umask can only be read by setting it, so it is set to 0 and put back at once. It belongs
    // to the whole process, which is why this happens after the unpack has returned.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat existing {};
    ASSERT_EQ(::stat((client / "bin/korvane").c_str(), &existing), 0);
    // The mask 07777 drops the file type bits and leaves the permissions to compare.
    EXPECT_EQ(existing.st_mode & 07777, 0755u);
    EXPECT_EQ(read_file(client / "bin/korvane"), "new");
    struct stat created {};
    ASSERT_EQ(::stat((client / "bin/korvane_oauth").c_str(), &created), 0);
    // A new file gets the usual default whatever the archive says: with a umask of 022, 0666
    // becomes 0644.
    EXPECT_EQ(created.st_mode & 07777, 0666u & ~mask);
    // Files that the archive does not name stay in an existing destination.
    EXPECT_EQ(read_file(client / "left-over"), "from an earlier build");
}

TEST_P(Unpack, WritesSymbolicLinkEntriesAsRegularFiles) {
    // Mode 0120777 marks the entry as a symbolic link, whose data is the path it points to. The
    // unpack must write that path as plain contents.
    const std::string archive =
        zip_fixture::build({{"link", "bin/korvane", 0, 0, std::nullopt, 0120777u << 16}});
    auto result = unpack_bytes(archive, client, GetParam());
    ASSERT_TRUE(result) << error_of(result);
    // symlink_status looks at the name itself. A check that followed links would report on the
    // target instead.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(client / "link")));
    EXPECT_EQ(read_file(client / "link"), "bin/korvane");
}

TEST_P(Unpack, ReadsZip64AndArchivesWithDataInFront) {
    const std::vector<Entry> entries = {{"a/one", "first", 8}, {"two", "second", 0}};
    // The prefixes are 17 and 1000 bytes long, so the first local header does not start at offset
    // 0 and the reader has to allow for the shift, with and without the Zip64 records.
    const struct {
        const char* label;
        Options options;
    } cases[] = {
        {"zip64", {"", true}},
        {"prefix", {"#!/bin/sh\nexit 0\n", false}},
        {"zip64 with prefix", {std::string(1000, 'x'), true}},
    };
    for (const auto& c : cases) {
        // A fresh destination for each case, so that files from an earlier case cannot satisfy the
        // checks.
        const TempDir destination;
        auto result =
            unpack_bytes(zip_fixture::build(entries, c.options), destination.path(), GetParam());
        ASSERT_TRUE(result) << c.label << ": " << error_of(result);
        EXPECT_EQ(*result, (UnpackCounts{0, 2})) << c.label;
        EXPECT_EQ(read_file(destination.path() / "a/one"), "first") << c.label;
        EXPECT_EQ(read_file(destination.path() / "two"), "second") << c.label;
    }
}

TEST_P(Unpack, DecodesNamesAsCodePage437UnlessFlaggedUtf8) {
    // Flag bit 11 declares a name to be UTF-8. Without it the bytes are code page 437, where 0x82
    // is é, 0x9c is £ and 0xe1 is ß. The flagged name ending in 0xff is not valid UTF-8, and the
    // bad byte becomes U+FFFD instead of failing the unpack.
    const std::string archive = zip_fixture::build({
        {"caf\x82 \x9c\xe1", "cp437", 0},
        {"na\xc3\xafve", "utf8", 0, 1u << 11},
        {"bad\xff", "lossy", 0, 1u << 11},
    });
    auto result = unpack_bytes(archive, client, GetParam());
    ASSERT_TRUE(result) << error_of(result);
    EXPECT_EQ(read_file(client / "caf\xc3\xa9 \xc2\xa3\xc3\x9f"), "cp437");
    EXPECT_EQ(read_file(client / "na\xc3\xafve"), "utf8");
    EXPECT_EQ(read_file(client / "bad\xef\xbf\xbd"), "lossy");
}

TEST_P(Unpack, TruncatedArchiveFailsBeforeWritingAnything) {
    const std::string archive = zip_fixture::build({{"korvane", words(100000)}});
    // The end record is the last thing in an archive, so any cut at the end loses it. Lengths 10
    // and 0 are also shorter than the 22 bytes the record takes, which checks that the search
    // copes with less data than one record.
    for (const std::size_t keep : {archive.size() / 2, std::size_t{10}, std::size_t{0}}) {
        auto result = unpack_bytes(archive.substr(0, keep), client, GetParam());
        EXPECT_EQ(error_of(result), "Invalid Zip archive: Could not find central directory end")
            << keep;
        EXPECT_FALSE(fs::exists(client)) << keep;
    }
}

TEST_P(Unpack, ChecksumMismatchFailsAfterTheFileIsWritten) {
    const std::string data = words(300000);
    for (const std::uint16_t method : std::initializer_list<std::uint16_t>{0, 8, 12}) {
        const TempDir destination;
        // The fifth field replaces the real CRC-32 in the archive, so "bad" decodes correctly and
        // fails only when the sum over all its bytes is compared.
        const std::string archive = zip_fixture::build({{"first", "kept", method},
                                                        {"bad", data, method, 0, 0x12345678u},
                                                        {"after", "never", method}});
        auto result = unpack_bytes(archive, destination.path(), GetParam());
        EXPECT_EQ(error_of(result), "Invalid checksum") << method;
        EXPECT_EQ(read_file(destination.path() / "first"), "kept") << method;
        // The sum is known only at the end of the data, by which time the whole file has been
        // written, and it is left there.
        EXPECT_TRUE(read_file(destination.path() / "bad") == data) << method;
        // Holds for parallel decoding too: an entry after the failed one must not reach the disk,
        // even if it could be decoded ahead.
        EXPECT_FALSE(fs::exists(destination.path() / "after")) << method;
    }
}

TEST_P(Unpack, RefusesNamesLeadingOutsideDestination) {
    // "a/.." is refused although it only leads back to the destination itself. The name with a NUL
    // is given its length of 10, since otherwise the string would end at the NUL and be the
    // ordinary name "x".
    const struct {
        std::string name;
        std::string message;
    } cases[] = {
        {"../x", "Invalid Zip archive: Entry name \"../x\" leads outside the destination"},
        {"a/../../x",
         "Invalid Zip archive: Entry name \"a/../../x\" leads outside the destination"},
        {"a/..", "Invalid Zip archive: Entry name \"a/..\" leads outside the destination"},
        {"../", "Invalid Zip archive: Entry name \"../\" leads outside the destination"},
        {"/tmp/x", "Invalid Zip archive: Entry name \"/tmp/x\" is absolute"},
        {std::string("x\0/../../y", 10),
         "Invalid Zip archive: Entry name \"x\\0/../../y\" holds a NUL byte"},
    };
    for (const auto& c : cases) {
        const TempDir root;
        // Two levels below the temporary folder, so that a name climbing one or two levels up
        // would still land where the checks below can see it.
        const fs::path destination = root.path() / "deep/client";
        const std::string archive =
            zip_fixture::build({{"first", "kept"}, {c.name, "evil"}, {"after", "never"}});
        auto result = unpack_bytes(archive, destination, GetParam());
        EXPECT_EQ(error_of(result), c.message);
        // Names are checked as their entries are reached: the file before the refused one is
        // written, the one after it is not.
        EXPECT_EQ(read_file(destination / "first"), "kept") << c.name;
        EXPECT_FALSE(fs::exists(destination / "after")) << c.name;
        EXPECT_FALSE(fs::exists(root.path() / "deep/x")) << c.name;
        EXPECT_FALSE(fs::exists(root.path() / "x")) << c.name;
        // Only "first" may be there, so not even the folder "a" of a refused name was made.
        EXPECT_EQ(std::distance(fs::directory_iterator(destination), {}), 1) << c.name;
    }
}

TEST_P(Unpack, StripDropsLeadingComponentsAndSkipsShortNames) {
    const std::string archive = zip_fixture::build(
        {{"top/", ""}, {"top/bin/", ""}, {"top/bin/korvane", "client"}, {"loose", "skipped"}});
    auto result = unpack_bytes(archive, client, GetParam(), 1);
    ASSERT_TRUE(result) << error_of(result);
    // With one component dropped, "top/" has nothing left, "top/bin/" becomes the one counted
    // folder and "top/bin/korvane" the one counted file. "loose" has a single component, so it is
    // skipped without being counted or failing.
    EXPECT_EQ(*result, (UnpackCounts{1, 1}));
    EXPECT_EQ(read_file(client / "bin/korvane"), "client");
    EXPECT_FALSE(fs::exists(client / "loose"));
    EXPECT_FALSE(fs::exists(client / "top"));
}

TEST_P(Unpack, ReportsCorruptCompressedData) {
    const std::string text = words(200000);
    // The data starts at offset 31, after a 30-byte local header and a one-byte name. The low
    // three bits of 0x07 mark a final block of type 3, which deflate reserves.
    std::string deflate = zip_fixture::build({{"d", text, 8}});
    // The first block's header is in the first bytes: make it an invalid block type.
    deflate[30 + 1] = static_cast<char>(0x07);
    std::string bzip2 = zip_fixture::build({{"b", text, 12}});
    // The stream header takes 4 bytes and the block's magic 6, so the byte at 10 belongs to the
    // block's stored checksum. The exclusive or with a nonzero value changes it whatever it was.
    bzip2[30 + 1 + 10] ^= 0x55;  // inside the first block, after the stream header
    std::string bzip2_magic = zip_fixture::build({{"b", text, 12}});
    bzip2_magic[30 + 1] = 'X';  // not "BZh"
    const struct {
        const char* label;
        std::string archive;
        std::string message;
    } cases[] = {
        {"deflate", deflate, "corrupt deflate stream"},
        {"bzip2", bzip2, "bz2 data error"},
        {"bzip2 header", bzip2_magic, "bz2 data error"},
    };
    for (const auto& c : cases) {
        const TempDir destination;
        // The decoder's own message is expected, not "Invalid checksum": broken data is reported
        // before the entry's sum is ever compared.
        EXPECT_EQ(error_of(unpack_bytes(c.archive, destination.path(), GetParam())), c.message)
            << c.label;
    }
}

// Rewrites the archive's bytes at `offset`.
std::string patched(std::string archive, std::size_t offset, const std::string& bytes) {
    // Replaces as many bytes as it inserts, so the length and all other offsets stay valid. It
    // works on a copy, which lets one archive serve several cases.
    archive.replace(offset, bytes.size(), bytes);
    return archive;
}

TEST_P(Unpack, RefusesBrokenOrUnsupportedStructure) {
    const std::string ok = zip_fixture::build({{"a", "alpha", 0}, {"b", "beta", 0}});
    // Layout: local "a" at 0 (30 + 1 + 5), local "b" at 36 (30 + 1 + 4), central at 71.
    const std::size_t central = 71;
    // The end record is 22 bytes when it has no comment. Its directory offset is the four bytes at
    // 16.
    const std::size_t end = ok.size() - 22;
    const std::string zip64_end = zip_fixture::build({{"a", "alpha", 0}}, {"", true});
    // A Zip64 archive ends with the 56-byte record, the 20-byte locator and then the ordinary end
    // record. The locator keeps the record's offset at byte 8.
    const std::size_t locator = zip64_end.size() - 22 - 20;
    // The second central header starts at 71 + 46 + 1 = 118. Zeroing its local header offset, at
    // 42, points "b" at the header of "a". Setting its compressed size, at 20, to 255 makes data
    // that starts at 67 end at 322, far past the directory at 71. Numbers are little-endian, and
    // strings holding zero bytes need their length given.
    const struct {
        const char* label;
        std::string archive;
        std::string message;
    } cases[] = {
        {"multi-disk", zip_fixture::build({{"a", "alpha"}}, {"", false, 1}),
         "Unsupported Zip archive: Support for multi-disk files is not implemented"},
        {"directory offset past its end", patched(ok, end + 16, std::string("\xff\xff\0\0", 4)),
         "Invalid Zip archive: Invalid central directory size or offset"},
        {"central signature", patched(ok, central, "PK\x09\x09"),
         "Invalid Zip archive: Invalid Central Directory header"},
        {"local signature", patched(ok, 36, "PK\x09\x09"),
         "Invalid Zip archive: Invalid local file header"},
        {"zip64 locator signature", patched(zip64_end, locator, "PK\x09\x09"),
         "Invalid Zip archive: Invalid zip64 locator digital signature header"},
        {"zip64 record signature", patched(zip64_end, locator - 56, "PK\x09\x09"),
         "Invalid Zip archive: Invalid digital signature header"},
        {"zip64 record beyond its locator",
         patched(zip64_end, locator + 8, std::string("\xff\xff\0\0\0\0\0\0", 8)),
         "Invalid Zip archive: Could not find ZIP64 central directory end"},
        {"both entries at one local header",
         patched(ok, central + 46 + 1 + 42, std::string("\0\0\0\0", 4)),
         "Invalid Zip archive: Entries overlap one another"},
        {"data into the central directory",
         patched(ok, central + 46 + 1 + 20, std::string("\xff\0\0\0", 4)),
         "Invalid Zip archive: Entry data runs into the central directory"},
    };
    for (const auto& c : cases) {
        const TempDir destination;
        const fs::path target = destination.path() / "client";
        EXPECT_EQ(error_of(unpack_bytes(c.archive, target, GetParam())), c.message) << c.label;
        // Structural faults are found before anything is written, unlike a bad name or method,
        // which stops the unpack only at its entry.
        EXPECT_FALSE(fs::exists(target)) << c.label;
    }
}

TEST_P(Unpack, RefusesEncryptedEntriesAndUnknownMethodsWhenReached) {
    // Flag bit 0 marks an entry as encrypted. Both entries are sound in structure, so the unpack
    // gets as far as writing "first" before it refuses them.
    const struct {
        const char* label;
        Entry entry;
        std::string message;
    } cases[] = {
        {"encrypted",
         {"secret", "x", 0, 1},
         "Unsupported Zip archive: Encrypted files are not supported"},
        {"lzma", {"packed", "x", 14}, "Unsupported Zip archive: Compression method not supported"},
    };
    for (const auto& c : cases) {
        const TempDir destination;
        const std::string archive = zip_fixture::build({{"first", "kept"}, c.entry});
        EXPECT_EQ(error_of(unpack_bytes(archive, destination.path(), GetParam())), c.message)
            << c.label;
        EXPECT_EQ(read_file(destination.path() / "first"), "kept") << c.label;
        // The refusal comes before the file is created, so no empty file is left behind.
        EXPECT_FALSE(fs::exists(destination.path() / c.entry.name)) << c.label;
    }
}

TEST_P(Unpack, ReportsOperatingSystemErrorsWithTheirNumber) {
    fs::create_directories(client);
    write_file(client / "bin", "a file where a folder should be");
    fs::create_directories(client / "data");
    // Takes the text from strerror, so the expected message follows the C library's wording for
    // that number.
    const auto os_error = [](int error) {
        return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
    };
    // For "bin/sub/korvane" the message names "bin", the ancestor in the way, and not "bin/sub".
    // Each case fails without changing what was planted, so they can share one destination.
    const struct {
        const char* label;
        std::string name;
        std::string message;
    } cases[] = {
        // The folder that cannot be made is named: the player finds what is in the way.
        {"parent is a file", "bin/korvane",
         "Cannot create the folder " + app::quoted((client / "bin").native()) + ": " +
             os_error(ENOTDIR)},
        {"an ancestor is a file", "bin/sub/korvane",
         "Cannot create the folder " + app::quoted((client / "bin").native()) + ": " +
             os_error(ENOTDIR)},
        {"file is a folder", "data", os_error(EISDIR)},
    };
    for (const auto& c : cases) {
        auto result = unpack_bytes(zip_fixture::build({{c.name, "x"}}), client, GetParam());
        EXPECT_EQ(error_of(result), c.message) << c.label;
    }
}

// The destination is the caller's own name: a file or a link in its place goes (a link's
// target untouched) and the package is laid out in a folder made anew.
TEST_P(Unpack, ReplacesAFileOrALinkWhereTheDestinationBelongs) {
    const fs::path elsewhere = client.parent_path() / "elsewhere";
    const struct {
        const char* label;
        std::function<void()> plant;
    } cases[] = {
        {"a file", [&] { write_file(client, "a file where the client folder goes"); }},
        {"a link to a folder",
         [&] {
             write_file(elsewhere / "korvane", "the player's own");
             fs::create_directory_symlink(elsewhere, client);
         }},
        {"a link to nothing", [&] { fs::create_symlink(elsewhere / "gone", client); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Removing a link this way removes the link and not what it points to, so `elsewhere`
        // needs a removal of its own before the next case plants its state.
        fs::remove_all(client);
        fs::remove_all(elsewhere);
        c.plant();

        auto result = unpack_bytes(zip_fixture::build({{"korvane", "client"}, {"bin/x", "x"}}),
                                   client, GetParam());

        ASSERT_TRUE(result) << error_of(result);
        EXPECT_EQ(*result, (logic::unzip::UnpackCounts{0, 2}));
        // Checks the name without following it: a link to a folder left in place would otherwise
        // pass as a directory.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(client)));
        EXPECT_EQ(read_file(client / "korvane"), "client");
        EXPECT_EQ(read_file(client / "bin/x"), "x");
        // Only the case with a link to a folder plants anything here. Had the unpack written
        // through that link, "korvane" would now read "client".
        if (fs::exists(elsewhere)) {
            EXPECT_EQ(read_file(elsewhere / "korvane"), "the player's own");
        }
    }
}

TEST(FileSource, ReportsMissingFileWithItsErrorNumber) {
    auto source = logic::unzip::FileSource::open("/nonexistent/korvane.zip");
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error().message(), "No such file or directory (os error 2)");
}

// An archive is read at any offset: a FIFO named as one (which would also hold the open until
// someone wrote to it) is refused at once, as is a folder.
TEST(FileSource, RefusesAtOnceWhatIsNotARegularFile) {
    const TempDir dir;
    // Nobody opens the other end, so an open that waited for a writer would hang the test here.
    ASSERT_EQ(::mkfifo((dir / "fifo.zip").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.zip");
    const struct {
        const char* name;
        std::string message;
    } cases[] = {
        {"fifo.zip", "Not a regular file"},
        {"folder.zip", "Is a directory (os error 21)"},
    };
    // The folder fails with a system error and its number, while the FIFO is refused by a check of
    // its own, whose text has no number.
    for (const auto& c : cases) {
        auto source = logic::unzip::FileSource::open(dir / c.name);
        ASSERT_FALSE(source) << c.name;
        EXPECT_EQ(source.error().message(), c.message) << c.name;
    }
}

// Every public archive either unpacks or fails with one of the step's own texts; none escapes
// its destination. The parallel decoding leaves the same files, counts and first failure as
// the one-by-one decoding, from either source.
TEST(UnpackCorpus, EveryArchiveUnpacksOrFailsWithAKnownTextTheSameWayWhicheverTheDecoding) {
    // Matched against the whole message, so extra text around a known one fails as well. The last
    // alternative admits any operating system error that ends with its number.
    const std::regex known(
        "Invalid Zip archive: (Could not find central directory end|Invalid central directory "
        "size or offset|Invalid zip64 locator digital signature header|Could not find ZIP64 "
        "central directory end|Invalid digital signature header|File cannot contain ZIP64 "
        "central directory end|Invalid Central Directory header|Invalid local file header|"
        "Entries overlap one another|Entry data runs into the central directory|Entry count in the "
        "end "
        "record does not match the central directory|The archive holds no file|Entry name "
        "\".*\" (leads outside the destination|is absolute|holds a NUL byte)|Entry \".*\" is "
        "larger "
        "than its declared size of [0-9]+ bytes)|"
        "Unsupported Zip archive: (Support for multi-disk files is not implemented|Encrypted "
        "files are not supported|Compression method not supported)|Invalid checksum|corrupt "
        "deflate stream|bz2 data error|Not enough disk space: unpacking needs .+ of free space and "
        ".+ are free|.+ \\(os error [0-9]+\\)");
    const fs::path corpus = fs::path(KORVANE_CORPORA_DIR) / "zip";
    ASSERT_TRUE(fs::is_directory(corpus)) << corpus;
    // `archives` counts each file once, but `unpacked` counts each success per source, so one
    // archive can add two to it.
    std::size_t archives = 0;
    std::size_t unpacked = 0;
    for (const auto& item : fs::recursive_directory_iterator(corpus)) {
        // Licence and notice files lie among the archives and are not test input.
        if (!item.is_regular_file() ||
            item.path().filename().string().find("LICENSE") != std::string::npos ||
            item.path().filename().string().find("NOTICE") != std::string::npos) {
            continue;
        }
        ++archives;
        const std::string bytes = read_file(item.path());
        for (const SourceKind source : {SourceKind::Memory, SourceKind::File}) {
            // Both destinations sit two folders down, so an entry that climbed out of one would
            // leave its trace elsewhere below `root`, where the walk at the end finds it.
            const TempDir root;
            const fs::path one_by_one = root.path() / "a/b/one-by-one";
            const fs::path parallel = root.path() / "a/b/parallel";
            auto reference =
                unpack_bytes(bytes, one_by_one, {source, logic::unzip::Decoding::OneByOne});
            auto result = unpack_bytes(bytes, parallel, {source, logic::unzip::Decoding::Parallel});
            // The same failure, naming each its own destination where it names a path.
            EXPECT_EQ(error_below(result, parallel), error_below(reference, one_by_one))
                << item.path();
            // Reading the counts of a failed result is undefined, so both must have succeeded. If
            // only one did, the comparison of messages above has already failed, as success reads
            // "(success)" there.
            if (result && reference) {
                EXPECT_EQ(*result, *reference) << item.path();
            }
            // Compared after failures too: whatever was written before the first error must be the
            // same for both decodings.
            EXPECT_TRUE(tree_of(parallel) == tree_of(one_by_one)) << item.path();
            if (result) {
                ++unpacked;
            } else {
                EXPECT_TRUE(std::regex_match(result.error().message(), known))
                    << item.path() << ": " << result.error().message();
            }
            // Collects whatever lies below `root` apart from the two destinations and the folders
            // leading to them.
            std::set<fs::path> outside;
            for (const auto& written : fs::recursive_directory_iterator(root.path())) {
                const fs::path relative = fs::relative(written.path(), root.path());
                if (relative != "a" && relative != "a/b" &&
                    !relative.string().starts_with("a/b/one-by-one") &&
                    !relative.string().starts_with("a/b/parallel")) {
                    outside.insert(relative);
                }
            }
            // The streamed part is evaluated only when the expectation fails, so begin() is not
            // dereferenced on an empty set.
            EXPECT_TRUE(outside.empty()) << item.path() << " wrote " << *outside.begin();
        }
    }
    // These floors keep the test from passing on an empty or mostly missing corpus, or when nearly
    // every archive is refused.
    EXPECT_GT(archives, 400u);
    EXPECT_GT(unpacked, 200u);
}

}  // namespace
