#include "logic/http/check_latest.hpp"

#include <cerrno>
#include <new>

#include "app/variants.hpp"
#include "logic/base/settings.hpp"

namespace logic::http {
namespace {

// Collects the whole answer, up to `limit` bytes; it is parsed in one piece once it is complete.
// The bytes counted are the decoded ones, so a small compressed answer that inflates without end
// stops at the limit like a plain one.
class BodyCollector : public ResponseHandler {
  public:
    BodyCollector(std::uint64_t limit, BusyAnswers& busy) : limit_(limit), busy_(busy) {}

    // A busy server's answer is dropped when another attempt follows; otherwise every answer is
    // read, whatever its status.
    [[nodiscard]] std::expected<void, Refusal> on_response(const ResponseHead& head) override {
        if (auto taken = busy_.take(head); !taken)
            return std::unexpected(std::move(taken.error()));
        return {};
    }
    [[nodiscard]] std::expected<void, Refusal> on_body(
        std::span<const std::uint8_t> bytes) override {
        // The answer goes on past the limit: abandoned there.
        if (bytes.size() > limit_ - body_.size())
            return std::unexpected(Error::BodyTooLarge{limit_});
        try {
            body_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        } catch (const std::bad_alloc&) {
            return std::unexpected(IoError::from_errno(ENOMEM));
        }
        return {};
    }

    const std::string& body() const { return body_; }

  private:
    std::uint64_t limit_;
    BusyAnswers& busy_;
    std::string body_;
};

}  // namespace

std::string release_service_url() {
    return std::string(settings::release_service_url()) + "/v1/client/latestVersions/release";
}

namespace {

// What a refused answer fails with: an answer that could not be kept is one that does not parse.
[[nodiscard]] Error refusal_error(const Refusal& refusal) {
    return std::visit(
        app::Overloaded{[](const Error& error) { return error; },
                        [](const IoError& error) { return Error(Error::ParseJson{error}); }},
        refusal);
}

[[nodiscard]] std::expected<LatestBuild, Error> check_latest_retrying(Transport& transport,
                                                                      const std::string& url,
                                                                      const Retrying* retrying) {
    Cancellation* const cancellation = retrying != nullptr ? retrying->cancellation : nullptr;
    using End = AttemptEnd<std::expected<LatestBuild, Error>>;
    return run_attempts(retrying, [&](BusyAnswers& busy) -> End {
        BodyCollector collector(settings::max_release_answer_bytes(), busy);
        auto received = transport.get(Request{url, {}, cancellation}, collector);
        if (received)
            return {newest_build(collector.body()), std::nullopt};
        if (const auto* refusal = std::get_if<Refusal>(&received.error()))
            return {std::unexpected(refusal_error(*refusal)), std::nullopt};
        const GetFailure& failure = std::get<GetFailure>(received.error());
        // An answer whose body could not be read is one that does not parse.
        return {
            std::unexpected(error_of(
                url, failure, [](IoError error) { return Error::ParseJson{std::move(error)}; })),
            FailedTransfer{failure.error, collector.body().size()}};
    });
}

}  // namespace

std::expected<LatestBuild, Error> check_latest(Transport& transport, const std::string& url) {
    return check_latest_retrying(transport, url, nullptr);
}

std::expected<LatestBuild, Error> check_latest(Transport& transport, const std::string& url,
                                               const Retrying& retrying) {
    return check_latest_retrying(transport, url, &retrying);
}

}  // namespace logic::http
