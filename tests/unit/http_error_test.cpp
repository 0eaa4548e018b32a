#include "logic/http/error.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using logic::http::Error;
using logic::http::TransportError;

// The messages are checked where the requests give them (http_check_latest_test.cpp,
// http_download_test.cpp); here the debug form that a report carries.
TEST(HttpError, DebugFormOfEveryVariant) {
    const auto date_error =
        logic::DateTime::parse_rfc3339("2021-06-01").error();  // premature end of input
    struct Case {
        Error error;
        std::string debug;
    };
    const Case cases[] = {
        {Error::GetRequest{
             "https://h.example/x",
             TransportError(TransportError::Kind::Resolve, "Could not resolve host: h.example", 6)},
         "GetRequest(\"https://h.example/x\", TransportError(Resolve, curl code: 6, \"Could not "
         "resolve host: h.example\"))"},
        {Error::ParseJson{logic::http::json::parse("[1,]").error()},
         "ParseJson(Syntax(TrailingComma, line: 1, column: 4))"},
        {Error::ParseJson{logic::IoError::other("unknown error: recv failure")},
         "ParseJson(Io(Custom { error: \"unknown error: recv failure\" }))"},
        {Error::UnexpectedBodyType{}, "UnexpectedBodyType"},
        {Error::NoDataKey{}, "NoDataKey"},
        {Error::UnexpectedDataType{}, "UnexpectedDataType"},
        {Error::UnexpectedVersionType{}, "UnexpectedVersionType"},
        {Error::MissingCreatedAtKey{}, "MissingCreatedAtKey"},
        {Error::ParseDateTime{date_error},
         "ParseDateTime(" + date_error.debug_tree().single_line() + ")"},
        {Error::UnexpectedCreatedAtType{}, "UnexpectedCreatedAtType"},
        {Error::MissingTagKey{}, "MissingTagKey"},
        {Error::UnexpectedTagType{}, "UnexpectedTagType"},
        {Error::EmptyVersionList{}, "EmptyVersionList"},
        {Error::ReadBody{logic::IoError::from_errno(12)},
         "ReadBody(Os { code: 12, message: \"Cannot allocate memory\" })"},
        {Error::BodyTooLarge{16777216}, "BodyTooLarge(limit: 16777216)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.error.debug_tree().single_line(), c.debug);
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

// The kinds that a request can meet read their texts where the requests give them
// (CheckLatest.ReportsTransportFailuresWithTheUrl, Download.NoAnswerIsGetRequestWithTheWholeUrl
// and the tests of a body that cannot be read). Every kind, those never met there included,
// reads a text of its own in the failure's message, followed by the transport's detail, and is
// named in the debug form.
TEST(TransportError, EveryKindReadsATextOfItsOwnThenTheDetail) {
    using Kind = TransportError::Kind;
    std::set<std::string> texts;
    std::set<std::string> names;
    // Unknown is the last kind.
    for (int k = 0; k <= static_cast<int>(Kind::Unknown); ++k) {
        const auto kind = static_cast<Kind>(k);
        const std::string text = Error(Error::GetRequest{"u", TransportError(kind, "")}).message();
        ASSERT_TRUE(text.starts_with("GET request failed to u:\n")) << text;
        EXPECT_GT(text.size(), std::string("GET request failed to u:\n").size()) << k;
        EXPECT_TRUE(texts.insert(text).second) << "two kinds read " << text;

        const Error detailed = Error::GetRequest{"u", TransportError(kind, "detail", 7)};
        EXPECT_EQ(detailed.message(), text + ": detail");
        const std::string debug = detailed.debug_tree().single_line();
        const std::string before = "GetRequest(\"u\", TransportError(";
        const std::string after = ", curl code: 7, \"detail\"))";
        ASSERT_TRUE(debug.starts_with(before) && debug.ends_with(after)) << debug;
        const std::string name =
            debug.substr(before.size(), debug.size() - before.size() - after.size());
        EXPECT_FALSE(name.empty()) << k;
        EXPECT_TRUE(names.insert(name).second) << "two kinds are named " << name;
    }
}

}  // namespace
