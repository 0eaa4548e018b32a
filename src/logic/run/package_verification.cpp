#include "logic/run/package_verification.hpp"

#include <cstdint>
#include <vector>

#include "logic/http/small_answer.hpp"
#include "logic/signature/signature_url.hpp"
#include "logic/signature/verify.hpp"

namespace logic {

std::expected<PackageVerification, Error> PackageVerification::fetch(Environment& environment,
                                                                     const std::string& url,
                                                                     const std::string& tag) {
    const std::string at = signature::signature_url(url);
    const auto refused = [&](signature::Error error) {
        return std::unexpected(Error::VerifyPackage{url, std::move(error)});
    };
    // As small as the release service's answer, and asked the same way.
    const http::Retrying retrying{
        http::RetryPolicy::release_answer(), environment.retry_clock(), {}};
    auto answer = http::fetch_small_answer(
        environment.http(), at, signature::kMaxSignatureBytes, http::ErrorPages::Skipped,
        [](IoError error) { return http::Error(http::Error::ReadBody{std::move(error)}); },
        &retrying);
    if (!answer) {
        if (answer.error().get_if<http::Error::BodyTooLarge>())
            return refused(signature::Error::TooLarge{signature::kMaxSignatureBytes});
        return std::unexpected(Error::Http{std::move(answer.error())});
    }
    // A server without the file answers with an error page, whatever its status.
    if (answer->status < 200 || answer->status > 299)
        return refused(signature::Error::NoSignature{at});
    auto parsed = signature::parse_signature(answer->body);
    if (!parsed)
        return refused(std::move(parsed.error()));
    const std::span<const signature::PublicKey> keys = environment.package_keys();
    if (auto checked = signature::check_signature(*parsed, keys, tag); !checked)
        return refused(std::move(checked.error()));
    return PackageVerification(keys, url, tag, std::move(*parsed), std::move(answer->body));
}

std::optional<http::Resume> PackageVerification::prepare(store::PackageStore& store,
                                                         const store::PackageFiles& names,
                                                         std::optional<http::Resume> resume) {
    hasher_.reset();
    if (!resume)
        return std::nullopt;
    if (!resume->whole) {
        // The answer continues the hash of the bytes it continues.
        const auto hashed = signature::hash_file(hasher_, names.part);
        if (hashed && *hashed == resume->held)
            return resume;
        hasher_.reset();
        return std::nullopt;
    }
    // One hash of the kept bytes serves both signatures: its own proves it is the file that was
    // verified when it was put in place, the fetched one that the publisher still signs it for
    // the build.
    const auto digest = signature::kept_package_digest(names.package, names.signature, keys_, tag_);
    if (!digest) {
        // No longer trusted: it goes, and the package is fetched whole. One that stays is only
        // space: nothing names it any more, and the download replaces it.
        (void)store.give_up(tag_);
        return std::nullopt;
    }
    if (!signature::verify(signature_, *digest, keys_, tag_))
        return std::nullopt;
    return resume;
}

std::expected<void, Error> PackageVerification::check_download() {
    if (auto verified = signature::verify(signature_, hasher_.finish(), keys_, tag_); !verified)
        return std::unexpected(Error::VerifyPackage{url_, std::move(verified.error())});
    return {};
}

void PackageVerification::keep_signature(store::PackageStore& store,
                                         const store::PackageFiles& names) const {
    store.keep_signature(names, text_);
}

std::expected<void, Error> verify_kept_package(const store::PackageFiles& names,
                                               unzip::ArchiveSource& package,
                                               std::span<const signature::PublicKey> keys,
                                               std::string_view tag) {
    const auto verified = signature::kept_package_digest(
        names.signature, keys, tag,
        [&](signature::Blake2b512& hasher) -> std::expected<void, signature::Error> {
            constexpr std::size_t kPiece = std::size_t{1} << 20;
            std::vector<std::uint8_t> piece(kPiece);
            for (std::uint64_t offset = 0; offset < package.size();) {
                auto read = package.read_at(offset, piece);
                if (!read)
                    return std::unexpected(
                        signature::Error::Read{names.package, std::move(read.error())});
                // The file was cut short since it was opened: what was read is hashed.
                if (*read == 0)
                    break;
                hasher.update(std::span(piece.data(), *read));
                offset += *read;
            }
            return {};
        });
    if (!verified)
        return std::unexpected(Error::VerifyPackage{names.package.native(), verified.error()});
    return {};
}

}  // namespace logic
