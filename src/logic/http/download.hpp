#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "logic/http/client.hpp"
#include "logic/http/error.hpp"

namespace logic::http {

// The most bytes of the body taken in one step; the progress is reported after each step.
inline constexpr std::size_t kChunkSize = 4096;

// The package of a build on the package host: the origin, "/", the tag as it is (no escaping),
// "/korvane-linux.zip".
std::string package_url(std::string_view tag);

// Told the bytes received so far and the size the download expects: (0, 1) before the request,
// then after every chunk.
using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// Fetches the whole body of `url` into memory, whatever the answer's status, and returns it.
// Progress goes to (0, 1) first and then, after every chunk of at most 4096 bytes, to (bytes
// received, capacity of the receive buffer). The buffer starts at the announced length when
// there is one, so a correct length means it never grows; otherwise it grows to the larger of
// twice its capacity and the length needed, at least 8 bytes.
// Fails with GetRequest when no answer arrived and ReadBody when its body could not be read.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> download(
    Transport& transport, const std::string& url, const DownloadProgress& progress);

}  // namespace logic::http
