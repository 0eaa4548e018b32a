// The texts a signature check reads: minisign's signature files and public keys (from the real
// tool where it can make them), the base64 inside them, where a signature is served, and the
// texts of the check's failures.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logic/signature/base64.hpp"
#include "logic/signature/error.hpp"
#include "logic/signature/minisig.hpp"
#include "logic/signature/public_key.hpp"
#include "logic/signature/signature_url.hpp"
#include "minisign_fixture.hpp"
#include "temp_dir.hpp"

namespace {

namespace signature = logic::signature;
using logic::IoError;
using signature::Error;
using Defect = Error::Defect;

// Turns a result into one line of text, so that a table can hold the expected outcome as a string
// and a failed check prints something readable. Success gives just "parsed"; what was parsed has
// to be compared separately.
std::string outcome(const std::expected<signature::Signature, Error>& result) {
    return result ? "parsed" : result.error().debug_tree().single_line();
}

// Gives an expected error the same text as the overload above gives a failed result, so the two
// can be compared as strings, details included: Malformed with another Defect is a different text.
std::string outcome(const Error& error) {
    return error.debug_tree().single_line();
}

// A signature that minisign made, split into its four lines.
struct MinisignSignature {
    // Each line is kept without its line end, so that a test can put the lines together again with
    // one changed, missing or ended differently.
    std::string untrusted, line, trusted, global;

    // Signs a small file with the "release-2024" key and the trusted comment "tag:r7". The folder
    // is deleted when the constructor returns; only the four strings stay.
    MinisignSignature() {
        TempDir dir;
        write_file(dir / "package.zip", "the package");
        const std::string text = minisign_fixture::sign(dir / "package.zip", "release-2024",
                                                        "tag:r7", dir / "package.zip.minisig");
        std::vector<std::string> lines;
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        // A constructor cannot use gtest's ASSERT macros, which return from the function, so the
        // failure is only recorded here. The resize then keeps the four reads below within the
        // vector when minisign wrote fewer lines.
        if (lines.size() != 4) {
            ADD_FAILURE() << "minisign wrote:\n" << text;
            lines.resize(4);
        }
        untrusted = lines[0];
        line = lines[1];
        trusted = lines[2];
        global = lines[3];
    }

    // Ends all four lines with a line feed, the last one too.
    std::string text() const {
        return untrusted + "\n" + line + "\n" + trusted + "\n" + global + "\n";
    }
};

TEST(MinisigFormat, ReadsWhatMinisignWrites) {
    const MinisignSignature made;
    const auto parsed = signature::parse_signature(made.text());
    ASSERT_TRUE(parsed) << outcome(parsed);
    // The id is compared with the one in the public key of the same name, so the two parsers must
    // read the id's bytes in the same way.
    EXPECT_EQ(parsed->key_id, minisign_fixture::public_key("release-2024").id);
    // Only the text after the line's "trusted comment: " prefix is kept.
    EXPECT_EQ(parsed->trusted_comment, "tag:r7");

    // The same signature after a trip through a system that ends lines otherwise, or that drops
    // the last line end.
    for (const std::string& variant : {
             made.untrusted + "\r\n" + made.line + "\r\n" + made.trusted + "\r\n" + made.global +
                 "\r\n",
             made.untrusted + "\n" + made.line + "\n" + made.trusted + "\n" + made.global,
         }) {
        const auto same = signature::parse_signature(variant);
        ASSERT_TRUE(same) << outcome(same);
        // Compares the whole signature, so a carriage return left on a line would show, for
        // instance as the comment "tag:r7\r".
        EXPECT_EQ(*same, *parsed);
    }
}

TEST(MinisigFormat, RefusesWhatIsNotAMinisignSignature) {
    const MinisignSignature m;
    // The two algorithm names differ in one bit, 'D' being 0x44 and 'd' 0x64, and that bit lies in
    // the second base64 character. Changing this character alone therefore changes the algorithm
    // and leaves the key id and the signature bytes as they were.
    std::string legacy_line = m.line;
    legacy_line[1] = 'W';  // "RU..." is "ED" in base64, "RW..." is "Ed"
    std::string unknown_algorithm = m.line;
    unknown_algorithm[0] = 'Q';  // "ED" becomes "AD"
    // 74 bytes leave two bits of the last character unused: set the lowest.
    std::string unclean_bits = m.line;
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 74 bytes are 24 groups of three and two bytes over, which makes 100 characters: 99 that
    // carry bits and one '='. Index 98 is thus the last that carries any, four of the bytes and
    // two unused. In a clean text the unused bits are zero, so flipping the lowest sets it: 'E'
    // (4) becomes 'F' (5), and the bytes stay the same.
    unclean_bits[98] = kAlphabet[kAlphabet.find(unclean_bits[98]) ^ 1];
    // Each text has one thing wrong, and the cases follow the order of the lines in a signature
    // file. With a line left out, the next one moves into its place and is refused there: without
    // the trusted comment, the global signature is read as the third line. The public key starts
    // with "Ed" like a legacy signature, yet a defect of the line is expected, so the length has
    // to count before the algorithm. The global signature is 64 bytes, or 86 characters and "==",
    // so cutting it at 86 takes away just the padding.
    const struct {
        const char* label;
        std::string text;
        std::string expected;
    } cases[] = {
        {"nothing", "", outcome(Error::Malformed{Defect::UntrustedComment})},
        {"no untrusted comment", m.line + "\n" + m.trusted + "\n" + m.global + "\n",
         outcome(Error::Malformed{Defect::UntrustedComment})},
        {"an untrusted comment without its blank",
         "untrusted comment:x\n" + m.line + "\n" + m.trusted + "\n" + m.global + "\n",
         outcome(Error::Malformed{Defect::UntrustedComment})},
        {"a NUL byte in the untrusted comment",
         std::string("untrusted comment: a\0b\n", 23) + m.line + "\n" + m.trusted + "\n" +
             m.global + "\n",
         outcome(Error::Malformed{Defect::UntrustedComment})},
        {"a legacy signature",
         m.untrusted + "\n" + legacy_line + "\n" + m.trusted + "\n" + m.global + "\n",
         outcome(Error::Legacy{})},
        {"an unknown algorithm",
         m.untrusted + "\n" + unknown_algorithm + "\n" + m.trusted + "\n" + m.global + "\n",
         outcome(Error::Malformed{Defect::UnknownAlgorithm})},
        {"a signature line one character short",
         m.untrusted + "\n" + m.line.substr(1) + "\n" + m.trusted + "\n" + m.global + "\n",
         outcome(Error::Malformed{Defect::SignatureLine})},
        {"a signature line with a blank",
         m.untrusted + "\n" + m.line + " \n" + m.trusted + "\n" + m.global + "\n",
         outcome(Error::Malformed{Defect::SignatureLine})},
        {"a signature line with bits set after its last byte",
         m.untrusted + "\n" + unclean_bits + "\n" + m.trusted + "\n" + m.global + "\n",
         outcome(Error::Malformed{Defect::SignatureLine})},
        {"a public key in place of the signature",
         m.untrusted + "\n" + minisign_fixture::public_key_line("release-2024") + "\n" + m.trusted +
             "\n" + m.global + "\n",
         outcome(Error::Malformed{Defect::SignatureLine})},
        {"no trusted comment", m.untrusted + "\n" + m.line + "\n" + m.global + "\n",
         outcome(Error::Malformed{Defect::TrustedComment})},
        {"a carriage return inside the trusted comment",
         m.untrusted + "\n" + m.line + "\n" + m.trusted + "\rtag:r8\n" + m.global + "\n",
         outcome(Error::Malformed{Defect::TrustedComment})},
        {"no global signature", m.untrusted + "\n" + m.line + "\n" + m.trusted + "\n",
         outcome(Error::Malformed{Defect::GlobalSignature})},
        {"a global signature with its padding missing",
         m.untrusted + "\n" + m.line + "\n" + m.trusted + "\n" + m.global.substr(0, 86) + "\n",
         outcome(Error::Malformed{Defect::GlobalSignature})},
        {"an empty line after the signature", m.text() + "\n",
         outcome(Error::Malformed{Defect::TrailingText})},
        {"a second signature after the first", m.text() + m.text(),
         outcome(Error::Malformed{Defect::TrailingText})},
    };
    // Comparing the outcome's text checks the reason for the refusal, not only that there was one.
    for (const auto& c : cases)
        EXPECT_EQ(outcome(signature::parse_signature(c.text)), c.expected) << c.label;
}

TEST(MinisigFormat, AcceptsUpTo4KiB) {
    const MinisignSignature m;
    const std::string rest = "\n" + m.line + "\n" + m.trusted + "\n" + m.global + "\n";
    const std::string prefix = "untrusted comment: ";
    // The filler goes into the untrusted comment, the one part that can grow without touching the
    // signature or the trusted comment that is signed with it.
    const std::string at_limit =
        prefix + std::string(4096 - prefix.size() - rest.size(), 'x') + rest;
    ASSERT_EQ(at_limit.size(), 4096U);
    EXPECT_EQ(outcome(signature::parse_signature(at_limit)), "parsed");
    // The added "x" makes 4097 bytes and also spoils the first line. TooLarge is expected rather
    // than Malformed, so the size must be judged before the format.
    EXPECT_EQ(outcome(signature::parse_signature("x" + at_limit)), outcome(Error::TooLarge{4096}));
}

TEST(PublicKeyFormat, ReadsTheKeyLineOfEachTestKeyWithTheIdMinisignShows) {
    for (const std::string name : {"release-2021", "release-2024", "stranger"}) {
        SCOPED_TRACE(name);
        // The first line of the key file states the id as minisign prints it, which checks
        // key_id_text against the tool's own output and not against this program's reading.
        const std::string file = read_file(minisign_fixture::key_file(name + ".pub"));
        const auto key = signature::parse_public_key(minisign_fixture::public_key_line(name));
        ASSERT_TRUE(key);
        // "untrusted comment: minisign public key A7C0A9491F9D7C55"
        EXPECT_EQ(file.substr(0, file.find('\n')),
                  "untrusted comment: minisign public key " + signature::key_id_text(key->id));
    }
}

TEST(PublicKeyFormat, RefusesAnythingButTheKeyLine) {
    const std::string good = minisign_fixture::public_key_line("release-2021");
    // "RW" at the start of the line becomes "RU", so the key differs from a good one only in its
    // algorithm.
    std::string hashed_algorithm = good;  // "ED" is a signature's algorithm, never a key's
    hashed_algorithm[1] = 'U';
    // Takes the second line of the secret key file, without its line end: base64 as well, but not
    // a public key.
    const std::string secret_key = [] {
        const std::string file = read_file(minisign_fixture::key_file("release-2021.key"));
        const std::size_t start = file.find('\n') + 1;
        return file.substr(start, file.find('\n', start) - start);
    }();
    // A key line is 42 bytes: two of algorithm, eight of id and 32 of key. That makes exactly 56
    // characters without padding, so 55 is one short, 57 one too many, and a '=' in the last place
    // is wrong even though the length fits.
    for (const std::string& line : {
             std::string(),
             good + "\n",
             " " + good,
             good.substr(0, 55),
             good + "A",
             good.substr(0, 55) + "=",
             hashed_algorithm,
             secret_key,
         }) {
        EXPECT_FALSE(signature::parse_public_key(line)) << line;
    }
    // Shows that the lines above are refused for what was changed in them and not because the key
    // they start from is bad.
    EXPECT_TRUE(signature::parse_public_key(good));
}

TEST(Base64, AcceptsOnlyTheOneTextOfTheBytes) {
    // The size is the number of bytes the caller expects, and the text must decode to exactly that
    // many. "TWFu" is therefore accepted for three bytes and refused for two.
    const struct {
        std::string text;
        std::size_t size;
        std::vector<std::uint8_t> bytes;  // empty: refused
    } cases[] = {
        {"", 0, {}},
        {"AA==", 1, {0x00}},
        {"/w==", 1, {0xFF}},
        {"+/8=", 2, {0xFB, 0xFF}},
        {"TWFu", 3, {'M', 'a', 'n'}},
        {"AB==", 1, {}},  // bits set after the byte
        {"AAB=", 2, {}},  // the same for two bytes
        {"AA=", 1, {}},   // padding cut short
        {"AA", 1, {}},    // no padding
        {"AAA=", 1, {}},  // the text of two bytes
        {"A===", 1, {}},  // a lone character
        {"TW-u", 3, {}},  // base64url's alphabet
        {"TW u", 3, {}},  // a blank
        {"TWFu", 2, {}},  // more text than bytes
        {"=AAA", 2, {}},  // padding in front
    };
    for (const auto& c : cases) {
        // The buffer gets its full size before the call, since the decoder fills it and does not
        // resize it.
        std::vector<std::uint8_t> out(c.size);
        const bool decoded = signature::decode_base64(c.text, out);
        // An empty list stands for a refusal only where bytes were expected. The empty text with
        // size 0 has an empty list too, but it must decode, to nothing.
        if (c.bytes.empty() && c.size != 0) {
            EXPECT_FALSE(decoded) << c.text;
        } else {
            EXPECT_TRUE(decoded) << c.text;
            EXPECT_EQ(out, c.bytes) << c.text;
        }
    }
}

TEST(SignatureError, DisplayAndDebugForms) {
    // The id is held in the order of the file, lowest byte first, and shown as a number with the
    // highest byte first: 0x55 at the front here ends the text A7C0A9491F9D7C55.
    const signature::KeyId id = {0x55, 0x7C, 0x9D, 0x1F, 0x49, 0xA9, 0xC0, 0xA7};
    // OtherBuild takes the wanted build first and then the one the signature names, or nullopt if
    // it names none. Both are strings, so a swap would compile and show only in these texts.
    // Quotes and line feeds in a build's name come out escaped, which keeps a message on one line.
    const struct {
        Error error;
        std::string message;
        std::string debug;
    } cases[] = {
        {Error::NoSignature{"https://cdn.example/r7/korvane-linux.zip.minisig?token=abc"},
         "No signature at https://cdn.example/r7/korvane-linux.zip.minisig?token=abc",
         "NoSignature(\"https://cdn.example/r7/korvane-linux.zip.minisig?token=abc\")"},
        {Error::TooLarge{4096}, "The signature is larger than the limit of 4096 bytes",
         "TooLarge(4096)"},
        {Error::Malformed{Defect::UntrustedComment},
         "The signature is not in minisign's format: the first line is not an untrusted comment",
         "Malformed(UntrustedComment)"},
        {Error::Malformed{Defect::GlobalSignature},
         "The signature is not in minisign's format: the fourth line is not a signature",
         "Malformed(GlobalSignature)"},
        {Error::Malformed{Defect::TrailingText},
         "The signature is not in minisign's format: text follows the signature",
         "Malformed(TrailingText)"},
        {Error::Legacy{}, "The signature is in minisign's legacy format, which is not accepted",
         "Legacy"},
        {Error::UnknownKey{id},
         "The package is signed with the key A7C0A9491F9D7C55, which is not one of the "
         "publisher's keys",
         "UnknownKey(A7C0A9491F9D7C55)"},
        {Error::CommentMismatch{}, "The signature's trusted comment was changed after signing",
         "CommentMismatch"},
        {Error::Mismatch{}, "The signature does not match the package", "Mismatch"},
        {Error::OtherBuild{"r7", "r6"},
         "The package is signed for build \"r6\", not for build \"r7\"",
         "OtherBuild(\"r7\", \"r6\")"},
        {Error::OtherBuild{"r7", std::nullopt},
         "The package is not signed for build \"r7\": its signature names no build",
         "OtherBuild(\"r7\", None)"},
        {Error::OtherBuild{"r\n7", "r\"6"},
         "The package is signed for build \"r\\\"6\", not for build \"r\\n7\"",
         "OtherBuild(\"r\\n7\", \"r\\\"6\")"},
        {Error::Read{"/data/updates/korvane-r7.zip.minisig", IoError::from_errno(ENOENT)},
         "Failed to read /data/updates/korvane-r7.zip.minisig: No such file or directory (os "
         "error 2)",
         "Read(\"/data/updates/korvane-r7.zip.minisig\", Os { code: 2, message: \"No such file "
         "or directory\" })"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.debug_tree().single_line(), c.debug);
    }
}

// Beside the package: ".minisig" ends the path, before a query or a fragment.
TEST(SignatureUrl, AddsMinisigToThePathOfThePackageUrl) {
    // The suffix goes in front of the first '?' or '#', or at the end if there is neither. In
    // "r7.zip?a=1&b=x.zip#part" the ".zip" inside the query must not draw it there. The rest of
    // the URL is kept as it was, even the blank in "a b".
    const struct {
        const char* package;
        const char* signature;
    } cases[] = {
        {"https://packages.korvane.example/r7/korvane-linux.zip",
         "https://packages.korvane.example/r7/korvane-linux.zip.minisig"},
        {"https://cdn.example/r7.zip?token=abc", "https://cdn.example/r7.zip.minisig?token=abc"},
        {"https://cdn.example/r7.zip?a=1&b=x.zip#part",
         "https://cdn.example/r7.zip.minisig?a=1&b=x.zip#part"},
        {"https://cdn.example/r7.zip#top", "https://cdn.example/r7.zip.minisig#top"},
        {"http://127.0.0.1:27810/a b/c/korvane-linux.zip",
         "http://127.0.0.1:27810/a b/c/korvane-linux.zip.minisig"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(signature::signature_url(c.package), c.signature) << c.package;
}

}  // namespace
