#include "logic/http/download.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../support/http_test_server.hpp"
#include "app/application.hpp"

namespace {

using logic::http::Error;
using test_support::HttpTestServer;

const logic::http::TimeLimits kTestLimits{5, 1};

// Keeps the package in memory, as the part file keeps it on disk.
class MemorySink : public logic::http::PackageSink {
  public:
    explicit MemorySink(std::string held = "") : bytes(std::move(held)) {}

    bool begin(bool continues, std::optional<std::uint64_t> announced,
               const std::string& validator) override {
        begun = true;
        continued = continues;
        announced_length = announced;
        given_validator = validator;
        if (!continues)
            bytes.clear();
        return true;
    }
    bool write(std::span<const std::uint8_t> data) override {
        bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
        return true;
    }

    std::string bytes;
    bool begun = false;
    bool continued = false;
    std::optional<std::uint64_t> announced_length;
    std::string given_validator;
};

struct Outcome {
    std::expected<std::string, Error> result;
    std::vector<app::Downloading> after_chunks;  // the progress reported after the first
    app::State final_state;                      // the last progress reported
    MemorySink sink;
};

Outcome run_download(const std::string& url,
                     const std::optional<logic::http::Resume>& resume = std::nullopt,
                     std::string held = "") {
    std::vector<app::Downloading> seen;
    logic::http::CurlTransport transport(kTestLimits);
    MemorySink sink(std::move(held));
    auto result = logic::http::download(transport, url, resume, sink,
                                        [&](std::uint64_t received, std::uint64_t total) {
                                            seen.push_back(app::Downloading{received, total});
                                        });
    // Before the request: 0 of 1, so that the bar shows an empty fraction meanwhile.
    EXPECT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), (app::Downloading{0, 1}));
    const app::State last = seen.back();
    seen.erase(seen.begin());
    std::expected<std::string, Error> bytes = sink.bytes;
    if (!result)
        bytes = std::unexpected(result.error());
    return Outcome{std::move(bytes), std::move(seen), last, std::move(sink)};
}

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

// A port of 127.0.0.1 that nothing listens on.
int refused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST(PackageUrl, PutsTheTagUnescapedUnderThePackageHost) {
    EXPECT_EQ(logic::http::package_url("2021.06.01"),
              "http://127.0.0.1:27810/2021.06.01/korvane-linux.zip");
    EXPECT_EQ(logic::http::package_url("a b/c"), "http://127.0.0.1:27810/a b/c/korvane-linux.zip");
}

TEST(Download, WithoutALengthTheTotalFollowsTheBufferGrowth) {
    struct Case {
        const char* label;
        std::string route;  // the body is made by the test
        std::size_t size;
        std::vector<app::Downloading> expected;
    };
    const Case cases[] = {
        {"4096 + 4096 + 100, read to the close",
         R"("content_length": false, "chunks": [4096, 4096], "pause": 0.3)",
         8292,
         {{4096, 4096}, {8192, 8192}, {8292, 16384}}},
        {"one HTTP chunk of 5000 is taken in two steps",
         R"("chunked": true)",
         5000,
         {{4096, 4096}, {5000, 8192}}},
        {"small pieces start at 8 bytes",
         R"("chunked": true, "chunks": [3, 3, 3], "pause": 0.3)",
         9,
         {{3, 8}, {6, 8}, {9, 16}}},
    };
    for (const Case& c : cases) {
        test_support::TempDir dir;
        const std::string body = pattern(c.size);
        test_support::write_file(dir.path() / "body", body);
        HttpTestServer server(R"({"/p": {"body_file": ")" + (dir.path() / "body").string() +
                              "\", " + c.route + "}}");
        const Outcome outcome = run_download(server.url("/p"));
        ASSERT_TRUE(outcome.result) << c.label << ": " << outcome.result.error().message();
        EXPECT_EQ(*outcome.result, body) << c.label;
        EXPECT_EQ(outcome.after_chunks, c.expected) << c.label;
    }
}

TEST(Download, WithALengthTheTotalIsThePackageSizeThroughout) {
    HttpTestServer server(R"({"/p": {"body": ")" + pattern(10000) +
                          R"(", "chunks": [3000, 3000], "pause": 0.2}})");
    const Outcome outcome = run_download(server.url("/p"));
    ASSERT_TRUE(outcome.result) << outcome.result.error().message();
    EXPECT_EQ(*outcome.result, pattern(10000));
    EXPECT_EQ(outcome.sink.announced_length, 10000u);
    ASSERT_FALSE(outcome.after_chunks.empty());
    std::uint64_t previous = 0;
    for (const app::Downloading& step : outcome.after_chunks) {
        EXPECT_EQ(step.total, 10000u);
        EXPECT_GT(step.received, previous);
        EXPECT_LE(step.received - previous, logic::http::kChunkSize);
        previous = step.received;
    }
    EXPECT_EQ(previous, 10000u);
    EXPECT_EQ(outcome.final_state, app::State(app::Downloading{10000, 10000}));
}

TEST(Download, ReturnsWhateverBodyTheAnswerHas) {
    HttpTestServer server(R"({
        "/empty": {"body": ""},
        "/zipped": {"body": "PK package bytes PK package bytes PK", "gzip": true},
        "/moved": {"redirect": "/elsewhere", "body": "see elsewhere"}
    })");
    server.put_file("2021.06.01/korvane-linux.zip", "PK\x03\x04 a package");
    struct Case {
        std::string path;
        std::string body;
    };
    const Case cases[] = {
        {"/2021.06.01/korvane-linux.zip", "PK\x03\x04 a package"},
        {"/missing.zip", "<html><body>404 Not Found</body></html>"},
        {"/zipped", "PK package bytes PK package bytes PK"},
        {"/moved", "see elsewhere"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = run_download(server.url(c.path));
        ASSERT_TRUE(outcome.result) << c.path << ": " << outcome.result.error().message();
        EXPECT_EQ(*outcome.result, c.body) << c.path;
    }
    // An empty body: no chunk, and the state stays at the start value.
    const Outcome empty = run_download(server.url("/empty"));
    ASSERT_TRUE(empty.result);
    EXPECT_TRUE(empty.result->empty());
    EXPECT_TRUE(empty.sink.begun);
    EXPECT_TRUE(empty.after_chunks.empty());
    EXPECT_EQ(empty.final_state, app::State(app::Downloading{0, 1}));
}

TEST(Download, AnAbsurdAnnouncedLengthIsOnlyTheTotal) {
    // Nothing is reserved for it: the bytes go to the sink as they come.
    HttpTestServer server(
        R"({"/p": {"body": "0123456789", "content_length": 4611686018427387904,
                   "break_after": 10}})");
    const Outcome outcome = run_download(server.url("/p"));
    // The body ends short of its announced length, but the ten bytes were taken in.
    ASSERT_FALSE(outcome.result);
    EXPECT_TRUE(outcome.result.error().get_if<Error::ReadBody>());
    EXPECT_EQ(outcome.sink.bytes, "0123456789");
    EXPECT_EQ(outcome.after_chunks, (std::vector<app::Downloading>{{10, 4611686018427387904u}}));
}

// A download cut off earlier asks for the rest only, and takes the whole again whenever the
// answer does not continue exactly the bytes held.
TEST(Download, ResumesFromTheHeldBytesWhenTheServerContinuesThem) {
    test_support::TempDir dir;
    const std::string body = pattern(30000);
    test_support::write_file(dir.path() / "body", body);
    const std::string file = (dir.path() / "body").string();
    HttpTestServer server(R"({
        "/ranges": {"body_file": ")" +
                          file + R"(", "etag": "\"v1\"", "ranges": true},
        "/dated": {"body_file": ")" +
                          file + R"(", "last_modified": "Tue, 01 Jun 2021 10:00:00 GMT",
                   "ranges": true},
        "/ignores": {"body_file": ")" +
                          file + R"(", "etag": "\"v1\""},
        "/changed": {"body_file": ")" +
                          file + R"(", "etag": "\"v2\"", "ranges": true}
    })");
    server.put_file("file.zip", body);
    struct Case {
        const char* path;
        std::string validator;  // held with the first 12000 bytes
        bool continues;
    };
    const Case cases[] = {
        {"/ranges", "\"v1\"", true},
        {"/dated", "Tue, 01 Jun 2021 10:00:00 GMT", true},
        {"/ignores", "\"v1\"", false},  // 200: the whole again
        {"/changed", "\"v1\"", false},  // If-Range does not match: 200
    };
    for (const Case& c : cases) {
        const Outcome outcome = run_download(
            server.url(c.path), logic::http::Resume{12000, c.validator}, body.substr(0, 12000));
        ASSERT_TRUE(outcome.result) << c.path << ": " << outcome.result.error().message();
        EXPECT_EQ(*outcome.result, body) << c.path;
        EXPECT_EQ(outcome.sink.continued, c.continues) << c.path;
        ASSERT_FALSE(outcome.after_chunks.empty()) << c.path;
        if (c.continues) {
            // The bar starts at the bytes held, and the total is the whole package.
            EXPECT_EQ(outcome.after_chunks.front(), (app::Downloading{12000, 30000})) << c.path;
        } else {
            EXPECT_EQ(outcome.after_chunks.front(), (app::Downloading{4096, 30000})) << c.path;
        }
        EXPECT_EQ(outcome.final_state, app::State(app::Downloading{30000, 30000})) << c.path;
    }
    const std::string log = server.request_log();
    EXPECT_NE(log.find("\"range\": \"bytes=12000-\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"if-range\": \"\\\"v1\\\"\""), std::string::npos) << log;

    // A file under the server's root gives a strong validator, and takes it back for a range.
    const Outcome first = run_download(server.url("/file.zip"));
    ASSERT_TRUE(first.result);
    ASSERT_FALSE(first.sink.given_validator.empty());
    const Outcome resumed =
        run_download(server.url("/file.zip"),
                     logic::http::Resume{29000, first.sink.given_validator}, body.substr(0, 29000));
    ASSERT_TRUE(resumed.result);
    EXPECT_TRUE(resumed.sink.continued);
    EXPECT_EQ(*resumed.result, body);
}

TEST(Download, ABodyThatCannotBeReadIsReadBody) {
    HttpTestServer server(R"({
        "/broken": {"body": ")" +
                          pattern(20000) + R"(", "chunks": [8192], "pause": 0.1,
                    "break_after": 9000},
        "/stalled": {"body": ")" +
                          pattern(20000) + R"(", "stall_after": 5000},
        "/bad-gzip": {"body": "this is not gzip", "headers": {"Content-Encoding": "gzip"}}
    })");
    struct Case {
        const char* path;
        std::string message_start;
        std::uint64_t last_received;
    };
    const Case cases[] = {
        {"/broken",
         "Failed to read request body:\nthe server made an unrecoverable HTTP protocol "
         "violation: transfer closed with 11000 bytes remaining to read",
         9000},
        {"/stalled",
         "Failed to read request body:\nrequest or operation took longer than the configured "
         "timeout time: ",
         5000},
        {"/bad-gzip",
         "Failed to read request body:\nthe server either returned a response using an unknown or "
         "unsupported encoding format, or the response encoding was malformed: ",
         0},
    };
    for (const Case& c : cases) {
        const Outcome outcome = run_download(server.url(c.path));
        ASSERT_FALSE(outcome.result) << c.path;
        EXPECT_TRUE(outcome.result.error().get_if<Error::ReadBody>()) << c.path;
        EXPECT_TRUE(outcome.result.error().message().starts_with(c.message_start))
            << c.path << ": " << outcome.result.error().message();
        const std::uint64_t last =
            outcome.after_chunks.empty() ? 0 : outcome.after_chunks.back().received;
        EXPECT_EQ(last, c.last_received) << c.path;
    }
}

TEST(Download, NoAnswerIsGetRequestWithTheWholeUrl) {
    HttpTestServer server(R"({"/stall": {"stall_before_head": 30}})");
    test_support::TempDir dir;
    const auto tls = test_support::make_self_signed_certificate(dir.path());
    HttpTestServer tls_server("{}", &tls);
    tls_server.put_file("t/korvane-linux.zip", "PK");

    const std::string refused =
        "http://127.0.0.1:" + std::to_string(refused_port()) + "/t/korvane-linux.zip";
    struct Case {
        std::string url;
        std::string kind;
    };
    const Case cases[] = {
        {refused, "failed to connect to the server: "},
        {server.url("/stall"), "request or operation took longer than the configured timeout time"},
        {tls_server.url("/t/korvane-linux.zip", "https"),
         "the server certificate could not be validated"},
        {server.url("/t/korvane-linux.zip", "https"), "error ocurred in the secure socket engine"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = run_download(c.url);
        ASSERT_FALSE(outcome.result) << c.url;
        EXPECT_TRUE(outcome.result.error().get_if<Error::GetRequest>()) << c.url;
        EXPECT_TRUE(outcome.result.error().message().starts_with("GET request failed to " + c.url +
                                                                 ":\n" + c.kind))
            << outcome.result.error().message();
        EXPECT_EQ(outcome.final_state, app::State(app::Downloading{0, 1}));
    }
}

}  // namespace
