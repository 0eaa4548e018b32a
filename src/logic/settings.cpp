/*
 * Turns the build's KORVANE_ values into plain functions, so that callers compile against the
 * declarations alone; a call does no work beyond returning its value.
 */
#include "logic/settings.hpp"

namespace logic::settings {

std::string_view release_service_url() {
    return KORVANE_RELEASE_SERVICE_URL;
}
std::string_view package_host_url() {
    return KORVANE_PACKAGE_HOST_URL;
}
long connect_timeout_seconds() {
    return KORVANE_CONNECT_TIMEOUT_SECONDS;
}
long stall_timeout_seconds() {
    return KORVANE_STALL_TIMEOUT_SECONDS;
}
std::uint64_t max_release_answer_bytes() {
    return KORVANE_MAX_RELEASE_ANSWER_BYTES;
}
long install_wait_seconds() {
    return KORVANE_INSTALL_WAIT_SECONDS;
}

}  // namespace logic::settings
