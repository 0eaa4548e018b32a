/*
 * Puts a signature failure into words, once as a sentence for people and once as a tree for
 * debugging. Both forms visit the variant that the error holds, with one lambda for each case, so
 * a case added to the variant does not compile until both handle it. Two helpers serve the cases
 * that need more than a fixed sentence: one maps a format defect to its name and its explanation,
 * the other words a build mismatch.
 */
#include "logic/signature/error.hpp"

#include "app/text.hpp"
#include "app/variants.hpp"

namespace logic::signature {
namespace {

// Both texts of one defect, kept side by side: the debug form takes `name` and the display form
// takes `text`. They point to string literals, so they stay valid for the whole run.
struct DefectTexts {
    const char* name;
    const char* text;
};

DefectTexts texts(Error::Defect defect) {
    using Defect = Error::Defect;
    // The switch has no default, so a compiler that warns about unhandled enumerators can point
    // out a new defect. The last case breaks out to the return below it, which gives every path a
    // value.
    switch (defect) {
        case Defect::UntrustedComment:
            return {"UntrustedComment", "the first line is not an untrusted comment"};
        case Defect::SignatureLine:
            return {"SignatureLine", "the second line is not a signature"};
        case Defect::UnknownAlgorithm:
            return {"UnknownAlgorithm", "the signature's algorithm is unknown"};
        case Defect::TrustedComment:
            return {"TrustedComment", "the third line is not a trusted comment"};
        case Defect::GlobalSignature:
            return {"GlobalSignature", "the fourth line is not a signature"};
        case Defect::TrailingText:
            break;
    }
    return {"TrailingText", "text follows the signature"};
}

// The two sentences keep a signature that names no build apart from one that names another. With
// `expected` r7 and nothing in `signed_for`, the text is: The package is not signed for build
// "r7": its signature names no build. The empty case must return first, since the other sentence
// dereferences the optional.
std::string other_build(const Error::OtherBuild& e) {
    if (!e.signed_for)
        return "The package is not signed for build " + app::quoted(e.expected) +
               ": its signature names no build";
    return "The package is signed for build " + app::quoted(*e.signed_for) + ", not for build " +
           app::quoted(e.expected);
}

}  // namespace

std::string Error::message() const {
    return std::visit(
        app::Overloaded{
            [](const NoSignature& e) { return "No signature at " + e.url; },
            [](const TooLarge& e) {
                return "The signature is larger than the limit of " + std::to_string(e.limit) +
                       " bytes";
            },
            [](const Malformed& e) {
                return "The signature is not in minisign's format: " +
                       std::string(texts(e.defect).text);
            },
            [](const Legacy&) {
                // std::visit needs the same return type from every lambda, so a sentence that is a
                // plain literal is made a std::string here, while the concatenated ones are
                // strings already.
                return std::string(
                    "The signature is in minisign's legacy format, which is not accepted");
            },
            [](const UnknownKey& e) {
                // The ID is written by key_id_text here and in the debug form, so that the same
                // key reads the same in both.
                return "The package is signed with the key " + key_id_text(e.key_id) +
                       ", which is not one of the publisher's keys";
            },
            [](const CommentMismatch&) {
                return std::string("The signature's trusted comment was changed after signing");
            },
            [](const Mismatch&) { return std::string("The signature does not match the package"); },
            [](const OtherBuild& e) { return other_build(e); },
            [](const Read& e) {
                // A path is raw bytes on Linux and need not be valid UTF-8, so it is converted
                // before it joins the sentence.
                return "Failed to read " + app::utf8_lossy(e.path.native()) + ": " +
                       e.error.message();
            },
        },
        value_);
}

app::DebugTree Error::debug_tree() const {
    using app::DebugTree;
    return std::visit(
        app::Overloaded{
            [](const NoSignature& e) {
                return DebugTree{"NoSignature", {DebugTree::text(e.url)}};
            },
            [](const TooLarge& e) {
                return DebugTree{"TooLarge", {DebugTree::leaf(std::to_string(e.limit))}};
            },
            [](const Malformed& e) {
                return DebugTree{"Malformed", {DebugTree::leaf(texts(e.defect).name)}};
            },
            [](const Legacy&) { return DebugTree::leaf("Legacy"); },
            [](const UnknownKey& e) {
                return DebugTree{"UnknownKey", {DebugTree::leaf(key_id_text(e.key_id))}};
            },
            [](const CommentMismatch&) { return DebugTree::leaf("CommentMismatch"); },
            [](const Mismatch&) { return DebugTree::leaf("Mismatch"); },
            [](const OtherBuild& e) {
                // Both fields always appear, in the order of the struct, with the leaf None
                // standing for a signature that names no build.
                return DebugTree{
                    "OtherBuild",
                    {DebugTree::text(e.expected),
                     e.signed_for ? DebugTree::text(*e.signed_for) : DebugTree::leaf("None")}};
            },
            [](const Read& e) {
                return DebugTree{"Read", {DebugTree::text(e.path.native()), e.error.debug_tree()}};
            },
        },
        value_);
}

}  // namespace logic::signature
