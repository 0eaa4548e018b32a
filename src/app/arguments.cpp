/*
 * Reads command-line words one at a time and builds the program name and the run's mode from them.
 * Checks follow word order, so the first missing or bad word decides the fatal message. Reading
 * stops at the last word the mode needs: extra words are neither refused nor checked for UTF-8.
 */
#include "app/arguments.hpp"

#include "app/fatal.hpp"
#include "app/text.hpp"

namespace app {
namespace {

// Reads the next word as text; a word that is not UTF-8 stops the program when it is read.
std::optional<std::string> next_text(WordSource& words) {
    const std::optional<std::string_view> word = words.next();
    if (!word)
        return std::nullopt;
    if (!is_valid_utf8(*word)) {
        fatal("Command-line argument is not valid Unicode: " + quoted(*word));
    }
    return std::string(*word);
}

std::string require(WordSource& words, std::string_view missing_message) {
    std::optional<std::string> word = next_text(words);
    // Only an absent word is missing; an empty one passes, so an empty tag or URL is accepted
    // here.
    if (!word)
        fatal(missing_message);
    return std::move(*word);
}

}  // namespace

std::optional<std::string_view> ArgvWords::next() {
    // A null entry ends the words even before argc_. The index then stays put, so later calls also
    // give nothing.
    if (index_ >= argc_ || argv_[index_] == nullptr)
        return std::nullopt;
    return std::string_view(argv_[index_++]);
}

Arguments from_iter(WordSource& words) {
    std::optional<std::string> program = next_text(words);
    if (!program)
        fatal("Malformed arguments: Missing program name");

    const std::optional<std::string> option = next_text(words);
    // The program name alone selects the default mode; an empty second word is still an option and
    // is refused below.
    if (!option)
        return Arguments{std::move(*program), DefaultMode{}};

    const bool remote = *option == "--remote" || *option == "-r";
    const bool local = *option == "--local" || *option == "-l";
    if (!remote && !local)
        fatal("Unrecognized argument.");

    // The channel is checked before any further word is read.
    const std::optional<Channel> channel =
        parse_channel(require(words, "Missing channel argument."));
    if (!channel)
        fatal("Invalid channel argument.");

    // With "-r debug v1", the tag is v1 and the next read stops with the created_at message.
    if (remote) {
        std::string tag = require(words, "Missing tag argument.");
        std::string created_at = require(words, "Missing created_at argument");
        std::string url = require(words, "Missing URL argument");
        return Arguments{std::move(*program), RemoteMode{*channel, std::move(tag),
                                                         std::move(created_at), std::move(url)}};
    }
    std::string tag = require(words, "Missing tag name argument.");
    std::string zip_path = require(words, "Missing zip_path name argument.");
    return Arguments{std::move(*program), LocalMode{*channel, std::move(tag), std::move(zip_path)}};
}

}  // namespace app
