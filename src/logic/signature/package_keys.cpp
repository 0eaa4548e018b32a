/*
 * Parses the build setting's space-separated keys into one list on the first call, and gives every
 * later call a view of that same list.
 */
#include "logic/signature/package_keys.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "app/fatal.hpp"
#include "logic/base/settings.hpp"

namespace logic::signature {
namespace {

std::vector<PublicKey> parse_keys(std::string_view line) {
    std::vector<PublicKey> keys;
    while (!line.empty()) {
        const std::size_t end = line.find(' ');
        const std::string_view word = line.substr(0, end);
        // The configure step let only keys through, separated by single spaces.
        const auto key = parse_public_key(word);
        if (!key)
            app::fatal("The build setting KORVANE_PACKAGE_PUBLIC_KEYS holds \"" +
                       std::string(word) + "\", which is not a minisign public key");
        keys.push_back(*key);
        // The last word has no space after it: `end` is then npos, and end + 1 would wrap to 0 and
        // loop forever.
        line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
    }
    return keys;
}

}  // namespace

std::span<const PublicKey> package_keys() {
    // Initialised once, even with threads racing; being static keeps the returned span valid.
    static const std::vector<PublicKey> keys = parse_keys(settings::package_public_keys());
    return keys;
}

}  // namespace logic::signature
