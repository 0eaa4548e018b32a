// Packages signed by the real minisign tool with the test keys (tests/keys), checked the two ways
// the updater checks them: a download, whose signature is read and checked before the package
// and whose bytes are hashed in the pieces they arrive in; and a kept package, read again from
// the disk with its kept signature. A build trusts two keys, as a publisher rotating its key.
#include "logic/signature/verify.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logic/signature/package_keys.hpp"
#include "minisign_fixture.hpp"
#include "temp_dir.hpp"
#include "unzip_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace signature = logic::signature;
using logic::IoError;
using minisign_fixture::Form;
using minisign_fixture::public_key;
using signature::Error;

// Built on the first call and kept for the rest of the process, so the returned reference stays
// valid and the keys are read only once. The "stranger" key is left out on purpose: signatures
// made with it must be refused.
const std::vector<signature::PublicKey>& trusted_keys() {
    static const std::vector<signature::PublicKey> keys = {public_key("release-2021"),
                                                           public_key("release-2024")};
    return keys;
}

// Both overloads give one line of text, so a test can compare a result with a bare expected Error:
// a failed result gives exactly the text its error would give alone, and success gives "verified".
std::string outcome(const std::expected<void, Error>& result) {
    return result ? "verified" : result.error().debug_tree().single_line();
}

std::string outcome(const Error& error) {
    return error.debug_tree().single_line();
}

// A download's check: the signature parsed and checked on its own first, as it comes before the
// package, then the package's bytes hashed in the 16 KiB pieces of a transfer.
std::expected<void, Error> verify_download(const std::string& package,
                                           const std::string& signature_text,
                                           std::string_view tag) {
    // A signature that does not parse ends the check here, before a byte of the package is hashed.
    const auto parsed = signature::parse_signature(signature_text);
    if (!parsed)
        return std::unexpected(parsed.error());
    // This needs no digest, so a wrong key, tag or trusted comment is reported even when the
    // package's bytes are wrong too.
    if (auto early = signature::check_signature(*parsed, trusted_keys(), tag); !early)
        return early;
    signature::Blake2b512 hasher;
    // The last piece is whatever is left: the fixture's 300,000 bytes make 18 full pieces (294,912
    // bytes) and one of 5,088. An empty package skips the loop, and the digest is then that of no
    // bytes.
    for (std::size_t offset = 0; offset < package.size(); offset += 16384) {
        const std::size_t size = std::min<std::size_t>(16384, package.size() - offset);
        hasher.update(
            std::span(reinterpret_cast<const std::uint8_t*>(package.data()) + offset, size));
    }
    // Takes the same parsed signature, keys and tag as the early check; only the digest is new, so
    // Mismatch can first appear here.
    return signature::verify(*parsed, hasher.finish(), trusted_keys(), tag);
}

// A package and its signature beside it, as the package host serves them and as the updates
// folder keeps them.
struct Published {
    // Must stay the first member: members are initialised in the order of declaration, and both
    // paths below are built from it.
    TempDir dir;
    fs::path package = dir / "korvane-r7.zip";
    fs::path signature = dir / "korvane-r7.zip.minisig";

    // Writes the package only. The signature file does not exist until sign() or a test case
    // writes it.
    Published() { write_file(package, unzip_test::random_bytes(300'000, 7)); }

    // Signs the package as it is on disk at this moment, so a case that wants a mismatch changes
    // the package after this call, and one that signs again replaces the signature file.
    void sign(const std::string& key, const std::string& comment, Form form = Form::Hashed) {
        minisign_fixture::sign(package, key, comment, signature, form);
    }
    // Reads the whole file, lets `change` alter the bytes in memory and writes them back. It takes
    // a path so that the package and the signature can be altered the same way.
    static void edit(const fs::path& path, const std::function<void(std::string&)>& change) {
        std::string bytes = read_file(path);
        change(bytes);
        write_file(path, bytes);
    }

    std::expected<void, Error> verify_kept(std::string_view tag = "r7") const {
        return signature::verify_kept_package(package, signature, trusted_keys(), tag);
    }
    // Takes both files from disk but hands them over as bytes in memory, so both ways judge the
    // same content and must reach the same outcome.
    std::expected<void, Error> verify_downloaded(std::string_view tag = "r7") const {
        return verify_download(read_file(package), read_file(signature), tag);
    }
};

// The signature line re-encoded with another key ID: what an attacker who signed with a key of
// their own would serve to pass as a trusted key's signature.
std::string relabelled(const std::string& signature_text, const signature::KeyId& id) {
    // The second line holds the base64 signature: `start` is its first character and `end` the
    // newline after it, which the result keeps.
    const std::size_t start = signature_text.find('\n') + 1;
    const std::size_t end = signature_text.find('\n', start);
    // A minisign signature line holds 74 bytes: 2 for the algorithm, 8 for the key ID and 64 for
    // the signature. EVP_DecodeBlock writes whole groups of three and counts the padding as a zero
    // byte, so 100 characters decode to 75 bytes and the buffer must be larger than 74.
    std::vector<std::uint8_t> bytes(74 + 2);
    EVP_DecodeBlock(bytes.data(),
                    reinterpret_cast<const unsigned char*>(signature_text.data() + start),
                    static_cast<int>(end - start));
    // The ID starts after the two algorithm bytes. The signature bytes behind it stay those of the
    // key that really signed.
    std::copy(id.begin(), id.end(), bytes.begin() + 2);
    // 74 bytes encode to 25 groups of four, 100 characters. EVP_EncodeBlock also writes a
    // terminating NUL, hence one more byte, which the resize below drops again.
    std::string line(100 + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(line.data()), bytes.data(), 74);
    line.resize(100);
    return signature_text.substr(0, start) + line + signature_text.substr(end);
}

// Replaces the first occurrence only. ASSERT_NE needs a function that returns void, and on failure
// it leaves just this function: the text stays unchanged and the calling test goes on, already
// marked as failed.
void replace(std::string& text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

TEST(PackageSignature, VerifiesWithEitherKeyOfAPublisherRotatingItsKey) {
    for (const std::string key : {"release-2021", "release-2024"}) {
        SCOPED_TRACE(key);
        Published published;
        published.sign(key, "tag:r7");
        EXPECT_EQ(outcome(published.verify_kept()), "verified");
        EXPECT_EQ(outcome(published.verify_downloaded()), "verified");
        // minisign itself agrees.
        EXPECT_EQ(
            minisign_fixture::run({"minisign", "-V", "-P", minisign_fixture::public_key_line(key),
                                   "-m", published.package, "-x", published.signature},
                                  published.dir / "verify.log"),
            0)
            << read_file(published.dir / "verify.log");
    }
}

TEST(PackageSignature, FindsTheBuildsTagAmongTheTrustedCommentsTokens) {
    // The tag may stand first, between tabs or after leading spaces. The last comment shows that a
    // tag of another build does not end the search: r7 is still found behind r6.
    for (const std::string comment : {
             "tag:r7", "timestamp:1623456789\ttag:r7\tfile:korvane-linux.zip", "  tag:r7 ",
             "tag:r6 tag:r7",  // one package published as two builds
         }) {
        SCOPED_TRACE(comment);
        Published published;
        published.sign("release-2021", comment);
        EXPECT_EQ(outcome(published.verify_kept()), "verified");
        EXPECT_EQ(outcome(published.verify_downloaded()), "verified");
    }
}

TEST(PackageSignature, RefusesWithTheReason) {
    using Defect = Error::Defect;
    // Each case gets a fresh package without a signature, and `publish` brings both files into the
    // state to be refused. `expected` is the outcome for a build with the tag r7.
    const struct {
        const char* label;
        std::function<void(Published&)> publish;
        Error expected;
    } cases[] = {
        {"a byte of the package changed after signing",
         [](Published& p) {
             p.sign("release-2021", "tag:r7");
             // Flipping the lowest bit always changes the byte, whatever its value, and leaves the
             // length as it was.
             Published::edit(p.package, [](std::string& bytes) { bytes[150'000] ^= 1; });
         },
         Error::Mismatch{}},
        {"a byte added to the package after signing",
         [](Published& p) {
             p.sign("release-2021", "tag:r7");
             Published::edit(p.package, [](std::string& bytes) { bytes += 'x'; });
         },
         Error::Mismatch{}},
        {"the package cut short",
         [](Published& p) {
             p.sign("release-2021", "tag:r7");
             Published::edit(p.package, [](std::string& bytes) { bytes.resize(200'000); });
         },
         Error::Mismatch{}},
        {"another package under this one's signature",
         [](Published& p) {
             p.sign("release-2021", "tag:r7");
             // The same length as the signed package with other content, so the size cannot give
             // the difference away.
             write_file(p.package, unzip_test::random_bytes(300'000, 8));
         },
         Error::Mismatch{}},
        {"signed with a key that the build does not know",
         [](Published& p) { p.sign("stranger", "tag:r7"); },
         Error::UnknownKey{public_key("stranger").id}},
        {"a stranger's signature given a trusted key's ID",
         [](Published& p) {
             // The ID now leads to release-2024, so this is not UnknownKey. That key did not sign
             // the trusted comment, which is found without the package's digest: hence
             // CommentMismatch and not Mismatch.
             p.sign("stranger", "tag:r7");
             write_file(p.signature,
                        relabelled(read_file(p.signature), public_key("release-2024").id));
         },
         Error::CommentMismatch{}},
        {"signed for another build", [](Published& p) { p.sign("release-2021", "tag:r6"); },
         Error::OtherBuild{"r7", "r6"}},
        {"signed for a build whose tag begins with this one's",
         [](Published& p) { p.sign("release-2021", "tag:r70"); }, Error::OtherBuild{"r7", "r70"}},
        {"signed for a build whose tag this one's begins with",
         [](Published& p) { p.sign("release-2021", "tag:r timestamp:1"); },
         Error::OtherBuild{"r7", "r"}},
        {"minisign's own trusted comment, which names no build",
         [](Published& p) { p.sign("release-2021", ""); }, Error::OtherBuild{"r7", std::nullopt}},
        {"the trusted comment changed after signing",
         [](Published& p) {
             // The edited comment names the right build, so the tag alone would pass; only the
             // signature over the trusted comment shows the change.
             p.sign("release-2021", "tag:r6");
             Published::edit(p.signature, [](std::string& text) {
                 replace(text, "trusted comment: tag:r6", "trusted comment: tag:r7");
             });
         },
         Error::CommentMismatch{}},
        {"a legacy signature", [](Published& p) { p.sign("release-2021", "tag:r7", Form::Legacy); },
         Error::Legacy{}},
        {"a megabyte of noise",
         [](Published& p) { write_file(p.signature, unzip_test::random_bytes(1 << 20, 9)); },
         Error::TooLarge{4096}},
        {"a web server's error page",
         [](Published& p) {
             write_file(p.signature, "<html><body><h1>404 Not Found</h1></body></html>\n");
         },
         Error::Malformed{Defect::UntrustedComment}},
        {"an empty answer", [](Published& p) { write_file(p.signature, ""); },
         Error::Malformed{Defect::UntrustedComment}},
        {"a good signature padded past 4 KiB",
         [](Published& p) {
             p.sign("release-2021", "tag:r7");
             // The padding goes to the end of the untrusted comment, which no signature covers, so
             // size is the only ground for refusal. The other three lines hold at least 211
             // characters, which with the 4000 added is past 4096.
             Published::edit(p.signature, [](std::string& text) {
                 text.insert(text.find('\n'), std::string(4000, 'x'));
             });
         },
         Error::TooLarge{4096}},
        {"the signature cut after its trusted comment",
         [](Published& p) {
             p.sign("release-2021", "tag:r7");
             Published::edit(p.signature, [](std::string& text) {
                 // Searching from the last but one character skips the newline that ends the file
                 // and finds the one before the global signature. The + 1 keeps that newline, so
                 // the trusted comment's line stays whole.
                 text.resize(text.rfind('\n', text.size() - 2) + 1);
             });
         },
         Error::Malformed{Defect::GlobalSignature}},
        {"the signature cut in its signature line",
         [](Published& p) {
             p.sign("release-2021", "tag:r7");
             // Keeps the first line, its newline and 49 of the 100 characters of the signature
             // line.
             Published::edit(p.signature,
                             [](std::string& text) { text.resize(text.find('\n') + 50); });
         },
         Error::Malformed{Defect::SignatureLine}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Published published;
        c.publish(published);
        EXPECT_EQ(outcome(published.verify_kept()), outcome(c.expected));
        EXPECT_EQ(outcome(published.verify_downloaded()), outcome(c.expected));

        // All but the package's own bytes is found before the package is fetched.
        const auto parsed = signature::parse_signature(read_file(published.signature));
        // A signature that does not parse has no early check to compare; its error was already
        // matched above.
        if (!parsed)
            continue;
        // Mismatch is the one refusal that depends on the package's bytes, so there the signature
        // alone must pass. Every other case must already give its final error here, as OtherBuild
        // does for a signature made for r6.
        EXPECT_EQ(outcome(signature::check_signature(*parsed, trusted_keys(), "r7")),
                  c.expected.get_if<Error::Mismatch>() ? "verified" : outcome(c.expected));
    }
}

TEST(PackageSignature, ReadsTheKeptSignatureOnlyFromAPlainFile) {
    Published published;
    published.sign("release-2021", "tag:r7");
    const fs::path kept = published.dir / "kept.minisig";
    // Checks whatever stands at `kept` at the time of the call; the steps below put one kind of
    // file after another there.
    const auto refusal = [&] {
        return outcome(
            signature::verify_kept_package(published.package, kept, trusted_keys(), "r7"));
    };

    EXPECT_EQ(refusal(), outcome(Error::Read{kept, IoError::from_errno(ENOENT)}));
    // The link's target is a good signature, so the refusal is due to the link itself.
    fs::create_symlink(published.signature, kept);
    EXPECT_EQ(refusal(), outcome(Error::Read{kept, IoError::from_errno(ELOOP)}));
    // The name must be free before mkfifo can use it. Removing a symlink leaves its target, which
    // is copied further down.
    fs::remove(kept);
    ASSERT_EQ(::mkfifo(kept.c_str(), 0600), 0);  // a read would wait for a writer for ever
    EXPECT_EQ(refusal(), outcome(Error::Read{kept, IoError::other("Not a regular file")}));
    fs::remove(kept);

    // The same bytes in a plain file verify, which shows that the refusals above came from the
    // kind of file and not from its content.
    fs::copy_file(published.signature, kept);
    EXPECT_EQ(refusal(), "verified");
    // With the signature accepted, the package is the next file read, and the error names its path
    // instead of the signature's.
    fs::remove(published.package);
    EXPECT_EQ(refusal(), outcome(Error::Read{published.package, IoError::from_errno(ENOENT)}));
}

TEST(PackageSignature, KeptPackageIsNotReadWhenItsSignatureIsRefused) {
    Published published;
    published.sign("release-2021", "tag:r6");
    // Removed only after signing, which needs the file. Any attempt to read the package would now
    // end in a Read error instead of OtherBuild.
    fs::remove(published.package);
    // Signed for another build: said so, without a look at the package.
    EXPECT_EQ(outcome(published.verify_kept()), outcome(Error::OtherBuild{"r7", "r6"}));
}

// The hash of a kept package that verifies checks another signature of the same bytes without a
// second read: the one the package host serves now, say.
TEST(PackageSignature, AKeptPackageThatVerifiesGivesItsHash) {
    Published published;
    published.sign("release-2021", "tag:r7");
    const auto digest = signature::kept_package_digest(published.package, published.signature,
                                                       trusted_keys(), "r7");
    ASSERT_TRUE(digest) << digest.error().message();
    signature::Blake2b512 hasher;
    // Hashes the file independently, so the digest handed out is compared with one that did not
    // pass through the signature check.
    ASSERT_TRUE(signature::hash_file(hasher, published.package));
    EXPECT_EQ(*digest, hasher.finish());

    const fs::path other = published.dir / "other.minisig";
    // Made with the other trusted key, so the digest is shown not to be tied to the key or the
    // signature it was first checked with.
    minisign_fixture::sign(published.package, "release-2024", "tag:r7", other);
    const auto parsed = signature::parse_signature(read_file(other));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(outcome(signature::verify(*parsed, *digest, trusted_keys(), "r7")), "verified");

    // The signature still belongs to the old bytes. The next call has to read the package again
    // and give Mismatch instead of a digest.
    Published::edit(published.package, [](std::string& bytes) { bytes[1000] ^= 1; });
    EXPECT_EQ(outcome(signature::kept_package_digest(published.package, published.signature,
                                                     trusted_keys(), "r7")
                          .error()),
              outcome(Error::Mismatch{}));
}

// The tests above pass their own trusted_keys(); this one looks at the list the build itself
// carries.
TEST(PackageKeys, ABuildWithoutKeysTrustsNone) {
    // The unit tests run on the loopback build's settings, which verify no package.
    EXPECT_TRUE(signature::package_keys().empty());
}

}  // namespace
