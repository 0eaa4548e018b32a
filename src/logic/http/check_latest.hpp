#pragma once

#include <expected>
#include <string>

#include "app/application.hpp"
#include "logic/datetime.hpp"
#include "logic/http/client.hpp"
#include "logic/http/error.hpp"

namespace logic::http {

// The newest published build of the release channel.
struct LatestBuild {
    DateTime created_at;  // with the offset it was written with
    std::string tag;      // exactly as the service wrote it
};

// Asks the release service for its published builds and returns the one with the latest
// creation time. Sets the application's state to CheckingUpdates first and leaves it so. One GET,
// no retry; the answer's status code is not looked at, only its JSON body. An answer longer than
// settings::max_release_answer_bytes() after content decoding fails with BodyTooLarge, unparsed.
[[nodiscard]] std::expected<LatestBuild, Error> check_latest(app::Application& application);

// The same against the service at `url` (the whole release URL), with the given time limits.
[[nodiscard]] std::expected<LatestBuild, Error> check_latest_from(
    app::Application& application, const std::string& url,
    const TimeLimits& limits = TimeLimits::from_settings());

// The newest build named by a release service answer, after the checks of every element.
[[nodiscard]] std::expected<LatestBuild, Error> newest_build(const json::Value& document);

}  // namespace logic::http
