#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "app/debug_tree.hpp"
#include "app/variants.hpp"
#include "logic/base/io_error.hpp"
#include "logic/signature/public_key.hpp"

namespace logic::signature {

// The cases of Error, one per kind of failure.
struct ErrorCases {
    // The package host served no signature beside the package: nothing, or an error, at `url`.
    struct NoSignature {
        std::string url;
        friend bool operator==(const NoSignature&, const NoSignature&) = default;
    };
    // The signature is longer than any that minisign makes with a sensible comment.
    struct TooLarge {
        std::uint64_t limit;
        friend bool operator==(const TooLarge&, const TooLarge&) = default;
    };
    // Where the text stops being minisign's signature format.
    enum class Defect : std::uint8_t {
        UntrustedComment,  // the first line is not "untrusted comment: ..."
        SignatureLine,     // the second is not base64 of an algorithm, a key ID and a signature
        UnknownAlgorithm,  // it names neither of minisign's two algorithms
        TrustedComment,    // the third line is not "trusted comment: ..."
        GlobalSignature,   // the fourth is not base64 of a signature
        TrailingText,      // something follows the fourth line
    };
    struct Malformed {
        Defect defect;
        friend bool operator==(const Malformed&, const Malformed&) = default;
    };
    // Made with minisign's legacy algorithm ("Ed", over the whole file, `minisign -S -l`), which
    // is not accepted: only the hashed form ("ED") is.
    struct Legacy {
        friend bool operator==(const Legacy&, const Legacy&) = default;
    };
    // Made with a key that is not one of the publisher's keys that the build trusts.
    struct UnknownKey {
        KeyId key_id;
        friend bool operator==(const UnknownKey&, const UnknownKey&) = default;
    };
    // The trusted comment (or the signature) was changed after signing: the global signature,
    // which covers both, does not verify.
    struct CommentMismatch {
        friend bool operator==(const CommentMismatch&, const CommentMismatch&) = default;
    };
    // The signature does not verify over the package's bytes: they are not the ones signed.
    struct Mismatch {
        friend bool operator==(const Mismatch&, const Mismatch&) = default;
    };
    // The trusted comment names other builds than `expected`, the one being installed (its first
    // "tag:" token in `signed_for`), or none at all.
    struct OtherBuild {
        std::string expected;
        std::optional<std::string> signed_for;
        friend bool operator==(const OtherBuild&, const OtherBuild&) = default;
    };
    // A file to verify (a kept package, its kept signature) could not be read.
    struct Read {
        std::filesystem::path path;
        IoError error;
        friend bool operator==(const Read&, const Read&) = default;
    };
    using Variant = std::variant<NoSignature, TooLarge, Malformed, Legacy, UnknownKey,
                                 CommentMismatch, Mismatch, OtherBuild, Read>;
};

// Why a package could not be verified as the publisher's. The display form says why, for the
// player and for whoever publishes the package; the debug form adds what the display form
// leaves out.
class Error : public app::VariantError<ErrorCases> {
  public:
    using VariantError::VariantError;

    // The display form, e.g. "The package is signed for build "r6", not for build "r7"".
    std::string message() const;
    // The debug form, e.g. OtherBuild("r7", "r6").
    app::DebugTree debug_tree() const;
};

}  // namespace logic::signature
