#include "logic/base/datetime.hpp"

#include <array>
#include <cstdio>
#include <optional>

namespace logic {
namespace {

using Kind = DateTimeError::Kind;

[[nodiscard]] std::unexpected<DateTimeError> fail(Kind kind) {
    return std::unexpected(DateTimeError(kind));
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A reader over the text that consumes the grammar's pieces front to back. Each piece reports
// "premature end" when the text stops before it and "invalid characters" when something else
// stands there. The first fault sticks: later pieces read nothing, so the fault that comes first
// in reading order decides the error.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : rest_(text) {}

    const std::optional<Kind>& fault() const { return fault_; }
    std::string_view rest() const { return rest_; }
    bool at(char c) const { return !fault_ && !rest_.empty() && rest_.front() == c; }

    // Exactly `count` decimal digits.
    int digits(std::size_t count) {
        if (fault_)
            return 0;
        if (rest_.size() < count)
            return set_fault(Kind::TooShort);
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (!is_digit(rest_[i]))
                return set_fault(Kind::Invalid);
            value = value * 10 + (rest_[i] - '0');
        }
        rest_.remove_prefix(count);
        return value;
    }

    // One of the given characters.
    void literal(std::string_view choices) {
        if (fault_)
            return;
        if (rest_.empty()) {
            set_fault(Kind::TooShort);
        } else if (choices.find(rest_.front()) == std::string_view::npos) {
            set_fault(Kind::Invalid);
        } else {
            rest_.remove_prefix(1);
        }
    }

    // One to nine fraction digits scaled to nanoseconds; further digits are skipped.
    std::uint32_t fraction() {
        if (fault_)
            return 0;
        if (rest_.empty() || !is_digit(rest_.front())) {
            set_fault(rest_.empty() ? Kind::TooShort : Kind::Invalid);
            return 0;
        }
        std::uint32_t value = 0;
        std::size_t count = 0;
        for (; count < rest_.size() && is_digit(rest_[count]); ++count) {
            if (count < 9)
                value = value * 10 + static_cast<std::uint32_t>(rest_[count] - '0');
        }
        for (std::size_t i = count; i < 9; ++i)
            value *= 10;
        rest_.remove_prefix(count);
        return value;
    }

    // "Z" or "z" (UTC), or ±hh:mm; returns local time minus UTC in seconds. Minutes from 60 up
    // are out of range; hours are range-checked by the caller.
    int offset() {
        if (fault_)
            return 0;
        if (rest_.empty())
            return set_fault(Kind::TooShort);
        const char sign = rest_.front();
        if (sign == 'Z' || sign == 'z') {
            rest_.remove_prefix(1);
            return 0;
        }
        if (sign != '+' && sign != '-')
            return set_fault(Kind::Invalid);
        rest_.remove_prefix(1);
        const int hours = digits(2);
        literal(":");
        if (fault_)
            return 0;
        if (rest_.size() < 2)
            return set_fault(Kind::TooShort);
        if (!is_digit(rest_[0]) || !is_digit(rest_[1]))
            return set_fault(Kind::Invalid);
        if (rest_[0] > '5')
            return set_fault(Kind::OutOfRange);
        const int minutes = (rest_[0] - '0') * 10 + (rest_[1] - '0');
        rest_.remove_prefix(2);
        const int seconds = hours * 3600 + minutes * 60;
        return sign == '-' ? -seconds : seconds;
    }

  private:
    int set_fault(Kind kind) {
        fault_ = kind;
        return 0;
    }

    std::string_view rest_;
    std::optional<Kind> fault_;
};

bool is_leap_year(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
    static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && is_leap_year(year))
        return 29;
    return days[static_cast<std::size_t>(month - 1)];
}

// Days from 1970-01-01 to the given proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(int year, int month, int day) {
    const std::int64_t y = year - (month <= 2 ? 1 : 0);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t year_of_era = y - era * 400;
    const std::int64_t month_index = month > 2 ? month - 3 : month + 9;
    const std::int64_t day_of_year = (153 * month_index + 2) / 5 + day - 1;
    const std::int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

}  // namespace

std::string DateTimeError::message() const {
    switch (kind_) {
        case Kind::OutOfRange:
            return "input is out of range";
        case Kind::Invalid:
            return "input contains invalid characters";
        case Kind::TooShort:
            return "premature end of input";
        case Kind::TooLong:
            return "trailing input";
    }
    return "input contains invalid characters";
}

app::DebugTree DateTimeError::debug_tree() const {
    const char* name = "Invalid";
    switch (kind_) {
        case Kind::OutOfRange:
            name = "OutOfRange";
            break;
        case Kind::Invalid:
            name = "Invalid";
            break;
        case Kind::TooShort:
            name = "TooShort";
            break;
        case Kind::TooLong:
            name = "TooLong";
            break;
    }
    return app::DebugTree{"ParseError", {app::DebugTree::leaf(name)}};
}

std::expected<DateTime, DateTimeError> DateTime::parse_rfc3339(std::string_view text) {
    Scanner scan(text);
    DateTime result;
    // The whole grammar is read before any field's range is checked, so a malformed text is
    // reported as malformed even when one of its fields is also out of range.
    result.year_ = scan.digits(4);
    scan.literal("-");
    result.month_ = scan.digits(2);
    scan.literal("-");
    result.day_ = scan.digits(2);
    scan.literal("Tt");
    result.hour_ = scan.digits(2);
    scan.literal(":");
    result.minute_ = scan.digits(2);
    scan.literal(":");
    int second = scan.digits(2);
    std::uint32_t nanosecond = 0;
    if (scan.at('.')) {
        scan.literal(".");
        nanosecond = scan.fraction();
    }
    result.offset_seconds_ = scan.offset();
    if (scan.fault())
        return fail(*scan.fault());

    if (result.offset_seconds_ <= -86400 || result.offset_seconds_ >= 86400) {
        return fail(Kind::OutOfRange);
    }
    if (!scan.rest().empty())
        return fail(Kind::TooLong);

    if (result.month_ < 1 || result.month_ > 12)
        return fail(Kind::OutOfRange);
    if (result.day_ < 1 || result.day_ > days_in_month(result.year_, result.month_)) {
        return fail(Kind::OutOfRange);
    }
    if (result.hour_ > 23 || result.minute_ > 59 || second > 60)
        return fail(Kind::OutOfRange);
    // A leap second is stored as the 59th second with a second's worth of extra nanoseconds, so
    // that it sorts after every other moment of that minute and is written back as :60.
    if (second == 60) {
        second = 59;
        nanosecond += 1'000'000'000;
    }
    result.second_ = second;
    result.nanosecond_ = nanosecond;
    return result;
}

DateTime::InstantKey DateTime::instant_key() const {
    const std::int64_t local_seconds = days_from_civil(year_, month_, day_) * 86400 +
                                       std::int64_t{hour_} * 3600 + std::int64_t{minute_} * 60 +
                                       second_;
    return InstantKey{local_seconds - offset_seconds_, nanosecond_};
}

std::string DateTime::to_rfc3339() const {
    std::array<char, 64> buffer{};
    const bool leap = nanosecond_ >= 1'000'000'000;
    const unsigned fraction = nanosecond_ % 1'000'000'000;
    int length = std::snprintf(buffer.data(), buffer.size(), "%04d-%02d-%02dT%02d:%02d:%02d", year_,
                               month_, day_, hour_, minute_, second_ + (leap ? 1 : 0));
    std::string out(buffer.data(), static_cast<std::size_t>(length));
    if (fraction != 0) {
        if (fraction % 1'000'000 == 0) {
            length = std::snprintf(buffer.data(), buffer.size(), ".%03u", fraction / 1'000'000);
        } else if (fraction % 1'000 == 0) {
            length = std::snprintf(buffer.data(), buffer.size(), ".%06u", fraction / 1'000);
        } else {
            length = std::snprintf(buffer.data(), buffer.size(), ".%09u", fraction);
        }
        out.append(buffer.data(), static_cast<std::size_t>(length));
    }
    const int magnitude = offset_seconds_ < 0 ? -offset_seconds_ : offset_seconds_;
    length = std::snprintf(buffer.data(), buffer.size(), "%c%02d:%02d",
                           offset_seconds_ < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
    out.append(buffer.data(), static_cast<std::size_t>(length));
    return out;
}

app::DebugTree DateTime::debug_tree() const {
    return app::DebugTree::leaf(to_rfc3339());
}

}  // namespace logic
