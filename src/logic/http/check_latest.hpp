#pragma once

#include <expected>
#include <string>

#include "logic/http/client.hpp"
#include "logic/http/error.hpp"
#include "logic/http/release_answer.hpp"

namespace logic::http {

// The release service's list of builds: the service's origin (a build setting) and its fixed path.
std::string release_service_url();

// Asks the release service at `url` for its published builds and returns the one with the latest
// creation time. One GET, no retry; the answer's status code is not looked at, only its JSON body.
// An answer longer than settings::max_release_answer_bytes() after content decoding fails with
// BodyTooLarge, unparsed.
[[nodiscard]] std::expected<LatestBuild, Error> check_latest(Transport& transport,
                                                             const std::string& url);

}  // namespace logic::http
