#include "logic/http/error.hpp"

#include <gtest/gtest.h>

namespace {

using logic::http::Error;
using logic::http::TransportError;

TEST(HttpError, MessagesAndDebugFormsOfEveryVariant) {
    const auto date_error =
        logic::DateTime::parse_rfc3339("2021-06-01").error();  // premature end of input
    struct Case {
        Error error;
        std::string message;
        std::string debug;
    };
    const Case cases[] = {
        {Error::GetRequest{
             "https://h.example/x",
             TransportError(TransportError::Kind::Resolve, "Could not resolve host: h.example", 6)},
         "GET request failed to https://h.example/x:\nfailed to resolve host name: Could not "
         "resolve host: h.example",
         "GetRequest(\"https://h.example/x\", TransportError(Resolve, curl code: 6, \"Could not "
         "resolve host: h.example\"))"},
        {Error::ParseJson{logic::http::json::parse("[1,]").error()},
         "Failed to parse JSON:\ntrailing comma at line 1 column 4",
         "ParseJson(Syntax(TrailingComma, line: 1, column: 4))"},
        {Error::ParseJson{logic::IoError::other("unknown error: recv failure")},
         "Failed to parse JSON:\nunknown error: recv failure",
         "ParseJson(Io(Custom { error: \"unknown error: recv failure\" }))"},
        {Error::UnexpectedBodyType{}, "Unexpected body JSON type.", "UnexpectedBodyType"},
        {Error::NoDataKey{}, "No data key in response JSON.", "NoDataKey"},
        {Error::UnexpectedDataType{}, "Unexpected data type", "UnexpectedDataType"},
        {Error::UnexpectedVersionType{}, "Unexpected version type", "UnexpectedVersionType"},
        {Error::MissingCreatedAtKey{}, "Missing created_at key", "MissingCreatedAtKey"},
        {Error::ParseDateTime{date_error},
         "Failed to parse created_at value as an RFC3339 date/time:\npremature end of input",
         "ParseDateTime(" + date_error.debug_tree().single_line() + ")"},
        {Error::UnexpectedCreatedAtType{}, "Created at value is not a String",
         "UnexpectedCreatedAtType"},
        {Error::MissingTagKey{}, "Missing tag key", "MissingTagKey"},
        {Error::UnexpectedTagType{}, "Tag value is not a string", "UnexpectedTagType"},
        {Error::EmptyVersionList{}, "No updates available", "EmptyVersionList"},
        {Error::ReadBody{logic::IoError::from_errno(12)},
         "Failed to read request body:\nCannot allocate memory (os error 12)",
         "ReadBody(Os { code: 12, message: \"Cannot allocate memory\" })"},
        {Error::BodyTooLarge{16777216}, "Response body is larger than the limit of 16777216 bytes",
         "BodyTooLarge(limit: 16777216)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.debug_tree().single_line(), c.debug);
    }
}

TEST(HttpError, MultiLineDebugFormNestsThePayloads) {
    const Error error = Error::GetRequest{
        "http://127.0.0.1:1/", TransportError(TransportError::Kind::Connect, "refused", 7)};
    EXPECT_EQ(error.debug_tree().multi_line(),
              "GetRequest(\n"
              "    \"http://127.0.0.1:1/\",\n"
              "    TransportError(\n"
              "        Connect,\n"
              "        curl code: 7,\n"
              "        \"refused\",\n"
              "    ),\n"
              ")");
}

// What the player reads for each kind of transport failure, through the failure's public
// message; the debug form names the kind.
TEST(TransportError, EachKindReadsItsFixedTextInTheMessage) {
    using Kind = TransportError::Kind;
    struct Case {
        Kind kind;
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {Kind::LocalCertificate, "LocalCertificate",
         "a problem occurred with the local certificate"},
        {Kind::ServerCertificate, "ServerCertificate",
         "the server certificate could not be validated"},
        {Kind::ClientInit, "ClientInit", "failed to initialize client"},
        {Kind::Connect, "Connect", "failed to connect to the server"},
        {Kind::Decode, "Decode",
         "the server either returned a response using an unknown or unsupported encoding format, "
         "or the response encoding was malformed"},
        {Kind::Credentials, "Credentials",
         "provided authentication credentials were rejected by the server"},
        {Kind::InvalidRequest, "InvalidRequest", "invalid HTTP request"},
        {Kind::Resolve, "Resolve", "failed to resolve host name"},
        {Kind::Protocol, "Protocol", "the server made an unrecoverable HTTP protocol violation"},
        {Kind::NotRewindable, "NotRewindable",
         "request body could not be re-sent because it is not rewindable"},
        {Kind::Timeout, "Timeout",
         "request or operation took longer than the configured timeout time"},
        {Kind::SecureSocket, "SecureSocket", "error ocurred in the secure socket engine"},
        {Kind::TooManyRedirects, "TooManyRedirects", "number of redirects hit the maximum amount"},
        {Kind::Unknown, "Unknown", "unknown error"},
    };
    for (const Case& c : cases) {
        const Error bare = Error::GetRequest{"u", TransportError(c.kind, "")};
        const Error detailed = Error::GetRequest{"u", TransportError(c.kind, "detail", 7)};
        EXPECT_EQ(bare.message(), "GET request failed to u:\n" + c.text);
        EXPECT_EQ(detailed.message(), "GET request failed to u:\n" + c.text + ": detail");
        EXPECT_EQ(detailed.debug_tree().single_line(),
                  std::string("GetRequest(\"u\", TransportError(") + c.name +
                      ", curl code: 7, \"detail\"))");
    }
}

}  // namespace
