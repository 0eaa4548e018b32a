/*
 * Checks how the newest build is found, on two levels. newest_of hands bodies straight to the
 * parser, while check sends a real GET through CurlTransport to a local HttpTestServer, whose
 * routes are JSON text, many of them put together by json_route and repeat_route. outcome turns a
 * build or an error into one string, so that a table of cases can hold either. A route has to be
 * in place before the request that needs it. The kind of error shows how far a request came:
 * GetRequest when no usable answer arrived, ParseJson when its body could not be read or parsed.
 */
#include "logic/http/check_latest.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "../support/http_test_server.hpp"
#include "fake_retry_clock.hpp"
#include "logic/base/settings.hpp"

namespace {

using logic::http::Error;
using test_support::HttpTestServer;

const char* const kReleasePath = "/v1/client/latestVersions/release";

// Fast limits so that the stall cases end quickly.
const logic::http::TimeLimits kTestLimits{5, 1};

std::expected<logic::http::LatestBuild, logic::http::Error> check(const std::string& url) {
    // Each call makes its own transport, so a case that ends in a stall or a broken connection
    // leaves nothing in it for the next.
    logic::http::CurlTransport transport(kTestLimits);
    return logic::http::check_latest(transport, url);
}

std::string outcome(const std::expected<logic::http::LatestBuild, Error>& result) {
    if (!result)
        return result.error().message();
    // The time is printed with the offset it was given, and Z becomes +00:00:
    // "2021-06-02T09:00:00+02:00" stays as it is, "2021-06-01T10:00:00Z" reads
    // "2021-06-01T10:00:00+00:00".
    return result->tag + " @ " + result->created_at.to_rfc3339();
}

std::string newest_of(const std::string& body) {
    return outcome(logic::http::newest_build(body));
}

// `text` as the inside of a JSON string.
std::string json_escaped(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        // Newline, quote and backslash are what gets escaped. Other control characters pass
        // through as they are, and JSON allows none inside a string, so callers must not hand them
        // in.
        if (c == '\n') {
            escaped += "\\n";
            continue;
        }
        if (c == '"' || c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// A route answering `body` as JSON with the given status.
std::string json_route(const std::string& path, const std::string& body, int status = 200,
                       const std::string& extra = "") {
    // The body is escaped, but the path and extra go in as they stand; extra must therefore begin
    // with a comma. json_route("/a", "{}") gives {"/a": {"status": 200, "body": "{}"}}.
    return "{\"" + path + "\": {\"status\": " + std::to_string(status) + ", \"body\": \"" +
           json_escaped(body) + "\"" + extra + "}}";
}

TEST(NewestBuild, PicksTheLatestInstantAndChecksEveryElementInOrder) {
    struct Case {
        const char* label;
        std::string body;
        std::string expected;
    };
    // Builds are compared by instant, not by text: 09:00+02:00 on 2 June is 07:00Z, still later
    // than 10:00Z on 1 June. 12:00+02:00 and 10:00Z are the same instant, and the result then
    // joins the first entry's time to the second entry's tag. Within an element created_at is
    // checked before tag, and a bad element spoils the answer before or after a good one. A syntax
    // error outranks both: in its case the bad 5 comes first, yet the error is the bracket after
    // the trailing comma, character 65.
    const Case cases[] = {
        {"later instant wins", R"({"data": [{"created_at": "2021-06-01T10:00:00Z", "tag": "a"},
            {"created_at": "2021-06-02T09:00:00+02:00", "tag": "b"}]})",
         "b @ 2021-06-02T09:00:00+02:00"},
        {"array order does not matter",
         R"({"data": [{"created_at": "2021-06-02T09:00:00+02:00", "tag": "b"},
            {"created_at": "2021-06-01T10:00:00Z", "tag": "a"}]})",
         "b @ 2021-06-02T09:00:00+02:00"},
        {"same instant: first time, later tag",
         R"({"data": [{"created_at": "2021-06-01T12:00:00+02:00", "tag": "a"},
            {"created_at": "2021-06-01T10:00:00Z", "tag": "b"}]})",
         "b @ 2021-06-01T12:00:00+02:00"},
        {"tags are not sorted", R"({"data": [{"created_at": "2021-06-01T10:00:00Z", "tag": "z"},
            {"created_at": "2021-06-03T10:00:00Z", "tag": "a"}]})",
         "a @ 2021-06-03T10:00:00+00:00"},
        {"extra keys are ignored",
         R"({"x": 1, "data": [{"id": 3, "created_at": "2021-06-01T10:00:00Z", "tag": "t",
            "notes": {"k": [1]}}]})",
         "t @ 2021-06-01T10:00:00+00:00"},
        {"empty list", R"({"data": []})", "No updates available"},
        {"top-level array", "[]", "Unexpected body JSON type."},
        {"top-level string", "\"data\"", "Unexpected body JSON type."},
        {"no data", R"({"versions": []})", "No data key in response JSON."},
        {"data not an array", R"({"data": {}})", "Unexpected data type"},
        {"a bad element after a good one",
         R"({"data": [{"created_at": "2021-06-01T10:00:00Z", "tag": "a"}, "b"]})",
         "Unexpected version type"},
        {"both keys missing", R"({"data": [{}]})", "Missing created_at key"},
        {"created_at a number", R"({"data": [{"created_at": 5, "tag": "a"}]})",
         "Created at value is not a String"},
        {"date without time, tag missing too", R"({"data": [{"created_at": "2021-06-01"}]})",
         "Failed to parse created_at value as an RFC3339 date/time:\npremature end of input"},
        {"tag missing", R"({"data": [{"created_at": "2021-06-01T10:00:00Z"}]})", "Missing tag key"},
        {"tag a number", R"({"data": [{"created_at": "2021-06-01T10:00:00Z", "tag": 1}]})",
         "Tag value is not a string"},
        {"a bad element before a good one", R"({"data": [{"tag": "a"},
            {"created_at": "2021-06-01T10:00:00Z", "tag": "b"}]})",
         "Missing created_at key"},
        {"repeated keys: the last of each counts",
         R"({"data": 1, "data": [{"created_at": 5, "tag": 1,
            "created_at": "2021-06-01T10:00:00Z", "tag": "b"}]})",
         "b @ 2021-06-01T10:00:00+00:00"},
        {"a later data member replaces a good one",
         R"({"data": [{"created_at": "2021-06-01T10:00:00Z", "tag": "a"}], "data": {}})",
         "Unexpected data type"},
        {"a later data member replaces a bad one",
         R"({"data": [7], "data": [{"created_at": "2021-06-01T10:00:00Z", "tag": "a"}]})",
         "a @ 2021-06-01T10:00:00+00:00"},
        {"escaped keys and values are read decoded",
         R"({"d\u0061ta": [{"cre\u0061ted_at": "2021-06-01T10:00:00\u005a", "t\u0061g": "\u00e9"}]})",
         "\xC3\xA9 @ 2021-06-01T10:00:00+00:00"},
        {"keys of nested objects are not the element's",
         R"({"x": {"data": []}, "data": [{"notes": {"created_at": "2021-06-01T10:00:00Z"},
            "tag": "a"}]})",
         "Missing created_at key"},
        {"a syntax error after a bad element",
         R"({"data": [5, {"created_at": "2021-06-01T10:00:00Z", "tag": "a"},]})",
         "Failed to parse JSON:\ntrailing comma at line 1 column 65"},
        {"an HTML page", "<html>", "Failed to parse JSON:\nexpected value at line 1 column 1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(newest_of(c.body), c.expected) << c.label;
}

TEST(CheckLatest, SendsOneGetWithTheClientDefaultsAndReadsTheAnswer) {
    HttpTestServer server(
        json_route(kReleasePath,
                   R"({"data": [{"created_at": "2021-06-01T10:00:00Z", "tag": "2021.06.01"}]})"));
    auto result = check(server.url(kReleasePath));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->tag, "2021.06.01");

    const std::string log = server.request_log();
    // The log has one line per request, so counting line ends counts requests.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("\"method\": \"GET\", \"path\": \"/v1/client/latestVersions/release\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\"user-agent\": \"" + logic::http::user_agent() + "\""), std::string::npos)
        << log;
    EXPECT_TRUE(logic::http::user_agent().starts_with("curl/"));
    EXPECT_TRUE(logic::http::user_agent().ends_with(" korvane-updater/0.1.0"));
    EXPECT_NE(log.find("\"accept\": \"*/*\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"accept-encoding\": \"deflate, gzip\""), std::string::npos) << log;
    // Nothing else is sent: no cookies, no credentials, no body.
    for (const char* absent : {"cookie", "authorization", "content-length", "content-type"}) {
        // The name is searched with its quotes, in the lower case in which the log writes header
        // names, so a longer text that merely contains the word does not match.
        EXPECT_EQ(log.find(std::string("\"") + absent + "\""), std::string::npos) << absent;
    }
}

TEST(CheckLatest, TakesAnyStatusAndDecodesGzip) {
    const std::string release = R"({"data": [{"created_at": "2021-06-01T10:00:00Z", "tag": "a"}]})";
    struct Case {
        const char* label;
        std::string routes;
        std::string expected;
    };
    const Case cases[] = {
        {"gzip-encoded answer", json_route(kReleasePath, release, 200, ", \"gzip\": true"),
         "a @ 2021-06-01T10:00:00+00:00"},
        {"no length, read to the close",
         json_route(kReleasePath, release, 200, ", \"content_length\": false"),
         "a @ 2021-06-01T10:00:00+00:00"},
        {"500 with a good body", json_route(kReleasePath, release, 500),
         "a @ 2021-06-01T10:00:00+00:00"},
        {"404 without data", json_route(kReleasePath, "{\"error\": \"not found\"}", 404),
         "No data key in response JSON."},
        {"empty list", json_route(kReleasePath, "{\"data\": []}"), "No updates available"},
        {"HTML page", json_route(kReleasePath, "\n<!DOCTYPE html><html></html>", 502),
         "Failed to parse JSON:\nexpected value at line 2 column 1"},
        {"empty body", json_route(kReleasePath, ""),
         "Failed to parse JSON:\nEOF while parsing a value at line 1 column 0"},
    };
    HttpTestServer server;
    for (const Case& c : cases) {
        // One server serves all the cases; its routes must be replaced before the request, or the
        // case would get the answer of the one before.
        server.set_routes(c.routes);
        EXPECT_EQ(outcome(check(server.url(kReleasePath))), c.expected) << c.label;
    }
}

// A busy service (429, 500, 502, 503, 504) is asked again, its page unread, after the pauses of a
// dropped connection or its own Retry-After when longer; once the retries are used up, the last
// answer is read as any other.
TEST(CheckLatest, ABusyServiceIsAskedAgainAndItsLastAnswerIsRead) {
    const std::string release = R"({"data": [{"created_at": "2021-06-01T10:00:00Z", "tag": "a"}]})";
    const std::string answer = R"({"body": ")" + json_escaped(release) + R"("})";
    const std::string page = R"({"status": 503, "body": "<html>busy</html>"})";
    struct Case {
        const char* label;
        std::vector<std::string> steps;
        std::string expected;
        // The first attempt counts too, so 4 means three retries.
        std::size_t requests;
        // A lower bound for the first pause: 80 ms where the answer names none, 3000 ms where
        // Retry-After asks for 3 seconds.
        std::chrono::milliseconds least_first_pause;
    };
    // Where a case has one step, the server gives it again for the later requests, so a lone busy
    // page is seen four times.
    const Case cases[] = {
        {"503, then the answer",
         {page, answer},
         "a @ 2021-06-01T10:00:00+00:00",
         2,
         std::chrono::milliseconds(80)},
        {"429 asking for 3 s, then the answer",
         {R"({"status": 429, "body": "", "headers": {"Retry-After": "3"}})", answer},
         "a @ 2021-06-01T10:00:00+00:00",
         2,
         std::chrono::milliseconds(3000)},
        {"busy for good: the fourth page is read",
         {page},
         "Failed to parse JSON:\nexpected value at line 1 column 1",
         4,
         std::chrono::milliseconds(80)},
        {"a good answer with a busy status, for good",
         {R"({"status": 500, "body": ")" + json_escaped(release) + R"("})"},
         "a @ 2021-06-01T10:00:00+00:00",
         4,
         std::chrono::milliseconds(80)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string routes = "{\"" + std::string(kReleasePath) + "\": {\"sequence\": [";
        for (std::size_t i = 0; i < c.steps.size(); ++i)
            routes += (i > 0 ? ", " : "") + c.steps[i];
        // A new server per case starts the sequence at its first step and keeps the log to this
        // case's requests.
        HttpTestServer server(routes + "]}}");
        // The clock notes the pauses asked of it, so their length is checked without measuring
        // time.
        test_support::FakeRetryClock clock;
        const logic::http::Retrying retrying{logic::http::RetryPolicy::release_answer(), clock, {}};
        logic::http::CurlTransport transport(kTestLimits);

        const auto result =
            logic::http::check_latest(transport, server.url(kReleasePath), retrying);

        EXPECT_EQ(outcome(result), c.expected);
        const std::string log = server.request_log();
        EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), c.requests);
        // Pauses lie between requests, so four requests make three. A mismatch has to stop the
        // test here, because front() on an empty list is undefined.
        ASSERT_EQ(clock.pauses.size(), c.requests - 1);
        EXPECT_GE(clock.pauses.front(), c.least_first_pause);
    }
}

TEST(CheckLatest, DoesNotFollowARedirect) {
    // The target holds a valid empty list, so following the redirect would give "No updates
    // available" instead of the parse error on the redirect's own page.
    HttpTestServer server(
        R"({"/v1/client/latestVersions/release": {"redirect": "/moved", "body": "<a>moved</a>"},
            "/moved": {"body": "{\"data\": []}"}})");
    EXPECT_EQ(outcome(check(server.url(kReleasePath))),
              "Failed to parse JSON:\nexpected value at line 1 column 1");
    EXPECT_EQ(server.request_log().find("/moved\", \"version\""), std::string::npos);
}

TEST(CheckLatest, ReportsTransportFailuresWithTheUrl) {
    HttpTestServer server(R"({
        "/stall": {"stall_before_head": 30},
        "/garbage": {"raw_hex": "4e4f5420485454500d0a0d0a"}
    })");
    struct Case {
        const char* label;
        std::string url;
        std::string prefix;  // the detail after it is libcurl's
    };
    // The first two cases fail at the test server, the other three before a request could reach
    // any: a bracketed host that is never closed, a scheme other than HTTP, which is refused
    // rather than read from disk, and a name under .invalid, a domain reserved so that it never
    // resolves.
    const Case cases[] = {
        {"stalled server", server.url("/stall"),
         "GET request failed to " + server.url("/stall") +
             ":\nrequest or operation took longer than the configured timeout time: "},
        {"not HTTP", server.url("/garbage"),
         "GET request failed to " + server.url("/garbage") +
             ":\nthe server made an unrecoverable HTTP protocol violation: "},
        {"unusable URL", "http://[::1/x",
         "GET request failed to http://[::1/x:\ninvalid HTTP request: "},
        {"not HTTP(S)", "file:///etc/passwd",
         "GET request failed to file:///etc/passwd:\ninvalid HTTP request: "},
        {"name does not resolve", "http://korvane-no-such-host.invalid/x",
         "GET request failed to http://korvane-no-such-host.invalid/x:\nfailed to resolve host "
         "name: "},
    };
    for (const Case& c : cases) {
        auto result = check(c.url);
        // A success must stop the test here: error() of a result that holds a value is undefined.
        ASSERT_FALSE(result) << c.label;
        EXPECT_TRUE(result.error().get_if<Error::GetRequest>()) << c.label;
        EXPECT_TRUE(result.error().message().starts_with(c.prefix))
            << c.label << ": " << result.error().message();
    }
}

TEST(CheckLatest, ABodyThatCannotBeReadIsAJsonFailure) {
    // These routes send a head and then spoil the body, by cutting it off, holding it back,
    // sending it slowly or labelling plain text as gzip. The raw string is broken open to insert
    // 3000 spaces, which make the trickled body 3012 bytes long, far more than arrives within the
    // stall window at its rate of 100.
    HttpTestServer server(R"({
        "/broken": {"body": "{\"data\": [{\"created_at\": \"2021-06-01T10:00:00Z\"}]}",
                    "break_after": 10},
        "/stalled": {"body": "{\"data\": []}", "stall_after": 5},
        "/bad-gzip": {"body": "this is not gzip", "headers": {"Content-Encoding": "gzip"}},
        "/trickle": {"body": "{\"data\": [)" +
                          std::string(3000, ' ') + R"(]}", "rate": 100}
    })");
    struct Case {
        const char* path;
        std::string prefix;
    };
    // The whole body of /broken would fail too, for its missing tag; the expected text makes sure
    // that the break is what gets reported.
    const Case cases[] = {
        // Less than 1 KiB/s for the stall window (1 s here) is a stall, though bytes still come.
        {"/trickle",
         "Failed to parse JSON:\nrequest or operation took longer than the configured timeout "
         "time: "},
        {"/broken",
         "Failed to parse JSON:\nthe server made an unrecoverable HTTP protocol violation: "},
        {"/stalled",
         "Failed to parse JSON:\nrequest or operation took longer than the configured timeout "
         "time: "},
        {"/bad-gzip",
         "Failed to parse JSON:\nthe server either returned a response using an unknown or "
         "unsupported encoding format, or the response encoding was malformed: "},
    };
    for (const Case& c : cases) {
        auto result = check(server.url(c.path));
        ASSERT_FALSE(result) << c.path;
        // Timeouts and protocol failures carry GetRequest when they come before an answer; once
        // the body is being read they count as ParseJson.
        EXPECT_TRUE(result.error().get_if<Error::ParseJson>()) << c.path;
        EXPECT_TRUE(result.error().message().starts_with(c.prefix))
            << c.path << ": " << result.error().message();
    }
}

// A route whose body is `head`, then `count` spaces (none: without end), then `tail`, made as it
// is sent; `extra` adds route options such as gzip.
std::string repeat_route(const std::string& head, std::optional<std::uint64_t> count,
                         const std::string& tail = "", const std::string& extra = "") {
    // Without a count the route says null, for a body that has no end and so could not be written
    // out in the route itself. repeat_route("{}", 3) describes {} followed by three spaces.
    const std::string count_text = count ? std::to_string(*count) : "null";
    return "{\"" + std::string(kReleasePath) + "\": {\"repeat\": {\"head\": \"" +
           json_escaped(head) + "\", \"fill\": \" \", \"count\": " + count_text + ", \"tail\": \"" +
           json_escaped(tail) + "\"}" + extra + "}}";
}

TEST(CheckLatest, ReadsTheAnswerUpToItsLimitOfDecodedBytesAndNoFurther) {
    const std::uint64_t limit = logic::settings::max_release_answer_bytes();
    // A good answer, padded with white space after the document to the wanted size.
    const std::string release = R"({"data": [{"created_at": "2021-06-01T10:00:00Z", "tag": "a"}]})";
    // release is 62 bytes long, so limit - 62 spaces after it fill the answer to exactly the
    // limit. The numbers are unsigned: a limit under 62 would wrap round to a huge count.
    const std::uint64_t fill_to_limit = limit - release.size();
    const std::string gzip = ", \"gzip\": true";
    const std::string too_large =
        "Response body is larger than the limit of " + std::to_string(limit) + " bytes";
    struct Case {
        const char* label;
        std::string route;
        std::string expected;
    };
    // The limit counts decoded bytes: 4 * limit spaces shrink to little under gzip and are refused
    // all the same. In the third case the x follows 62 + (limit - 63) = limit - 1 bytes, so an
    // error at column limit shows that the last allowed byte was still read. The endless answers
    // can give the expected error only if reading stops by itself once the limit is passed.
    const Case cases[] = {
        {"just at the limit", repeat_route(release, fill_to_limit),
         "a @ 2021-06-01T10:00:00+00:00"},
        {"just at the limit, gzip-encoded", repeat_route(release, fill_to_limit, "", gzip),
         "a @ 2021-06-01T10:00:00+00:00"},
        {"just at the limit, read whole and refused as JSON",
         repeat_route(release, fill_to_limit - 1, "x"),
         "Failed to parse JSON:\ntrailing characters at line 1 column " + std::to_string(limit)},
        {"one byte over", repeat_route(release, fill_to_limit + 1), too_large},
        {"one byte over, gzip-encoded", repeat_route(release, fill_to_limit + 1, "", gzip),
         too_large},
        {"small on the wire, four times the limit decoded",
         repeat_route(release, 4 * limit, "", gzip), too_large},
        {"without end", repeat_route(release, std::nullopt), too_large},
        {"without end, gzip-encoded", repeat_route(release, std::nullopt, "", gzip), too_large},
    };
    HttpTestServer server;
    for (const Case& c : cases) {
        server.set_routes(c.route);
        const auto result = check(server.url(kReleasePath));
        EXPECT_EQ(outcome(result), c.expected) << c.label;
        if (c.expected == too_large) {
            // The answer held a good document: refused unparsed, not as JSON.
            ASSERT_FALSE(result) << c.label;
            // The debug form names the kind of error and its limit, which the message text alone
            // would not prove.
            EXPECT_EQ(result.error().debug_tree().single_line(),
                      "BodyTooLarge(limit: " + std::to_string(limit) + ")")
                << c.label;
        }
    }
}

TEST(CheckLatest, RefusesAServerCertificateThatDoesNotVerify) {
    test_support::TempDir dir;
    // dir and tls are declared before the server that uses them, so they are destroyed after it.
    const auto tls = test_support::make_self_signed_certificate(dir.path());
    HttpTestServer server(json_route(kReleasePath, "{\"data\": []}"), &tls);
    const std::string url = server.url(kReleasePath, "https");
    auto result = check(url);
    // An accepted certificate would end in an error as well, "No updates available" for the empty
    // list, so the message below has to tell the two apart.
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with(
        "GET request failed to " + url + ":\nthe server certificate could not be validated"))
        << result.error().message();
    EXPECT_EQ(server.request_log(), "") << "no request is sent over an unverified connection";
}

}  // namespace
