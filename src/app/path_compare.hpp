#pragma once

#include <string_view>

namespace app {

// Compares two paths by their components, resolving nothing: a leading "/" is a component of its
// own, empty components and "." components other than a leading one are dropped, ".." stays.
bool same_components(std::string_view a, std::string_view b);

}  // namespace app
