#pragma once

#include <optional>
#include <string_view>

namespace app {

// The release channel of a build.
enum class Channel { Debug, Release };

// "debug" or "release".
std::string_view to_string(Channel channel);

// Exactly "debug" or "release", byte for byte; anything else is refused.
std::optional<Channel> parse_channel(std::string_view text);

}  // namespace app
