/*
 * Checks the JSON parser against a folder of sample documents, whose file name prefix says whether
 * they must be accepted, and against inputs written out here. The corpus part asks only for
 * success or failure. The rest also pins down the decoded values, the exact error texts with their
 * line and column, and the depth at which nesting is refused.
 */
#include "logic/http/json.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace json = logic::http::json;

// Binary mode hands the parser the exact bytes, broken UTF-8 included. A file that cannot be
// opened gives an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// An accepted input has no error to read, so it gives a marker text that matches no expected
// message and fails the comparison.
std::string failure_of(std::string_view text) {
    auto parsed = json::parse(text);
    if (parsed)
        return "(accepted)";
    return parsed.error().message();
}

TEST(JsonCorpus, AcceptsEveryValidAndRejectsEveryInvalidDocument) {
    const std::filesystem::path dir =
        std::filesystem::path(KORVANE_CORPORA_DIR) / "json/JSONTestSuite/test_parsing";
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    // Counted because a loop over an empty or renamed corpus would check nothing and still pass.
    // Names with neither prefix are skipped and not counted.
    int accepted = 0;
    int rejected = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        const std::string text = read_file(entry.path());
        if (name.starts_with("y_")) {
            auto parsed = json::parse(text);
            EXPECT_TRUE(parsed.has_value())
                << name << ": " << (parsed ? "" : parsed.error().message());
            ++accepted;
        } else if (name.starts_with("n_")) {
            EXPECT_FALSE(json::parse(text).has_value()) << name << " was accepted";
            ++rejected;
        }
    }
    EXPECT_GT(accepted, 90);
    EXPECT_GT(rejected, 180);
}

TEST(JsonReader, ReadsTheValuesOfADocument) {
    auto parsed = json::parse(
        " {\"data\": [{\"tag\": \"a\\u00e9\\ud83d\\ude00\\n\", \"n\": -1.5e2, \"ok\": true},"
        " null, false, 0], \"data\": \"last wins\", \"empty\": {}} ");
    ASSERT_TRUE(parsed) << parsed.error().message();
    const json::Object* top = parsed->as_object();
    ASSERT_NE(top, nullptr);
    // Both "data" entries stay in the object and make 3 with "empty". So front() still reaches the
    // array, while find() further down gives the later string.
    EXPECT_EQ(top->size(), 3u);
    const json::Array* data = top->front().second.as_array();
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->size(), 4u);
    const json::Value& element = data->front();
    EXPECT_EQ(*element.find("tag")->as_string(), "a\xC3\xA9\xF0\x9F\x98\x80\n");
    EXPECT_EQ(*element.find("n")->as_number(), -150.0);
    EXPECT_EQ(*element.find("ok")->as_bool(), true);
    EXPECT_EQ(element.find("missing"), nullptr);
    EXPECT_TRUE((*data)[1].is_null());
    EXPECT_EQ(*(*data)[2].as_bool(), false);
    EXPECT_EQ(*(*data)[3].as_number(), 0.0);
    // A repeated key: the last occurrence counts.
    EXPECT_EQ(*parsed->find("data")->as_string(), "last wins");
    // The escaped NUL counts as a character: a, NUL and b make 3.
    EXPECT_EQ(json::parse("\"a\\u0000b\"")->as_string()->size(), 3u);
}

TEST(JsonReader, DescribesEachFailureWithItsPlace) {
    struct Case {
        std::string input;
        std::string message;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   \n  ", "EOF while parsing a value at line 2 column 2"},
        {"[1, 2", "EOF while parsing a list at line 1 column 5"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\": 1 \"b\"}", "expected `,` or `}` at line 1 column 9"},
        {"trux", "expected ident at line 1 column 4"},
        {"nil", "expected ident at line 1 column 2"},
        {"<html>", "expected value at line 1 column 1"},
        {"\n\n  <!DOCTYPE html>", "expected value at line 3 column 3"},
        {"[,1]", "expected value at line 1 column 2"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        {"01", "invalid number at line 1 column 2"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
        {"\"a\tb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
         "column 3"},
        {"{1: 2}", "key must be a string at line 1 column 2"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\u00", "EOF while parsing a string at line 1 column 5"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure_of(c.input), c.message) << c.input;
}

TEST(JsonReader, LimitsNestingTo128Levels) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_TRUE(json::parse(nested(128)).has_value());
    EXPECT_EQ(failure_of(nested(129)), "recursion limit exceeded at line 1 column 129");
    std::string objects;
    for (int i = 0; i < 200; ++i)
        objects += "{\"a\":";
    // Each {"a": is 5 characters long, so 128 levels fill 640 columns and the brace of level 129
    // stands at column 641. The missing closing braces don't matter, as the limit is hit first.
    EXPECT_EQ(failure_of(objects), "recursion limit exceeded at line 1 column 641")
        << "objects count as levels too";
    // The same place as for 129 brackets: the parser stops at the first level too many, so its
    // recursion does not grow with the input.
    EXPECT_EQ(failure_of(std::string(100000, '[')),
              "recursion limit exceeded at line 1 column 129");
}

TEST(JsonError, DebugFormNamesTheCodeAndPlace) {
    EXPECT_EQ(json::parse("[1,]").error().debug_tree().single_line(),
              "Syntax(TrailingComma, line: 1, column: 4)");
    // An I/O failure converts to a parser error without a place: its message passes through
    // unchanged, and only the debug form marks it as Io.
    const json::Error io = logic::IoError::other("transfer closed");
    EXPECT_EQ(io.message(), "transfer closed");
    EXPECT_EQ(io.debug_tree().single_line(), "Io(Custom { error: \"transfer closed\" })");
}

}  // namespace
