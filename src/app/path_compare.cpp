/*
 * Splits each path into a vector of views and compares the vectors, so repeated slashes, a
 * trailing slash and inner "." parts make no difference.
 */
#include "app/path_compare.hpp"

#include <vector>

namespace app {
namespace {

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    if (path.starts_with('/'))
        parts.push_back("/");
    std::size_t start = 0;
    bool first = true;
    while (start <= path.size()) {
        // "./a//b/" gives ".", "a", "b"; "/./a" gives "/", "a", because there the "." does not
        // start the path.
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view part = path.substr(start, end - start);
        const bool leading = first && parts.empty();
        if (!part.empty() && (part != "." || leading))
            parts.push_back(part);
        if (!part.empty() || start == 0)
            first = false;
        start = end + 1;
    }
    return parts;
}

}  // namespace

bool same_components(std::string_view a, std::string_view b) {
    return components(a) == components(b);
}

}  // namespace app
