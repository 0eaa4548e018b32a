/*
 * Checks a JSON text in one forward pass by recursive descent and reports each value to an event
 * sink as soon as it has been checked. read() runs this pass against the caller's sink, while
 * parse() runs it against a sink that assembles a tree. Strings travel as raw slices of the input,
 * quotes included, and decode() turns one into text by running the same string scanner with an
 * output. Events are sent before the rest of the document has been seen, so a sink may have
 * received part of a document when an error comes back.
 */
#include "logic/http/json.hpp"

#include "app/text.hpp"

#include <cmath>
#include <cstdlib>

namespace logic::http::json {
namespace {

// The views refer to string literals, so describe() and name() can hand them out without any
// lifetime concern.
struct Texts {
    std::string_view name;
    std::string_view description;
};

// Each code has its text here, and a value outside the enumeration falls through to "unknown".
// With no default label, a compiler that warns about unhandled enumerators will flag a new code.
Texts texts(SyntaxCode code) {
    switch (code) {
        case SyntaxCode::EofWhileParsingList:
            return {"EofWhileParsingList", "EOF while parsing a list"};
        case SyntaxCode::EofWhileParsingObject:
            return {"EofWhileParsingObject", "EOF while parsing an object"};
        case SyntaxCode::EofWhileParsingString:
            return {"EofWhileParsingString", "EOF while parsing a string"};
        case SyntaxCode::EofWhileParsingValue:
            return {"EofWhileParsingValue", "EOF while parsing a value"};
        case SyntaxCode::ExpectedColon:
            return {"ExpectedColon", "expected `:`"};
        case SyntaxCode::ExpectedListCommaOrEnd:
            return {"ExpectedListCommaOrEnd", "expected `,` or `]`"};
        case SyntaxCode::ExpectedObjectCommaOrEnd:
            return {"ExpectedObjectCommaOrEnd", "expected `,` or `}`"};
        case SyntaxCode::ExpectedSomeIdent:
            return {"ExpectedSomeIdent", "expected ident"};
        case SyntaxCode::ExpectedSomeValue:
            return {"ExpectedSomeValue", "expected value"};
        case SyntaxCode::InvalidEscape:
            return {"InvalidEscape", "invalid escape"};
        case SyntaxCode::InvalidNumber:
            return {"InvalidNumber", "invalid number"};
        case SyntaxCode::NumberOutOfRange:
            return {"NumberOutOfRange", "number out of range"};
        case SyntaxCode::InvalidUnicodeCodePoint:
            return {"InvalidUnicodeCodePoint", "invalid unicode code point"};
        case SyntaxCode::ControlCharacterWhileParsingString:
            return {"ControlCharacterWhileParsingString",
                    "control character (\\u0000-\\u001F) found while parsing a string"};
        case SyntaxCode::KeyMustBeAString:
            return {"KeyMustBeAString", "key must be a string"};
        case SyntaxCode::LoneLeadingSurrogateInHexEscape:
            return {"LoneLeadingSurrogateInHexEscape", "lone leading surrogate in hex escape"};
        case SyntaxCode::TrailingComma:
            return {"TrailingComma", "trailing comma"};
        case SyntaxCode::TrailingCharacters:
            return {"TrailingCharacters", "trailing characters"};
        case SyntaxCode::UnexpectedEndOfHexEscape:
            return {"UnexpectedEndOfHexEscape", "unexpected end of hex escape"};
        case SyntaxCode::RecursionLimitExceeded:
            return {"RecursionLimitExceeded", "recursion limit exceeded"};
    }
    return {"Unknown", "unknown"};
}

// These four are the whitespace of the JSON grammar. std::isspace would also accept vertical tab
// and form feed, and it depends on the locale.
bool is_whitespace(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Gives 0 to 15, or -1 for a character that is not a hex digit; 'a' and 'A' both give 10.
// hex_escape() relies on the negative value to spot a bad digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The grammar's checks, one pass over the text. Values are reported to `events` as they are
// checked; strings are decoded only when asked for (`decode`), so that checking keeps nothing.
class Reader {
  public:
    using Checked = std::expected<void, Error>;

    // A null `events` is acceptable only when parse_string() alone is called, as decode() does,
    // because the paths under document() use the pointer unchecked. The text is viewed, not
    // copied, so it must outlive the reader.
    explicit Reader(std::string_view text, Events* events = nullptr)
        : text_(text), events_(events) {}

    [[nodiscard]] Checked document() {
        if (auto value = parse_value(0); !value)
            return value;
        skip_whitespace();
        if (!at_end())
            return fail_at_peek(SyntaxCode::TrailingCharacters);
        return {};
    }

    // Decodes the string that starts here (its opening quote), appending its text to `out`.
    [[nodiscard]] Checked parse_string(std::string* out) {
        // The byte is skipped without being looked at, so the caller must already stand on a
        // quote.
        ++index_;  // the opening quote
        while (true) {
            if (at_end())
                return fail(SyntaxCode::EofWhileParsingString);
            const char c = text_[index_];
            // Unsigned, because where char is signed a UTF-8 byte such as 0xC3 would be negative,
            // and the test against 0x20 would take it for a control character.
            const auto byte = static_cast<unsigned char>(c);
            if (c == '"') {
                // Success leaves the index just past the closing quote, which lets callers cut out
                // the whole string, quotes included, from their saved start.
                ++index_;
                return {};
            }
            if (c == '\\') {
                if (auto escaped = parse_escape(out); !escaped)
                    return escaped;
            } else if (byte < 0x20) {
                // Stepping over the offending byte first makes fail() count it in the column.
                ++index_;
                return fail(SyntaxCode::ControlCharacterWhileParsingString);
            } else if (byte < 0x80) {
                // A run of plain characters is taken in one piece.
                const std::size_t start = index_;
                // The earlier branches have ruled out quotes, backslashes, control characters and
                // non-ASCII bytes, so the run holds at least one byte and the outer loop always
                // advances.
                while (!at_end() && is_plain(text_[index_]))
                    ++index_;
                if (out != nullptr)
                    out->append(text_.substr(start, index_ - start));
            } else {
                const auto decoded = app::decode_utf8(text_.substr(index_));
                // Decoding serves to validate and measure the sequence; the original bytes are
                // what gets copied. A length of 0 is treated as a failure too, since the loop
                // would otherwise stand still.
                const std::size_t length = decoded ? decoded->length : 0;
                if (length == 0) {
                    ++index_;
                    return fail(SyntaxCode::InvalidUnicodeCodePoint);
                }
                if (out != nullptr)
                    out->append(text_.substr(index_, length));
                index_ += length;
            }
        }
    }

  private:
    bool at_end() const { return index_ >= text_.size(); }
    // Does no bounds check, so at_end() must have been ruled out first.
    char peek() const { return text_[index_]; }

    // An ASCII character that stands for itself inside a string.
    static bool is_plain(char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
    }

    void skip_whitespace() {
        while (!at_end() && is_whitespace(peek()))
            ++index_;
    }

    // Line and column of the place just before `end`: lines from 1, the column counts the bytes
    // of that line before `end`.
    Error::Syntax position(SyntaxCode code, std::size_t end) const {
        std::size_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < end; ++i) {
            if (text_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        return Error::Syntax{code, line, end - line_start};
    }
    // A failure after the bytes read so far.
    [[nodiscard]] std::unexpected<Error> fail(SyntaxCode code) const {
        return std::unexpected(Error(position(code, index_)));
    }
    // A failure at the byte not yet read (it counts as read for the column), or at the end.
    [[nodiscard]] std::unexpected<Error> fail_at_peek(SyntaxCode code) const {
        // The cap keeps the position inside the text when the failure is at its end, where there
        // is no further byte to count.
        return std::unexpected(Error(position(code, std::min(text_.size(), index_ + 1))));
    }

    // `depth` is the number of containers around this value, 0 at the top. Leading whitespace is
    // skipped here, while whitespace after the value is left to the caller.
    [[nodiscard]] Checked parse_value(std::size_t depth) {
        skip_whitespace();
        if (at_end())
            return fail_at_peek(SyntaxCode::EofWhileParsingValue);
        switch (peek()) {
            case 'n':
                return parse_literal("null", [this] { events_->null(); });
            case 't':
                return parse_literal("true", [this] { events_->boolean(true); });
            case 'f':
                return parse_literal("false", [this] { events_->boolean(false); });
            case '"': {
                const std::size_t start = index_;
                if (auto read = parse_string(nullptr); !read)
                    return read;
                // The slice keeps its quotes because decode() expects to start on the opening one.
                events_->string(RawString{text_.substr(start, index_ - start)});
                return {};
            }
            case '[':
                return parse_array(depth);
            case '{':
                return parse_object(depth);
            default:
                // A number can start only with '-' or a digit, so "+1" and ".5" end in
                // ExpectedSomeValue.
                if (peek() == '-' || is_digit(peek()))
                    return parse_number();
                return fail_at_peek(SyntaxCode::ExpectedSomeValue);
        }
    }

    // Sends the event only once the whole word has matched. "nul" gives EofWhileParsingValue and
    // "nulx" gives ExpectedSomeIdent, while "nullx" passes here and leaves the x for the caller to
    // reject.
    template <typename Report>
    [[nodiscard]] Checked parse_literal(std::string_view word, Report report) {
        // The switch in parse_value() has already matched the first letter, so comparing starts at
        // the second.
        ++index_;
        for (std::size_t i = 1; i < word.size(); ++i) {
            if (at_end())
                return fail(SyntaxCode::EofWhileParsingValue);
            if (text_[index_++] != word[i])
                return fail(SyntaxCode::ExpectedSomeIdent);
        }
        report();
        return {};
    }

    // Consumes digits; there is at least one when the caller has checked.
    void skip_digits() {
        while (!at_end() && is_digit(peek()))
            ++index_;
    }

    // A run of digits that must have at least one digit (after '.', 'e' and the sign).
    [[nodiscard]] Checked required_digits() {
        // "1." at the end of the text counts as cut off, whereas "1.x" counts as an invalid
        // number.
        if (at_end())
            return fail_at_peek(SyntaxCode::EofWhileParsingValue);
        if (!is_digit(peek()))
            return fail_at_peek(SyntaxCode::InvalidNumber);
        skip_digits();
        return {};
    }

    // Checks sign, integer part, fraction and exponent in that order, then converts the whole
    // slice at once: "-0.5e+3" is reported as -500. Whatever follows the number is left for the
    // caller to judge.
    [[nodiscard]] Checked parse_number() {
        const std::size_t start = index_;
        if (peek() == '-')
            ++index_;
        if (at_end())
            return fail(SyntaxCode::EofWhileParsingValue);
        const char first = text_[index_++];
        if (first == '0') {
            // Only one leading zero.
            if (!at_end() && is_digit(peek()))
                return fail_at_peek(SyntaxCode::InvalidNumber);
        } else if (is_digit(first)) {
            skip_digits();
        } else {
            return fail(SyntaxCode::InvalidNumber);
        }
        if (!at_end() && peek() == '.') {
            ++index_;
            if (auto digits = required_digits(); !digits)
                return digits;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++index_;
            if (!at_end() && (peek() == '+' || peek() == '-'))
                ++index_;
            if (auto digits = required_digits(); !digits)
                return digits;
        }
        // The grammar is checked above, so strtod sees only [-0-9.eE+]; the program never changes
        // the C locale, so '.' is the decimal point.
        const std::string digits(text_.substr(start, index_ - start));
        // strtod needs a terminating null, which the view lacks, hence the copy into a string.
        // Integers become doubles as well, so those beyond 2^53 may be rounded.
        const double number = std::strtod(digits.c_str(), nullptr);
        // An overflow such as 1e400 comes back as infinity and is rejected here. An underflow such
        // as 1e-400 comes back finite and is accepted.
        if (!std::isfinite(number))
            return fail(SyntaxCode::NumberOutOfRange);
        events_->number(number);
        return {};
    }

    [[nodiscard]] std::expected<std::uint16_t, Error> hex_escape() {
        // The subtraction cannot wrap, since the index never passes the end. With fewer than four
        // bytes left the error is placed at the end of the text, whatever those bytes are.
        if (text_.size() - index_ < 4) {
            index_ = text_.size();
            return fail(SyntaxCode::EofWhileParsingString);
        }
        std::uint16_t value = 0;
        bool valid = true;
        for (int i = 0; i < 4; ++i) {
            const int digit = hex_value(text_[index_++]);
            if (digit < 0)
                valid = false;
            // A bad digit does not stop the loop, so the error column falls after all four
            // characters. The mask turns -1 into 15, which keeps the OR within four bits; the
            // value is thrown away in that case.
            value = static_cast<std::uint16_t>((value << 4) | (digit & 0xF));
        }
        if (!valid)
            return fail(SyntaxCode::InvalidEscape);
        return value;
    }

    // After "\u": one code point, which takes a second escape when it is a leading surrogate.
    [[nodiscard]] Checked unicode_escape(std::string* out) {
        auto first = hex_escape();
        if (!first)
            return std::unexpected(first.error());
        const std::uint16_t lead = *first;
        // A trailing surrogate cannot come first, as there is no leading one for it to complete.
        if (lead >= 0xDC00 && lead <= 0xDFFF)
            return fail(SyntaxCode::LoneLeadingSurrogateInHexEscape);
        // Outside the leading surrogate range the unit is a whole code point, and no second escape
        // is looked for.
        if (lead < 0xD800 || lead > 0xDBFF) {
            if (out != nullptr)
                app::append_utf8(*out, lead);
            return {};
        }
        for (char expected : {'\\', 'u'}) {
            if (at_end())
                return fail(SyntaxCode::EofWhileParsingString);
            if (text_[index_++] != expected)
                return fail(SyntaxCode::UnexpectedEndOfHexEscape);
        }
        auto second = hex_escape();
        if (!second)
            return std::unexpected(second.error());
        const std::uint16_t trail = *second;
        if (trail < 0xDC00 || trail > 0xDFFF)
            return fail(SyntaxCode::LoneLeadingSurrogateInHexEscape);
        // Each half gives ten bits, added to 0x10000. For D83D and DE00 that is 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600.
        if (out != nullptr)
            app::append_utf8(*out, 0x10000 + ((char32_t{lead} - 0xD800) << 10) + (trail - 0xDC00u));
        return {};
    }

    // At a backslash inside a string.
    [[nodiscard]] Checked parse_escape(std::string* out) {
        ++index_;
        if (at_end())
            return fail(SyntaxCode::EofWhileParsingString);
        // The index moves past the escape letter before it is judged, so the column of an
        // InvalidEscape error includes it.
        const char escape = text_[index_++];
        char decoded = 0;
        switch (escape) {
            case '"':
            case '\\':
            case '/':
                decoded = escape;
                break;
            case 'b':
                decoded = '\b';
                break;
            case 'f':
                decoded = '\f';
                break;
            case 'n':
                decoded = '\n';
                break;
            case 'r':
                decoded = '\r';
                break;
            case 't':
                decoded = '\t';
                break;
            case 'u':
                // Returns directly because unicode_escape() appends its own output, which can be
                // several bytes rather than the single `decoded` one.
                return unicode_escape(out);
            default:
                return fail(SyntaxCode::InvalidEscape);
        }
        if (out != nullptr)
            *out += decoded;
        return {};
    }

    // Bounds the recursion between parse_value() and the container methods, and with it the use of
    // the call stack. Depths 0 to kMaxDepth - 1 pass, so kMaxDepth nested containers are accepted
    // and one more fails. The check comes before the begin event, so the sink never hears of the
    // rejected container.
    [[nodiscard]] Checked enter(std::size_t depth) {
        ++index_;  // the opening bracket or brace
        if (depth >= kMaxDepth)
            return fail(SyntaxCode::RecursionLimitExceeded);
        return {};
    }

    [[nodiscard]] Checked parse_array(std::size_t depth) {
        if (auto entered = enter(depth); !entered)
            return entered;
        events_->begin_array();
        skip_whitespace();
        if (at_end())
            return fail_at_peek(SyntaxCode::EofWhileParsingList);
        // The empty array is settled before the loop, because inside it a ']' right after a comma
        // is an error.
        if (peek() == ']') {
            ++index_;
            events_->end_array();
            return {};
        }
        while (true) {
            if (auto element = parse_value(depth + 1); !element)
                return element;
            skip_whitespace();
            if (at_end())
                return fail_at_peek(SyntaxCode::EofWhileParsingList);
            if (peek() == ']') {
                ++index_;
                events_->end_array();
                return {};
            }
            if (peek() != ',')
                return fail_at_peek(SyntaxCode::ExpectedListCommaOrEnd);
            ++index_;
            skip_whitespace();
            // A text that ends after a comma is missing a value, so the error differs from that of
            // a list cut off after an element.
            if (at_end())
                return fail_at_peek(SyntaxCode::EofWhileParsingValue);
            // Caught here so that "[1,]" is reported as a trailing comma; parse_value() would only
            // say that it expected a value.
            if (peek() == ']')
                return fail_at_peek(SyntaxCode::TrailingComma);
        }
    }

    // Sends begin_object, then a key followed by its value's events for each member, then
    // end_object. After a failure the closing event is not sent. Repeated keys are not checked for
    // and reach the sink as they come.
    [[nodiscard]] Checked parse_object(std::size_t depth) {
        if (auto entered = enter(depth); !entered)
            return entered;
        events_->begin_object();
        skip_whitespace();
        if (at_end())
            return fail_at_peek(SyntaxCode::EofWhileParsingObject);
        if (peek() == '}') {
            ++index_;
            events_->end_object();
            return {};
        }
        while (true) {
            // Here after '{' or ',' and whitespace, with a byte to read.
            if (peek() == '}')
                return fail_at_peek(SyntaxCode::TrailingComma);
            if (peek() != '"')
                return fail_at_peek(SyntaxCode::KeyMustBeAString);
            const std::size_t key_start = index_;
            if (auto read = parse_string(nullptr); !read)
                return read;
            const RawString key{text_.substr(key_start, index_ - key_start)};
            skip_whitespace();
            if (at_end())
                return fail_at_peek(SyntaxCode::EofWhileParsingObject);
            if (peek() != ':')
                return fail_at_peek(SyntaxCode::ExpectedColon);
            ++index_;
            // The key is held back until the colon has been seen, so a missing colon fails without
            // the sink learning of the key.
            events_->key(key);
            if (auto value = parse_value(depth + 1); !value)
                return value;
            skip_whitespace();
            if (at_end())
                return fail_at_peek(SyntaxCode::EofWhileParsingObject);
            if (peek() == '}') {
                ++index_;
                events_->end_object();
                return {};
            }
            if (peek() != ',')
                return fail_at_peek(SyntaxCode::ExpectedObjectCommaOrEnd);
            ++index_;
            skip_whitespace();
            if (at_end())
                return fail_at_peek(SyntaxCode::EofWhileParsingValue);
        }
    }

    std::string_view text_;
    Events* events_;
    // The next byte to read. It only moves forward and stays at or below the text's size, which
    // hex_escape() relies on.
    std::size_t index_ = 0;
};

// Builds the tree of a document from its events.
class TreeBuilder : public Events {
  public:
    void begin_array() override { open_.push_back(Open{false, {}, {}, {}}); }
    void end_array() override { close(); }
    void begin_object() override { open_.push_back(Open{true, {}, {}, {}}); }
    // Needs an open object on the stack, which holds because the reader sends keys only between
    // begin_object and end_object.
    void key(RawString key) override { open_.back().key = decode(key); }
    void end_object() override { close(); }
    void string(RawString value) override { add(decode(value)); }
    void number(double value) override { add(value); }
    void boolean(bool value) override { add(value); }
    void null() override { add(nullptr); }

    // Moves the tree out, so it is meant to be called once, after a read that succeeded.
    Value take() { return std::move(root_); }

  private:
    // A container being filled, with the key of the member whose value comes next.
    struct Open {
        // Selects which of the two containers below is filled; the other stays empty.
        bool is_object;
        Array array;
        Object object;
        std::string key;
    };

    // The values are made where they stay: moving a finished one tempts GCC 12 into false
    // warnings of uninitialised reads inside std::variant.
    template <typename Data>
    void add(Data&& data) {
        // With nothing open, the value is the document itself and becomes the root.
        if (open_.empty()) {
            root_ = Value(Value::Data(std::forward<Data>(data)));
            return;
        }
        Open& parent = open_.back();
        // The pending key is moved into the member, and the next key event assigns it afresh.
        // Members are appended without looking for an equal key, so duplicates stay in document
        // order.
        if (parent.is_object)
            parent.object.emplace_back(std::move(parent.key),
                                       Value::Data(std::forward<Data>(data)));
        else
            parent.array.emplace_back(Value::Data(std::forward<Data>(data)));
    }

    // The finished container leaves the stack before it is added, so that add() sees the enclosing
    // one as its parent. For [[1]] the first close puts [1] into the outer array, and the second
    // finds the stack empty and sets the root.
    void close() {
        Open done = std::move(open_.back());
        open_.pop_back();
        if (done.is_object)
            add(std::move(done.object));
        else
            add(std::move(done.array));
    }

    std::vector<Open> open_;  // outermost first
    Value root_;
};

}  // namespace

// Searches from the back, so the last of several equal keys wins: {"a":1,"a":2} gives 2. The
// result is null when this value is not an object or lacks the key, whereas a member holding JSON
// null gives a valid pointer. The pointer refers into this value and lasts no longer than it.
const Value* Value::find(std::string_view key) const {
    const Object* object = as_object();
    if (object == nullptr)
        return nullptr;
    for (auto it = object->rbegin(); it != object->rend(); ++it) {
        if (it->first == key)
            return &it->second;
    }
    return nullptr;
}

std::string_view describe(SyntaxCode code) {
    return texts(code).description;
}
std::string_view name(SyntaxCode code) {
    return texts(code).name;
}

std::string Error::message() const {
    if (const IoError* io = std::get_if<IoError>(&value_))
        return io->message();
    const Syntax& syntax = std::get<Syntax>(value_);
    return std::string(describe(syntax.code)) + " at line " + std::to_string(syntax.line) +
           " column " + std::to_string(syntax.column);
}

// Wraps an I/O error's own tree under "Io", and otherwise lists code, line and column. The code
// appears by its identifier here, not by the description that message() uses.
app::DebugTree Error::debug_tree() const {
    if (const IoError* io = std::get_if<IoError>(&value_)) {
        return app::DebugTree{"Io", {io->debug_tree()}};
    }
    const Syntax& syntax = std::get<Syntax>(value_);
    return app::DebugTree{"Syntax",
                          {app::DebugTree::leaf(std::string(name(syntax.code))),
                           app::DebugTree::leaf("line: " + std::to_string(syntax.line)),
                           app::DebugTree::leaf("column: " + std::to_string(syntax.column))}};
}

Events::~Events() = default;

// `raw` must still have its quotes, since the scanner skips the first byte and stops at the
// closing quote. No sink is needed because parse_string() reports no events.
std::string decode(RawString raw) {
    std::string text;
    text.reserve(raw.text.size());
    // The string was checked when it was read: decoding it again cannot fail.
    (void)Reader(raw.text).parse_string(&text);
    return text;
}

// The raw strings passed to the sink are views into `text`, so a sink that needs one for longer
// than the text lives has to decode it.
std::expected<void, Error> read(std::string_view text, Events& events) {
    return Reader(text, &events).document();
}

std::expected<Value, Error> parse(std::string_view text) {
    TreeBuilder builder;
    // On failure the builder goes out of scope with whatever it had gathered, so the caller gets
    // either a whole tree or an error.
    if (auto checked = read(text, builder); !checked)
        return std::unexpected(checked.error());
    return builder.take();
}

}  // namespace logic::http::json
