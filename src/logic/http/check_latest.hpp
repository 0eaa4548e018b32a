#pragma once

#include <expected>
#include <string>

#include "logic/http/client.hpp"
#include "logic/http/error.hpp"
#include "logic/http/release_answer.hpp"
#include "logic/http/retry.hpp"

namespace logic::http {

// The release service's list of builds: the service's origin (a build setting) and its fixed path.
std::string release_service_url();

// Asks the release service at `url` for its published builds and returns the one with the latest
// creation time. One GET; the answer's status code is not looked at, only its JSON body. An
// answer longer than settings::max_release_answer_bytes() after content decoding fails with
// BodyTooLarge, unparsed.
[[nodiscard]] std::expected<LatestBuild, Error> check_latest(Transport& transport,
                                                             const std::string& url);
// The same, asked again after a pause while the GET fails for a reason that may pass (see
// `is_transient`) or the server answers that it is busy (see `BusyAnswers`: a busy answer is
// dropped, unread, while another attempt follows it); the last failure is reported once the
// policy gives up, and the last busy answer is read as any other.
[[nodiscard]] std::expected<LatestBuild, Error> check_latest(Transport& transport,
                                                             const std::string& url,
                                                             const Retrying& retrying);

}  // namespace logic::http
