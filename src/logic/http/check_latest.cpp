#include "logic/http/check_latest.hpp"

#include <cerrno>
#include <map>
#include <new>

#include "logic/settings.hpp"

namespace logic::http {
namespace {

// Collects the whole answer, up to `limit` bytes; it is parsed in one piece once it is complete.
// The bytes counted are the decoded ones, so a small compressed answer that inflates without end
// stops at the limit like a plain one.
class BodyCollector : public ResponseHandler {
  public:
    explicit BodyCollector(std::uint64_t limit) : limit_(limit) {}

    bool on_response(const ResponseHead&) override { return true; }
    bool on_body(std::span<const std::uint8_t> bytes) override {
        if (bytes.size() > limit_ - body_.size()) {
            too_large_ = true;
            return false;
        }
        try {
            body_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        } catch (const std::bad_alloc&) {
            failure_ = IoError::from_errno(ENOMEM);
            return false;
        }
        return true;
    }

    const std::string& body() const { return body_; }
    const std::optional<IoError>& failure() const { return failure_; }
    // The answer went on past the limit and was abandoned there.
    bool too_large() const { return too_large_; }

  private:
    std::uint64_t limit_;
    std::string body_;
    std::optional<IoError> failure_;
    bool too_large_ = false;
};

}  // namespace

std::expected<LatestBuild, Error> newest_build(const json::Value& document) {
    if (document.as_object() == nullptr)
        return std::unexpected(Error::UnexpectedBodyType{});
    const json::Value* data = document.find("data");
    if (data == nullptr)
        return std::unexpected(Error::NoDataKey{});
    const json::Array* versions = data->as_array();
    if (versions == nullptr)
        return std::unexpected(Error::UnexpectedDataType{});

    // Ordered by instant. A later element with the same instant takes over the tag but the
    // first one's written time (with its offset) stays.
    std::map<DateTime, std::string> builds;
    for (const json::Value& version : *versions) {
        if (version.as_object() == nullptr)
            return std::unexpected(Error::UnexpectedVersionType{});
        const json::Value* created_at = version.find("created_at");
        if (created_at == nullptr)
            return std::unexpected(Error::MissingCreatedAtKey{});
        const std::string* created_at_text = created_at->as_string();
        if (created_at_text == nullptr)
            return std::unexpected(Error::UnexpectedCreatedAtType{});
        auto time = DateTime::parse_rfc3339(*created_at_text);
        if (!time)
            return std::unexpected(Error::ParseDateTime{time.error()});
        const json::Value* tag = version.find("tag");
        if (tag == nullptr)
            return std::unexpected(Error::MissingTagKey{});
        const std::string* tag_text = tag->as_string();
        if (tag_text == nullptr)
            return std::unexpected(Error::UnexpectedTagType{});
        builds.insert_or_assign(*time, *tag_text);
    }
    if (builds.empty())
        return std::unexpected(Error::EmptyVersionList{});
    const auto& [created_at, tag] = *builds.rbegin();
    return LatestBuild{created_at, tag};
}

std::string release_service_url() {
    return std::string(settings::release_service_url()) + "/v1/client/latestVersions/release";
}

std::expected<LatestBuild, Error> check_latest(Transport& transport, const std::string& url) {
    BodyCollector collector(settings::max_release_answer_bytes());
    auto received = transport.get(Request{url, {}}, collector);
    if (collector.too_large())
        return std::unexpected(Error::BodyTooLarge{settings::max_release_answer_bytes()});
    if (collector.failure())
        return std::unexpected(Error::ParseJson{*collector.failure()});
    if (!received) {
        // An answer whose body could not be read is one that does not parse.
        return std::unexpected(error_of(url, received.error(), [](IoError error) {
            return Error::ParseJson{std::move(error)};
        }));
    }
    auto document = json::parse(collector.body());
    if (!document)
        return std::unexpected(Error::ParseJson{document.error()});
    return newest_build(*document);
}

}  // namespace logic::http
