// Which bytes of a new package a kept package already holds (plan_reuse), and the pieces that
// assemble the new package from the kept one, the server and what is in hand (plan_pieces).

#include "logic/unzip/reuse_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "logic/unzip/zip_archive.hpp"
#include "zip_fixture.hpp"

namespace {

using logic::unzip::PackagePiece;
using logic::unzip::ReusedData;
using Source = PackagePiece::Source;
using zip_fixture::Entry;

struct Read {
    std::vector<logic::unzip::ZipEntry> directory;  // the central directory alone
    std::vector<logic::unzip::ZipEntry> located;    // with the data located
    logic::unzip::DirectoryPlace place;
};

Read read(const std::string& package) {
    logic::unzip::MemorySource source(
        std::span(reinterpret_cast<const std::uint8_t*>(package.data()), package.size()));
    auto place = logic::unzip::locate_central_directory(source);
    auto directory = logic::unzip::read_central_directory(source);
    auto located = logic::unzip::read_entries(source);
    if (!place || !directory || !located)
        throw std::runtime_error("the test's package does not read");
    return {*directory, *located, *place};
}

std::vector<ReusedData> reuse(const std::string& kept, const std::string& package) {
    const Read fresh = read(package);
    return logic::unzip::plan_reuse(fresh.directory, fresh.place, read(kept).located);
}

// The names of the new package's entries whose data is reused, in file order.
std::vector<std::string> reused_names(const std::string& kept, const std::string& package) {
    const Read fresh = read(package);
    std::vector<std::string> names;
    for (const ReusedData& data : reuse(kept, package)) {
        for (const auto& entry : fresh.located) {
            if (entry.data_offset == data.offset && entry.header_offset == data.header_offset)
                names.push_back(entry.name);
        }
    }
    return names;
}

// The new package put together as the pieces say: copied from the kept package, the rest taken
// from the new one (the server's) and from its end (in hand). Equal to the new package exactly
// when the plan is right.
std::string assemble(const std::string& kept, const std::string& package,
                     const std::vector<PackagePiece>& pieces, std::size_t held) {
    std::string assembled = package.substr(0, held);
    for (const PackagePiece& piece : pieces) {
        EXPECT_EQ(piece.offset, assembled.size()) << "a gap or an overlap";
        if (piece.source == Source::Kept) {
            const std::uint64_t from =
                piece.reused.kept_offset + (piece.offset - piece.reused.offset);
            assembled += kept.substr(from, piece.length);
        } else {
            assembled += package.substr(piece.offset, piece.length);
        }
    }
    return assembled;
}

std::string data_of(char letter, std::size_t size = 20000) {
    std::string data;
    for (std::size_t i = 0; data.size() < size; ++i)
        data += std::string(1, letter) + std::to_string(i * 7919 % 1000) + " ";
    data.resize(size);
    return data;
}

const std::vector<Entry> kKept = {
    {"korvane", data_of('k')},
    {"bin/", "", 0},
    {"bin/korvane-updater", data_of('u', 300)},
    {"data/pack.bin", data_of('p', 90000)},
    {"data/level.bin", data_of('l')},
    {"data/version.txt", "1\n"},
};

TEST(ReusePlan, ReusesTheDataOfEveryEntryTheKeptPackageHoldsTheSame) {
    std::vector<Entry> entries = kKept;
    entries[3].data = data_of('P', 90000);      // the pack changed
    entries[5].data = "2\n";                    // and the version
    entries.emplace_back("data/new.txt", "x");  // and there is a new file
    const std::string kept = zip_fixture::build(kKept);
    const std::string package = zip_fixture::build(entries);

    EXPECT_EQ(reused_names(kept, package),
              (std::vector<std::string>{"korvane", "bin/korvane-updater", "data/level.bin"}));
    const Read old = read(kept);
    for (const ReusedData& data : reuse(kept, package)) {
        const auto same = std::find_if(old.located.begin(), old.located.end(), [&](const auto& e) {
            return e.data_offset == data.kept_offset;
        });
        ASSERT_NE(same, old.located.end());
        EXPECT_EQ(data.length, same->compressed_size);
        EXPECT_EQ(package.substr(data.offset, data.length),
                  kept.substr(data.kept_offset, data.length));
    }
}

// The same data is the same whatever the entries' order, names or places; a kept entry serves
// every new entry with its data, and of kept entries with the same data the first serves.
TEST(ReusePlan, FindsTheDataWhateverTheOrderAndServesDuplicates) {
    std::vector<Entry> reversed(kKept.rbegin(), kKept.rend());
    const std::string kept = zip_fixture::build(kKept);
    EXPECT_EQ(reused_names(kept, zip_fixture::build(reversed)),
              (std::vector<std::string>{"data/version.txt", "data/level.bin", "data/pack.bin",
                                        "bin/korvane-updater", "korvane"}));

    // Under other names of the same length (so local headers of the same length).
    const std::vector<Entry> twice = {{"levels/one.bin", data_of('l')},
                                      {"levels/two.bin", data_of('l')}};
    EXPECT_EQ(reused_names(kept, zip_fixture::build(twice)),
              (std::vector<std::string>{"levels/one.bin", "levels/two.bin"}));
    const std::vector<Entry> same_names = {{"data/level.bin", data_of('l')},
                                           {"data/level.bin", data_of('l')}};
    const std::string duplicated = zip_fixture::build(same_names);
    EXPECT_EQ(reused_names(kept, duplicated),
              (std::vector<std::string>{"data/level.bin", "data/level.bin"}));
    // A kept package holding the data twice: the first copy serves.
    const std::string kept_twice = zip_fixture::build(same_names);
    const auto data = reuse(kept_twice, zip_fixture::build({{"data/level.bin", data_of('l')}}));
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].kept_offset, read(kept_twice).located[0].data_offset);
}

// The data is the same only with the same CRC-32, sizes, method and flags.
TEST(ReusePlan, TakesOnlyDataOfTheSameChecksumSizesMethodAndFlags) {
    const std::string level = data_of('l');
    const struct {
        const char* label;
        Entry entry;
        bool reused;
    } cases[] = {
        {"the same", {"data/level.bin", level}, true},
        {"stored, not deflated", {"data/level.bin", level, 0}, false},
        {"bzip2", {"data/level.bin", level, 12}, false},
        {"other flags", {"data/level.bin", level, 8, 1u << 11}, false},
        {"another checksum", {"data/level.bin", level, 8, 0, 0x12345678u}, false},
        {"one byte more", {"data/level.bin", level + "l"}, false},
        {"empty", {"data/level.bin", ""}, false},
    };
    const std::string kept = zip_fixture::build(kKept);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string package = zip_fixture::build({c.entry});
        EXPECT_EQ(reuse(kept, package).size(), c.reused ? 1u : 0u);
    }
}

// Zip64 records and data in front of the archive are read as the unpack reads them: the data is
// found where it lies in the file.
TEST(ReusePlan, ReadsZip64PackagesAndDataInFront) {
    const struct {
        const char* label;
        zip_fixture::Options kept;
        zip_fixture::Options package;
    } cases[] = {
        {"Zip64 both", {"", true}, {"", true}},
        {"Zip64 new, plain kept", {}, {"", true}},
        {"data in front of both", {"#!/bin/sh\nexit 0\n"}, {"MZ-and-more-bytes"}},
    };
    std::vector<Entry> entries = kKept;
    entries[3].data = data_of('P', 90000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string kept = zip_fixture::build(kKept, c.kept);
        const std::string package = zip_fixture::build(entries, c.package);
        EXPECT_EQ(reused_names(kept, package),
                  (std::vector<std::string>{"korvane", "bin/korvane-updater", "data/level.bin",
                                            "data/version.txt"}));
        const auto pieces = logic::unzip::plan_pieces(reuse(kept, package), package.size(), 0,
                                                      package.size() - 100, 0);
        EXPECT_EQ(assemble(kept, package, pieces, 0), package);
    }
}

// Data whose predicted place would reach into the next local header or the central directory
// (a local header longer in the new package than in the kept one) is not taken.
TEST(ReusePlan, LeavesDataThatWouldReachPastItsEntry) {
    const std::string kept = zip_fixture::build({{"a", data_of('l')}});
    // Under a longer name, the new entry's data begins later than the kept header's length says;
    // the prediction stays inside the entry only while the data fits before what follows.
    const std::string package = zip_fixture::build({{"a-much-longer-name", data_of('l')}});
    const auto data = reuse(kept, package);
    ASSERT_EQ(data.size(), 1u);  // predicted at the wrong place: the header check refuses it
    EXPECT_NE(package.substr(data[0].offset, data[0].length),
              kept.substr(data[0].kept_offset, data[0].length));
    // The same data as the last entry, right before the central directory, cannot fit there.
    const std::string kept_long = zip_fixture::build({{"a-much-longer-name", data_of('l')}});
    EXPECT_TRUE(reuse(kept_long, zip_fixture::build({{"a", data_of('l')}})).empty());
}

// The pieces cover the package from what is held to its end without a gap: reused data copied,
// the rest fetched, the end in hand; reused data shorter than a request's cost is fetched with
// what lies around it, in one request.
TEST(ReusePlan, PiecesCoverThePackageAndMergeWhatCostsLessThanARequest) {
    const std::vector<ReusedData> reused = {
        {100, 50, 1000, 70}, {300, 10, 2000, 280}, {400, 1000, 3000, 380}, {1700, 200, 5000, 1650}};
    const auto fetch = [](std::uint64_t at, std::uint64_t length) {
        return PackagePiece{Source::Fetch, at, length, {}};
    };
    const auto kept = [&](std::uint64_t at, std::uint64_t length, std::size_t index) {
        return PackagePiece{Source::Kept, at, length, reused[index]};
    };
    const auto in_hand = [](std::uint64_t at, std::uint64_t length) {
        return PackagePiece{Source::InHand, at, length, {}};
    };
    const struct {
        const char* label;
        std::uint64_t held;
        std::uint64_t in_hand;
        std::uint64_t cost;
        std::vector<PackagePiece> pieces;
    } cases[] = {
        {"from the start",
         0,
         2000,
         1,
         {fetch(0, 100), kept(100, 50, 0), fetch(150, 150), kept(300, 10, 1), fetch(310, 90),
          kept(400, 1000, 2), fetch(1400, 300), kept(1700, 200, 3), fetch(1900, 100)}},
        {"a request costs more than 10 bytes",
         0,
         2000,
         20,
         {fetch(0, 100), kept(100, 50, 0), fetch(150, 250), kept(400, 1000, 2), fetch(1400, 300),
          kept(1700, 200, 3), fetch(1900, 100)}},
        {"the end in hand cuts into reused data",
         0,
         1800,
         20,
         {fetch(0, 100), kept(100, 50, 0), fetch(150, 250), kept(400, 1000, 2), fetch(1400, 300),
          kept(1700, 100, 3), in_hand(1800, 200)}},
        {"held up to the middle of reused data",
         420,
         1800,
         20,
         {kept(420, 980, 2), fetch(1400, 300), kept(1700, 100, 3), in_hand(1800, 200)}},
        {"held so far that what is left of reused data costs less than a request",
         1390,
         1800,
         20,
         {fetch(1390, 310), kept(1700, 100, 3), in_hand(1800, 200)}},
        {"held beyond what was in hand", 1850, 1800, 20, {in_hand(1850, 150)}},
        {"all held", 2000, 1800, 20, {}},
        {"nothing worth a request", 0, 2000, 5000, {fetch(0, 2000)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(logic::unzip::plan_pieces(reused, 2000, c.held, c.in_hand, c.cost), c.pieces);
    }
}

// However much a request is judged to cost, merging adds at most a hundredth of the bytes that
// must be fetched anyway, and 128 KiB: the shortest reused data is fetched first.
TEST(ReusePlan, MergingStaysWithinItsShareOfTheBytesFetched) {
    // 100 reused stretches of 10 000 to 1 000 000 bytes, each after 20 000 bytes to fetch.
    std::vector<ReusedData> reused;
    std::uint64_t at = 0;
    for (std::uint64_t index = 1; index <= 100; ++index) {
        at += 20000;
        reused.push_back(ReusedData{at, index * 10000, at, at - 100});
        at += index * 10000;
    }
    const std::uint64_t size = at + 20000;
    const std::uint64_t to_fetch = 101 * 20000;
    const std::uint64_t budget = to_fetch / 100 + (128 << 10);
    const auto pieces = logic::unzip::plan_pieces(reused, size, 0, size, 1 << 30);
    std::uint64_t fetched = 0;
    std::uint64_t copied_shortest = UINT64_MAX;
    for (const PackagePiece& piece : pieces) {
        if (piece.source == Source::Fetch)
            fetched += piece.length;
        else
            copied_shortest = std::min(copied_shortest, piece.length);
    }
    EXPECT_LE(fetched - to_fetch, budget);
    // 10 000 + 20 000 + ... + 50 000 fit in the 151 272 bytes; 60 000 more do not.
    EXPECT_EQ(fetched - to_fetch, 150000u);
    EXPECT_EQ(copied_shortest, 60000u);
}

// Whatever is held and however much a request costs, the pieces put the new package together
// byte for byte.
TEST(ReusePlan, PiecesAssembleTheNewPackageExactly) {
    std::vector<Entry> entries = kKept;
    entries[3].data = data_of('P', 90000);
    std::swap(entries[0], entries[4]);
    const std::string kept = zip_fixture::build(kKept);
    const std::string package = zip_fixture::build(entries);
    const auto reused = reuse(kept, package);
    ASSERT_EQ(reused.size(), 4u);
    for (const std::size_t held : {std::size_t{0}, std::size_t{31}, package.size() / 3,
                                   package.size() - 10, package.size()}) {
        for (const std::uint64_t cost : {0u, 100u, 5000u, 1u << 20}) {
            SCOPED_TRACE("held " + std::to_string(held) + ", cost " + std::to_string(cost));
            const auto pieces =
                logic::unzip::plan_pieces(reused, package.size(), held, package.size() - 200, cost);
            EXPECT_EQ(assemble(kept, package, pieces, held), package);
        }
    }
}

}  // namespace
