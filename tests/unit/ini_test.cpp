/*
 * Compares the INI reader and writer with exact texts and checks that they undo each other.
 * Accepted inputs are read and flattened by describe into one line, which the tables state as the
 * expected result; refused inputs must give an error instead of a document. The writer escapes but
 * adds no quotes, while the reader removes quotes around a value, so a value that carries its own
 * quotes comes back without them.
 */
#include "logic/config/ini.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "app/text.hpp"
#include "record_fixture.hpp"

namespace {

namespace ini = logic::config::ini;

// A compact, unambiguous picture of a document: general pairs, then each section with its pairs.
std::string describe(const ini::Document& document) {
    // Each item starts with a blank, so the expected strings do too. Quoting makes blanks, line
    // ends and control characters visible, and keeps a key that contains "=" from looking like a
    // pair.
    std::string out;
    const auto pairs = [&](const std::vector<ini::Pair>& list) {
        for (const ini::Pair& pair : list) {
            out += " " + app::quoted(pair.key) + "=" + app::quoted(pair.value);
        }
    };
    pairs(document.general);
    for (const ini::Section& section : document.sections) {
        out += " [" + app::quoted(section.name) + "]";
        pairs(section.pairs);
    }
    return out;
}

// A failure cannot be taken for a document: a description is empty or starts with a blank, never
// with "error: ".
std::string read_described(std::string_view text) {
    const auto document = ini::read(text);
    if (!document)
        return "error: " + document.error().message();
    return describe(*document);
}

const char* const worked_example = kWorkedExampleRecord;

// The quotes are part of the values given here, and the writer passes them through as they stand.
TEST(IniWrite, WritesTheWorkedExampleByteForByteAndReadsItBack) {
    const ini::Document document{
        {},
        {
            {"active", {{"tag", "\"release.r102\""}}},
            {"debug.d7", {{"created_at", "\"2021-05-20T08:15:00+00:00\""}}},
            {"release.r101", {{"created_at", "\"2021-05-01T12:00:00+00:00\""}}},
            {"release.r102", {{"created_at", "\"2021-06-01T12:00:00.250+02:00\""}}},
        },
    };
    const std::string text = ini::write(document);
    EXPECT_EQ(text, worked_example);
    // Four headers and four pairs make eight line ends; the other three are the blank lines
    // between the four sections.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);

    // Reading removes the quotes that the record put around its values.
    const auto read_back = ini::read(text);
    ASSERT_TRUE(read_back) << read_back.error().message();
    // Stops the test here if a section is missing, since the checks below index up to 3.
    ASSERT_EQ(read_back->sections.size(), 4u);
    EXPECT_EQ(read_back->sections[0].name, "active");
    EXPECT_EQ(*read_back->sections[0].find("tag"), "release.r102");
    EXPECT_EQ(read_back->sections[3].name, "release.r102");
    EXPECT_EQ(*read_back->sections[3].find("created_at"), "2021-06-01T12:00:00.250+02:00");
}

// The section name needs its explicit length of 14, because the null character inside would
// otherwise end it after two characters. Control characters without a short escape are written as
// \x and four hex digits, so 0x1b becomes \x001b. Quotes, separators, comment signs, brackets and
// non-ASCII text in the value stay as they are.
TEST(IniWrite, EscapesBackslashesAndControlCharactersOnly) {
    const ini::Document document{
        {},
        {{std::string("n\\\0\a\b\t\n\v\f\r\x01\x1b\x1f\x7f", 14),
          {{"k\tx", "\"q\" . : = ; # caf\xC3\xA9 ]["}}}},
    };
    EXPECT_EQ(ini::write(document),
              "[n\\\\\\0\\a\\b\\t\\n\\v\\f\\r\\x0001\\x001b\\x001f\\x007f]\n"
              "k\\tx=\"q\" . : = ; # caf\xC3\xA9 ][\n");
    // Everything the writer escapes comes back unchanged.
    const auto read_back = ini::read(ini::write(document));
    // Only the name and the key are compared. The value begins with a quoted "q", whose quotes the
    // reader would remove.
    ASSERT_TRUE(read_back) << read_back.error().message();
    EXPECT_EQ(read_back->sections[0].name, document.sections[0].name);
    EXPECT_EQ(read_back->sections[0].pairs[0].key, "k\tx");
}

TEST(IniWrite, EmptyDocumentIsEmptyText) {
    EXPECT_EQ(ini::write(ini::Document{}), "");
    EXPECT_EQ(read_described(""), "");
}

// Some rows fix rules that are easy to break. A comment sign inside a value is text. A key runs on
// to the next "=" or ":", even over a line end, so "foo\nbar=1" has the key "foo\nbar". A quoted
// part and the text after it form one value. The hex escape takes exactly four digits, so
// "\x001b4" is an escape character followed by "4". Repeated sections and keys are neither merged
// nor dropped.
TEST(IniRead, AcceptsTheWholeAcceptedForm) {
    struct Case {
        const char* label;
        std::string input;
        std::string sections;
    };
    const Case cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF;note\n[a]\nk=v\n", R"( ["a"] "k"="v")"},
        {"blank lines and blanks", "\n\n  [ a b ]  \n\n\t k  =  v w  \n\n",
         R"( ["a b"] "k"="v w")"},
        {"CRLF", "[a]\r\nk=v\r\n;c\r\n[b]\r\nx=1\r\n", R"( ["a"] "k"="v" ["b"] "x"="1")"},
        {"CR alone", "[a]\rk=v\r;c\r[b]\rx=1", R"( ["a"] "k"="v" ["b"] "x"="1")"},
        {"comments", ";one\n#two\n[a]\n# three\nk=v\n", R"( ["a"] "k"="v")"},
        {"colon", "[a]\nk: v\n", R"( ["a"] "k"="v")"},
        {"double quotes", "[a]\nk=\"release.r5\"\n", R"( ["a"] "k"="release.r5")"},
        {"no quotes", "[a]\nk=release.r5\n", R"( ["a"] "k"="release.r5")"},
        {"single quotes", "[a]\nk='x \"y\"'\n", R"( ["a"] "k"="x \"y\"")"},
        {"text after the quote", "[a]\nk=\"ab\"cd ;e\n", R"( ["a"] "k"="abcd ;e")"},
        {"quote over lines", "[a]\nk=\"x\ny\"\n", R"( ["a"] "k"="x\ny")"},
        {"comment sign in a value", "[a]\nk=r5 ;old\nj=#1\n", R"( ["a"] "k"="r5 ;old" "j"="#1")"},
        {"empty values", "[a]\nk=\nj=", R"( ["a"] "k"="" "j"="")"},
        {"escapes", "[a\\tb]\nk=1\\t2\\\\3\\x001b4\\;5\\0\\a\\b\\r\\n\\x00e9",
         R"( ["a\tb"] "k"="1\t2\\3\u{1b}4;5\0\u{7}\u{8}\r\né")"},
        {"vertical tab and form feed", "[a]\nk=a\\vb\\fc", R"( ["a"] "k"="a\u{b}b\u{c}c")"},
        {"line join", "[a]\nk=ab\\\ncd\nj=ef\\\r\ngh\n", R"( ["a"] "k"="abcd" "j"="efgh")"},
        {"key across lines", "[a]\nfoo\nbar=1\n", R"( ["a"] "foo\nbar"="1")"},
        {"duplicate sections in order", "[a]\nk=1\n[b]\nk=2\n[a]\nk=3\n",
         R"( ["a"] "k"="1" ["b"] "k"="2" ["a"] "k"="3")"},
        {"duplicate keys kept", "[a]\nk=1\nk=2\n", R"( ["a"] "k"="1" "k"="2")"},
        {"pairs before the first section", "x=1\n[a]\n", R"( "x"="1" ["a"])"},
        {"entry right after the header", "[a]k=1", R"( ["a"] "k"="1")"},
        {"escaped bracket in a name", "[a\\]b]", R"( ["a]b"])"},
        {"case kept", "[Active]\nTag=v", R"( ["Active"] "Tag"="v")"},
        {"unicode blanks trimmed", "[a]\nk=\xC2\xA0v\xE3\x80\x80\n", R"( ["a"] "k"="v")"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_described(c.input), c.sections) << c.label;
}

// The reader keeps both pairs; it is find that settles on the first. It compares case and returns
// null for an absent key, so its result must be checked before it is dereferenced.
TEST(IniRead, FirstValueOfADuplicateKeyCounts) {
    const auto document = ini::read("[a]\nk=1\nk=2\n");
    ASSERT_TRUE(document);
    EXPECT_EQ(*document->sections[0].find("k"), "1");
    EXPECT_EQ(document->sections[0].find("K"), nullptr);
}

// One bad place loses the whole document, with no partial result. A comment sign counts only in
// the first column: after a blank it is an error, even in "[a] ;note\nk=v", where a "=" follows on
// the next line. Hex escapes fail with fewer than four digits and for d800, which is a surrogate
// and not a character.
TEST(IniRead, FailsAsAWholeOnSyntaxErrors) {
    struct Case {
        const char* label;
        std::string input;
    };
    const Case cases[] = {
        {"indented comment", "[a]\nk=v\n  ;note\n"},
        {"indented comment after tab", "\t#note\n"},
        {"comment after a header", "[a] ;note\nk=v\n"},
        {"comment after a CR line end and blank", "[a]\rk=v\r ;c\r"},
        {"last line without = or :", "[a]\nk=v\nlonely"},
        {"equals without key", "[a]\n=v\n"},
        {"colon without key", ":v\n"},
        {"escaped blank as only key", "\\ =v\n"},
        {"unterminated section", "[a\nk=v\n"},
        {"unterminated double quote", "[a]\nk=\"v\n"},
        {"unterminated single quote", "[a]\nk='v"},
        {"backslash at end of text", "[a]\nk=v\\"},
        {"short hex escape", "[a]\nk=\\x12"},
        {"bad hex digit", "[a]\nk=\\x12g4\n"},
        {"surrogate escape", "[a]\nk=\\xd800\n"},
    };
    for (const Case& c : cases) {
        const auto document = ini::read(c.input);
        // The message may dereference the document, because it is evaluated only when the
        // assertion fails, which is when a document exists.
        ASSERT_FALSE(document) << c.label << " read as" << describe(*document);
        EXPECT_EQ(document.error().kind, ini::ReadError::Kind::Syntax) << c.label;
    }
}

// One input for each way to be invalid: a byte that UTF-8 never uses, an overlong form of "/" and
// an encoded surrogate. They stand in a value, in a section name and at the very end of the text,
// so the check has to cover all of the input.
TEST(IniRead, FailsOnBytesThatAreNotUtf8) {
    for (const char* input : {"[a]\nk=\xFF\n", "[a\xC0\xAF]\n", "k=\xED\xA0\x80"}) {
        const auto document = ini::read(input);
        ASSERT_FALSE(document) << input;
        EXPECT_EQ(document.error().message(), "stream did not contain valid UTF-8");
    }
}

}  // namespace
