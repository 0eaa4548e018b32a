#include "logic/http/small_answer.hpp"

#include <cerrno>
#include <new>

#include "app/variants.hpp"

namespace logic::http {
namespace {

// Collects the whole answer, up to `limit` bytes; the caller reads it in one piece once it is
// complete.
class BodyCollector : public ResponseHandler {
  public:
    BodyCollector(std::uint64_t limit, ErrorPages error_pages, BusyAnswers& busy)
        : limit_(limit), error_pages_(error_pages), busy_(busy) {}

    // A busy server's answer is dropped when another attempt follows; otherwise the answer is
    // taken, whatever its status.
    [[nodiscard]] std::expected<void, Refusal> on_response(const ResponseHead& head) override {
        if (auto taken = busy_.take(head); !taken)
            return std::unexpected(std::move(taken.error()));
        status_ = head.status;
        if (error_pages_ == ErrorPages::Skipped && (head.status < 200 || head.status > 299)) {
            // Its body is not wanted: the transfer ends here. The refusal only stops it; the
            // answer is what the caller gets (see `skipped`).
            skipped_ = true;
            return std::unexpected(Error::ReadBody{IoError::other("An error page, not read")});
        }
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

    long status() const { return status_; }
    // Whether the answer was an error page left unread.
    bool skipped() const { return skipped_; }
    std::string& body() { return body_; }

  private:
    std::uint64_t limit_;
    ErrorPages error_pages_;
    BusyAnswers& busy_;
    long status_ = 0;
    bool skipped_ = false;
    std::string body_;
};

}  // namespace

std::expected<SmallAnswer, Error> fetch_small_answer(
    Transport& transport, const std::string& url, std::uint64_t limit, ErrorPages error_pages,
    const std::function<Error(IoError)>& unreadable, const Retrying* retrying) {
    Cancellation* const cancellation = retrying != nullptr ? retrying->cancellation : nullptr;
    using End = AttemptEnd<std::expected<SmallAnswer, Error>>;
    return run_attempts(retrying, [&](BusyAnswers& busy) -> End {
        BodyCollector collector(limit, error_pages, busy);
        auto received = transport.get(Request{url, {}, cancellation}, collector);
        if (received || collector.skipped())
            return {SmallAnswer{collector.status(), std::move(collector.body())}, std::nullopt};
        if (const auto* refusal = std::get_if<Refusal>(&received.error())) {
            // What could not be kept is what could not be read.
            return {std::unexpected(std::visit(
                        app::Overloaded{[](const Error& error) { return error; },
                                        [&](const IoError& error) { return unreadable(error); }},
                        *refusal)),
                    std::nullopt};
        }
        const GetFailure& failure = std::get<GetFailure>(received.error());
        return {std::unexpected(error_of(url, failure, unreadable)),
                FailedTransfer{failure.error, collector.body().size()}};
    });
}

}  // namespace logic::http
