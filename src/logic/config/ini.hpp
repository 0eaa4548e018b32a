#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace logic::config::ini {

// The text of the install record file as sections of key-value pairs. Names, keys and values are
// the unescaped texts; their order is the file's order.
struct Pair {
    std::string key;
    std::string value;

    friend bool operator==(const Pair&, const Pair&) = default;
};

struct Section {
    std::string name;
    std::vector<Pair> pairs;

    // The first value of `key`: when a key occurs twice in a section, its first value counts.
    const std::string* find(std::string_view key) const;

    friend bool operator==(const Section&, const Section&) = default;
};

struct Document {
    std::vector<Pair> general;  // pairs before the first section header
    std::vector<Section> sections;

    friend bool operator==(const Document&, const Document&) = default;
};

// Why a text could not be read. Reading fails as a whole: there is no partial document.
struct ReadError {
    enum class Kind { NotUtf8, Syntax };

    Kind kind;
    std::size_t line;    // 1-based; 0 for NotUtf8
    std::size_t column;  // 1-based, in characters
    std::string reason;

    // "stream did not contain valid UTF-8" or "line:column reason".
    std::string message() const;
};

// The written form: for each section its header line and one "key=value" line per pair, one
// empty line between sections, every line ended by a line feed. Backslashes and control
// characters in names, keys and values are escaped; everything else is written as it is.
std::string write(const Document& document);

// Reads the accepted form: an optional UTF-8 byte-order mark, blank lines, LF / CR / CRLF line
// ends, comments in the first column, "=" or ":", quoted values, backslash escapes and line
// joins. Fails on bytes that are not UTF-8 and on every syntax error.
[[nodiscard]] std::expected<Document, ReadError> read(std::string_view bytes);

}  // namespace logic::config::ini
