/*
 * Turns failures of HTTP work into two forms: the sentence a user reads and a labelled tree for
 * debugging. For a transport failure both forms draw on one table, so a kind's identifier and its
 * sentence stay side by side. The outer error dispatches on the alternative it holds, and an
 * alternative that carries a cause puts the cause's own rendering beneath its headline, so the
 * text runs from the general to the specific. The rendering methods are const and build a fresh
 * result on each call.
 */
#include "logic/http/error.hpp"

#include "app/variants.hpp"

namespace logic::http {
namespace {

// Both pointers refer to string literals, so a value of this type owns nothing and can be returned
// and copied freely.
struct KindTexts {
    const char* name;
    const char* text;
};

// The texts are the ones players and support have always seen, kept letter for letter; that is
// why "ocurred" keeps its spelling.
KindTexts texts(TransportError::Kind kind) {
    using Kind = TransportError::Kind;
    // There is no default label, so a compiler that warns about unhandled enumerators will point
    // here when a kind is added. Unknown breaks out to the return after the switch, which also
    // covers a value outside the enumeration.
    switch (kind) {
        case Kind::LocalCertificate:
            return {"LocalCertificate", "a problem occurred with the local certificate"};
        case Kind::ServerCertificate:
            return {"ServerCertificate", "the server certificate could not be validated"};
        case Kind::ClientInit:
            return {"ClientInit", "failed to initialize client"};
        case Kind::Connect:
            return {"Connect", "failed to connect to the server"};
        case Kind::Decode:
            return {"Decode",
                    "the server either returned a response using an unknown or unsupported "
                    "encoding format, or the response encoding was malformed"};
        case Kind::Credentials:
            return {"Credentials",
                    "provided authentication credentials were rejected by the server"};
        case Kind::InvalidRequest:
            return {"InvalidRequest", "invalid HTTP request"};
        case Kind::Resolve:
            return {"Resolve", "failed to resolve host name"};
        case Kind::Protocol:
            return {"Protocol", "the server made an unrecoverable HTTP protocol violation"};
        case Kind::NotRewindable:
            return {"NotRewindable",
                    "request body could not be re-sent because it is not rewindable"};
        case Kind::Timeout:
            return {"Timeout", "request or operation took longer than the configured timeout time"};
        case Kind::SecureSocket:
            return {"SecureSocket", "error ocurred in the secure socket engine"};
        case Kind::TooManyRedirects:
            return {"TooManyRedirects", "number of redirects hit the maximum amount"};
        case Kind::Unknown:
            break;
    }
    return {"Unknown", "unknown error"};
}

}  // namespace

// Kind Timeout with detail "after 30 s" gives "request or operation took longer than the
// configured timeout time: after 30 s". The curl code is left out and shows only in the debug
// tree.
std::string TransportError::message() const {
    std::string text = texts(kind_).text;
    // An empty detail is skipped so that the text does not end in a dangling ": ".
    if (!detail_.empty())
        text += ": " + detail_;
    return text;
}

// The node has the same three children in the same order for every error: unlike message(), it
// keeps the detail entry when the detail is empty and the curl code when it is 0.
app::DebugTree TransportError::debug_tree() const {
    return app::DebugTree{"TransportError",
                          {app::DebugTree::leaf(texts(kind_).name),
                           app::DebugTree::leaf("curl code: " + std::to_string(curl_code_)),
                           app::DebugTree::text(detail_)}};
}

std::string Error::message() const {
    // The visit must cover each alternative of the variant, so adding one without a lambda here
    // fails to compile. All lambdas must also return the same type, which is why those returning a
    // bare literal spell out std::string.
    return std::visit(
        app::Overloaded{
            [](const GetRequest& e) {
                // The cause starts on its own line, and its message may in turn append a detail
                // after ": ".
                return "GET request failed to " + e.url + ":\n" + e.error.message();
            },
            [](const ParseJson& e) { return "Failed to parse JSON:\n" + e.error.message(); },
            [](const UnexpectedBodyType&) -> std::string { return "Unexpected body JSON type."; },
            [](const NoDataKey&) -> std::string { return "No data key in response JSON."; },
            [](const UnexpectedDataType&) -> std::string { return "Unexpected data type"; },
            [](const UnexpectedVersionType&) -> std::string { return "Unexpected version type"; },
            [](const MissingCreatedAtKey&) -> std::string { return "Missing created_at key"; },
            [](const ParseDateTime& e) {
                return "Failed to parse created_at value as an RFC3339 date/time:\n" +
                       e.error.message();
            },
            [](const UnexpectedCreatedAtType&) -> std::string {
                return "Created at value is not a String";
            },
            [](const MissingTagKey&) -> std::string { return "Missing tag key"; },
            [](const UnexpectedTagType&) -> std::string { return "Tag value is not a string"; },
            [](const EmptyVersionList&) -> std::string { return "No updates available"; },
            [](const ReadBody& e) { return "Failed to read request body:\n" + e.error.message(); },
            [](const BodyTooLarge& e) {
                // The number is the bound that was exceeded, not the size of the body, which the
                // error does not carry.
                return "Response body is larger than the limit of " + std::to_string(e.limit) +
                       " bytes";
            },
        },
        value_);
}

app::DebugTree Error::debug_tree() const {
    using app::DebugTree;
    // The labels are written out by hand, so renaming an alternative does not change them.
    return std::visit(
        app::Overloaded{
            [](const GetRequest& e) {
                // The transport error goes in as a whole subtree, which keeps the curl code that
                // message() drops.
                return DebugTree{"GetRequest", {DebugTree::text(e.url), e.error.debug_tree()}};
            },
            [](const ParseJson& e) {
                return DebugTree{"ParseJson", {e.error.debug_tree()}};
            },
            [](const UnexpectedBodyType&) { return DebugTree::leaf("UnexpectedBodyType"); },
            [](const NoDataKey&) { return DebugTree::leaf("NoDataKey"); },
            [](const UnexpectedDataType&) { return DebugTree::leaf("UnexpectedDataType"); },
            [](const UnexpectedVersionType&) { return DebugTree::leaf("UnexpectedVersionType"); },
            [](const MissingCreatedAtKey&) { return DebugTree::leaf("MissingCreatedAtKey"); },
            [](const ParseDateTime& e) {
                return DebugTree{"ParseDateTime", {e.error.debug_tree()}};
            },
            [](const UnexpectedCreatedAtType&) {
                return DebugTree::leaf("UnexpectedCreatedAtType");
            },
            [](const MissingTagKey&) { return DebugTree::leaf("MissingTagKey"); },
            [](const UnexpectedTagType&) { return DebugTree::leaf("UnexpectedTagType"); },
            [](const EmptyVersionList&) { return DebugTree::leaf("EmptyVersionList"); },
            [](const ReadBody& e) {
                return DebugTree{"ReadBody", {e.error.debug_tree()}};
            },
            [](const BodyTooLarge& e) {
                return DebugTree{"BodyTooLarge",
                                 {DebugTree::leaf("limit: " + std::to_string(e.limit))}};
            },
        },
        value_);
}

}  // namespace logic::http
