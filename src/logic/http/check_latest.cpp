#include "logic/http/check_latest.hpp"

#include "logic/base/settings.hpp"
#include "logic/http/small_answer.hpp"

namespace logic::http {

std::string release_service_url() {
    return std::string(settings::release_service_url()) + "/v1/client/latestVersions/release";
}

namespace {

[[nodiscard]] std::expected<LatestBuild, Error> check_latest_retrying(Transport& transport,
                                                                      const std::string& url,
                                                                      const Retrying* retrying) {
    // The status is not looked at: any answer's body is read as the list. A body that could not
    // be read is one that does not parse.
    auto answer = fetch_small_answer(
        transport, url, settings::max_release_answer_bytes(), ErrorPages::Read,
        [](IoError error) { return Error(Error::ParseJson{std::move(error)}); }, retrying);
    if (!answer)
        return std::unexpected(std::move(answer.error()));
    return newest_build(answer->body);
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
