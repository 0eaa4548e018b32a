#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/channel.hpp"

namespace app {

// What this run was asked to do; built once from the command line and never changed.
struct DefaultMode {
    friend bool operator==(const DefaultMode&, const DefaultMode&) = default;
};
struct RemoteMode {
    Channel channel;
    std::string tag;
    std::string created_at;  // not parsed here
    std::string url;
    friend bool operator==(const RemoteMode&, const RemoteMode&) = default;
};
struct LocalMode {
    Channel channel;
    std::string tag;
    std::string zip_path;
    friend bool operator==(const LocalMode&, const LocalMode&) = default;
};
using Mode = std::variant<DefaultMode, RemoteMode, LocalMode>;

struct Arguments {
    std::string program;  // the first command-line word, verbatim
    Mode mode;
};

// A source of command-line words that reads each word only when asked, so that a word that is
// never needed is never checked.
class WordSource {
  public:
    virtual ~WordSource() = default;
    // The next word as raw bytes, or nothing when the words are used up.
    virtual std::optional<std::string_view> next() = 0;
};

// The words of argv, from argv[0] on.
class ArgvWords final : public WordSource {
  public:
    ArgvWords(int argc, char** argv) : argc_(argc), argv_(argv) {}
    std::optional<std::string_view> next() override;

  private:
    int argc_;
    char** argv_;
    int index_ = 0;
};

// Builds the arguments from the words, the program name first. A malformed command line, or a
// word read here that is not valid UTF-8, is a fatal stop.
Arguments from_iter(WordSource& words);

}  // namespace app
