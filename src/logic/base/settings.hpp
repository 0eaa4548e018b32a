#pragma once

#include <cstdint>
#include <string_view>

// Fixed settings of the build. Each copy of the program is built with its own values; nothing
// here is read at run time.
namespace logic::settings {

// Origin of the release service (scheme, host, optional port; no trailing slash).
std::string_view release_service_url();
// Origin of the package host.
std::string_view package_host_url();
// Connect time-out of every request, in seconds.
long connect_timeout_seconds();
// A transfer that receives no byte for this many seconds is aborted.
long stall_timeout_seconds();
// The pause before the first retry of a transfer that failed, in milliseconds.
long retry_first_pause_milliseconds();
// The most of the release service's answer that is read, counted after content decoding; a
// longer answer fails without being parsed.
std::uint64_t max_release_answer_bytes();
// How long a run waits for another run working on the same installation before it fails.
long install_wait_seconds();
// The publisher's minisign public keys that packages are verified with, each the base64 line of
// a minisign public key file, separated by single spaces (checked when the build was
// configured). Empty when the build verifies no package.
std::string_view package_public_keys();

}  // namespace logic::settings
