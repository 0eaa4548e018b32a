#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "logic/base/datetime.hpp"
#include "logic/http/error.hpp"

namespace logic::http {

// The newest published build of the release channel.
struct LatestBuild {
    DateTime created_at;  // with the offset it was written with
    std::string tag;      // exactly as the service wrote it
};

// The newest build named by the text of a release service answer, after the checks of the whole
// document and of every element; the failures are ParseJson and those of the answer's shape.
// Read in one pass that keeps only the newest build so far, so that an answer of any length
// takes little memory beyond its text.
[[nodiscard]] std::expected<LatestBuild, Error> newest_build(std::string_view answer);

}  // namespace logic::http
