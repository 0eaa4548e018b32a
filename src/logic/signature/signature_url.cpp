#include "logic/signature/signature_url.hpp"

namespace logic::signature {

std::string signature_url(std::string_view package_url) {
    // The path ends where the query or the fragment begins; neither character can stand in a
    // path unescaped.
    const std::size_t path_end = package_url.find_first_of("?#");
    std::string url(package_url.substr(0, path_end));
    url += ".minisig";
    if (path_end != std::string_view::npos)
        url += package_url.substr(path_end);
    return url;
}

}  // namespace logic::signature
