#pragma once

#include <string>
#include <variant>

#include "app/debug_tree.hpp"
#include "app/variants.hpp"
#include "logic/base/datetime.hpp"

namespace logic::config {

// The cases of Error, one per kind of failure.
struct ErrorCases {
    struct MissingCreatedAtKey {
        std::string tag;
        std::string channel;
        friend bool operator==(const MissingCreatedAtKey&, const MissingCreatedAtKey&) = default;
    };
    struct ParseDateTime {
        std::string tag;
        std::string channel;
        DateTimeError error;
        friend bool operator==(const ParseDateTime&, const ParseDateTime&) = default;
    };
    struct UnrecognizedChannel {
        std::string channel;
        friend bool operator==(const UnrecognizedChannel&, const UnrecognizedChannel&) = default;
    };
    // A section [active] without the key tag.
    struct InvalidActiveSection {
        friend bool operator==(const InvalidActiveSection&, const InvalidActiveSection&) = default;
    };
    // The [active] tag value has no "." between a channel and a tag.
    struct InvalidActiveTag {
        std::string value;
        friend bool operator==(const InvalidActiveTag&, const InvalidActiveTag&) = default;
    };
    using Variant = std::variant<MissingCreatedAtKey, ParseDateTime, UnrecognizedChannel,
                                 InvalidActiveSection, InvalidActiveTag>;
};

// Why the install record file cannot be used. A file that is missing or does not read as INI
// text is no failure (it counts as an empty record); these are the files that read but whose
// sections make no sense.
class Error : public app::VariantError<ErrorCases> {
  public:
    using VariantError::VariantError;

    // The display form, e.g. "Missing created_at key for update r5 on channel release".
    std::string message() const;
    // The debug form, e.g. MissingCreatedAtKey("r5", "release").
    app::DebugTree debug_tree() const;
};

}  // namespace logic::config
