#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "logic/http/download.hpp"
#include "logic/run/environment.hpp"
#include "logic/run/error.hpp"
#include "logic/signature/blake2b.hpp"
#include "logic/signature/minisig.hpp"
#include "logic/signature/public_key.hpp"
#include "logic/store/package_files.hpp"
#include "logic/store/package_store.hpp"
#include "logic/unzip/archive_source.hpp"

namespace logic {

// What makes a build with the publisher's keys install only the publisher's packages, for one
// remote install (see signature/verify.hpp for the checks): the signature beside the package is
// fetched and checked before any byte of the package is, the package is hashed as it streams to
// its part file, and it is verified before it is put in place, so before the record or the
// client folder changes. A kept package is reused only while its kept signature still verifies
// it. Made by `fetch`, only in a build with keys: without them nothing of this happens.
class PackageVerification {
  public:
    // Fetches the signature of the package at `url` (signature::signature_url) for build `tag`,
    // with the retries of the release service's answer, and checks what it says of itself
    // (signature::check_signature): a package whose signature is missing, made with an unknown
    // key or for another build costs no download. Fails with Http when no answer came, and
    // with VerifyPackage naming `url` when the answer is not 2xx (an error page: no signature
    // there), over signature::kMaxSignatureBytes, not in minisign's format, or refused.
    [[nodiscard]] static std::expected<PackageVerification, Error> fetch(Environment& environment,
                                                                         const std::string& url,
                                                                         const std::string& tag);

    // What the download into `names` may ask after, of what its part file offers (`resume`):
    // - bytes of the part file, once they are hashed, so that the download continues the hash
    //   (ones that cannot be read again as held start the download over);
    // - the package kept whole, only when its kept signature still verifies it and the fetched
    //   signature verifies the same bytes: then a 304 reuses it with nothing more to check. A
    //   kept package that its own signature no longer verifies (or that has none) is given up,
    //   and the package is fetched whole without a condition; one that verifies but that the
    //   fetched signature does not (the publisher signed other bytes for the build since) is
    //   fetched whole too, and stays until a package that verifies replaces it.
    [[nodiscard]] std::optional<http::Resume> prepare(store::PackageStore& store,
                                                      const store::PackageFiles& names,
                                                      std::optional<http::Resume> resume);

    // The hash of what the download brings; see signature::HashingSink.
    signature::Blake2b512& hasher() { return hasher_; }

    // The download has brought a whole body: whether its bytes are the package that the
    // signature was made for. Fails with VerifyPackage (Mismatch) when they are not.
    [[nodiscard]] std::expected<void, Error> check_download();

    // Keeps the signature beside the package now in place, verified (downloaded or reused).
    void keep_signature(store::PackageStore& store, const store::PackageFiles& names) const;

  private:
    PackageVerification(std::span<const signature::PublicKey> keys, std::string url,
                        std::string tag, signature::Signature signature, std::string text)
        : keys_(keys),
          url_(std::move(url)),
          tag_(std::move(tag)),
          signature_(std::move(signature)),
          text_(std::move(text)) {}

    std::span<const signature::PublicKey> keys_;
    std::string url_;
    std::string tag_;
    signature::Signature signature_;
    std::string text_;  // the signature file as it was served
    signature::Blake2b512 hasher_;
};

// Whether the package kept at `names.package`, open as `package` (the very file that will
// repair the client folder, so that one swapped in meanwhile cannot lay its files out), still
// verifies with its kept signature for build `tag`. Every byte of `package` is read. Fails with
// VerifyPackage naming the package (a missing signature file is one that cannot be read).
[[nodiscard]] std::expected<void, Error> verify_kept_package(
    const store::PackageFiles& names, unzip::ArchiveSource& package,
    std::span<const signature::PublicKey> keys, std::string_view tag);

}  // namespace logic
