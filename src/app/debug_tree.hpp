#pragma once

#include <string>
#include <vector>

namespace app {

// The debug form of an error value: its variant name with its payloads. Every error type of the
// program describes itself as such a tree, so that the single-line form (used in fatal messages)
// and the multi-line form (used in the report of a failed dialog) are rendered one way for all.
struct DebugTree {
    std::string name;                 // variant name, or a leaf's finished text
    std::vector<DebugTree> payloads;  // empty for a variant without payloads and for leaves

    static DebugTree leaf(std::string text) { return DebugTree{std::move(text), {}}; }
    static DebugTree text(std::string_view value);  // a text payload, quoted with its escapes

    // Name(p1, p2)
    std::string single_line() const;
    // Name(
    //     p1,
    //     p2,
    // )
    // with payload lines four spaces deeper than `indent`.
    std::string multi_line(std::size_t indent = 0) const;
};

}  // namespace app
