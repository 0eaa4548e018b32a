#include "logic/signature/minisig.hpp"

#include <algorithm>
#include <optional>

#include "logic/signature/base64.hpp"

namespace logic::signature {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Takes the next line off the front of `text`, without its line end. Nothing when no line is
// left or the line holds a byte that no line of minisign's may hold.
std::optional<std::string_view> next_line(std::string_view& text) {
    if (text.empty())
        return std::nullopt;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    if (line.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos)
        return std::nullopt;
    return line;
}

// The text after `prefix` on the next line, when the line starts with it.
std::optional<std::string_view> comment_line(std::string_view& text, std::string_view prefix) {
    const auto line = next_line(text);
    if (!line || !line->starts_with(prefix))
        return std::nullopt;
    return line->substr(prefix.size());
}

}  // namespace

std::expected<Signature, Error> parse_signature(std::string_view text) {
    if (text.size() > kMaxSignatureBytes)
        return std::unexpected(Error::TooLarge{kMaxSignatureBytes});
    const auto malformed = [](Error::Defect defect) {
        return std::unexpected(Error::Malformed{defect});
    };

    if (!comment_line(text, kUntrustedPrefix))
        return malformed(Error::Defect::UntrustedComment);

    // The algorithm, the key ID and the signature.
    std::array<std::uint8_t, 2 + 8 + 64> bytes{};
    const auto line = next_line(text);
    if (!line || !decode_base64(*line, bytes))
        return malformed(Error::Defect::SignatureLine);
    if (bytes[0] == 'E' && bytes[1] == 'd')
        return std::unexpected(Error::Legacy{});
    if (bytes[0] != 'E' || bytes[1] != 'D')
        return malformed(Error::Defect::UnknownAlgorithm);
    Signature signature;
    std::copy_n(bytes.begin() + 2, signature.key_id.size(), signature.key_id.begin());
    std::copy_n(bytes.begin() + 2 + signature.key_id.size(), signature.signature.size(),
                signature.signature.begin());

    const auto trusted = comment_line(text, kTrustedPrefix);
    if (!trusted)
        return malformed(Error::Defect::TrustedComment);
    signature.trusted_comment = *trusted;

    const auto global = next_line(text);
    if (!global || !decode_base64(*global, signature.global_signature))
        return malformed(Error::Defect::GlobalSignature);
    if (!text.empty())
        return malformed(Error::Defect::TrailingText);
    return signature;
}

}  // namespace logic::signature
