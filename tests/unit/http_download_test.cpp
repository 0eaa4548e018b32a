// Label: threads (code that runs on several threads: these tests run under ThreadSanitizer too)
#include "logic/http/download.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../support/http_test_server.hpp"
#include "app/application.hpp"
#include "eventually.hpp"
#include "fake_retry_clock.hpp"

namespace {

using namespace std::chrono_literals;
using logic::http::Error;
using test_support::HttpTestServer;

// Used for the transport of each run. The values are small so that a route which stalls ends in a
// timeout error instead of holding up the test.
const logic::http::TimeLimits kTestLimits{5, 1};

// Keeps the package in memory, as the part file keeps it on disk.
class MemorySink : public logic::http::PackageSink {
  public:
    // The held bytes stand for what an earlier download left behind. A test that resumes passes
    // the same count in its Resume, since nothing here compares the two.
    explicit MemorySink(std::string held = "") : bytes(std::move(held)) {}

    std::expected<void, logic::IoError> begin(bool continues,
                                              std::optional<std::uint64_t> announced,
                                              const std::string& validator) override {
        begun = true;
        continued = continues;
        announced_length = announced;
        given_validator = validator;
        if (!continues)
            bytes.clear();
        return {};
    }
    std::expected<void, logic::IoError> write(std::span<const std::uint8_t> data) override {
        bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
        return {};
    }

    std::string bytes;
    bool begun = false;
    bool continued = false;
    // Empty when the download passed on no length for the body.
    std::optional<std::uint64_t> announced_length;
    // What a later request could send back to ask for the rest or to ask whether the package is
    // still current. It is empty when the download had nothing usable to give.
    std::string given_validator;
};

// What one run left behind. A failed run has its error in result, but sink.bytes still holds the
// bytes that arrived before the failure.
struct Outcome {
    // On success a copy of all the bytes in the sink, including any that were held before the run.
    std::expected<std::string, Error> result;
    std::vector<app::Downloading> after_chunks;  // the progress reported after the first
    app::State final_state;                      // the last progress reported
    MemorySink sink;
    // Set only on success. It tells a body that was taken from a kept package that is still
    // current.
    std::optional<logic::http::Fetched> fetched;
};

Outcome run_download(const std::string& url,
                     const std::optional<logic::http::Resume>& resume = std::nullopt,
                     std::string held = "", const logic::http::Retrying* retrying = nullptr) {
    std::vector<app::Downloading> seen;
    logic::http::CurlTransport transport(kTestLimits);
    MemorySink sink(std::move(held));
    const auto report = [&](std::uint64_t received, std::uint64_t total) {
        seen.push_back(app::Downloading{received, total});
    };
    auto result = retrying != nullptr
                      ? logic::http::download(transport, url, resume, sink, report, *retrying)
                      : logic::http::download(transport, url, resume, sink, report);
    // Before the request: 0 of 1, so that the bar shows an empty fraction meanwhile.
    EXPECT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), (app::Downloading{0, 1}));
    const app::State last = seen.back();
    seen.erase(seen.begin());
    std::expected<std::string, Error> bytes = sink.bytes;
    std::optional<logic::http::Fetched> fetched;
    if (result) {
        fetched = *result;
    } else if (const auto* error = std::get_if<Error>(&result.error())) {
        bytes = std::unexpected(*error);
    } else {
        ADD_FAILURE() << "a sink that refuses nothing refused";
    }
    return Outcome{std::move(bytes), std::move(seen), last, std::move(sink), fetched};
}

// The same size gives the same text, and a shorter pattern is the beginning of a longer one, so a
// test can call this again for its expected value. Only lower-case letters occur, so the text fits
// into a JSON string without escapes.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    // Steps of 7 alone would repeat after 26 bytes and hide a piece misplaced by a multiple of
    // that. The second term shifts the letters by one more every 251 bytes: byte 251 is (1757 + 1)
    // % 26 = 16, a 'q', where the steps alone give 15, a 'p'.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

// A port of 127.0.0.1 that nothing listens on.
int refused_port() {
    // The socket is bound but never set to listen, so a connection to its port is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port stays 0, which asks the system to choose a free one when binding.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Tells getsockname how much room there is. The call comes after the bind, because only then
    // does the address carry the chosen port.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port is stored in network byte order and has to be turned round before it goes into a
    // URL.
    return ntohs(address.sin_port);
}

// The second tag has a space and a slash, and both come through as they are, so a tag can add a
// path segment of its own.
TEST(PackageUrl, PutsTheTagUnescapedUnderThePackageHost) {
    EXPECT_EQ(logic::http::package_url("2021.06.01"),
              "http://127.0.0.1:27810/2021.06.01/korvane-linux.zip");
    EXPECT_EQ(logic::http::package_url("a b/c"), "http://127.0.0.1:27810/a b/c/korvane-linux.zip");
}

// With no length to show, the total is the capacity of a buffer that doubles when it is full.
// After 4096 and 8192 bytes the total equals what was received; the last 100 bytes no longer fit
// in 8192, so it becomes 16384.
TEST(Download, WithoutALengthTheTotalFollowsTheBufferGrowth) {
    struct Case {
        const char* label;
        std::string route;  // the body is made by the test
        std::size_t size;
        std::vector<app::Downloading> expected;
    };
    // The pauses keep the pieces apart on the wire. Without them several could arrive together and
    // give fewer, larger steps than expected. In the last case 3 and 6 bytes fit in the first 8,
    // and the ninth byte doubles that to 16.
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
        // Declared before the server that reads the body from it, so it is destroyed after the
        // server.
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

// The exact steps depend on how the network delivers the bytes, so only their rules are checked:
// the total stays fixed, each step brings something new, and none is larger than one chunk.
TEST(Download, WithALengthTheTotalIsThePackageSizeThroughout) {
    HttpTestServer server(R"({"/p": {"body": ")" + pattern(10000) +
                          R"(", "chunks": [3000, 3000], "pause": 0.2}})");
    const Outcome outcome = run_download(server.url("/p"));
    ASSERT_TRUE(outcome.result) << outcome.result.error().message();
    EXPECT_EQ(*outcome.result, pattern(10000));
    EXPECT_EQ(outcome.sink.announced_length, 10000u);
    ASSERT_FALSE(outcome.after_chunks.empty());
    // Starting from 0 puts the first step under the same limits as the later ones.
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

// The download does not judge the status: a 404 page is a successful result like any other body. A
// redirect is not followed, its own body is returned, and a gzip body reaches the sink already
// unpacked.
TEST(Download, ReturnsWhateverBodyTheAnswerHas) {
    HttpTestServer server(R"({
        "/empty": {"body": ""},
        "/zipped": {"body": "PK package bytes PK package bytes PK", "gzip": true},
        "/moved": {"redirect": "/elsewhere", "body": "see elsewhere"}
    })");
    // The space after \x04 ends the escape. A hexadecimal letter in its place would be read as
    // part of the same character.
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
    // The sink is begun even though no byte follows, so an empty package still replaces what was
    // held.
    EXPECT_TRUE(empty.sink.begun);
    EXPECT_TRUE(empty.after_chunks.empty());
    EXPECT_EQ(empty.final_state, app::State(app::Downloading{0, 1}));
}

// The announced length is 2 to the power of 62, more than could be allocated, while the connection
// closes after ten bytes.
TEST(Download, AnAbsurdAnnouncedLengthIsOnlyTheTotal) {
    // Nothing is reserved for it: the bytes go to the sink as they come.
    HttpTestServer server(
        R"({"/p": {"body": "0123456789", "content_length": 4611686018427387904,
                   "break_after": 10}})");
    const Outcome outcome = run_download(server.url("/p"));
    // The body ends short of its announced length, but the ten bytes were taken in.
    ASSERT_FALSE(outcome.result);
    // The head had arrived, so this is a failure of the body and not of the request.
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
    // Served from the server's root instead of a scripted route, so the server supplies the
    // validator itself.
    server.put_file("file.zip", body);
    struct Case {
        const char* path;
        std::string validator;  // held with the first 12000 bytes
        bool continues;
    };
    // In the first two cases the server's validator equals the held one, once as an ETag and once
    // as a date, and the remaining 18000 bytes are appended. In the other two the whole package
    // comes and the 12000 held bytes are dropped.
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
            // One full chunk counted from zero: the held bytes do not count when the package is
            // taken again.
            EXPECT_EQ(outcome.after_chunks.front(), (app::Downloading{4096, 30000})) << c.path;
        }
        EXPECT_EQ(outcome.final_state, app::State(app::Downloading{30000, 30000})) << c.path;
    }
    const std::string log = server.request_log();
    EXPECT_NE(log.find("\"range\": \"bytes=12000-\""), std::string::npos) << log;
    // The log is JSON, so the quotes that belong to the ETag appear there with backslashes.
    EXPECT_NE(log.find("\"if-range\": \"\\\"v1\\\"\""), std::string::npos) << log;

    // A file under the server's root gives a strong validator, and takes it back for a range.
    const Outcome first = run_download(server.url("/file.zip"));
    ASSERT_TRUE(first.result);
    ASSERT_FALSE(first.sink.given_validator.empty());
    const Outcome resumed =
        run_download(server.url("/file.zip"),
                     logic::http::Resume{29000, first.sink.given_validator}, body.substr(0, 29000));
    // Only the last 1000 bytes had to come, and they complete the 29000 held.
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
        // Only the beginning is compared, so the text that follows in a message may vary.
        std::string message_start;
        std::uint64_t last_received;
    };
    // The remaining count follows from the route: 20000 bytes announced less 9000 sent gives
    // 11000. The invalid gzip body fails in decoding before a single byte reaches the sink, hence
    // 0.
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
        // The list is empty for the gzip case, and calling back() on an empty vector is undefined.
        const std::uint64_t last =
            outcome.after_chunks.empty() ? 0 : outcome.after_chunks.back().received;
        EXPECT_EQ(last, c.last_received) << c.path;
    }
}

// Four ways to fail before a response head arrives: a refused connection, a head held back beyond
// the time limits, a self-signed certificate, and TLS spoken to a server that answers in plain
// HTTP.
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
        // No body was begun, so the progress never left its starting value.
        EXPECT_EQ(outcome.final_state, app::State(app::Downloading{0, 1}));
    }
}

// The value of one request header in each line of the test server's log, unescaped ("" where
// the request had none).
std::vector<std::string> header_of_each_request(const std::string& log, const std::string& name) {
    std::vector<std::string> values;
    // The opening quote is part of the key, so a search for range does not match inside if-range.
    const std::string key = "\"" + name + "\": \"";
    std::size_t start = 0;
    while (start < log.size()) {
        // A last line without a newline ends at the end of the log. The next start then lies past
        // the end and the loop stops.
        const std::size_t end = std::min(log.find('\n', start), log.size());
        const std::string line = log.substr(start, end - start);
        std::string value;
        if (const std::size_t at = line.find(key); at != std::string::npos) {
            for (std::size_t i = at + key.size(); i < line.size() && line[i] != '"'; ++i) {
                // The character after a backslash is taken as it stands, so \"v1\" becomes "v1"
                // and an escaped quote does not end the value.
                if (line[i] == '\\')
                    ++i;
                value += line[i];
            }
        }
        // Added even when empty, so the size of the result is also the number of requests made.
        // Tests rely on this to show that no further request was sent.
        values.push_back(value);
        start = end + 1;
    }
    return values;
}

// Retries with a clock that never sleeps, recording when each next attempt was said to be due.
struct FakeRetrying {
    test_support::FakeRetryClock clock;
    std::vector<std::chrono::steady_clock::time_point> announced;
    // The callback captures this, so a FakeRetrying has to stay where it was made: a copy would
    // still record into the original.
    logic::http::Retrying retrying{
        logic::http::RetryPolicy::package(), clock,
        [this](std::chrono::steady_clock::time_point next) { announced.push_back(next); }};
};

// Equal values are allowed, since the bar may stand still while a new attempt catches up. A list
// with fewer than two steps passes.
bool never_goes_back(const std::vector<app::Downloading>& steps) {
    for (std::size_t i = 1; i < steps.size(); ++i) {
        if (steps[i].received < steps[i - 1].received)
            return false;
    }
    return true;
}

// The limit of 9000 bytes holds for each answer. Three answers bring 27000 bytes, and the fourth
// has only 3000 left to send, so it completes: four requests with three pauses between them.
TEST(DownloadRetrying, ATransferCutEveryFewBytesContinuesUntilItIsWhole) {
    test_support::TempDir dir;
    const std::string body = pattern(30000);
    test_support::write_file(dir.path() / "body", body);
    HttpTestServer server(R"({"/p": {"body_file": ")" + (dir.path() / "body").string() +
                          R"(", "etag": "\"v1\"", "ranges": true, "break_after": 9000}})");
    FakeRetrying retrying;

    const Outcome outcome = run_download(server.url("/p"), std::nullopt, "", &retrying.retrying);

    ASSERT_TRUE(outcome.result) << outcome.result.error().message();
    EXPECT_EQ(*outcome.result, body);
    EXPECT_EQ(header_of_each_request(server.request_log(), "range"),
              (std::vector<std::string>{"", "bytes=9000-", "bytes=18000-", "bytes=27000-"}));
    // Every attempt brought new bytes: each pause is the first one again (100 ms in this build,
    // with its jitter), and each was announced before it began.
    ASSERT_EQ(retrying.clock.pauses.size(), 3u);
    for (const auto pause : retrying.clock.pauses) {
        EXPECT_GE(pause, std::chrono::milliseconds(80));
        EXPECT_LE(pause, std::chrono::milliseconds(120));
    }
    EXPECT_EQ(retrying.announced.size(), 3u);
    EXPECT_TRUE(never_goes_back(outcome.after_chunks));
    EXPECT_EQ(outcome.final_state, app::State(app::Downloading{30000, 30000}));
}

// A retry count that runs out is told apart from a failure that is not retried at all. Two cases
// never receive a byte and pause four times, which makes five attempts; the certificate failure
// ends at the first.
TEST(DownloadRetrying, GivesUpAfterFourRetriesWithoutANewByteAndReportsTheLastFailure) {
    HttpTestServer server(R"({
        "/cut-at-once": {"body": ")" +
                          pattern(20000) + R"(", "etag": "\"v1\"", "break_after": 0}
    })");
    test_support::TempDir dir;
    const auto tls = test_support::make_self_signed_certificate(dir.path());
    HttpTestServer tls_server("{}", &tls);
    tls_server.put_file("p", "PK");
    const std::string refused = "http://127.0.0.1:" + std::to_string(refused_port()) + "/p";
    struct Case {
        std::string url;
        std::string message_start;  // as without retries
        std::size_t pauses;
    };
    const Case cases[] = {
        {refused, "GET request failed to " + refused + ":\nfailed to connect to the server: ", 4},
        {server.url("/cut-at-once"),
         "Failed to read request body:\nthe server made an unrecoverable HTTP protocol violation: "
         "transfer closed with 20000 bytes remaining to read",
         4},
        // Waiting does not make a refused certificate good.
        {tls_server.url("/p", "https"),
         "GET request failed to " + tls_server.url("/p", "https") +
             ":\nthe server certificate could not be validated",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // New for each case, so the pauses of one case are not counted in the next.
        FakeRetrying retrying;
        const Outcome outcome = run_download(c.url, std::nullopt, "", &retrying.retrying);
        ASSERT_FALSE(outcome.result);
        EXPECT_TRUE(outcome.result.error().message().starts_with(c.message_start))
            << outcome.result.error().message();
        // Has to stop the test on a mismatch, because the loop below indexes the pauses by this
        // count.
        ASSERT_EQ(retrying.clock.pauses.size(), c.pauses);
        // About 1, 2, 4 and 8 times the first pause.
        for (std::size_t i = 0; i < c.pauses; ++i) {
            // The shift gives 100, 200, 400 and 800 ms. Multiplying before dividing keeps the
            // whole-number arithmetic exact: the last pause may lie between 640 and 960 ms.
            const auto base = std::chrono::milliseconds(100 << i);
            EXPECT_GE(retrying.clock.pauses[i], base * 8 / 10) << i;
            EXPECT_LE(retrying.clock.pauses[i], base * 12 / 10) << i;
        }
    }
}

TEST(DownloadRetrying, AnAttemptThatStartsOverNeverMovesTheBarBack) {
    // No validator: the bytes of the first attempt cannot be continued, and the second one
    // starts from the beginning (the route no longer breaks off by then).
    test_support::TempDir dir;
    const std::string body = pattern(30000);
    test_support::write_file(dir.path() / "body", body);
    // Left without its closing braces, so the same text can be finished with the break for the
    // first attempt and without it for the second.
    const std::string route =
        R"({"/p": {"body_file": ")" + (dir.path() / "body").string() + R"(", "chunks": [4096])";
    HttpTestServer server(route + R"(, "break_after": 20000}})");
    FakeRetrying retrying;
    // Runs between the two attempts, so the second request already meets the changed route.
    retrying.clock.after_pause = [&] { server.set_routes(route + "}}"); };

    const Outcome outcome = run_download(server.url("/p"), std::nullopt, "", &retrying.retrying);

    ASSERT_TRUE(outcome.result) << outcome.result.error().message();
    EXPECT_EQ(*outcome.result, body);
    // The sink was begun a second time from nothing. Had it continued, the first 20000 bytes would
    // stand in front of the whole package.
    EXPECT_FALSE(outcome.sink.continued);
    EXPECT_EQ(header_of_each_request(server.request_log(), "range"),
              (std::vector<std::string>{"", ""}));
    // The first attempt reached 20000, so the second must not show a smaller count while it
    // fetches those bytes again.
    EXPECT_TRUE(never_goes_back(outcome.after_chunks));
    EXPECT_EQ(outcome.final_state, app::State(app::Downloading{30000, 30000}));
}

// A route that answers each request in turn with the next of `steps` (JSON objects), the last
// one for every request after.
std::string sequence_route(const std::string& path, const std::vector<std::string>& steps) {
    std::string text = "{\"" + path + "\": {\"sequence\": [";
    for (std::size_t i = 0; i < steps.size(); ++i)
        text += (i > 0 ? ", " : "") + steps[i];
    return text + "]}}";
}

// A busy server (429, 500, 502, 503, 504) is asked again after the pause of a dropped connection,
// or its own Retry-After when that is longer and at most 30 s; its page never reaches the sink
// while an attempt follows. Once the retries are used up (or the server asks for longer), its
// last answer is taken as any other.
TEST(DownloadRetrying, ABusyServerIsAskedAgainAndItsPageIsTakenOnlyWhenNothingFollows) {
    test_support::TempDir dir;
    const std::string body = pattern(30000);
    test_support::write_file(dir.path() / "body", body);
    const std::string package =
        R"({"body_file": ")" + (dir.path() / "body").string() + R"(", "etag": "\"v1\""})";
    const auto busy = [](int status, const std::string& retry_after = "") {
        return R"({"status": )" + std::to_string(status) + R"(, "body": "busy )" +
               std::to_string(status) + "\"" +
               (retry_after.empty() ? ""
                                    : R"(, "headers": {"Retry-After": ")" + retry_after + "\"}") +
               "}";
    };
    struct Case {
        const char* label;
        std::vector<std::string> steps;
        std::string result;
        std::size_t requests;
        std::chrono::milliseconds least_first_pause;  // 0: no pause
    };
    const Case cases[] = {
        {"503 twice, then the package", {busy(503), busy(503), package}, body, 3, 80ms},
        {"each busy status once",
         {busy(429), busy(500), busy(502), busy(504), package},
         body,
         5,
         80ms},
        {"a wait of 2 s asked for", {busy(503, "2"), package}, body, 2, 2000ms},
        {"a wait asked for as a date",
         {busy(503, "Wed, 21 Oct 2015 07:28:00 GMT"), package},
         body,
         2,
         80ms},
        {"busy for good: the fifth page is taken", {busy(503)}, "busy 503", 5, 80ms},
        {"a wait of an hour: the page is taken at once",
         {busy(503, "3600"), package},
         "busy 503",
         1,
         0ms},
        {"not a busy status: taken at once", {busy(404), package}, "busy 404", 1, 0ms},
        {"501 is not busy: taken at once", {busy(501), package}, "busy 501", 1, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        HttpTestServer server(sequence_route("/p", c.steps));
        FakeRetrying retrying;

        const Outcome outcome =
            run_download(server.url("/p"), std::nullopt, "", &retrying.retrying);

        ASSERT_TRUE(outcome.result) << outcome.result.error().message();
        EXPECT_EQ(*outcome.result, c.result);
        EXPECT_EQ(header_of_each_request(server.request_log(), "range").size(), c.requests);
        ASSERT_EQ(retrying.clock.pauses.size(), c.requests - 1);
        if (!retrying.clock.pauses.empty()) {
            EXPECT_GE(retrying.clock.pauses.front(), c.least_first_pause);
        }
        EXPECT_EQ(retrying.announced.size(), c.requests - 1);
        EXPECT_TRUE(never_goes_back(outcome.after_chunks));
    }
    // Without retries the busy page is the body, as any other answer.
    HttpTestServer server(sequence_route("/p", {busy(503), package}));
    const Outcome once = run_download(server.url("/p"));
    ASSERT_TRUE(once.result);
    EXPECT_EQ(*once.result, "busy 503");
}

// Bytes held from an earlier answer, that a range can continue, are replaced only by the whole
// package (200) or continued by their rest (206): a busy server's page, once the retries are used
// up, or any other error page is never written over them. The whole package is asked for once
// more, and that answer too must be the package.
TEST(DownloadRetrying, AnErrorPageNeverReplacesBytesThatCanBeContinued) {
    test_support::TempDir dir;
    const std::string body = pattern(30000);
    test_support::write_file(dir.path() / "body", body);
    const std::string package = R"({"body_file": ")" + (dir.path() / "body").string() +
                                R"(", "etag": "\"v1\"", "ranges": true})";
    const std::string held = body.substr(0, 12000);
    const std::string rest = "bytes=12000-";
    struct Case {
        const char* label;
        std::vector<std::string> steps;
        std::string message;  // "": the package is fetched
        std::vector<std::string> ranges;
        bool continued;
    };
    const Case cases[] = {
        {"503, then 500 for good",
         {R"({"status": 503, "body": "busy"})", R"({"status": 500, "body": "broken"})"},
         "Failed to read request body:\nThe server answered the request for the whole package "
         "with status 500 (the 12000 bytes held are kept)",
         {rest, rest, rest, rest, rest, ""},
         false},
        {"404, then 404 to the whole",
         {R"({"status": 404, "body": "not found"})"},
         "Failed to read request body:\nThe server answered the request for the whole package "
         "with status 404 (the 12000 bytes held are kept)",
         {rest, ""},
         false},
        {"503 once, then the rest",
         {R"({"status": 503, "body": "busy"})", package},
         "",
         {rest, rest},
         true},
        {"410, then the whole package",
         {R"({"status": 410, "body": "gone"})", package},
         "",
         {rest, ""},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        HttpTestServer server(sequence_route("/p", c.steps));
        FakeRetrying retrying;

        const Outcome outcome =
            run_download(server.url("/p"), logic::http::Resume{12000, "\"v1\"", false}, held,
                         &retrying.retrying);

        EXPECT_EQ(header_of_each_request(server.request_log(), "range"), c.ranges);
        if (c.message.empty()) {
            ASSERT_TRUE(outcome.result) << outcome.result.error().message();
            EXPECT_EQ(*outcome.result, body);
            EXPECT_EQ(outcome.sink.continued, c.continued);
            EXPECT_TRUE(never_goes_back(outcome.after_chunks));
        } else {
            ASSERT_FALSE(outcome.result);
            EXPECT_EQ(outcome.result.error().message(), c.message);
            EXPECT_FALSE(outcome.sink.begun);
            EXPECT_EQ(outcome.sink.bytes, held);
        }
    }
}

// libcurl hands the body on decoded, so that the bytes held are not the bytes a range of the
// server's counts: an encoded answer is given no validator, a cut one starts over within the run,
// and an encoded 206 (to bytes held from an earlier, plain answer) is not taken.
TEST(DownloadRetrying, AnEncodedAnswerIsNeverContinuedByARange) {
    test_support::TempDir dir;
    const std::string body = pattern(60000);
    test_support::write_file(dir.path() / "body", body);
    const std::string encoded = R"({"body_file": ")" + (dir.path() / "body").string() +
                                R"(", "etag": "\"v1\"", "ranges": true, "gzip": true)";
    {
        SCOPED_TRACE("cut once");
        HttpTestServer server(
            sequence_route("/p", {encoded + R"(, "break_after": 200})", encoded + "}"}));
        FakeRetrying retrying;
        const Outcome outcome =
            run_download(server.url("/p"), std::nullopt, "", &retrying.retrying);
        ASSERT_TRUE(outcome.result) << outcome.result.error().message();
        EXPECT_EQ(*outcome.result, body);
        EXPECT_FALSE(outcome.sink.continued);
        EXPECT_EQ(outcome.sink.given_validator, "");
        EXPECT_EQ(header_of_each_request(server.request_log(), "range"),
                  (std::vector<std::string>{"", ""}));
        EXPECT_EQ(retrying.clock.pauses.size(), 1u);
    }
    {
        SCOPED_TRACE("an encoded 206 to bytes held");
        HttpTestServer server(sequence_route("/p", {encoded + "}"}));
        const Outcome outcome = run_download(
            server.url("/p"), logic::http::Resume{12000, "\"v1\"", false}, body.substr(0, 12000));
        ASSERT_TRUE(outcome.result) << outcome.result.error().message();
        EXPECT_EQ(*outcome.result, body);
        EXPECT_FALSE(outcome.sink.continued);
        EXPECT_EQ(header_of_each_request(server.request_log(), "range"),
                  (std::vector<std::string>{"bytes=12000-", ""}));
    }
}

// A transfer slower than 1 KiB/s for the stall window (1 s here) is a stall, though bytes still
// come; a slow but working line is not.
TEST(Download, ATrickleIsAStallAndASlowLineIsNot) {
    test_support::TempDir dir;
    const std::string body = pattern(80000);
    test_support::write_file(dir.path() / "body", body);
    const std::string file = (dir.path() / "body").string();
    HttpTestServer server(R"({
        "/trickle": {"body_file": ")" +
                          file + R"(", "rate": 200},
        "/slow": {"body_file": ")" +
                          file + R"(", "rate": 32768}
    })");
    const Outcome trickle = run_download(server.url("/trickle"));
    ASSERT_FALSE(trickle.result);
    EXPECT_TRUE(trickle.result.error().message().starts_with(
        "Failed to read request body:\nrequest or operation took longer than the configured "
        "timeout time: "))
        << trickle.result.error().message();
    EXPECT_GT(trickle.sink.bytes.size(), 0u);
    EXPECT_LT(trickle.sink.bytes.size(), 4000u);

    // About 2.4 s at 32 KiB/s, more than twice the stall window.
    const Outcome slow = run_download(server.url("/slow"));
    ASSERT_TRUE(slow.result) << slow.result.error().message();
    EXPECT_EQ(*slow.result, body);
}

// Takes the bytes of a body up to `room`, and refuses what goes beyond, as the part file does on a
// full disk; without room it refuses the answer at its head.
class RefusingSink : public logic::http::PackageSink {
  public:
    explicit RefusingSink(std::optional<std::size_t> room) : room_(room) {}

    std::expected<void, logic::IoError> begin(bool, std::optional<std::uint64_t>,
                                              const std::string&) override {
        ++begins;
        if (!room_)
            return std::unexpected(logic::IoError::from_errno(ENOSPC));
        return {};
    }
    std::expected<void, logic::IoError> write(std::span<const std::uint8_t> data) override {
        if (data.size() > *room_ - held)
            return std::unexpected(logic::IoError::from_errno(ENOSPC));
        held += data.size();
        return {};
    }

    int begins = 0;
    std::size_t held = 0;

  private:
    std::optional<std::size_t> room_;
};

// The sink's refusal is what the download fails with, at once and whatever the answer: one whose
// head it refuses, with a body or without one (which is never a success then), or one whose
// bytes it cannot take. No retry follows: waiting does not free a disk.
TEST(Download, ASinkThatRefusesFailsTheDownloadWithItsFailure) {
    HttpTestServer server(R"({
        "/body": {"body": ")" +
                          pattern(20000) +
                          R"(", "etag": "\"v1\"", "chunks": [4096, 4096], "pause": 0.1},
        "/empty": {"body": "", "etag": "\"v1\""},
        "/no-content": {"status": 204, "body": ""}
    })");
    struct Case {
        const char* label;
        const char* path;
        std::optional<std::size_t> room;  // nothing: the head is refused
    };
    const Case cases[] = {
        {"the head of an answer with a body", "/body", std::nullopt},
        {"the body", "/body", 10000},
        {"the head of an empty answer", "/empty", std::nullopt},
        {"the head of an answer without content", "/no-content", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string log_before = server.request_log();
        logic::http::CurlTransport transport(kTestLimits);
        RefusingSink sink(c.room);
        FakeRetrying retrying;
        std::vector<app::Downloading> seen;

        const auto result = logic::http::download(
            transport, server.url(c.path), std::nullopt, sink,
            [&](std::uint64_t received, std::uint64_t total) {
                seen.push_back(app::Downloading{received, total});
            },
            retrying.retrying);

        ASSERT_FALSE(result) << "fetched: " << static_cast<int>(*result);
        const auto* refused = std::get_if<logic::IoError>(&result.error());
        ASSERT_TRUE(refused) << std::get<Error>(result.error()).message();
        EXPECT_EQ(*refused, logic::IoError::from_errno(ENOSPC));
        EXPECT_EQ(sink.begins, 1);
        // Whatever it took before it refused, and no more, is what the bar shows.
        EXPECT_LE(sink.held, c.room.value_or(0));
        EXPECT_EQ(seen.back().received, sink.held);
        EXPECT_TRUE(retrying.clock.pauses.empty());
        EXPECT_EQ(header_of_each_request(server.request_log().substr(log_before.size()), "range"),
                  std::vector<std::string>{""});
    }
}

// Abandoned from another thread, a download ends at once, whatever it waits for (a silent
// server, or the pause before its next attempt, here an hour long), as an aborted transfer, and
// no other attempt follows.
TEST(DownloadRetrying, AnAbandonedDownloadEndsAtOnceAndTriesNoMore) {
    HttpTestServer server(R"({"/silent": {"stall_before_head": 60}})");
    struct Case {
        const char* label;
        std::string url;
        std::string message_start;
        std::size_t pauses_begun;
    };
    const std::string refused = "http://127.0.0.1:" + std::to_string(refused_port()) + "/p";
    const Case cases[] = {
        {"waiting for a silent server", server.url("/silent"),
         "GET request failed to " + server.url("/silent") + ":\nunknown error: ", 0},
        {"pausing before a retry", refused,
         "GET request failed to " + refused + ":\nfailed to connect to the server: ", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::size_t requests_before =
            header_of_each_request(server.request_log(), "range").size();
        logic::http::Cancellation cancellation;
        std::atomic<int> pauses = 0;
        logic::http::RetryPolicy policy = logic::http::RetryPolicy::package();
        policy.first_pause = std::chrono::hours(1);
        policy.longest_pause = std::chrono::hours(1);
        const logic::http::Retrying retrying{
            policy, logic::http::system_retry_clock(),
            [&](std::chrono::steady_clock::time_point) { ++pauses; }, &cancellation};
        std::thread abandoner([&] {
            // Once the request reached the server, or the pause began.
            if (test_support::eventually([&] {
                    return pauses > 0 ||
                           header_of_each_request(server.request_log(), "range").size() >
                               requests_before;
                }))
                cancellation.cancel();
        });
        logic::http::CurlTransport transport(logic::http::TimeLimits{5, 30});
        MemorySink sink;

        const auto result = logic::http::download(
            transport, c.url, std::nullopt, sink, [](std::uint64_t, std::uint64_t) {}, retrying);
        abandoner.join();

        ASSERT_FALSE(result);
        const auto* error = std::get_if<Error>(&result.error());
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->message().starts_with(c.message_start)) << error->message();
        EXPECT_EQ(pauses, c.pauses_begun);
        EXPECT_FALSE(sink.begun);
    }
    // Only the one request of the silent case reached the server.
    EXPECT_EQ(header_of_each_request(server.request_log(), "range").size(), 1u);
}

// Answers that could splice the package out of pieces that do not belong together: their body is
// never taken, and the package is asked for once more, whole.
TEST(Download, AnAnswerThatCannotContinueTheHeldBytesStartsOverOnce) {
    test_support::TempDir dir;
    const std::string body = pattern(30000);
    test_support::write_file(dir.path() / "body", body);
    const std::string file = (dir.path() / "body").string();
    HttpTestServer server(R"({
        "/v1": {"body_file": ")" +
                          file +
                          R"(", "etag": "\"v1\"", "ranges": true},
        "/shifted": {"body_file": ")" +
                          file + R"(", "etag": "\"v1\"", "ranges": true, "range_offset": 1},
        "/ignores-if-range": {"body_file": ")" +
                          file + R"(", "etag": "\"v2\"", "ranges": true, "if_range": "ignore"},
        "/dated": {"body_file": ")" +
                          file + R"(", "last_modified": "Wed, 02 Jun 2021 10:00:00 GMT",
                   "ranges": true, "if_range": "ignore"}
    })");
    struct Case {
        const char* label;
        const char* path;
        std::string held;  // with the validator "v1" (a date for the dated route)
        std::string validator;
    };
    // In the first case 30004 bytes are held of a package of 30000, so the range asked for begins
    // past its end. In the second the answer begins one byte too late. In the last two the server
    // ignores the condition and sends a range of a different version.
    const Case cases[] = {
        {"416: more than the whole held", "/v1", body + "tail", "\"v1\""},
        {"206 for another range", "/shifted", body.substr(0, 12000), "\"v1\""},
        {"206 with another ETag", "/ignores-if-range", body.substr(0, 12000), "\"v1\""},
        {"206 with another date", "/dated", body.substr(0, 12000), "Tue, 01 Jun 2021 10:00:00 GMT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Its length marks where this case begins in the log, which the cases share.
        const std::string log_before = server.request_log();
        const Outcome outcome = run_download(
            server.url(c.path), logic::http::Resume{c.held.size(), c.validator, false}, c.held);
        ASSERT_TRUE(outcome.result) << outcome.result.error().message();
        EXPECT_EQ(*outcome.result, body);
        EXPECT_FALSE(outcome.sink.continued);
        // Exactly two requests: one for the range, then one without it. No Retrying was passed, so
        // the second request does not depend on retries being enabled.
        EXPECT_EQ(header_of_each_request(server.request_log().substr(log_before.size()), "range"),
                  (std::vector<std::string>{"bytes=" + std::to_string(c.held.size()) + "-", ""}));
    }
}

// The route answers a plain request with bytes 100 to 199 only. Taking them would pass off 100
// bytes as the whole package of 1000.
TEST(Download, APartNotAskedForIsNeverThePackage) {
    HttpTestServer server(R"({"/p": {"body": ")" + pattern(1000) +
                          R"(", "etag": "\"v1\"", "partial": [100, 199]}})");
    FakeRetrying retrying;
    const Outcome outcome = run_download(server.url("/p"), std::nullopt, "", &retrying.retrying);
    ASSERT_FALSE(outcome.result);
    // Asked twice, refused twice; not something that waiting mends.
    EXPECT_EQ(outcome.result.error().message(),
              "Failed to read request body:\nThe server answered with a part of the package "
              "(range bytes 100-199/1000) to a request for all of it");
    EXPECT_EQ(header_of_each_request(server.request_log(), "range"),
              (std::vector<std::string>{"", ""}));
    // Refused before the sink was begun, so anything it held would have been kept.
    EXPECT_FALSE(outcome.sink.begun);
    EXPECT_TRUE(retrying.clock.pauses.empty());
}

// A whole package kept from an earlier download is only asked after: the server says whether it
// still serves the same.
TEST(Download, AKeptPackageIsAskedAfterWithItsValidator) {
    const std::string body = pattern(5000);
    HttpTestServer server(R"({
        "/tagged": {"body": ")" +
                          body +
                          R"(", "etag": "\"v1\""},
        "/dated": {"body": ")" +
                          body +
                          R"(", "last_modified": "Tue, 01 Jun 2021 10:00:00 GMT"},
        "/changed": {"body": ")" +
                          body + R"(", "etag": "\"v2\""}
    })");
    server.put_file("file.zip", body);
    // Fetched once to learn the validator that the server gives to a file under its root, for the
    // last case below.
    const Outcome first = run_download(server.url("/file.zip"));
    ASSERT_TRUE(first.result);
    struct Case {
        std::string path;
        std::string validator;
        std::string header;  // the condition asked
        bool current;
    };
    const Case cases[] = {
        {"/tagged", "\"v1\"", "if-none-match", true},
        {"/dated", "Tue, 01 Jun 2021 10:00:00 GMT", "if-modified-since", true},
        {"/changed", "\"v1\"", "if-none-match", false},
        {"/file.zip", first.sink.given_validator, "if-none-match", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string log_before = server.request_log();
        // The true marks the held bytes as a whole package, which turns the request into a
        // condition instead of a range. The sink starts empty here, so when the package is current
        // there is no body to compare.
        const Outcome outcome =
            run_download(server.url(c.path), logic::http::Resume{5000, c.validator, true});
        ASSERT_TRUE(outcome.result) << outcome.result.error().message();
        const std::string log = server.request_log().substr(log_before.size());
        // An ETag is asked with one header and a date with the other. The single entry also shows
        // that one request was enough, even when the package had changed.
        EXPECT_EQ(header_of_each_request(log, c.header), std::vector<std::string>{c.validator});
        EXPECT_EQ(header_of_each_request(log, "range"), std::vector<std::string>{""});
        if (c.current) {
            EXPECT_EQ(outcome.fetched, logic::http::Fetched::KeptIsCurrent);
            EXPECT_FALSE(outcome.sink.begun);
            // Progress ends as complete at the 5000 bytes kept, although none were transferred.
            EXPECT_EQ(outcome.final_state, app::State(app::Downloading{5000, 5000}));
        } else {
            EXPECT_EQ(outcome.fetched, logic::http::Fetched::Body);
            EXPECT_EQ(*outcome.result, body);
            EXPECT_EQ(outcome.sink.given_validator, "\"v2\"");
        }
    }
}

// A validator that could not be sent back as it is (control characters, or too long) is neither
// sent nor kept: the package is fetched whole.
TEST(Download, AValidatorThatIsNotAPlainHeaderValueIsNeitherSentNorKept) {
    const std::string body = pattern(5000);
    // With its two quotes it has 1102 characters, over the limit of 1024 checked at the end of
    // this test.
    const std::string long_tag = "\"" + std::string(1100, 'x') + "\"";
    HttpTestServer server(R"({
        "/p": {"body": ")" +
                          body +
                          R"(", "etag": "\"v1\"", "ranges": true},
        "/long": {"body": ")" +
                          body + R"(", "etag": "\")" + std::string(1100, 'x') + R"(\""}
    })");
    // Sent as it is, the line break would end the header and the rest would become a header of its
    // own.
    const std::string injected = "\"v1\"\r\nX-Injected: yes";
    for (const std::string& validator : {injected, long_tag, std::string("\"v\x01\"")}) {
        // With false the validator would go with a range, with true into a condition. Both ways
        // have to leave it out.
        for (const bool whole : {false, true}) {
            const std::string log_before = server.request_log();
            const Outcome outcome =
                run_download(server.url("/p"), logic::http::Resume{1000, validator, whole},
                             body.substr(0, 1000));
            ASSERT_TRUE(outcome.result) << outcome.result.error().message();
            EXPECT_EQ(*outcome.result, body);
            const std::string log = server.request_log().substr(log_before.size());
            // Besides the four headers that belong to a validator, the name that follows the line
            // break is looked up. One empty entry means a single request without that header.
            for (const char* header :
                 {"range", "if-range", "if-none-match", "if-modified-since", "x-injected"}) {
                EXPECT_EQ(header_of_each_request(log, header), std::vector<std::string>{""})
                    << header;
            }
        }
    }
    // The last length accepted and the first one refused.
    EXPECT_TRUE(logic::http::is_plain_header_value(std::string(1024, 'x')));
    EXPECT_FALSE(logic::http::is_plain_header_value(std::string(1025, 'x')));
    const Outcome long_etag = run_download(server.url("/long"));
    ASSERT_TRUE(long_etag.result);
    // The server did send an ETag, but it is over the limit, so the sink is given none and a later
    // download has nothing to send back.
    EXPECT_EQ(long_etag.sink.given_validator, "");
}

}  // namespace
