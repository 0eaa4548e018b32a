// Label: threads (code that runs on several threads: these tests run under ThreadSanitizer too)
// A package hashed as it streams: whatever way the download goes (in one answer, cut off and
// continued, continuing a part file of an earlier run, or started over), the hash is that of the
// bytes the sink ends up with, never of what a start over dropped. Over the real download and
// the test HTTP server.
#include "logic/signature/hashing_sink.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/http_test_server.hpp"
#include "fake_retry_clock.hpp"
#include "unzip_support.hpp"

namespace {

namespace signature = logic::signature;
using test_support::HttpTestServer;

// Keeps the bytes in memory, as the part file keeps them on disk; can refuse past a size.
class MemorySink : public logic::http::PackageSink {
  public:
    std::expected<void, logic::IoError> begin(bool continues, std::optional<std::uint64_t>,
                                              const std::string&) override {
        if (!continues)
            bytes.clear();
        return {};
    }
    std::expected<void, logic::IoError> write(std::span<const std::uint8_t> data) override {
        if (room && bytes.size() + data.size() > *room)
            return std::unexpected(logic::IoError::from_errno(ENOSPC));
        bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
        return {};
    }

    std::string bytes;
    std::optional<std::size_t> room;
};

const logic::http::TimeLimits kTestLimits{5, 1};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

signature::Digest one_shot(std::string_view bytes) {
    signature::Digest digest{};
    std::size_t length = 0;
    EXPECT_EQ(EVP_Q_digest(nullptr, "BLAKE2B-512", nullptr, bytes.data(), bytes.size(),
                           digest.data(), &length),
              1);
    return digest;
}

std::vector<std::string> ranges_asked(const std::string& log) {
    std::vector<std::string> ranges;
    std::size_t start = 0;
    while (start < log.size()) {
        const std::size_t end = std::min(log.find('\n', start), log.size());
        const std::string line = log.substr(start, end - start);
        const std::size_t at = line.find("\"range\": \"");
        ranges.push_back(
            at == std::string::npos ? "" : line.substr(at + 10, line.find('"', at + 10) - at - 10));
        start = end + 1;
    }
    return ranges;
}

TEST(HashingSink, HashesTheBytesThatTheSinkEndsUpWith) {
    const std::string body = unzip_test::random_bytes(100'000, 9);
    TempDir dir;
    write_file(dir / "body", body);
    const std::string file = (dir / "body").string();
    const std::string plain =
        R"({"body_file": ")" + file + R"(", "etag": "\"v1\"", "ranges": true)";
    const struct {
        const char* label;
        std::string route;  // of /p; after the first pause, /p is `plain`
        std::size_t held;   // the bytes of a part file that the download may continue
        std::vector<std::string> ranges;
    } cases[] = {
        {"in one answer", plain + "}", 0, {""}},
        {"cut off and continued", plain + R"(, "break_after": 40000})", 0, {"", "bytes=40000-"}},
        {"continuing a part file", plain + "}", 30'000, {"bytes=30000-"}},
        {"a part file that the server does not continue (another validator): started over",
         R"({"body_file": ")" + file + R"(", "etag": "\"v2\"", "ranges": true})",
         30'000,
         {"bytes=30000-"}},
        {"cut off without a validator: started over",
         R"({"body_file": ")" + file + R"(", "break_after": 60000})",
         0,
         {"", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        HttpTestServer server(R"({"/p": )" + c.route + "}");
        test_support::FakeRetryClock clock;
        clock.after_pause = [&] { server.set_routes(R"({"/p": )" + plain + "}}"); };
        const logic::http::Retrying retrying{logic::http::RetryPolicy::package(), clock, {}};
        MemorySink sink;
        signature::Blake2b512 hasher;
        std::optional<logic::http::Resume> resume;
        if (c.held > 0) {
            // As the run does: the part file's bytes are hashed before the download continues.
            sink.bytes = body.substr(0, c.held);
            hasher.update(bytes_of(sink.bytes));
            resume = logic::http::Resume{c.held, "\"v1\"", false};
        }
        signature::HashingSink hashing(sink, hasher);

        logic::http::CurlTransport transport(kTestLimits);
        const auto fetched = logic::http::download(
            transport, server.url("/p"), resume, hashing, [](auto, auto) {}, retrying);

        ASSERT_TRUE(fetched);
        hashing.finish();
        EXPECT_EQ(sink.bytes, body);
        EXPECT_EQ(hasher.finish(), one_shot(body));
        EXPECT_EQ(ranges_asked(server.request_log()), c.ranges);
    }
}

// What the sink refuses is not hashed: the download fails with the refusal, and the hash holds
// only what the sink holds.
TEST(HashingSink, HashesNothingThatTheSinkRefuses) {
    const std::string body = unzip_test::random_bytes(50'000, 10);
    HttpTestServer server;
    server.put_file("p", body);
    MemorySink sink;
    sink.room = 20'000;
    signature::Blake2b512 hasher;
    signature::HashingSink hashing(sink, hasher);

    logic::http::CurlTransport transport(kTestLimits);
    const auto fetched = logic::http::download(transport, server.url("/p"), std::nullopt, hashing,
                                               [](auto, auto) {});

    ASSERT_FALSE(fetched);
    hashing.finish();
    EXPECT_EQ(std::get<logic::IoError>(fetched.error()), logic::IoError::from_errno(ENOSPC));
    EXPECT_EQ(hasher.finish(), one_shot(sink.bytes));
}

}  // namespace
