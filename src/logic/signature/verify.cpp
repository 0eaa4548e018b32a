#include "logic/signature/verify.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/fatal.hpp"
#include "logic/base/files.hpp"

namespace logic::signature {
namespace {

// Whether `signature` is `key`'s Ed25519 signature of `message`. Any refusal of OpenSSL's,
// a key it cannot use included, counts as not verifying.
bool ed25519_verifies(const PublicKey& key, const Ed25519Signature& signature,
                      std::span<const std::uint8_t> message) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
    if (!context)
        app::fatal("OpenSSL could not make a verification context");
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> public_key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()),
        &EVP_PKEY_free);
    const bool verifies =
        public_key &&
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) == 1 &&
        EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                         message.size()) == 1;
    // A refusal leaves its reason in this thread's OpenSSL error queue, where libcurl would find
    // it after its next failed transfer on the same thread and report it as that transfer's.
    ERR_clear_error();
    return verifies;
}

// The key among `keys` that made the signature and its trusted comment: UnknownKey when none
// has its key ID, CommentMismatch when the global signature verifies with none that has.
[[nodiscard]] std::expected<const PublicKey*, Error> signer_of(const Signature& signature,
                                                               std::span<const PublicKey> keys) {
    std::vector<std::uint8_t> signed_text(signature.signature.begin(), signature.signature.end());
    signed_text.insert(signed_text.end(), signature.trusted_comment.begin(),
                       signature.trusted_comment.end());
    bool known = false;
    for (const PublicKey& key : keys) {
        if (key.id != signature.key_id)
            continue;
        known = true;
        if (ed25519_verifies(key, signature.global_signature, signed_text))
            return &key;
    }
    if (!known)
        return std::unexpected(Error::UnknownKey{signature.key_id});
    return std::unexpected(Error::CommentMismatch{});
}

// Whether the trusted comment holds the token "tag:TAG": OtherBuild naming its first "tag:"
// token, if any, when it does not.
[[nodiscard]] std::expected<void, Error> check_tag(std::string_view comment, std::string_view tag) {
    constexpr std::string_view kTagPrefix = "tag:";
    constexpr std::string_view kBlanks = " \t";
    std::optional<std::string> first;
    std::size_t start = comment.find_first_not_of(kBlanks);
    while (start != std::string_view::npos) {
        const std::size_t end = comment.find_first_of(kBlanks, start);
        const std::string_view token = comment.substr(start, end - start);
        if (token.starts_with(kTagPrefix)) {
            const std::string_view named = token.substr(kTagPrefix.size());
            if (named == tag)
                return {};
            if (!first)
                first = std::string(named);
        }
        start = comment.find_first_not_of(kBlanks, end);
    }
    return std::unexpected(Error::OtherBuild{std::string(tag), std::move(first)});
}

// check_signature, giving the key that made the signature.
[[nodiscard]] std::expected<const PublicKey*, Error> checked_signer(const Signature& signature,
                                                                    std::span<const PublicKey> keys,
                                                                    std::string_view tag) {
    const auto signer = signer_of(signature, keys);
    if (!signer)
        return std::unexpected(signer.error());
    if (auto named = check_tag(signature.trusted_comment, tag); !named)
        return std::unexpected(std::move(named.error()));
    return *signer;
}

[[nodiscard]] std::expected<void, Error> check_digest(const Signature& signature,
                                                      const PublicKey& signer,
                                                      const Digest& digest) {
    if (!ed25519_verifies(signer, signature.signature, digest))
        return std::unexpected(Error::Mismatch{});
    return {};
}

}  // namespace

std::expected<void, Error> check_signature(const Signature& signature,
                                           std::span<const PublicKey> keys, std::string_view tag) {
    const auto signer = checked_signer(signature, keys, tag);
    if (!signer)
        return std::unexpected(signer.error());
    return {};
}

std::expected<void, Error> verify(const Signature& signature, const Digest& digest,
                                  std::span<const PublicKey> keys, std::string_view tag) {
    const auto signer = checked_signer(signature, keys, tag);
    if (!signer)
        return std::unexpected(signer.error());
    return check_digest(signature, **signer, digest);
}

std::expected<Signature, Error> load_signature(const std::filesystem::path& path) {
    const auto unreadable = [&](IoError error) {
        return std::unexpected(Error::Read{path, std::move(error)});
    };
    // Not blocking: a FIFO put in the file's place must not hold the run.
    const files::FileDescriptor fd(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd)
        return unreadable(IoError::from_current_errno());
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        return unreadable(IoError::from_current_errno());
    if (!S_ISREG(status.st_mode))
        return unreadable(IoError::other("Not a regular file"));
    // One byte more than the limit tells a file that is too large, whatever its size said.
    std::string text(kMaxSignatureBytes + 1, '\0');
    std::size_t held = 0;
    while (held < text.size()) {
        const ssize_t got = ::read(fd.get(), text.data() + held, text.size() - held);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return unreadable(IoError::from_current_errno());
        if (got == 0)
            break;
        held += static_cast<std::size_t>(got);
    }
    text.resize(held);
    return parse_signature(text);
}

std::expected<Digest, Error> kept_package_digest(const std::filesystem::path& signature_file,
                                                 std::span<const PublicKey> keys,
                                                 std::string_view tag, const PackageHashing& hash) {
    const auto signature = load_signature(signature_file);
    if (!signature)
        return std::unexpected(signature.error());
    // Everything that needs no hash first: a package is not read for a signature that fails.
    const auto signer = checked_signer(*signature, keys, tag);
    if (!signer)
        return std::unexpected(signer.error());
    Blake2b512 hasher;
    if (auto hashed = hash(hasher); !hashed)
        return std::unexpected(std::move(hashed.error()));
    const Digest digest = hasher.finish();
    if (auto matches = check_digest(*signature, **signer, digest); !matches)
        return std::unexpected(std::move(matches.error()));
    return digest;
}

std::expected<Digest, Error> kept_package_digest(const std::filesystem::path& package,
                                                 const std::filesystem::path& signature_file,
                                                 std::span<const PublicKey> keys,
                                                 std::string_view tag) {
    return kept_package_digest(
        signature_file, keys, tag, [&](Blake2b512& hasher) -> std::expected<void, Error> {
            if (auto hashed = hash_file(hasher, package); !hashed)
                return std::unexpected(Error::Read{package, std::move(hashed.error())});
            return {};
        });
}

std::expected<void, Error> verify_kept_package(const std::filesystem::path& package,
                                               const std::filesystem::path& signature_file,
                                               std::span<const PublicKey> keys,
                                               std::string_view tag) {
    const auto digest = kept_package_digest(package, signature_file, keys, tag);
    if (!digest)
        return std::unexpected(digest.error());
    return {};
}

}  // namespace logic::signature
