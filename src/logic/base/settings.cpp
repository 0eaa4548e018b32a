#include "logic/base/settings.hpp"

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
long retry_first_pause_milliseconds() {
    return KORVANE_RETRY_FIRST_PAUSE_MS;
}
std::uint64_t max_release_answer_bytes() {
    return KORVANE_MAX_RELEASE_ANSWER_BYTES;
}
long install_wait_seconds() {
    return KORVANE_INSTALL_WAIT_SECONDS;
}
std::string_view package_public_keys() {
    return KORVANE_PACKAGE_PUBLIC_KEYS;
}

}  // namespace logic::settings
