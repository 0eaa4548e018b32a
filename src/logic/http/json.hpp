#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/debug_tree.hpp"
#include "logic/base/io_error.hpp"

// A strict RFC 8259 reader for the release service's answer. Written here rather than taken from
// a library because its failure texts (with line and column) are what the user reads.
namespace logic::http::json {

class Value;
using Array = std::vector<Value>;
// Members in document order; a key may repeat, and then the last occurrence counts.
using Object = std::vector<std::pair<std::string, Value>>;

class Value {
  public:
    using Data = std::variant<std::nullptr_t, bool, double, std::string, Array, Object>;

    Value() : data_(nullptr) {}
    explicit Value(Data data) : data_(std::move(data)) {}

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(data_); }
    const bool* as_bool() const { return std::get_if<bool>(&data_); }
    const double* as_number() const { return std::get_if<double>(&data_); }
    const std::string* as_string() const { return std::get_if<std::string>(&data_); }
    const Array* as_array() const { return std::get_if<Array>(&data_); }
    const Object* as_object() const { return std::get_if<Object>(&data_); }

    // The member `key` of an object (its last occurrence), or null when this is no object or the
    // key is absent.
    const Value* find(std::string_view key) const;

    const Data& data() const { return data_; }

  private:
    Data data_;
};

// Why a document was refused. The order follows the reader's grammar checks.
enum class SyntaxCode : std::uint8_t {
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    EofWhileParsingValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedSomeIdent,
    ExpectedSomeValue,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicodeCodePoint,
    ControlCharacterWhileParsingString,
    KeyMustBeAString,
    LoneLeadingSurrogateInHexEscape,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    RecursionLimitExceeded,
};

// The text of a code, e.g. "expected `,` or `]`".
std::string_view describe(SyntaxCode code);
std::string_view name(SyntaxCode code);

// A failure to read a document: a syntax error at a place (lines from 1; the column counts the
// bytes of the line up to and including the one where reading stopped), or a failure to read
// the bytes at all.
class Error {
  public:
    struct Syntax {
        SyntaxCode code;
        std::size_t line;
        std::size_t column;
        friend bool operator==(const Syntax&, const Syntax&) = default;
    };
    using Variant = std::variant<Syntax, IoError>;

    // NOLINTNEXTLINE(google-explicit-constructor): steps return a bare variant as the error
    Error(Syntax syntax) : value_(syntax) {}
    // NOLINTNEXTLINE(google-explicit-constructor): steps return a bare variant as the error
    Error(IoError io) : value_(std::move(io)) {}

    const Variant& value() const { return value_; }
    const Syntax* syntax() const { return std::get_if<Syntax>(&value_); }

    // "expected value at line 1 column 1", or the read failure's own text.
    std::string message() const;
    app::DebugTree debug_tree() const;

  private:
    Variant value_;
};

// The deepest nesting of arrays and objects that a document may have.
inline constexpr std::size_t kMaxDepth = 128;

// A string as the document writes it, its quotes included: checked, not yet decoded.
struct RawString {
    std::string_view text;
};

// The text of a checked string, its escapes decoded.
std::string decode(RawString raw);

// What the reader reports while it checks a document: each value as it comes, in document
// order, a container's members between its begin and its end. A consumer keeps only what it
// needs, so that reading a large document takes no memory beyond its text.
class Events {
  public:
    virtual ~Events();
    virtual void begin_array() = 0;
    virtual void end_array() = 0;
    virtual void begin_object() = 0;
    // A member's key; its value is reported next.
    virtual void key(RawString key) = 0;
    virtual void end_object() = 0;
    virtual void string(RawString value) = 0;
    virtual void number(double value) = 0;
    virtual void boolean(bool value) = 0;
    virtual void null() = 0;
};

// Reads exactly one JSON document (with optional surrounding whitespace) from `text`, reporting
// its values to `events` as it checks them; a failure ends the reading where it was found.
[[nodiscard]] std::expected<void, Error> read(std::string_view text, Events& events);

// Reads exactly one JSON document from `text` into a tree: the same checks and failures as
// read().
[[nodiscard]] std::expected<Value, Error> parse(std::string_view text);

}  // namespace logic::http::json
