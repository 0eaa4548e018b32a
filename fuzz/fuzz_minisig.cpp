// A package's signature comes from the package host, which may be hostile: the signature file's
// parser and the check after it see arbitrary bytes (at most 4 KiB pass the parser). A text that
// parses must hold a trusted comment of one line, and must parse to the same signature once
// written again in minisign's form; the check must come to a verdict on whatever parsed. The key
// is the test key release-2021, so that seeds signed with it reach the signatures' checks.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "logic/signature/minisig.hpp"
#include "logic/signature/public_key.hpp"
#include "logic/signature/verify.hpp"

namespace {

namespace signature = logic::signature;

std::string base64(std::span<const std::uint8_t> bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// The signature as minisign writes it, with an empty untrusted comment.
std::string written(const signature::Signature& parsed) {
    std::string line = "ED";
    line.append(parsed.key_id.begin(), parsed.key_id.end());
    line.append(parsed.signature.begin(), parsed.signature.end());
    return "untrusted comment: \n" +
           base64(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())) +
           "\ntrusted comment: " + parsed.trusted_comment + "\n" + base64(parsed.global_signature) +
           "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)signature::parse_public_key(text);
    const auto parsed = signature::parse_signature(text);
    if (!parsed) {
        if (parsed.error().message().empty() || parsed.error().debug_tree().single_line().empty())
            std::abort();
        return 0;
    }
    if (size > signature::kMaxSignatureBytes ||
        parsed->trusted_comment.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
        std::abort();
    const auto again = signature::parse_signature(written(*parsed));
    if (!again || !(*again == *parsed))
        std::abort();

    static const auto key =
        signature::parse_public_key("RWRVfJ0fSanAp9qTzQNIs7+6F70PoSS2phhWCvPZT7/DqhmQzzHCFdaI");
    if (!key)
        std::abort();
    const auto verdict = signature::verify(*parsed, signature::Digest{}, std::span(&*key, 1), "r7");
    if (!verdict && verdict.error().message().empty())
        std::abort();
    return 0;
}
