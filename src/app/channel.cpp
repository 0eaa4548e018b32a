/*
 * Converts channels to names and back; a new channel needs a case in both functions, since
 * to_string's fallback is "release".
 */
#include "app/channel.hpp"

namespace app {

std::string_view to_string(Channel channel) {
    return channel == Channel::Debug ? "debug" : "release";
}

std::optional<Channel> parse_channel(std::string_view text) {
    if (text == "debug")
        return Channel::Debug;
    if (text == "release")
        return Channel::Release;
    return std::nullopt;
}

}  // namespace app
