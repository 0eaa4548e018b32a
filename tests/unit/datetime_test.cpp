#include "logic/base/datetime.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using logic::DateTime;

// The written form of the parsed text, or the parser's error text.
std::string written_or_error(std::string_view text) {
    const auto parsed = DateTime::parse_rfc3339(text);
    if (!parsed)
        return "error: " + parsed.error().message();
    return parsed->to_rfc3339();
}

TEST(DateTimeParse, WritesAcceptedTextsInTheFixedForm) {
    struct Case {
        const char* input;
        const char* written;
    };
    const Case cases[] = {
        {"2021-06-01T10:00:00Z", "2021-06-01T10:00:00+00:00"},
        {"2021-06-01t10:00:00z", "2021-06-01T10:00:00+00:00"},
        {"2021-06-01T10:00:00-00:00", "2021-06-01T10:00:00+00:00"},
        {"2021-06-01T12:00:00+02:00", "2021-06-01T12:00:00+02:00"},
        {"2021-06-01T12:00:00.5+02:00", "2021-06-01T12:00:00.500+02:00"},
        {"2021-06-01T12:00:00.250+02:00", "2021-06-01T12:00:00.250+02:00"},
        {"2021-06-01T12:00:00.000001Z", "2021-06-01T12:00:00.000001+00:00"},
        {"2021-06-01T12:00:00.1234Z", "2021-06-01T12:00:00.123400+00:00"},
        {"2021-06-01T12:00:00.123456789Z", "2021-06-01T12:00:00.123456789+00:00"},
        {"2021-06-01T12:00:00.1234567891234Z", "2021-06-01T12:00:00.123456789+00:00"},
        {"2021-06-01T12:00:00.000Z", "2021-06-01T12:00:00+00:00"},
        {"2021-06-01T12:00:00-05:30", "2021-06-01T12:00:00-05:30"},
        {"2021-06-01T12:00:00+23:59", "2021-06-01T12:00:00+23:59"},
        {"2020-02-29T00:00:00Z", "2020-02-29T00:00:00+00:00"},
        {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00+00:00"},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00+00:00"},
        {"9999-12-31T23:59:59.999999999-23:59", "9999-12-31T23:59:59.999999999-23:59"},
        {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60+00:00"},
        {"2016-12-31T23:59:60.5+01:00", "2016-12-31T23:59:60.500+01:00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(written_or_error(c.input), c.written) << c.input;
}

TEST(DateTimeParse, ReportsTheFirstFaultWithTheParsersText) {
    const std::string out_of_range = "error: input is out of range";
    const std::string invalid = "error: input contains invalid characters";
    const std::string too_short = "error: premature end of input";
    const std::string trailing = "error: trailing input";
    struct Case {
        const char* input;
        const std::string& error;
    };
    const Case cases[] = {
        {"2021-13-01T00:00:00Z", out_of_range},
        {"2021-00-01T00:00:00Z", out_of_range},
        {"2021-06-00T00:00:00Z", out_of_range},
        {"2021-06-31T00:00:00Z", out_of_range},
        {"2021-02-29T00:00:00Z", out_of_range},
        {"2021-02-30T00:00:00Z", out_of_range},
        {"1900-02-29T00:00:00Z", out_of_range},
        {"2021-06-01T24:00:00Z", out_of_range},
        {"2021-06-01T10:60:00Z", out_of_range},
        {"2021-06-01T10:00:61Z", out_of_range},
        {"2021-06-01T10:00:00+24:00", out_of_range},
        {"2021-06-01T10:00:00+02:60", out_of_range},
        {"2021-06-01 10:00:00Z", invalid},
        {"2021-06-01X10:00:00Z", invalid},
        {"2021/06/01T10:00:00Z", invalid},
        {"21-06-01T10:00:00Z", invalid},
        {"2021-6-01T10:00:00Z", invalid},
        {"2021-06-01T10:00:00.Z", invalid},
        {"2021-06-01T10:00:00+0200", invalid},
        {"2021-06-01T10:00:00UTC", invalid},
        {"2021-06-01T10:00:00 Z", invalid},
        {" 2021-06-01T10:00:00Z", invalid},
        {"2021-06-01T10:00:00+02:a0", invalid},
        {"", too_short},
        {"2021", too_short},
        {"2021-06-01", too_short},
        {"2021-06-01T10:00", too_short},
        {"2021-06-01T10:00:00", too_short},
        {"2021-06-01T10:00:00.", too_short},
        {"2021-06-01T10:00:00+02", too_short},
        {"2021-06-01T10:00:00+02:0", too_short},
        {"2021-06-01T10:00:00Z ", trailing},
        {"2021-06-01T10:00:00+02:00x", trailing},
        // The grammar is checked before the ranges.
        {"2021-13-01T10:00:00Zjunk", trailing},
        {"2021-13-01 10:00:00Z", invalid},
    };
    for (const Case& c : cases)
        EXPECT_EQ(written_or_error(c.input), c.error) << c.input;
}

TEST(DateTimeError, HasADebugFormNamingTheKind) {
    const auto parsed = DateTime::parse_rfc3339("2021-13-01T00:00:00Z");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().debug_tree().single_line(), "ParseError(OutOfRange)");
    EXPECT_EQ(DateTime::parse_rfc3339("x").error().debug_tree().single_line(),
              "ParseError(TooShort)");
}

DateTime at(std::string_view text) {
    auto parsed = DateTime::parse_rfc3339(text);
    EXPECT_TRUE(parsed) << text;
    return *parsed;
}

TEST(DateTimeCompare, ComparesByTheInstantWhateverTheOffset) {
    EXPECT_EQ(at("2021-06-01T10:00:00Z"), at("2021-06-01T12:00:00+02:00"));
    EXPECT_EQ(at("2021-06-01T00:30:00+01:00"), at("2021-05-31T23:30:00Z"));
    EXPECT_LT(at("2021-06-01T12:00:00+02:00"), at("2021-06-01T11:00:00+00:00"));
    EXPECT_LT(at("2021-06-01T10:00:00Z"), at("2021-06-01T10:00:00.000000001Z"));
    EXPECT_LT(at("2021-06-01T10:00:00-01:00"), at("2021-06-02T00:00:00+12:00"));
    EXPECT_LT(at("1969-12-31T23:59:59Z"), at("1970-01-01T00:00:00Z"));
    EXPECT_LT(at("0000-03-01T00:00:00Z"), at("2021-06-01T00:00:00Z"));
    // A leap second comes after the 59th second and before the next minute.
    EXPECT_LT(at("2016-12-31T23:59:59.9Z"), at("2016-12-31T23:59:60Z"));
    EXPECT_LT(at("2016-12-31T23:59:60.999Z"), at("2017-01-01T00:00:00Z"));
    // The offset is kept for writing even though the values are equal.
    EXPECT_EQ(at("2021-06-01T12:00:00+02:00").offset_seconds(), 7200);
    EXPECT_EQ(at("2021-06-01T12:00:00+02:00").debug_tree().single_line(),
              "2021-06-01T12:00:00+02:00");
}

}  // namespace
