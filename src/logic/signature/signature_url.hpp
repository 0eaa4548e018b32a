#pragma once

#include <string>
#include <string_view>

namespace logic::signature {

// Where a package's signature is served: beside the package, at its URL with ".minisig" added
// to the path, so that any static file server or CDN serves it as it serves the package. A query
// or a fragment stays after it: ".../r7.zip?token=abc" gives ".../r7.zip.minisig?token=abc".
std::string signature_url(std::string_view package_url);

}  // namespace logic::signature
