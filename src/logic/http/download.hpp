#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/application.hpp"
#include "logic/http/client.hpp"
#include "logic/http/error.hpp"

namespace logic::http {

// The most bytes of the body taken in one step; the progress is reported after each step.
inline constexpr std::size_t kChunkSize = 4096;

// The package of a build on the package host: the origin, "/", the tag as it is (no escaping),
// "/korvane-linux.zip".
std::string package_url(std::string_view tag);

struct DownloadOptions {
    TimeLimits limits = TimeLimits::from_settings();
    // Called after every chunk, once the state has been updated (a seam for tests).
    std::function<void()> after_chunk;
};

// Fetches the whole body of `url` into memory, whatever the answer's status, and returns it.
// The state goes to Downloading(0, 1) first and then, after every chunk of at most 4096 bytes,
// to Downloading(bytes received, capacity of the receive buffer). The buffer starts at the
// announced length when there is one, so a correct length means it never grows; otherwise it
// grows to the larger of twice its capacity and the length needed, at least 8 bytes.
// Fails with GetRequest when no answer arrived and ReadBody when its body could not be read.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> download(
    app::Application& application, const std::string& url);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> download(
    app::Application& application, const std::string& url, const DownloadOptions& options);

}  // namespace logic::http
