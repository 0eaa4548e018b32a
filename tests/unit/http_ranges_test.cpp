// Label: threads (code that runs on several threads: these tests run under ThreadSanitizer too)
// Parts of a file fetched by range from a real server (tests/support/http_server.py): the file's
// end first, then stretches of it in file order over connections kept open, each answer checked
// to be the part asked for of the same file.
#include "logic/http/ranges.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "../support/http_test_server.hpp"

namespace {

using logic::http::ByteRange;
using logic::http::RangeFailure;
using test_support::HttpTestServer;

const logic::http::TimeLimits kTestLimits{5, 2};

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The values of `"name": "..."` in the server's request log, in order.
std::vector<std::string> logged(const HttpTestServer& server, const std::string& name) {
    std::vector<std::string> values;
    std::istringstream log(server.request_log());
    std::string line;
    const std::string key = "\"" + name + "\": \"";
    while (std::getline(log, line)) {
        const std::size_t at = line.find(key);
        if (at == std::string::npos) {
            values.emplace_back();
            continue;
        }
        std::string value;
        for (std::size_t at_char = at + key.size(); at_char < line.size(); ++at_char) {
            if (line[at_char] == '"')
                break;
            if (line[at_char] == '\\' && at_char + 1 < line.size())
                ++at_char;
            value += line[at_char];
        }
        values.push_back(value);
    }
    return values;
}

std::string kind_of(const RangeFailure& failure) {
    switch (failure.kind) {
        case RangeFailure::Kind::Unusable:
            if (const auto* reason = failure.error.get_if<logic::http::Error::ReadBody>())
                return "unusable: " + reason->error.message();
            return "unusable, unsaid";
        case RangeFailure::Kind::Busy:
            return "busy";
        case RangeFailure::Kind::Failed:
            return "failed";
    }
    return "?";
}

TEST(ContentRange, ReadsOnlyAWholeFirstLastSize) {
    using logic::http::ContentRange;
    const struct {
        const char* text;
        std::optional<ContentRange> read;
    } cases[] = {
        {"bytes 0-99/100", ContentRange{0, 99, 100}},
        {"bytes 900-999/1000", ContentRange{900, 999, 1000}},
        {"bytes 5-5/6", ContentRange{5, 5, 6}},
        {"bytes */100", std::nullopt},
        {"bytes 0-99/*", std::nullopt},
        {"bytes 10-9/100", std::nullopt},
        {"bytes 0-100/100", std::nullopt},
        {"bytes 0-99/100 ", std::nullopt},
        {"items 0-99/100", std::nullopt},
        {"bytes -1-99/100", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(logic::http::parse_content_range(c.text), c.read);
    }
}

// The end of a file: its last bytes, its size and validator, from a 206 to a suffix range; a file
// shorter than asked comes whole.
TEST(FileEnd, TakesTheLastBytesWithTheFilesSizeAndValidator) {
    HttpTestServer server;
    const std::string file = pattern(300000);
    server.put_file("big.zip", file);
    server.put_file("small.zip", file.substr(0, 1000));
    logic::http::CurlTransport transport(kTestLimits);
    logic::http::BusyAnswers busy;

    auto end = logic::http::fetch_file_end(transport, server.url("/big.zip"), 4096, busy, nullptr);
    ASSERT_TRUE(end) << end.error().error.message();
    EXPECT_EQ(end->size, file.size());
    EXPECT_EQ(end->first, file.size() - 4096);
    EXPECT_EQ(text_of(end->bytes), file.substr(file.size() - 4096));
    EXPECT_TRUE(end->validator.starts_with('"')) << end->validator;

    auto whole =
        logic::http::fetch_file_end(transport, server.url("/small.zip"), 4096, busy, nullptr);
    ASSERT_TRUE(whole) << whole.error().error.message();
    EXPECT_EQ((std::pair{whole->size, whole->first}), (std::pair{std::uint64_t{1000}, 0ul}));
    EXPECT_EQ(text_of(whole->bytes), file.substr(0, 1000));
    EXPECT_EQ(logged(server, "range"), (std::vector<std::string>{"bytes=-4096", "bytes=-4096"}));
    EXPECT_EQ(logged(server, "if-range"), (std::vector<std::string>{"", ""}));
}

// Any other answer is abandoned at its head, and says why: the server does not answer ranges as
// asked, and the whole file is what it serves.
TEST(FileEnd, AnyOtherAnswerIsUnusable) {
    const std::string body = pattern(200000);
    const struct {
        const char* label;
        std::string route;
        std::string kind;
    } cases[] = {
        {"ranges ignored", R"({"body": ")" + body + R"(", "etag": "\"v1\""})",
         "unusable: The server answered the request for the last 4096 bytes of the package with "
         "status 200"},
        {"no validator", R"({"body": ")" + body + R"(", "ranges": true})",
         "unusable: The server gave no validator for the package"},
        {"a weak validator only",
         R"({"body": ")" + body + R"(", "ranges": true, "etag": "W/\"v1\""})",
         "unusable: The server gave no validator for the package"},
        {"encoded",
         R"({"body": ")" + body + R"(", "ranges": true, "etag": "\"v1\"", "gzip": true})",
         "unusable: The server answered with an encoded part of the package (gzip)"},
        {"another range",
         R"({"body": ")" + body + R"(", "ranges": true, "etag": "\"v1\"", "range_offset": 1})",
         "unusable: The server answered the request for the last 4096 bytes of the package with "
         "range bytes 195905-199999/200000"},
        {"an error page", R"({"body": "gone", "status": 404})",
         "unusable: The server answered the request for the last 4096 bytes of the package with "
         "status 404"},
        {"a busy server, not retried", R"({"body": "busy", "status": 503})",
         "unusable: The server answered the request for the last 4096 bytes of the package with "
         "status 503"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        HttpTestServer server(R"({"/p.zip": )" + c.route + "}");
        logic::http::CurlTransport transport(kTestLimits);
        logic::http::BusyAnswers busy;
        auto end =
            logic::http::fetch_file_end(transport, server.url("/p.zip"), 4096, busy, nullptr);
        ASSERT_FALSE(end);
        EXPECT_EQ(kind_of(end.error()), c.kind);
    }
}

std::string fetch_all(logic::http::RangeFetch& fetch, std::optional<RangeFailure>& failure) {
    std::string bytes;
    for (;;) {
        auto next = fetch.next();
        if (!next) {
            failure = next.error();
            return bytes;
        }
        if (next->empty())
            return bytes;
        bytes.append(reinterpret_cast<const char*>(next->data()), next->size());
    }
}

// Many ranges come in file order, whatever order their answers arrive in, over at most kLanes
// connections kept open from one request to the next, each asked with Range and If-Range.
TEST(RangeFetch, HandsTheRangesOverInOrderOverConnectionsKeptOpen) {
    HttpTestServer server;
    const std::string file = pattern(3 << 20);
    server.put_file("p.zip", file);
    logic::http::CurlTransport transport(kTestLimits);
    logic::http::BusyAnswers busy;
    auto end = logic::http::fetch_file_end(transport, server.url("/p.zip"), 100, busy, nullptr);
    ASSERT_TRUE(end);
    std::vector<ByteRange> ranges;
    std::string expected;
    for (std::uint64_t first = 0; first + 5000 < file.size(); first += 37000) {
        const std::uint64_t length = 1 + first % 30000;
        ranges.push_back(ByteRange{first, length});
        expected += file.substr(first, length);
    }
    ranges.push_back(ByteRange{file.size() - 2000000, 1900000});  // one large range
    expected += file.substr(file.size() - 2000000, 1900000);

    std::optional<RangeFailure> failure;
    logic::http::RangeFetch fetch(transport, server.url("/p.zip"), end->validator, file.size(),
                                  ranges, busy, nullptr);
    const std::string bytes = fetch_all(fetch, failure);

    EXPECT_FALSE(failure) << kind_of(*failure);
    EXPECT_TRUE(bytes == expected) << "the ranges' bytes are not the file's, in order";
    std::vector<std::string> asked = logged(server, "range");
    std::vector<std::string> conditions = logged(server, "if-range");
    ASSERT_EQ(asked.size(), ranges.size() + 1);
    std::multiset<std::string> wanted;
    for (const ByteRange& range : ranges) {
        wanted.insert("bytes=" + std::to_string(range.first) + "-" +
                      std::to_string(range.first + range.length - 1));
    }
    EXPECT_EQ(std::multiset<std::string>(asked.begin() + 1, asked.end()), wanted);
    EXPECT_EQ(std::set<std::string>(conditions.begin() + 1, conditions.end()),
              std::set<std::string>{end->validator});
    const std::vector<std::string> clients = logged(server, "client");
    const std::set<std::string> connections(clients.begin() + 1, clients.end());
    EXPECT_LE(connections.size(), logic::http::RangeFetch::kLanes)
        << ranges.size() << " requests over " << connections.size() << " connections";
}

// A file replaced on the server meanwhile (its validator changes: If-Range gives a 200), a server
// that answers another range, or a connection that breaks: the ranges before hand over whole, and
// the fetch fails at that range, saying why.
TEST(RangeFetch, StopsAtTheFirstRangeThatDoesNotComeAsAsked) {
    const std::string file = pattern(3000000);
    const struct {
        const char* label;
        std::string third;  // what the third answer adds to the route
        std::string kind;
    } cases[] = {
        {"the file replaced after the second request", R"("etag": "\"v2\"")",
         "unusable: The server answered the request for bytes 2500000-2599999 of the package with "
         "status 200"},
        {"a server that ignores If-Range", R"("etag": "\"v2\"", "if_range": "ignore")",
         "unusable: The package changed on the server while it was assembled"},
        {"another range", R"("etag": "\"v1\"", "range_offset": 7)",
         "unusable: The server answered the request for bytes 2500000-2599999 of the package with "
         "range bytes 2500007-2599999/3000000"},
        {"a connection that breaks", R"("etag": "\"v1\"", "break_after": 10)", "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir folder;
        write_file(folder.path() / "p.zip", file);
        const std::string body =
            R"("body_file": ")" + (folder.path() / "p.zip").native() + R"(", "ranges": true, )";
        HttpTestServer server(R"({"/p.zip": {"sequence": [{)" + body + R"("etag": "\"v1\""}, {)" +
                              body + R"("etag": "\"v1\""}, {)" + body + c.third + "}]}}");
        logic::http::CurlTransport transport(kTestLimits);
        logic::http::BusyAnswers busy;
        // The first request is the one that learns the validator, the second the first range.
        auto end = logic::http::fetch_file_end(transport, server.url("/p.zip"), 10, busy, nullptr);
        ASSERT_TRUE(end) << end.error().error.message();
        std::optional<RangeFailure> failure;
        // The next range is asked for only once the one before has less than kLookahead bytes to
        // come, so the third request is the second range's.
        logic::http::RangeFetch fetch(
            transport, server.url("/p.zip"), end->validator, file.size(),
            {ByteRange{100, 2400000}, ByteRange{2500000, 100000}, ByteRange{2700000, 1000}}, busy,
            nullptr);
        const std::string bytes = fetch_all(fetch, failure);
        ASSERT_TRUE(failure);
        EXPECT_EQ(kind_of(*failure), c.kind);
        EXPECT_TRUE(bytes.starts_with(file.substr(100, 2400000)));
        EXPECT_LE(bytes.size(), 2400000u + (c.kind == "failed" ? 10u : 0u));
    }
}

// The fetch's owner may leave at any time: whatever is under way is abandoned, and the lanes end.
TEST(RangeFetch, AFetchLeftEarlyAbandonsItsRequests) {
    HttpTestServer server(R"({"/slow.zip": {"body": ")" + pattern(100000) +
                          R"(", "ranges": true, "etag": "\"v1\"", "rate": 2000}})");
    logic::http::CurlTransport transport(kTestLimits);
    logic::http::BusyAnswers busy;
    const auto started = std::chrono::steady_clock::now();
    {
        logic::http::RangeFetch fetch(transport, server.url("/slow.zip"), "\"v1\"", 100000,
                                      {ByteRange{0, 50000}, ByteRange{60000, 30000}}, busy,
                                      nullptr);
        auto first = fetch.next();
        ASSERT_TRUE(first) << kind_of(first.error());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
