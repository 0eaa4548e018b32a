/*
 * Feeds scripted failures to the retry logic and compares the pauses with tables, and checks which
 * curl codes count as transient. The pause formula and the codes are tested through free
 * functions. The state kept between failures is tested by check_steps, which passes rows of Step
 * to one Retries object on a fake clock, so minutes go by without waiting. A run without a new
 * byte is bounded both by a number of retries and by elapsed time. Rows of one table build on each
 * other, so their order matters.
 */
#include "logic/http/retry.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_retry_clock.hpp"

namespace {

using namespace std::chrono_literals;
using logic::http::Retries;
using logic::http::RetryPolicy;
using logic::http::TransportError;
using Kind = TransportError::Kind;

// All three carry codes that the IsTransient table accepts, so where a table below gives up on one
// of them, a limit was reached. An unresolved host has a tighter limit than the other two.
const TransportError kReset(Kind::Unknown, "Connection reset by peer", CURLE_RECV_ERROR);
const TransportError kCut(Kind::Protocol, "transfer closed", CURLE_PARTIAL_FILE);
const TransportError kUnknownHost(Kind::Resolve, "Could not resolve host",
                                  CURLE_COULDNT_RESOLVE_HOST);

// Sets the retry count alone. The tables rely on the defaults for the rest: a first pause of 1 s,
// a longest pause of 30 s and two minutes without progress.
RetryPolicy policy(int retries) {
    RetryPolicy policy;
    policy.retries = retries;
    return policy;
}

// The pauses in seconds, rounded to a tenth, so that a table can state them.
double seconds(std::chrono::steady_clock::duration pause) {
    // Going through whole milliseconds lets EXPECT_DOUBLE_EQ match the literals: 25.6 s becomes
    // 25600 / 1000.0.
    return static_cast<double>(std::chrono::round<std::chrono::milliseconds>(pause).count()) /
           1000.0;
}

// Retry n waits 2^(n-1) seconds times the jitter, and the cap of 30 s is applied last: retry 6
// gives 32 * 0.8 = 25.6, where capping first would give 24. Retry 60 must land on the cap too,
// although 2^59 seconds is more than a 64-bit count of nanoseconds can hold.
TEST(RetryPause, DoublesFromTheFirstPauseUpToTheLongestWithItsJitter) {
    struct Case {
        int retry;
        double jitter;
        double expected_seconds;
    };
    const Case cases[] = {
        {1, 1.0, 1.0},
        {2, 1.0, 2.0},
        {3, 1.0, 4.0},
        {4, 1.0, 8.0},
        {5, 1.0, 16.0},
        {6, 1.0, 30.0},
        {60, 1.0, 30.0},
        {1, 0.8, 0.8},
        {4, 1.2, 9.6},
        {5, 1.2, 19.2},
        {6, 0.8, 25.6},  // 32 s shortened by the jitter, under the
                         // cap
        {7, 1.2, 30.0},  // never more than the longest pause
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(seconds(logic::http::retry_pause(policy(4), c.retry, c.jitter)),
                         c.expected_seconds)
            << "retry " << c.retry << ", jitter " << c.jitter;
    }
}

// The kind is Unknown in each row, so the verdict has to come from the curl code alone.
TEST(IsTransient, OnlyFailuresThatMayPassByWaiting) {
    struct Case {
        CURLcode code;
        bool transient;
    };
    const Case cases[] = {
        {CURLE_COULDNT_CONNECT, true},
        {CURLE_RECV_ERROR, true},
        {CURLE_SEND_ERROR, true},
        {CURLE_PARTIAL_FILE, true},
        {CURLE_OPERATION_TIMEDOUT, true},
        {CURLE_GOT_NOTHING, true},
        {CURLE_HTTP2_STREAM, true},
        {CURLE_COULDNT_RESOLVE_HOST, true},
        {CURLE_PEER_FAILED_VERIFICATION, false},  // a refused certificate stays refused
        {CURLE_SSL_CONNECT_ERROR, false},
        {CURLE_WRITE_ERROR, false},  // the receiver stopped
        {CURLE_BAD_CONTENT_ENCODING, false},
        {CURLE_URL_MALFORMAT, false},
        {CURLE_UNSUPPORTED_PROTOCOL, false},
        {CURLE_WEIRD_SERVER_REPLY, false},
        {CURLE_OK, false},  // a failure that did not come from a transfer
    };
    for (const Case& c : cases) {
        EXPECT_EQ(logic::http::is_transient(TransportError(Kind::Unknown, "", c.code)), c.transient)
            << curl_easy_strerror(c.code);
    }
}

// One failure after the other: what each attempt reached, how long it took, and whether a retry
// follows (with its pause before the jitter).
struct Step {
    const TransportError* error;
    // A position, not an amount to add up: 1000 after 1000 is no progress.
    std::uint64_t reached;
    std::chrono::seconds took;
    std::optional<double> base_pause;  // nothing: the operation gives up
};

// Must return void, because ASSERT_EQ leaves the function with a plain return. That ends this
// table only; the calling test goes on with its next one.
void check_steps(const char* label, const RetryPolicy& retry_policy,
                 const std::vector<Step>& steps) {
    SCOPED_TRACE(label);
    test_support::FakeRetryClock clock;
    Retries retries(retry_policy, clock);
    int index = 0;
    for (const Step& step : steps) {
        // The attempt's own duration has to be on the clock before the failure is reported, or a
        // stall would not count towards the time limit.
        clock.advance(step.took);
        const auto pause = retries.after_failure(*step.error, step.reached);
        ASSERT_EQ(pause.has_value(), step.base_pause.has_value()) << "step " << index;
        if (pause) {
            // The jitter is not known here, so the pause is held to its range: a base of 2 s may
            // give 1.6 to 2.4 s.
            EXPECT_GE(seconds(*pause), *step.base_pause * 0.8) << "step " << index;
            EXPECT_LE(seconds(*pause), *step.base_pause * 1.2) << "step " << index;
            // Pauses use up the time without progress as well, just as waiting for real would.
            clock.advance(*pause);
        }
        ++index;
    }
}

TEST(Retries, GiveUpAfterTheRetriesInARowThatBroughtNoNewByte) {
    check_steps("four retries, pauses 1 2 4 8", policy(4),
                {{&kReset, 0, 0s, 1.0},
                 {&kReset, 0, 0s, 2.0},
                 {&kReset, 0, 0s, 4.0},
                 {&kReset, 0, 0s, 8.0},
                 {&kReset, 0, 0s, std::nullopt}});
    check_steps("the release answer: three", policy(3),
                {{&kReset, 0, 0s, 1.0},
                 {&kReset, 0, 0s, 2.0},
                 {&kReset, 0, 0s, 4.0},
                 {&kReset, 0, 0s, std::nullopt}});
    // The furthest point counts, not the previous attempt: after 1500, neither 900 nor 1500 again
    // is new, so the pauses go on doubling from 1 to 8 s until the four retries are spent.
    check_steps("a new byte starts the count again", policy(4),
                {{&kCut, 1000, 0s, 1.0},
                 {&kCut, 1000, 0s, 2.0},  // got as far as before: nothing new
                 {&kCut, 1500, 0s, 1.0},
                 {&kCut, 900, 0s, 2.0},  // started over and fell behind
                 {&kCut, 1500, 0s, 4.0},
                 {&kCut, 1500, 0s, 8.0},
                 {&kCut, 1500, 0s, std::nullopt}});
    check_steps("every attempt gets further: no end to the retries", policy(4),
                {{&kCut, 100, 0s, 1.0},
                 {&kCut, 200, 0s, 1.0},
                 {&kCut, 300, 0s, 1.0},
                 {&kCut, 400, 0s, 1.0},
                 {&kCut, 500, 0s, 1.0},
                 {&kCut, 600, 0s, 1.0}});
}

TEST(Retries, GiveUpAfterTwoMinutesWithoutANewByte) {
    // Stalls of a minute each: the second one reaches two minutes without a byte.
    check_steps(
        "stalls", policy(4),
        {{&kCut, 5000, 60s, 1.0}, {&kCut, 5000, 60s, 2.0}, {&kCut, 5000, 60s, std::nullopt}});
    // With no byte at all, the time runs from the creation of Retries: 119 s, a pause of about 1 s
    // and another 1 s pass the 120 s limit after a single retry.
    check_steps("counted from the start", policy(4),
                {{&kReset, 0, 119s, 1.0}, {&kReset, 0, 1s, std::nullopt}});
}

// The one retry is per run without progress. A reset in between does not renew it, and both kinds
// share one count, hence the pause of 2 s for the reset. A new byte renews it.
TEST(Retries, AHostNameThatDoesNotResolveGetsOneRetry) {
    check_steps("twice unknown", policy(4),
                {{&kUnknownHost, 0, 0s, 1.0}, {&kUnknownHost, 0, 0s, std::nullopt}});
    check_steps(
        "unknown, then reset", policy(4),
        {{&kUnknownHost, 0, 0s, 1.0}, {&kReset, 0, 0s, 2.0}, {&kUnknownHost, 0, 0s, std::nullopt}});
    check_steps("progress earns it another", policy(4),
                {{&kUnknownHost, 0, 0s, 1.0},
                 {&kCut, 100, 0s, 1.0},
                 {&kUnknownHost, 0, 0s, 2.0},
                 {&kUnknownHost, 0, 0s, std::nullopt}});
}

// Neither unused retries nor earlier progress matter for such a failure.
TEST(Retries, NeverForAFailureThatWillNotPass) {
    const TransportError refused(Kind::ServerCertificate, "certificate refused",
                                 CURLE_PEER_FAILED_VERIFICATION);
    check_steps("refused certificate", policy(4), {{&refused, 0, 0s, std::nullopt}});
    check_steps("after retries that went well", policy(4),
                {{&kCut, 100, 0s, 1.0}, {&refused, 0, 0s, std::nullopt}});
}

// These two policies are not the default one behind the tables above, whose first pause is a full
// second.
TEST(RetryPolicy, ThePackageGetsFourRetriesAndTheReleaseAnswerThree) {
    EXPECT_EQ(RetryPolicy::package().retries, 4);
    EXPECT_EQ(RetryPolicy::release_answer().retries, 3);
    // The test build's first pause is short; the longest and the give-up time are the player's.
    EXPECT_EQ(RetryPolicy::package().first_pause, 100ms);
    EXPECT_EQ(RetryPolicy::package().longest_pause, 30s);
    EXPECT_EQ(RetryPolicy::release_answer().longest_without_progress, 120s);
}

}  // namespace
