/*
 * Checks text helpers against fixed inputs and outputs: quoting, UTF-8 validation, decoding and
 * encoding, durations in words, comparison of paths by components, and the one-line and indented
 * forms of a tree. The tests share no state, so each can run alone.
 */
#include "app/text.hpp"
#include "app/debug_tree.hpp"
#include "app/path_compare.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Quoted, EscapesQuotesBackslashesControlsAndInvalidBytes) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // The explicit length 5 keeps the NUL and the x behind it, which a plain literal would lose at
    // the NUL. Well-formed UTF-8 (C3 A9) passes unchanged, while ill-formed bytes are written out
    // one by one in hexadecimal.
    const Case cases[] = {
        {"/home/u/a b", "\"/home/u/a b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\b", "\"a\\\\b\""},
        {"line\nnext\ttab\rret", "\"line\\nnext\\ttab\\rret\""},
        {std::string("nul\0x", 5), "\"nul\\0x\""},
        {"esc\x1b", "\"esc\\u{1b}\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"bad\xFF\xFE", "\"bad\\xff\\xfe\""},
        {"", "\"\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app::quoted(c.input), c.expected) << c.input;
}

TEST(Utf8, RejectsOverlongSurrogatesAndTruncatedSequences) {
    EXPECT_TRUE(app::is_valid_utf8("plain ascii"));
    EXPECT_TRUE(app::is_valid_utf8("\xF0\x9F\x98\x80"));
    EXPECT_FALSE(app::is_valid_utf8("\xC0\xAF"));          // overlong "/"
    EXPECT_FALSE(app::is_valid_utf8("\xED\xA0\x80"));      // surrogate U+D800
    EXPECT_FALSE(app::is_valid_utf8("\xE2\x82"));          // truncated
    EXPECT_FALSE(app::is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
    // The literal is split because a hexadecimal escape takes in every hex digit that follows, and
    // b is one. The bad byte becomes EF BF BD, which is U+FFFD.
    EXPECT_EQ(app::utf8_lossy("a\xFF"
                              "b"),
              "a\xEF\xBF\xBD"
              "b");
}

TEST(DurationInWords, WholeMinutesAsMinutesElseSeconds) {
    using namespace std::chrono_literals;
    EXPECT_EQ(app::duration_in_words(600s), "10 minutes");
    EXPECT_EQ(app::duration_in_words(60s), "1 minute");
    EXPECT_EQ(app::duration_in_words(90s), "90 seconds");
    EXPECT_EQ(app::duration_in_words(1s), "1 second");
    // Zero is a whole number of minutes too, yet it is given in seconds.
    EXPECT_EQ(app::duration_in_words(0s), "0 seconds");
}

TEST(SameComponents, ComparesByComponentsWithoutResolving) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Doubled slashes, a dot in the middle and a trailing slash make no difference. A leading dot
    // does, and so does "..": if x were a symbolic link, dropping "x/.." could name another file.
    const Case cases[] = {
        {"/d/godot/korvane-updater", "/d/godot/korvane-updater", true},
        {"/d//godot/korvane-updater", "/d/godot/korvane-updater", true},
        {"/d/./godot/korvane-updater", "/d/godot/korvane-updater", true},
        {"/d/godot/korvane-updater/", "/d/godot/korvane-updater", true},
        {"/d/x/../godot/korvane-updater", "/d/godot/korvane-updater", false},
        {"d/godot/korvane-updater", "/d/godot/korvane-updater", false},
        {"./korvane-updater", "korvane-updater", false},
        {"korvane-updater", "korvane-updater", true},
        {"/", "//", true},
        {"", "", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(app::same_components(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    }
}

TEST(DebugTree, RendersSingleAndMultiLineForms) {
    // text() is rendered in quotes and leaf() bare. In the multi-line form each level is indented
    // by four more spaces, and the last child has a comma too.
    const app::DebugTree tree{
        "Http",
        {app::DebugTree{"GetRequest",
                        {app::DebugTree::text("https://x/y"), app::DebugTree::leaf("Connect")}}}};
    EXPECT_EQ(tree.single_line(), "Http(GetRequest(\"https://x/y\", Connect))");
    EXPECT_EQ(tree.multi_line(),
              "Http(\n"
              "    GetRequest(\n"
              "        \"https://x/y\",\n"
              "        Connect,\n"
              "    ),\n"
              ")");
    // A node without children is its bare name, with no parentheses.
    EXPECT_EQ((app::DebugTree{"EmptyVersionList", {}}.multi_line()), "EmptyVersionList");
}

TEST(Utf8, DecodesWellFormedSequencesAndWritesThemBack) {
    struct Case {
        std::string bytes;
        std::optional<char32_t> code_point;  // nothing: ill-formed
    };
    const Case cases[] = {
        {"A", U'A'},
        {"\xC3\xA9", U'\u00E9'},
        {"\xE2\x82\xAC", U'\u20AC'},
        {"\xF0\x9F\x98\x80", U'\U0001F600'},
        {"\xF4\x8F\xBF\xBF", U'\U0010FFFF'},
        {"", std::nullopt},
        {"\xC0\xAF", std::nullopt},          // overlong
        {"\xE0\x80\xAF", std::nullopt},      // overlong
        {"\xED\xA0\x80", std::nullopt},      // surrogate
        {"\xF4\x90\x80\x80", std::nullopt},  // above U+10FFFF
        {"\xE2\x82", std::nullopt},          // cut short
        {"\x80", std::nullopt},              // a lone continuation byte
    };
    for (const Case& c : cases) {
        // The tail shows that only the first sequence is decoded and that length leaves out what
        // follows it.
        const auto decoded = app::decode_utf8(c.bytes + "tail");
        if (!c.code_point) {
            // The empty case must go without the tail, since decoding would otherwise succeed on
            // its first letter.
            EXPECT_FALSE(c.bytes.empty() ? app::decode_utf8(c.bytes) : decoded)
                << app::quoted(c.bytes);
            continue;
        }
        ASSERT_TRUE(decoded) << app::quoted(c.bytes);
        EXPECT_EQ(decoded->code_point, *c.code_point);
        EXPECT_EQ(decoded->length, c.bytes.size());
        std::string written;
        app::append_utf8(written, *c.code_point);
        EXPECT_EQ(written, c.bytes);
    }
}

}  // namespace
