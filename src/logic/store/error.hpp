#pragma once

#include <string>
#include <variant>

#include "app/variants.hpp"
#include "logic/base/io_error.hpp"

namespace logic::store {

// The cases of Error, one per kind of failure.
struct ErrorCases {
    // A package's file could not be made: the updates folder, the part file, or a name for it.
    struct Create {
        IoError error;
        friend bool operator==(const Create&, const Create&) = default;
    };
    // A package's file could not be written, renamed or removed.
    struct Write {
        IoError error;
        friend bool operator==(const Write&, const Write&) = default;
    };
    using Variant = std::variant<Create, Write>;
};

// Why the updates folder could not do what it was asked. The update run reports it under its
// own headings ("Failed to create zip:", "Failed to write zip:").
class Error : public app::VariantError<ErrorCases> {
  public:
    using VariantError::VariantError;

    // The display form: the I/O failure's, e.g. "No space left on device (os error 28)".
    std::string message() const;
};

}  // namespace logic::store
