/*
 * Turns INI text into a Document and back. read checks the bytes and drops a leading byte-order
 * mark, then hands the rest to Parser, which makes one forward pass with a single character of
 * lookahead. Its parse loop picks a branch by the character under the cursor. A key is held back
 * until its separator brings a value, and the pair then goes to the latest section, or to general
 * before the first header. A failure at any depth returns at once and drops what was built. write
 * goes the other way, escaping backslashes and control characters so that text_until can resolve
 * them again.
 */
#include "logic/config/ini.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>

#include "app/text.hpp"

namespace logic::config::ini {
namespace {

// The Unicode White_Space characters: what is skipped between entries and trimmed from names,
// keys and values.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point at the start of text that has been checked to be well-formed UTF-8, and its
// length in bytes.
std::size_t decode(std::string_view text, char32_t* code_point) {
    const auto decoded = app::decode_utf8(text);
    *code_point = decoded ? decoded->code_point : U'\uFFFD';
    // The fallback length of 1 keeps callers that advance by the result moving even if decoding
    // fails.
    return decoded ? decoded->length : 1;
}

// If the first loop consumes everything, begin equals end, the second loop does not run and the
// result is empty.
std::string trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        char32_t c = 0;
        const std::size_t length = decode(text.substr(begin), &c);
        if (!is_white_space(c))
            break;
        begin += length;
    }
    // Every White_Space character is either ASCII or ends in a continuation byte preceded by
    // its lead, so step back to the start of the last character before deciding.
    while (end > begin) {
        // For "a" followed by U+00A0 (bytes 61 C2 A0), start steps from A0 back to C2, the pair
        // decodes as white space, and end drops from 3 to 1.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80)
            --start;
        char32_t c = 0;
        decode(text.substr(start, end - start), &c);
        if (!is_white_space(c))
            break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::optional<unsigned> hex_digit(char32_t c) {
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned>(c - 'A' + 10);
    return std::nullopt;
}

// A character-by-character reader of the accepted form. `current_` is the character under the
// cursor; `column_` counts characters from the start of its line, the first being 1, so that a
// comment can be told apart from a ";" or "#" that does not start its line.
class Parser {
  public:
    explicit Parser(std::string_view text) : text_(text) { load_current(); }

    // On each turn the cursor stands on a character that is not white space. Key text is read up
    // to its separator, so the next turn is bound to take the "=" or ":" branch and no header or
    // comment can come between a key and its value.
    [[nodiscard]] std::expected<Document, ReadError> parse() {
        Document document;
        std::string key;
        skip_white_space();
        while (!at_end()) {
            const char32_t c = current_;
            if (c == ';' || c == '#') {
                if (column_ > 1)
                    return fail("comment does not start its line");
                skip_comment();
            } else if (c == '[') {
                bump();
                auto name = text_until({']'}, EndOfText::Error);
                if (!name)
                    return std::unexpected(name.error());
                bump();  // the closing bracket
                // A repeated name adds another section instead of reopening the earlier one.
                // Trimming happens after escapes are resolved, so an escaped tab at either edge is
                // removed as well.
                document.sections.push_back(Section{trim(*name), {}});
            } else if (c == '=' || c == ':') {
                // Also reached when the key text was nothing but escaped white space, since
                // trimming leaves it empty.
                if (key.empty())
                    return fail("missing key");
                auto value = parse_value();
                if (!value)
                    return std::unexpected(value.error());
                auto& pairs =
                    document.sections.empty() ? document.general : document.sections.back().pairs;
                pairs.push_back(Pair{std::move(key), trim(*value)});
                // The moved-from string has no guaranteed content. Clearing it makes a following
                // line that starts with "=" fail as a missing key.
                key.clear();
            } else {
                // A key runs on to the next "=" or ":", across line ends.
                auto text = text_until({'=', ':'}, EndOfText::Error);
                if (!text)
                    return std::unexpected(text.error());
                key = trim(*text);
            }
            skip_white_space();
        }
        return document;
    }

  private:
    // Whether running out of text completes the piece being read, as for a plain value on the last
    // line, or is an error, as for an unclosed bracket or quote.
    enum class EndOfText { Ends, Error };

    bool at_end() const { return position_ >= text_.size(); }

    // At the end only length_ is reset and current_ keeps the last character, so at_end() must be
    // tested before current_ is trusted.
    void load_current() { length_ = at_end() ? 0 : decode(text_.substr(position_), &current_); }

    void bump() {
        if (at_end())
            return;
        // The position moves by bytes while the column moves by characters. At the end of the text
        // the counters stay put, so an end-of-file error points at the last character.
        position_ += length_;
        load_current();
        if (at_end())
            return;
        if (current_ == '\n' || current_ == '\r') {
            // A carriage return followed by a line feed ends one line, not two.
            if (current_ == '\n' || peek_next() != '\n')
                ++line_;
            // A line end counts as column 0 of the line it opens, which gives the first character
            // after it column 1.
            column_ = 0;
        } else {
            ++column_;
        }
    }

    char32_t peek_next() const {
        const std::size_t next = position_ + length_;
        if (next >= text_.size())
            return 0;
        char32_t c = 0;
        decode(text_.substr(next), &c);
        return c;
    }

    [[nodiscard]] std::unexpected<ReadError> fail(std::string reason) const {
        return std::unexpected(
            ReadError{ReadError::Kind::Syntax, line_, column_, std::move(reason)});
    }

    void skip_white_space() {
        while (!at_end() && is_white_space(current_))
            bump();
    }

    // Backslashes mean nothing here, so a comment cannot be joined to the next line. The line end
    // is left for skip_white_space.
    void skip_comment() {
        while (!at_end() && current_ != '\n' && current_ != '\r')
            bump();
    }

    bool at_endpoint(std::initializer_list<char32_t> endpoints, EndOfText end) const {
        if (at_end())
            return end == EndOfText::Ends;
        for (char32_t endpoint : endpoints) {
            if (current_ == endpoint)
                return true;
        }
        return false;
    }

    // The text up to (not including) one of the endpoints, with its escapes resolved.
    [[nodiscard]] std::expected<std::string, ReadError> text_until(
        std::initializer_list<char32_t> endpoints, EndOfText end) {
        std::string result;
        // The endpoint test sees only unescaped characters, because an escape is consumed whole
        // below. A quoted value can therefore hold its own quote as \".
        while (!at_endpoint(endpoints, end)) {
            // Reached only with EndOfText::Error, since at_endpoint has already stopped the loop
            // in the other mode.
            if (at_end())
                return fail("unexpected end of file");
            if (current_ != '\\') {
                result.append(text_.substr(position_, length_));
                bump();
                continue;
            }
            bump();
            if (at_end())
                return fail("unexpected end of file after a backslash");
            switch (current_) {
                case '0':
                    result += '\0';
                    break;
                case 'a':
                    result += '\a';
                    break;
                case 'b':
                    result += '\b';
                    break;
                case 't':
                    result += '\t';
                    break;
                case 'n':
                    result += '\n';
                    break;
                case 'v':
                    result += '\v';
                    break;
                case 'f':
                    result += '\f';
                    break;
                case 'r':
                    result += '\r';
                    break;
                case '\n':
                    break;  // a line join
                case '\r':
                    // Steps onto the line feed so that the bump after the switch passes it. Left
                    // in place, it would end a plain value or become part of a key.
                    if (peek_next() == '\n')
                        bump();
                    break;  // a line join
                case 'x': {
                    char32_t code = 0;
                    for (int i = 0; i < 4; ++i) {
                        bump();
                        // Without the end test, the stale current_ would count twice: a text
                        // ending in \x004 would take the 4 again as its fourth digit.
                        const auto digit = at_end() ? std::nullopt : hex_digit(current_);
                        if (!digit)
                            return fail("expected four hexadecimal digits after \\x");
                        // \x0041 gives 4 * 16 + 1 = 65, the letter A. Four digits reach no further
                        // than U+FFFF.
                        code = code * 16 + *digit;
                    }
                    // Surrogates have no UTF-8 form, and two of them are not combined into one
                    // character.
                    if (code >= 0xD800 && code <= 0xDFFF)
                        return fail("\\x names a surrogate");
                    app::append_utf8(result, code);
                    break;
                }
                default:
                    // An unlisted escape stands for the character itself, which covers \\, \", \=
                    // and \].
                    result.append(text_.substr(position_, length_));
                    break;
            }
            bump();
        }
        return result;
    }

    // After "=" or ":": blanks up to the value, then a quoted or a plain value to the line end.
    [[nodiscard]] std::expected<std::string, ReadError> parse_value() {
        bump();
        // Line ends are white space too, so they are excluded here. Otherwise "a=" with nothing
        // after it would take the next line as its value.
        while (!at_end() && current_ != '\n' && current_ != '\r' && is_white_space(current_)) {
            bump();
        }
        if (at_end())
            return std::string();
        // A quote counts only as the first character of the value; further in, it is ordinary
        // text.
        if (current_ == '"' || current_ == '\'') {
            const char32_t quote = current_;
            bump();
            // Only the same kind of quote closes the value, so "it's" needs no escape, and line
            // ends inside are kept.
            auto quoted = text_until({quote}, EndOfText::Error);
            if (!quoted)
                return quoted;
            bump();  // the closing quote
            // Text after the closing quote belongs to the value: "a" b reads as a b. The caller
            // then trims the whole, including blanks that stood inside the quotes.
            auto rest = text_until({'\n', '\r'}, EndOfText::Ends);
            if (!rest)
                return rest;
            return *quoted + *rest;
        }
        return text_until({'\n', '\r'}, EndOfText::Ends);
    }

    // A view, so the bytes must outlive the parser. The resulting Document owns its strings.
    std::string_view text_;
    std::size_t position_ = 0;
    std::size_t length_ = 0;  // bytes of the current character
    char32_t current_ = 0;
    std::size_t line_ = 1;
    std::size_t column_ = 1;
};

// Quotes, "=", ":" and "]" pass through unescaped and keep their meaning when read back, so a
// caller wanting a quoted value puts the quotes into it, as UpdateInfo::to_text does.
void append_escaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\0':
                out += "\\0";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\v':
                out += "\\v";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                // Where char is signed, bytes of multi-byte characters are negative. The c > 0
                // test keeps them out of this branch so they are copied unchanged. Byte 0x1B
                // becomes \x001b, which fits the buffer with its terminator.
                if ((c > 0 && c < 0x20) || c == 0x7F) {
                    std::array<char, 8> buffer{};
                    std::snprintf(buffer.data(), buffer.size(), "\\x%04x",
                                  static_cast<unsigned>(c));
                    out += buffer.data();
                } else {
                    out += c;
                }
        }
    }
}

void append_pair(std::string& out, const Pair& pair) {
    append_escaped(out, pair.key);
    out += '=';
    append_escaped(out, pair.value);
    out += '\n';
}

}  // namespace

// Compares exactly, case included, and returns null when the key is absent. The pointer refers
// into pairs and lasts only until that vector or the pair changes.
const std::string* Section::find(std::string_view key) const {
    for (const Pair& pair : pairs) {
        if (pair.key == key)
            return &pair.value;
    }
    return nullptr;
}

std::string ReadError::message() const {
    if (kind == Kind::NotUtf8)
        return "stream did not contain valid UTF-8";
    // Reading "a=1", a line feed and then " =2" gives "2:2 missing key".
    return std::to_string(line) + ":" + std::to_string(column) + " " + reason;
}

std::string write(const Document& document) {
    std::string out;
    for (const Pair& pair : document.general)
        append_pair(out, pair);
    // General pairs count as a block of their own, so the first header gets an empty line before
    // it only when there are some.
    bool first = document.general.empty();
    for (const Section& section : document.sections) {
        if (!first)
            out += '\n';
        first = false;
        out += '[';
        append_escaped(out, section.name);
        out += "]\n";
        for (const Pair& pair : section.pairs)
            append_pair(out, pair);
    }
    return out;
}

std::expected<Document, ReadError> read(std::string_view bytes) {
    // Must come before parsing, because decode relies on well-formed input.
    if (!app::is_valid_utf8(bytes))
        return std::unexpected(ReadError{ReadError::Kind::NotUtf8, 0, 0, {}});
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    // U+FEFF is not in the white space set, so a mark left in place would become part of the first
    // key or push a first-line comment off column 1.
    if (bytes.starts_with(byte_order_mark))
        bytes.remove_prefix(byte_order_mark.size());
    return Parser(bytes).parse();
}

}  // namespace logic::config::ini
