#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/debug_tree.hpp"

namespace logic {

// Why a text is not an RFC 3339 date-time. The display texts are the ones users have always
// seen in failure messages about creation times.
class DateTimeError {
  public:
    enum class Kind {
        OutOfRange,  // a field or the offset outside its range, or a day the month lacks
        Invalid,     // a character where another was expected
        TooShort,    // the text stops early
        TooLong,     // text after the offset
    };

    explicit DateTimeError(Kind kind) : kind_(kind) {}

    Kind kind() const { return kind_; }
    // The display form, e.g. "input is out of range".
    std::string message() const;
    // The debug form, e.g. ParseError(OutOfRange).
    app::DebugTree debug_tree() const;

    friend bool operator==(const DateTimeError&, const DateTimeError&) = default;

  private:
    Kind kind_;
};

// A calendar date and time of day, to the nanosecond, with a fixed offset from UTC: a creation
// time. Two values compare by the instant they denote; the offset only matters for writing, so
// 10:00:00Z and 12:00:00+02:00 are equal.
class DateTime {
  public:
    // Strict RFC 3339: YYYY-MM-DD "T" hh:mm:ss [.fraction] ("Z" | ±hh:mm). "t" and "z" are
    // accepted too. Fraction digits past the ninth are ignored. A second of 60 is a leap second
    // and is kept as such.
    [[nodiscard]] static std::expected<DateTime, DateTimeError> parse_rfc3339(
        std::string_view text);

    // The written form: the local date and time as read, a fraction of 3, 6 or 9 digits only when
    // there is one, and the offset as ±hh:mm ("+00:00" for UTC, never "Z").
    std::string to_rfc3339() const;
    app::DebugTree debug_tree() const;

    int offset_seconds() const { return offset_seconds_; }

    friend bool operator==(const DateTime& a, const DateTime& b) {
        return a.instant_key() == b.instant_key();
    }
    friend std::strong_ordering operator<=>(const DateTime& a, const DateTime& b) {
        return a.instant_key() <=> b.instant_key();
    }

  private:
    struct InstantKey {
        std::int64_t
            utc_seconds;  // seconds since 1970-01-01T00:00:00Z, a leap second counted as :59
        std::uint32_t nanosecond;  // 1'000'000'000 and above inside a leap second
        friend auto operator<=>(const InstantKey&, const InstantKey&) = default;
    };

    DateTime() = default;
    InstantKey instant_key() const;

    // The local date and time as written.
    int year_ = 1970;
    int month_ = 1;
    int day_ = 1;
    int hour_ = 0;
    int minute_ = 0;
    int second_ = 0;                // 0..59; a leap second is 59 with nanosecond_ >= 1e9
    std::uint32_t nanosecond_ = 0;  // 0..1'999'999'999
    int offset_seconds_ = 0;        // local time minus UTC
};

}  // namespace logic
