// Label: threads (code that runs on several threads: these tests run under ThreadSanitizer too)
#include "logic/http/latest_build_ahead.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../support/http_test_server.hpp"
#include "eventually.hpp"

namespace {

using logic::http::Cancellation;
using logic::http::CurlTransport;
using logic::http::Error;
using logic::http::GetFailure;
using logic::http::LatestBuild;
using logic::http::LatestBuildAhead;
using logic::http::Request;
using logic::http::ResponseHandler;
using logic::http::RetryPolicy;
using logic::http::TransportError;
using test_support::eventually;
using test_support::HttpTestServer;

const char* const kReleasePath = "/v1/client/latestVersions/release";

// Retries after a pause short enough for a test.
RetryPolicy quick_retries() {
    RetryPolicy policy = RetryPolicy::release_answer();
    policy.first_pause = std::chrono::milliseconds(1);
    return policy;
}

std::string outcome(const std::expected<LatestBuild, Error>& answer) {
    return answer ? answer->tag + " @ " + answer->created_at.to_rfc3339()
                  : answer.error().message();
}

std::size_t requests_logged(const HttpTestServer& server) {
    const std::string log = server.request_log();
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
}

// A server that never answers: every request waits until it is abandoned, then fails as libcurl
// reports an abandoned transfer. Counts the requests and the ones that have returned.
class SilentTransport : public logic::http::Transport {
  public:
    std::atomic<int> requests = 0;
    std::atomic<int> returned = 0;
    // Every request is refused at once instead (a server not there).
    bool refuse_all = false;

    std::expected<void, logic::http::GetError> get(const Request& request,
                                                   ResponseHandler&) override {
        ++requests;
        if (refuse_all) {
            ++returned;
            return std::unexpected(GetFailure{
                GetFailure::Phase::Request,
                TransportError(TransportError::Kind::Connect, "refused", CURLE_COULDNT_CONNECT)});
        }
        if (request.cancellation == nullptr) {
            ADD_FAILURE() << "a request that nobody can abandon";
            ++returned;
            return {};
        }
        std::mutex mutex;
        std::condition_variable woken;
        {
            const Cancellation::Waker waker(*request.cancellation, [&] {
                std::lock_guard lock(mutex);
                woken.notify_all();
            });
            std::unique_lock lock(mutex);
            woken.wait(lock, [&] { return request.cancellation->cancelled(); });
        }
        ++returned;
        return std::unexpected(GetFailure{
            GetFailure::Phase::Request,
            TransportError(TransportError::Kind::Unknown, "aborted", CURLE_ABORTED_BY_CALLBACK)});
    }
};

// Whatever the service answers, the answer taken is the one that asking at that point would
// have given, with the same number of requests: the failure is only reported when it is taken.
TEST(LatestBuildAhead, TakesWhatAskingThenWouldHaveGiven) {
    struct Case {
        const char* label;
        std::string routes;
        std::size_t requests;  // per asking
    };
    const auto route = [](const std::string& fields) {
        return std::string(R"({")") + kReleasePath + R"(": {)" + fields + "}}";
    };
    const Case cases[] = {
        {"builds",
         route(R"("body": "{\"data\": [{\"created_at\": \"2021-06-01T10:00:00Z\", )"
               R"(\"tag\": \"a\"}, {\"created_at\": \"2021-06-02T09:00:00+02:00\", )"
               R"(\"tag\": \"b\"}]}")"),
         1},
        {"no data key", route(R"("status": 404, "body": "{\"error\": 1}")"), 1},
        {"an HTML page", route(R"("status": 404, "body": "<html>")"), 1},
        {"a busy server's page, every time: asked again, then read",
         route(R"("status": 502, "body": "<html>")"), 4},
        {"an empty list", route(R"("body": "{\"data\": []}")"), 1},
        {"closed before any answer, every time", route(R"("raw_hex": "")"), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        HttpTestServer server(c.routes);
        const std::string url = server.url(kReleasePath);
        CurlTransport transport;
        const logic::http::Retrying retrying{
            quick_retries(), logic::http::system_retry_clock(), {}};
        const std::string asked_then = outcome(logic::http::check_latest(transport, url, retrying));
        ASSERT_EQ(requests_logged(server), c.requests);

        LatestBuildAhead ahead(transport, url, quick_retries(), logic::http::system_retry_clock());
        const std::string taken = outcome(ahead.take());

        EXPECT_EQ(taken, asked_then);
        EXPECT_EQ(requests_logged(server), 2 * c.requests);
    }
}

TEST(LatestBuildAhead, TheRequestGoesOutBeforeTheAnswerIsTaken) {
    HttpTestServer server(std::string(R"({")") + kReleasePath +
                          R"(": {"body": "{\"data\": []}"}})");
    CurlTransport transport;
    LatestBuildAhead ahead(transport, server.url(kReleasePath), quick_retries(),
                           logic::http::system_retry_clock());

    ASSERT_TRUE(eventually([&] { return requests_logged(server) == 1; }));
    EXPECT_EQ(outcome(ahead.take()), "No updates available");
    EXPECT_EQ(requests_logged(server), 1u);
}

// A handle whose answer is not taken ends its request, whatever it is waiting for, and is gone
// only once its thread is: nothing outlives it, and no time limit holds it.
TEST(LatestBuildAhead, AnAnswerNotTakenEndsItsRequestAndItsThread) {
    struct Case {
        const char* label;
        bool refuse_all;
    };
    const Case cases[] = {
        {"waiting for a silent server", false},
        // The pause is an hour: only the abandon ends it, and no other attempt follows.
        {"pausing before a retry", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SilentTransport transport;
        transport.refuse_all = c.refuse_all;
        RetryPolicy policy = RetryPolicy::release_answer();
        policy.first_pause = std::chrono::hours(1);
        policy.longest_pause = std::chrono::hours(1);
        {
            LatestBuildAhead ahead(transport, "http://service.invalid/", policy,
                                   logic::http::system_retry_clock());
            ASSERT_TRUE(eventually([&] { return transport.requests == 1; }));
        }
        EXPECT_EQ(transport.returned, 1);
        EXPECT_EQ(transport.requests, 1);
    }
}

TEST(LatestBuildAhead, TakingTheAnswerTwiceIsABrokenPrecondition) {
    SilentTransport transport;
    transport.refuse_all = true;
    LatestBuildAhead ahead(transport, "http://service.invalid/", RetryPolicy{},
                           logic::http::system_retry_clock());
    EXPECT_EQ(outcome(ahead.take()),
              "GET request failed to http://service.invalid/:\nfailed to connect to the server: "
              "refused");
    EXPECT_EXIT((void)ahead.take(), testing::ExitedWithCode(101),
                "The release service's answer was taken twice");
}

// Abandoned from another thread, a real transfer that waits for a silent server ends at once as
// aborted, long before its stall limit would end it as timed out.
TEST(CancellableGet, AnAbandonedTransferEndsAsAborted) {
    HttpTestServer server(R"({"/silent": {"stall_before_head": 60}})");
    Cancellation cancellation;
    std::thread abandoner([&] {
        if (eventually([&] { return requests_logged(server) == 1; }))
            cancellation.cancel();
    });
    struct Ignored : ResponseHandler {
        std::expected<void, logic::http::Refusal> on_response(
            const logic::http::ResponseHead&) override {
            return {};
        }
        std::expected<void, logic::http::Refusal> on_body(std::span<const std::uint8_t>) override {
            return {};
        }
    } handler;

    const auto got = logic::http::get(Request{server.url("/silent"), {}, &cancellation}, handler,
                                      logic::http::TimeLimits{5, 5});
    abandoner.join();

    ASSERT_FALSE(got);
    const auto* failure = std::get_if<GetFailure>(&got.error());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->error.curl_code(), CURLE_ABORTED_BY_CALLBACK) << failure->error.message();
    EXPECT_EQ(failure->phase, GetFailure::Phase::Request);
}

}  // namespace
