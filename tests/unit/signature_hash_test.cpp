// The streaming BLAKE2b-512 hash that a package's signature is checked against: the same digest
// whatever pieces the bytes come in, a part file first or not, and the digest that minisign's
// hash and coreutils' b2sum give.
#include "logic/signature/blake2b.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "minisign_fixture.hpp"
#include "temp_dir.hpp"
#include "unzip_support.hpp"

namespace {

namespace signature = logic::signature;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string hex(const signature::Digest& digest) {
    std::string text;
    for (const std::uint8_t byte : digest) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

// OpenSSL's one-shot digest, which shares no state with the streaming one.
std::string one_shot(std::string_view bytes) {
    signature::Digest digest{};
    std::size_t length = 0;
    if (EVP_Q_digest(nullptr, "BLAKE2B-512", nullptr, bytes.data(), bytes.size(), digest.data(),
                     &length) != 1 ||
        length != digest.size())
        return "EVP_Q_digest failed";
    return hex(digest);
}

std::string streamed(std::string_view bytes, const std::vector<std::size_t>& pieces) {
    signature::Blake2b512 hasher;
    std::size_t offset = 0;
    for (std::size_t i = 0; offset < bytes.size(); ++i) {
        const std::size_t size = std::min(pieces[i % pieces.size()], bytes.size() - offset);
        hasher.update(bytes_of(bytes.substr(offset, size)));
        offset += size;
    }
    return hex(hasher.finish());
}

TEST(Blake2b512, GivesTheKnownDigests) {
    // RFC 7693, appendix A, and the digest of nothing.
    signature::Blake2b512 hasher;
    hasher.update(bytes_of("abc"));
    EXPECT_EQ(hex(hasher.finish()),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
    // Finished, it starts again.
    EXPECT_EQ(hex(hasher.finish()),
              "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
              "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
}

TEST(Blake2b512, AnyPiecesGiveTheDigestOfTheWhole) {
    // More than one 128-byte block of BLAKE2b in every way to cut it: pieces that end inside a
    // block, on its edge and past it, and the sizes a transfer gives.
    const std::string bytes = unzip_test::random_bytes((1 << 20) + 37, 3);
    const std::string whole = one_shot(bytes);
    std::mt19937 random(5);
    std::vector<std::size_t> uneven;
    for (int i = 0; i < 200; ++i)
        uneven.push_back(random() % 70'000);  // zero-length pieces among them
    const std::vector<std::vector<std::size_t>> cuts = {
        {1},     {7},     {127},          {128},       {129},  {4096},
        {16384}, {65537}, {bytes.size()}, {0, 5, 300}, uneven,
    };
    for (const auto& pieces : cuts)
        EXPECT_EQ(streamed(bytes, pieces), whole) << "pieces of " << pieces.front();
}

TEST(HashFile, HashesAPartFileThenTheBytesThatContinueIt) {
    TempDir dir;
    const std::string bytes = unzip_test::random_bytes(700'001, 4);
    const std::size_t cut = 333'333;
    write_file(dir / "korvane-r7.zip.part", bytes.substr(0, cut));

    signature::Blake2b512 hasher;
    const auto held = signature::hash_file(hasher, dir / "korvane-r7.zip.part");
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(*held, cut);
    hasher.update(bytes_of(std::string_view(bytes).substr(cut)));
    EXPECT_EQ(hex(hasher.finish()), one_shot(bytes));

    const auto missing = signature::hash_file(hasher, dir / "korvane-r8.zip.part");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), logic::IoError::from_errno(ENOENT));
}

TEST(HashFile, AgreesWithCoreutilsB2sum) {
    TempDir dir;
    write_file(dir / "package.zip", unzip_test::random_bytes(3'000'017, 6));
    ASSERT_EQ(minisign_fixture::run({"b2sum", dir / "package.zip"}, dir / "b2sum.txt"), 0);
    signature::Blake2b512 hasher;
    ASSERT_TRUE(signature::hash_file(hasher, dir / "package.zip"));
    EXPECT_EQ(hex(hasher.finish()), read_file(dir / "b2sum.txt").substr(0, 128));
}

}  // namespace
