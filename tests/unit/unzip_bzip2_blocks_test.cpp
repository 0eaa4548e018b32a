// Label: threads (code that runs on several threads: these tests run under ThreadSanitizer too)
// Large bzip2 entries are decoded block by block on two threads; whatever goes wrong on that
// way, the outcome must be the one of decoding the entry in one piece.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <random>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "faulty_file_system.hpp"
#include "logic/unzip/archive_source.hpp"
#include "logic/unzip/bzip2_blocks.hpp"
#include "logic/unzip/unpack.hpp"
#include "temp_dir.hpp"
#include "unzip_support.hpp"
#include "zip_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using zip_fixture::Entry;

using unzip_test::error_of;
using unzip_test::random_bytes;
using unzip_test::SourceKind;
using unzip_test::words;

// Several MB that compress to many level-1 blocks of every kind: incompressible ones, text,
// and runs of zeros, whose blocks decode to some 5 MB each.
const std::string& mixed_data() {
    static const std::string data = random_bytes(1 << 20, 11) + words(2 << 20, 12) +
                                    std::string(12 << 20, '\0') + random_bytes(2 << 20, 13) +
                                    words(1 << 20, 14) + "end";
    return data;
}

// Random bytes from the twenty values whose presence, in the table of used byte values at the
// head of every block, reads 0x3141 0x5926 0x5359: each block then holds the block start
// marker a second time, by chance, a few dozen bits after its real one. No byte repeats the
// one before it, so that no run-length count adds another value to the table.
std::string marker_in_every_block(std::size_t size) {
    const std::string values =
        "\x02\x03\x07\x09\x0f"
        "\x11\x13\x14\x17\x1a\x1d\x1e"
        "\x21\x23\x26\x27\x29\x2b\x2c\x2f";
    std::mt19937 generator(5);
    std::string out(size, '\0');
    char previous = 0;
    for (char& c : out) {
        do
            c = values[generator() % values.size()];
        while (c == previous);
        previous = c;
    }
    return out;
}

Entry bzip2_entry(std::string name, std::string data,
                  std::optional<std::uint32_t> wrong_crc = std::nullopt) {
    Entry entry(std::move(name), std::move(data), 12, 0, wrong_crc);
    entry.bzip2_level = 1;
    return entry;
}

// What libbz2 hands out, decoding the stream in one piece, before it stops (at the end or at a
// failure): a damaged block is given out up to its end, where its checksum is found wrong.
std::string bunzip_in_one_piece(const std::string& stream) {
    bz_stream bs{};
    if (BZ2_bzDecompressInit(&bs, 0, 0) != BZ_OK)
        return "(init failed)";
    bs.next_in = const_cast<char*>(stream.data());
    bs.avail_in = static_cast<unsigned>(stream.size());
    std::string out;
    char chunk[1 << 16];
    int status = BZ_OK;
    while (status == BZ_OK) {
        bs.next_out = chunk;
        bs.avail_out = sizeof chunk;
        status = BZ2_bzDecompress(&bs);
        out.append(chunk, sizeof chunk - bs.avail_out);
        if (status == BZ_OK && bs.avail_in == 0 && bs.avail_out == sizeof chunk)
            break;
    }
    BZ2_bzDecompressEnd(&bs);
    return out;
}

class StringSink : public logic::unzip::ByteSink {
  public:
    std::expected<void, logic::unzip::Error> write(std::span<const std::uint8_t> bytes) override {
        text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
    }

    std::string text;
};

class Bzip2Blocks : public ::testing::TestWithParam<unzip_test::Way> {
  protected:
    unzip_test::UnpackResult unpack(const std::string& archive) {
        return unzip_test::unpack_without_sync(archive, client, GetParam());
    }
    unzip_test::UnpackResult unpack(const std::string& archive, logic::files::FileSystem& files) {
        return unzip_test::unpack_bytes(archive, client, GetParam(), files);
    }

    // The block-by-block way alone, on a bare stream behind some other bytes; its output goes
    // to `sink`.
    bool decode_in_blocks(const std::string& stream, StringSink& sink, std::uint32_t& crc) {
        const std::string before(1001, 'x');
        const std::string bytes = before + stream + "after";
        std::expected<bool, logic::unzip::Error> decoded;
        if (GetParam().source == SourceKind::Memory) {
            logic::unzip::MemorySource source(
                std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
            decoded =
                logic::unzip::decode_bzip2_blocks(source, before.size(), stream.size(), sink, crc);
        } else {
            const fs::path file = temp.path() / "stream";
            write_file(file, bytes);
            auto source = logic::unzip::FileSource::open(file);
            EXPECT_TRUE(source);
            if (!source)
                return false;
            decoded =
                logic::unzip::decode_bzip2_blocks(*source, before.size(), stream.size(), sink, crc);
        }
        EXPECT_TRUE(decoded);
        return decoded && *decoded;
    }

    TempDir temp;
    fs::path client = temp.path() / "client";
};

INSTANTIATE_TEST_SUITE_P(EveryWay, Bzip2Blocks, ::testing::ValuesIn(unzip_test::every_way()),
                         unzip_test::way_param_name);

TEST_P(Bzip2Blocks, DecodesManyBlocksInOrderByteExact) {
    const std::string& data = mixed_data();
    const std::string stream = zip_fixture::bzip2(data, 1);
    ASSERT_GE(stream.size(), logic::unzip::kBzip2BlocksMinimum);

    StringSink sink;
    std::uint32_t crc = 0;
    ASSERT_TRUE(decode_in_blocks(stream, sink, crc));
    EXPECT_TRUE(sink.text == data) << sink.text.size() << " of " << data.size();
    EXPECT_EQ(crc, zip_fixture::crc_of(data));

    auto result = unpack(zip_fixture::build(
        {bzip2_entry("big/mixed.bin", data), bzip2_entry("small.txt", words(5000, 3))}));
    ASSERT_TRUE(result) << error_of(result);
    EXPECT_TRUE(read_file(client / "big/mixed.bin") == data);
    EXPECT_EQ(read_file(client / "small.txt"), words(5000, 3));
}

TEST_P(Bzip2Blocks, MarkerInsideABlockFallsBackToTheWholeStream) {
    const std::string data = marker_in_every_block(5 << 20);
    const std::string stream = zip_fixture::bzip2(data, 1);
    ASSERT_GE(stream.size(), logic::unzip::kBzip2BlocksMinimum);

    StringSink sink;
    std::uint32_t crc = 0;
    EXPECT_FALSE(decode_in_blocks(stream, sink, crc));

    // Whatever of the given-up way reached the file is dropped before the entry is decoded again
    // from its start: the writer decodes a large bzip2 entry itself and empties its file once
    // when the block-by-block way gives up; decoded one by one, nothing is given up.
    test_support::FaultyFileSystem files;
    auto result = unpack(zip_fixture::build({bzip2_entry("chance", data)}), files);
    ASSERT_TRUE(result) << error_of(result);
    EXPECT_TRUE(read_file(client / "chance") == data);
    const auto& log = files.log();
    const auto given_up = GetParam().decoding == logic::unzip::Decoding::Parallel ? 1 : 0;
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& step) { return step.starts_with("truncate "); }),
              given_up)
        << ::testing::PrintToString(log);
}

TEST_P(Bzip2Blocks, DamageGivesTheMessagesAndBytesOfTheWholeStream) {
    const std::string& data = mixed_data();
    const std::string name = "big";
    const std::string good = zip_fixture::build({bzip2_entry(name, data)});
    const std::size_t start = 30 + name.size();
    const std::size_t size = zip_fixture::bzip2(data, 1).size();

    std::string in_a_block = good;
    in_a_block[start + size * 3 / 5] ^= 0x55;
    std::string combined_crc = good;
    // The last byte holds the end of the stream's combined checksum (and padding).
    combined_crc[start + size - 1] ^= static_cast<char>(0xFF);
    const struct {
        const char* label;
        std::string archive;
        std::string message;
        std::string written;
    } cases[] = {
        {"block", in_a_block, "bz2 data error",
         bunzip_in_one_piece(in_a_block.substr(start, size))},
        {"combined checksum", combined_crc, "bz2 data error", data},
        {"zip checksum", zip_fixture::build({bzip2_entry(name, data, 0x12345678u)}),
         "Invalid checksum", data},
    };
    ASSERT_LT(cases[0].written.size(), data.size());
    for (const auto& c : cases) {
        fs::remove_all(client);
        EXPECT_EQ(error_of(unpack(c.archive)), c.message) << c.label;
        const std::string written = read_file(client / name);
        EXPECT_TRUE(written == c.written)
            << c.label << ": " << written.size() << " instead of " << c.written.size();
    }
}

}  // namespace
