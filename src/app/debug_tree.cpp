/*
 * Renders a tree of names and payloads by recursion, on one line or indented; a node without
 * payloads gives its bare name, without parentheses.
 */
#include "app/debug_tree.hpp"

#include "app/text.hpp"

namespace app {

DebugTree DebugTree::text(std::string_view value) {
    return leaf(quoted(value));
}

std::string DebugTree::single_line() const {
    if (payloads.empty())
        return name;
    std::string out = name + "(";
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += payloads[i].single_line();
    }
    return out + ")";
}

std::string DebugTree::multi_line(std::size_t indent) const {
    if (payloads.empty())
        return name;
    std::string out = name + "(\n";
    for (const DebugTree& payload : payloads) {
        // Indents the payload's first line; the nested call indents only its own later lines,
        // including its closing parenthesis.
        out += std::string(indent + 4, ' ');
        out += payload.multi_line(indent + 4);
        out += ",\n";
    }
    out += std::string(indent, ' ');
    return out + ")";
}

}  // namespace app
