#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "logic/unzip/error.hpp"

namespace logic::unzip {

// An entry name as stored: UTF-8 when the entry says so (general-purpose flag bit 11, invalid
// sequences replaced by U+FFFD), code page 437 otherwise. The result is UTF-8.
std::string decode_entry_name(std::string_view raw, bool utf8_flag);

// Whether decode_entry_name gives `raw` back unchanged (an ASCII name; a valid UTF-8 one under
// the flag): such a name can be used where it is stored, without a copy.
bool decodes_to_itself(std::string_view raw, bool utf8_flag);

// Why a name cannot be laid out below the destination, or nothing when it can: names that are
// absolute, hold a ".." component, or hold a NUL byte (which would cut the path short).
std::optional<Error::UnsafeName::Problem> unsafe_name_problem(std::string_view name);

// The name with its first `strip` components removed, or nothing when it has fewer components
// than that or nothing is left (a skipped entry). A trailing "/" is kept. The result is a part
// of `name`, which must outlive it.
std::optional<std::string_view> strip_components(std::string_view name, std::size_t strip);

// The name without the trailing "/" of a directory entry.
std::string_view without_trailing_slashes(std::string_view name);

// The directory part of a name, without the trailing "/" of a directory entry: "" for a
// top-level name. A part of `name`, which must outlive it.
std::string_view parent_of(std::string_view name);

}  // namespace logic::unzip
